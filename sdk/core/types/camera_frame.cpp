/*
 * Builds camera frame records and lets copies of a delivered frame share storage for its bytes.
 * retainData creates a token during the delivery; copyRetainedData, run directly under the lock or
 * by a getter, then reads the platform's bytes once into the shared storage. The getters hand out
 * that storage, and the token's deleter empties it. A null mutex marks a placeholder, which each
 * method must check before touching the shared members.
 */
#include "sdk/core/types/camera_frame.h"

#include <algorithm>
#include <utility>

namespace zentavio::sdk {

CameraFrame::CameraFrame() = default;

CameraFrame::CameraFrame(int32_t id_, std::string cameraIdentifier_, CameraPosition cameraPosition_,
                         int32_t frameKind_, int64_t timestamp_, CameraFrameMetadata metadata_,
                         const std::vector<CameraFramePlane>& planes_)
    : id(id_),
      cameraIdentifier(std::move(cameraIdentifier_)),
      cameraPosition(cameraPosition_),
      frameKind(frameKind_),
      timestamp(timestamp_),
      metadata(std::move(metadata_)),
      planes(planes_) {}

CameraFrame::CameraFrame(int32_t id_, std::string cameraIdentifier_, CameraPosition cameraPosition_,
                         int32_t frameKind_, int64_t timestamp_, CameraFrameMetadata metadata_,
                         const std::vector<CameraFramePlane>& planes_,
                         const Matrix4& cameraTransform_)
    : CameraFrame(id_, std::move(cameraIdentifier_), cameraPosition_, frameKind_, timestamp_,
                  std::move(metadata_), planes_) {
  // Assigned in the body because a delegating constructor cannot initialise members itself.
  cameraTransform = cameraTransform_;
  hasCameraTransform = true;
}

CameraFrame::CameraFrame(int32_t id_, int64_t timestamp_, CameraFrameMetadata metadata_,
                         const std::vector<CameraFramePlane>& planes_)
    : CameraFrame(id_, "Unknown", CameraPosition::Unknown, 1, timestamp_, std::move(metadata_),
                  planes_) {}

// The shared pointers stay null, and the id is 0, unlike the -1 of a default CameraFrame.
ManagedCameraFrame::ManagedCameraFrame() {
  frame_.id = 0;
  frame_.metadata = CameraFrameMetadata(0.0f, Size<int>(0, 0), CameraPosition::Unspecified, 5, 0);
}

// The storage exists from the start but stays empty; without a token copyRetainedData does
// nothing.
ManagedCameraFrame::ManagedCameraFrame(const CameraFrame& frame)
    : frame_(frame),
      ownedPlanes_(std::make_shared<std::vector<CameraFramePlane>>()),
      ownedBytes_(std::make_shared<OwnedBytes>()),
      mutex_(std::make_shared<std::mutex>()) {}

// The caller holds the source's mutex if it has one. The token is shared as it is at this moment,
// so a copy taken before retainData does not receive it.
void ManagedCameraFrame::shareFrom(const ManagedCameraFrame& other) {
  frame_ = other.frame_;
  ownedPlanes_ = other.ownedPlanes_;
  ownedBytes_ = other.ownedBytes_;
  mutex_ = other.mutex_;
  keepAliveToken_ = other.keepAliveToken_;
}

ManagedCameraFrame::ManagedCameraFrame(const ManagedCameraFrame& other) {
  if (other.mutex_ == nullptr) {
    frame_ = other.frame_;
    return;
  }
  std::lock_guard<std::mutex> guard(*other.mutex_);
  shareFrom(other);
}

ManagedCameraFrame& ManagedCameraFrame::operator=(const ManagedCameraFrame& other) {
  if (this == &other) return *this;
  // A placeholder has no storage to share, so this frame first gives up its own shares and then
  // takes only the record.
  if (other.mutex_ == nullptr) {
    *this = ManagedCameraFrame();
    frame_ = other.frame_;
    return *this;
  }
  // Keep the source's mutex alive while we hold it, even if this frame shared it.
  const std::shared_ptr<std::mutex> sourceMutex = other.mutex_;
  std::lock_guard<std::mutex> guard(*sourceMutex);
  shareFrom(other);
  return *this;
}

// The source's mutex moves into this frame while locked and lives on there, so the guard can still
// unlock it on return. The source is left with a null mutex and so counts as a placeholder.
ManagedCameraFrame::ManagedCameraFrame(ManagedCameraFrame&& other) noexcept {
  std::unique_lock<std::mutex> guard;
  if (other.mutex_ != nullptr) guard = std::unique_lock<std::mutex>(*other.mutex_);
  frame_ = std::move(other.frame_);
  ownedPlanes_ = std::move(other.ownedPlanes_);
  ownedBytes_ = std::move(other.ownedBytes_);
  keepAliveToken_ = std::move(other.keepAliveToken_);
  mutex_ = std::move(other.mutex_);
}

ManagedCameraFrame& ManagedCameraFrame::operator=(ManagedCameraFrame&& other) noexcept {
  if (this == &other) return *this;
  // Declared before the locks and so destroyed after them: both mutexes outlive their unlocking
  // even though mutex_ is replaced below.
  const std::shared_ptr<std::mutex> ours = mutex_;
  const std::shared_ptr<std::mutex> theirs = other.mutex_;
  std::unique_lock<std::mutex> first;
  std::unique_lock<std::mutex> second;
  // Copies of one frame share a mutex, and std::mutex must not be locked twice by one thread, so
  // that case falls to the next branch and locks once.
  if (ours != nullptr && theirs != nullptr && ours != theirs) {
    std::lock(*ours, *theirs);  // deadlock-free pair locking
    first = std::unique_lock<std::mutex>(*ours, std::adopt_lock);
    second = std::unique_lock<std::mutex>(*theirs, std::adopt_lock);
  } else if (theirs != nullptr) {
    second = std::unique_lock<std::mutex>(*theirs);
  } else if (ours != nullptr) {
    first = std::unique_lock<std::mutex>(*ours);
  }
  frame_ = std::move(other.frame_);
  ownedPlanes_ = std::move(other.ownedPlanes_);
  ownedBytes_ = std::move(other.ownedBytes_);
  // Releasing the old token may run its deleter here. It still reaches the old storage through its
  // captured shares, though ownedBytes_ has already been replaced.
  keepAliveToken_ = std::move(other.keepAliveToken_);
  mutex_ = std::move(other.mutex_);
  return *this;
}

void ManagedCameraFrame::retainData() const {
  if (mutex_ == nullptr || keepAliveToken_ != nullptr) return;
  std::shared_ptr<std::vector<CameraFramePlane>> planes = ownedPlanes_;
  std::shared_ptr<OwnedBytes> bytes = ownedBytes_;
  // Only the ownership count matters, not the value 1. The deleter captures the storage instead of
  // `this`, so it works after this frame is gone, and the storage holds no token, so no ownership
  // cycle forms.
  keepAliveToken_ = std::shared_ptr<int>(new int(1), [planes, bytes](int* token) {
    // The last holder of the token frees the copied bytes; the plane records go with them.
    bytes->planes.clear();
    bytes->depth.clear();
    bytes->depthAuxiliary.clear();
    planes->clear();
    delete token;
  });
}

void ManagedCameraFrame::copyRetainedData() {
  // Once only: the delivered bytes are gone after the delivery, even for a frame without
  // planes or whose copies were freed with the token.
  if (keepAliveToken_ == nullptr || ownedBytes_->copied) return;
  ownedBytes_->copied = true;
  // The hook runs with the mutex held, so an override must not call lock, getPlanes or the depth
  // getters on this frame.
  beforeRetainedCopy();
  for (const CameraFramePlane& plane : frame_.planes) {
    // A null pointer or negative size counts as 0 bytes, but a record is still added, so plane
    // indexes match the delivered frame.
    const int32_t size = plane.getData() == nullptr ? 0 : std::max(plane.getDataSize(), 0);
    ownedBytes_->planes.emplace_back(plane.getData(), plane.getData() + size);
    // Growing the outer vector moves the inner ones without moving their bytes, so pointers
    // recorded for earlier planes stay valid.
    const std::vector<unsigned char>& copy = ownedBytes_->planes.back();
    ownedPlanes_->emplace_back(copy.empty() ? nullptr : copy.data(), size, plane.getPixelStride(),
                               plane.getRowStride());
  }
  const int32_t depthSize = frame_.depthInfo.getDepthDataSize();
  if (frame_.depthData != nullptr && depthSize > 0) {
    const auto* depthBytes = reinterpret_cast<const unsigned char*>(frame_.depthData);
    ownedBytes_->depth.assign(depthBytes, depthBytes + depthSize);
  }
  const int32_t auxiliarySize = frame_.depthInfo.getDepthAuxiliaryDataSize();
  if (frame_.depthAuxiliaryData != nullptr && auxiliarySize > 0) {
    ownedBytes_->depthAuxiliary.assign(frame_.depthAuxiliaryData,
                                       frame_.depthAuxiliaryData + auxiliarySize);
  }
}

// Call it first during the delivery, as it may read the platform's bytes. The returned list is a
// copy, but its pointers lead into the shared storage and dangle once the token's deleter has run.
std::vector<CameraFramePlane> ManagedCameraFrame::getPlanes() {
  if (mutex_ == nullptr) return {};
  std::lock_guard<std::mutex> guard(*mutex_);
  copyRetainedData();
  return *ownedPlanes_;
}

// The lock ends before the caller reads through the pointer; the copied flag ensures that no later
// call refills the buffer.
const float* ManagedCameraFrame::getRetainedDepthData() {
  if (mutex_ == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(*mutex_);
  copyRetainedData();
  // The bytes came from a float buffer into storage aligned for any scalar type.
  return ownedBytes_->depth.empty() ? nullptr
                                    : reinterpret_cast<const float*>(ownedBytes_->depth.data());
}

const unsigned char* ManagedCameraFrame::getRetainedDepthAuxiliaryData() {
  if (mutex_ == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(*mutex_);
  copyRetainedData();
  return ownedBytes_->depthAuxiliary.empty() ? nullptr : ownedBytes_->depthAuxiliary.data();
}

// The mutex is not recursive: between lock and unlock, the holder may call copyRetainedData but
// not the getters that lock, nor copy or move the frame.
void ManagedCameraFrame::lock() {
  if (mutex_ != nullptr) mutex_->lock();
}

void ManagedCameraFrame::unlock() {
  if (mutex_ != nullptr) mutex_->unlock();
}

}  // namespace zentavio::sdk
