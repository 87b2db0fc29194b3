/*
 * Fills and reads the per-frame lists of recognised targets. An update starts with beginUpdate,
 * whose returned context appends to the lists and sets the pose; the getters then expose them by
 * reference. The lock covers single calls, not the whole update, so a read between two adds would
 * see a partly filled bucket.
 */
#include "sdk/core/recognized_targets_bucket.h"

namespace zentavio::universal_sdk {

namespace {

template <typename T>
void appendNonNull(std::vector<T*>& to, const std::list<T*>& from) {
  // Keeps the order of the rest: a, null, b is appended as a, b.
  for (T* pointer : from) {
    if (pointer != nullptr) to.push_back(pointer);
  }
}

}  // namespace

void RecognizedTargetsBucketInternal::TargetUpdateContext::addInstantTargets(
    const std::list<sdk::InstantTarget*>& targets) {
  std::lock_guard lock(bucket_->bucketMutex_);
  appendNonNull(bucket_->instantTargets_, targets);
}

void RecognizedTargetsBucketInternal::TargetUpdateContext::addInitializationPoses(
    const std::list<sdk::InitializationPose*>& poses) {
  std::lock_guard lock(bucket_->bucketMutex_);
  appendNonNull(bucket_->initializationPoses_, poses);
}

void RecognizedTargetsBucketInternal::TargetUpdateContext::addPlanes(
    const std::list<sdk::Plane*>& planes) {
  std::lock_guard lock(bucket_->bucketMutex_);
  // Nulls are kept here, unlike in the two lists above, so a reader of the planes must check each
  // pointer.
  bucket_->planes_.insert(bucket_->planes_.end(), planes.begin(), planes.end());
}

void RecognizedTargetsBucketInternal::TargetUpdateContext::setCameraPose(const sdk::Matrix4& pose) {
  std::lock_guard lock(bucket_->bucketMutex_);
  // Replaces the pose rather than combining it, so the last call in an update wins.
  bucket_->cameraPose_ = pose;
}

const std::vector<sdk::ImageTarget*>& RecognizedTargetsBucketInternal::getImageTargets() const {
  std::lock_guard lock(bucketMutex_);
  return imageTargets_;
}

const std::vector<sdk::ObjectTarget*>& RecognizedTargetsBucketInternal::getObjectTargets() const {
  std::lock_guard lock(bucketMutex_);
  return objectTargets_;
}

const std::vector<sdk::InstantTarget*>& RecognizedTargetsBucketInternal::getInstantTargets() const {
  std::lock_guard lock(bucketMutex_);
  return instantTargets_;
}

const std::vector<sdk::InitializationPose*>&
RecognizedTargetsBucketInternal::getInitializationPoses() const {
  std::lock_guard lock(bucketMutex_);
  return initializationPoses_;
}

const std::vector<sdk::Plane*>& RecognizedTargetsBucketInternal::getPlanes() const {
  std::lock_guard lock(bucketMutex_);
  return planes_;
}

const sdk::Matrix4& RecognizedTargetsBucketInternal::getCameraPose() const {
  std::lock_guard lock(bucketMutex_);
  return cameraPose_;
}

RecognizedTargetsBucketInternal::TargetUpdateContext
RecognizedTargetsBucketInternal::beginUpdate() {
  std::lock_guard lock(bucketMutex_);
  // Only the pointers are dropped; the targets belong to others. References returned earlier by
  // the getters still name these vectors, but their old elements and iterators are no longer
  // valid.
  imageTargets_.clear();
  objectTargets_.clear();
  instantTargets_.clear();
  initializationPoses_.clear();
  planes_.clear();
  cameraPose_ = sdk::Matrix4();
  return TargetUpdateContext(this);
}

}  // namespace zentavio::universal_sdk
