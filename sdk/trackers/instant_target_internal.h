#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/point.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/instant_target.h"
#include "sdk/trackers/recognized_target.h"

namespace zentavio::universal_sdk {

// The instant target or the initialization pose of one frame, as the result conversion makes it.
struct LocationRecord {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  bool valid = false;
};

// One plane of one frame, as the result conversion makes it.
struct PlaneRecord {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  int32_t planeId = 0;
  int32_t planeType = 0;  // 0 to 3
  float confidence = 0.0f;
  std::pair<float, float> extensionX{0.0f, 0.0f};
  std::pair<float, float> extensionY{0.0f, 0.0f};
  std::vector<sdk::Point<float>> convexHull;
};

// A location with the engine's valid flag: the base of the instant tracker's objects.
class RecognizedLocation : public TargetLocation {
 public:
  RecognizedLocation() = default;
  RecognizedLocation(const sdk::Matrix4& model, const sdk::Matrix4& view, bool isValid)
      : TargetLocation(model, view), valid(isValid) {}

  virtual std::unique_ptr<RecognizedLocation> clone() const {
    return std::make_unique<RecognizedLocation>(*this);
  }

  bool valid = false;
};

// The one instant target an instant tracker reports while it tracks.
class InstantTargetInternal : public sdk::InstantTarget, public RecognizedLocation {
 public:
  InstantTargetInternal(const LocationRecord& record, const DisplayContext& context)
      : RecognizedLocation(record.model, record.view, record.valid), displayContext_(context) {}

  sdk::Matrix4 getRotatedMatrix() const override;
  const sdk::Matrix4& getModelMatrix() const override { return modelMatrix; }
  const sdk::Matrix4& getViewMatrix() const override { return viewMatrix; }
  DisplayContext getDisplayContext() const override { return displayContext_; }
  sdk::Matrix4 getMatrix() const override;

  std::unique_ptr<RecognizedLocation> clone() const override {
    return std::make_unique<InstantTargetInternal>(*this);
  }
  // Matrices and display context from the newer target; `valid` stays.
  void updateFrom(const InstantTargetInternal& newer);

 private:
  DisplayContext displayContext_;
};

// The pose the engine proposes while the instant tracker initializes.
class InitializationPoseInternal : public sdk::InitializationPose, public RecognizedLocation {
 public:
  InitializationPoseInternal(const LocationRecord& record, const DisplayContext& context)
      : RecognizedLocation(record.model, record.view, record.valid), displayContext_(context) {}

  sdk::Matrix4 getRotatedMatrix() const override;
  const sdk::Matrix4& getModelMatrix() const override { return modelMatrix; }
  const sdk::Matrix4& getViewMatrix() const override { return viewMatrix; }
  DisplayContext getDisplayContext() const override { return displayContext_; }
  sdk::Matrix4 getMatrix() const override;

  std::unique_ptr<RecognizedLocation> clone() const override {
    return std::make_unique<InitializationPoseInternal>(*this);
  }
  void setDisplayContext(const DisplayContext& context) { displayContext_ = context; }
  // The record's model and view matrices.
  void setMatrices(const LocationRecord& record) {
    modelMatrix = record.model;
    viewMatrix = record.view;
  }

 private:
  DisplayContext displayContext_;
};

// A plane of the map. Identity: the plane id; order: plane id ascending.
class PlaneInternal : public sdk::Plane, public RecognizedLocation {
 public:
  PlaneInternal(const PlaneRecord& record, const DisplayContext& context);

  sdk::Matrix4 getRotatedMatrix() const override;
  const sdk::Matrix4& getModelMatrix() const override { return modelMatrix; }
  const sdk::Matrix4& getViewMatrix() const override { return viewMatrix; }
  DisplayContext getDisplayContext() const override { return displayContext_; }
  sdk::Matrix4 getMatrix() const override;
  int getUniqueId() const override { return planeId_; }
  int getPlaneType() const override { return planeType_; }
  float getConfidence() const override { return confidence_; }
  const std::pair<float, float>& getExtensionX() const override { return extensionX_; }
  const std::pair<float, float>& getExtensionY() const override { return extensionY_; }
  const std::vector<sdk::Point<float>>& getConvexHull() const override { return convexHull_; }

  // A plain location (matrices and `valid`), not a plane.
  std::unique_ptr<RecognizedLocation> clone() const override {
    return std::make_unique<RecognizedLocation>(modelMatrix, viewMatrix, valid);
  }

  // For the target lists.
  bool equals(const PlaneInternal& other) const { return planeId_ == other.planeId_; }
  bool isLessThan(const PlaneInternal& other) const { return planeId_ < other.planeId_; }
  // Everything but the id from the newer plane.
  void updateFrom(const PlaneInternal& newer);

 private:
  int planeId_;
  int planeType_;
  float confidence_;
  std::pair<float, float> extensionX_;
  std::pair<float, float> extensionY_;
  std::vector<sdk::Point<float>> convexHull_;
  DisplayContext displayContext_;
};

}  // namespace zentavio::universal_sdk
