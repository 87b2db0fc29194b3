#pragma once

#include <memory>
#include <string>

#include "sdk/core/types/unit.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/image_target.h"
#include "sdk/trackers/image_target_record.h"
#include "sdk/trackers/recognized_target.h"

namespace zentavio::universal_sdk {

// The distance in millimetres between two image targets from their display matrices: the
// length of the difference of their translations times the first target's physical height.
// -1 when a height is negative, when the height is not exact in float (above 2^24) or when
// the result is not finite or does not fit an int; a height of 0 gives 0.
int imageTargetDistance(const sdk::Matrix4& first, int firstHeight, const sdk::Matrix4& second,
                        int secondHeight);

// A recognised image target built by the image tracker from one record of a frame. Its
// identity is (name, tracker, dataset id, unique id), its order by name then unique id.
// Lives in the tracker's target lists on the thread that delivers frame results.
class ImageTargetInternal : public sdk::ImageTarget,
                            public RecognizedTarget,
                            public ExtendableTarget {
 public:
  ImageTargetInternal(sdk::ImageTracker* tracker, const ImageTargetRecord& record,
                      const DisplayContext& context);
  ImageTargetInternal(const ImageTargetInternal&) = default;
  ImageTargetInternal& operator=(const ImageTargetInternal&) = default;

  // sdk::ImageTarget
  const std::string& getName() const override { return name; }
  sdk::ImageTracker* getTracker() const override { return tracker_; }
  int getUniqueId() const override { return uniqueId_; }
  float getTrackingValue() const override { return trackingValue; }
  sdk::Size<int> getTargetImageSize() const override { return targetImageSize_; }
  sdk::Scale2D<float> getTargetScale() const override { return targetScale_; }
  int getPhysicalTargetHeight() const override { return physicalTargetHeight_.getValue(); }
  int getDistanceToCamera() const override { return distanceToCamera_.getValue(); }
  int getDistanceTo(const sdk::ImageTarget& other) const override;
  void setDistanceChangedCallback(DistanceChangedCallback callback) override {
    distanceChanged_ = std::move(callback);
  }
  sdk::Point3D<float> getRotationDifferenceTo(const sdk::ImageTarget& other,
                                              bool rotated) const override;
  void setRotationChangedCallback(VectorChangedCallback callback) override {
    rotationChanged_ = std::move(callback);
  }
  sdk::Point3D<float> getRelativeTranslationTo(const sdk::ImageTarget& other,
                                               bool rotated) const override;
  void setTranslationChangedCallback(VectorChangedCallback callback) override {
    translationChanged_ = std::move(callback);
  }
  sdk::Rectangle<int> getBoundingBox() const override { return boundingBox_; }
  sdk::Rectangle<int> getBoundingBoxOnSurface(sdk::Size<int> cameraFrameSize,
                                              sdk::Size<int> surfaceSize, int unused,
                                              float cameraToSurfaceAngle) const override;
  sdk::Matrix4 getRotatedMatrix() const override;
  const sdk::Matrix4& getModelMatrix() const override { return modelMatrix; }
  const sdk::Matrix4& getViewMatrix() const override { return viewMatrix; }
  DisplayContext getDisplayContext() const override { return displayContext_; }
  sdk::Matrix4 getMatrix() const override;
  int isCylinderTarget() const override { return cylinderTarget_; }
  int getBaseCircumference() const override { return baseCircumference_.getValue(); }
  int getTopCircumference() const override { return topCircumference_.getValue(); }

  // RecognizedTarget
  bool equals(const RecognizedTarget& other) const override;
  // (int)(height · |translation of getMatrix|); unchanged for a height at most 0; -1 when the
  // product is not finite or does not fit an int.
  void updateDistanceToCamera() override;
  std::unique_ptr<RecognizedTarget> clone() const override {
    return std::make_unique<ImageTargetInternal>(*this);
  }

  // For the target lists.
  bool equals(const ImageTargetInternal& other) const;
  bool isLessThan(const ImageTargetInternal& other) const;
  // Pose, display context, quality pair, distance to camera and box from the newer target.
  void updateFrom(const ImageTargetInternal& newer);

  int getDatasetId() const { return datasetId_; }
  void notifyDistanceChanged(int distance, sdk::ImageTarget& first, sdk::ImageTarget& second);
  void notifyRotationChanged(float x, float y, float z, sdk::ImageTarget& first,
                             sdk::ImageTarget& second);
  void notifyTranslationChanged(float x, float y, float z, sdk::ImageTarget& first,
                                sdk::ImageTarget& second);

 private:
  sdk::ImageTracker* tracker_;  // not owned
  int datasetId_;
  int uniqueId_;
  sdk::Size<int> targetImageSize_;
  sdk::Unit<int>::Millimeter physicalTargetHeight_;
  sdk::Scale2D<float> targetScale_;
  DistanceChangedCallback distanceChanged_;
  VectorChangedCallback rotationChanged_;
  VectorChangedCallback translationChanged_;
  sdk::Unit<int>::Millimeter distanceToCamera_{-1};
  sdk::Rectangle<int> boundingBox_;
  int cylinderTarget_;
  sdk::Unit<int>::Millimeter baseCircumference_;
  sdk::Unit<int>::Millimeter topCircumference_;
  DisplayContext displayContext_;
};

}  // namespace zentavio::universal_sdk
