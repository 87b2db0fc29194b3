#pragma once

#include <memory>
#include <string>

#include "sdk/core/types/point_3d.h"
#include "sdk/trackers/display_context.h"
#include "sdk/trackers/object_target.h"
#include "sdk/trackers/object_target_record.h"
#include "sdk/trackers/recognized_target.h"

namespace zentavio::universal_sdk {

// A recognised object built by the object tracker from one record of a frame. Its identity is
// (name, unique id, tracker), its order by name then unique id. Lives in the tracker's target
// lists on the thread that delivers frame results.
class ObjectTargetInternal : public sdk::ObjectTarget,
                             public RecognizedTarget,
                             public ExtendableTarget {
 public:
  ObjectTargetInternal(sdk::ObjectTracker* tracker, const ObjectTargetRecord& record,
                       const DisplayContext& context);
  ObjectTargetInternal(const ObjectTargetInternal&) = default;
  ObjectTargetInternal& operator=(const ObjectTargetInternal&) = default;

  // sdk::ObjectTarget
  const std::string& getName() const override { return name; }
  int getUniqueId() const override { return uniqueId_; }
  sdk::ObjectTracker* getTracker() const override { return tracker_; }
  float getTrackingValue() const override { return trackingValue; }
  sdk::Point3D<float> getTargetExtent() const override { return extent_; }
  sdk::Matrix4 getRotatedMatrix() const override;
  const sdk::Matrix4& getModelMatrix() const override { return modelMatrix; }
  const sdk::Matrix4& getViewMatrix() const override { return viewMatrix; }
  DisplayContext getDisplayContext() const override { return displayContext_; }
  sdk::Matrix4 getMatrix() const override;

  // RecognizedTarget: equal only to an object target of the same identity.
  bool equals(const RecognizedTarget& other) const override;
  std::unique_ptr<RecognizedTarget> clone() const override {
    return std::make_unique<ObjectTargetInternal>(*this);
  }

  // For the target lists.
  bool equals(const ObjectTargetInternal& other) const;
  bool isLessThan(const ObjectTargetInternal& other) const;
  // Pose, display context and the quality pair from the newer target.
  void updateFrom(const ObjectTargetInternal& newer);

 private:
  sdk::Point3D<float> extent_;
  int uniqueId_;
  sdk::ObjectTracker* tracker_;  // not owned
  DisplayContext displayContext_;
};

}  // namespace zentavio::universal_sdk
