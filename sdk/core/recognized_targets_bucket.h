#pragma once

#include <list>
#include <mutex>
#include <vector>

#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk {

class ImageTarget;
class ObjectTarget;
class InstantTarget;
class InitializationPose;
class Plane;

// What the trackers found in one frame, as the plugins read it in their finish update: five
// lists of pointers the trackers own (valid until their next update) and the camera pose.
class RecognizedTargetsBucket {
 public:
  virtual ~RecognizedTargetsBucket() = default;
  virtual const std::vector<ImageTarget*>& getImageTargets() const = 0;
  virtual const std::vector<ObjectTarget*>& getObjectTargets() const = 0;
  virtual const std::vector<InstantTarget*>& getInstantTargets() const = 0;
  virtual const std::vector<InitializationPose*>& getInitializationPoses() const = 0;
  virtual const std::vector<Plane*>& getPlanes() const = 0;
  virtual const Matrix4& getCameraPose() const = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The bucket the computer-vision service fills once per frame through a TargetUpdateContext
// (beginUpdate empties the lists, keeping their capacity, and resets the pose to identity).
//
// Threads: bucketMutex_ is taken by every operation, but a read releases it before the caller
// uses the returned reference: filling (the services' update) and reading (the plugins' finish
// update) happen one after the other on the render-loop thread.
class RecognizedTargetsBucketInternal : public sdk::RecognizedTargetsBucket {
 public:
  // The write side of one update, bound to its bucket.
  class TargetUpdateContext {
   public:
    explicit TargetUpdateContext(RecognizedTargetsBucketInternal* bucket) : bucket_(bucket) {}

    // Appends the address of every target of the list. Instantiated where the target type is
    // complete (it derives from sdk::ImageTarget / sdk::ObjectTarget).
    template <typename Target>
    void addImageTargets(std::list<Target>& targets) {
      std::lock_guard lock(bucket_->bucketMutex_);
      for (Target& target : targets) bucket_->imageTargets_.push_back(&target);
    }
    template <typename Target>
    void addObjectTargets(std::list<Target>& targets) {
      std::lock_guard lock(bucket_->bucketMutex_);
      for (Target& target : targets) bucket_->objectTargets_.push_back(&target);
    }
    // Appends every pointer that is not null.
    void addInstantTargets(const std::list<sdk::InstantTarget*>& targets);
    void addInitializationPoses(const std::list<sdk::InitializationPose*>& poses);
    // Appends every pointer, null ones included.
    void addPlanes(const std::list<sdk::Plane*>& planes);
    void setCameraPose(const sdk::Matrix4& pose);

   private:
    RecognizedTargetsBucketInternal* bucket_;  // not owned
  };

  const std::vector<sdk::ImageTarget*>& getImageTargets() const override;
  const std::vector<sdk::ObjectTarget*>& getObjectTargets() const override;
  const std::vector<sdk::InstantTarget*>& getInstantTargets() const override;
  const std::vector<sdk::InitializationPose*>& getInitializationPoses() const override;
  const std::vector<sdk::Plane*>& getPlanes() const override;
  const sdk::Matrix4& getCameraPose() const override;

  TargetUpdateContext beginUpdate();

 private:
  mutable std::mutex bucketMutex_;  // guards every field below
  std::vector<sdk::ImageTarget*> imageTargets_;
  std::vector<sdk::ObjectTarget*> objectTargets_;
  std::vector<sdk::InstantTarget*> instantTargets_;
  std::vector<sdk::InitializationPose*> initializationPoses_;
  std::vector<sdk::Plane*> planes_;
  sdk::Matrix4 cameraPose_;
};

}  // namespace zentavio::universal_sdk
