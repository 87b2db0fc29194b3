#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/core/types/camera_frame_metadata.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// One image plane of a camera frame: a pointer to bytes the frame does not own, their count and
// the pixel and row steps (-1 when the platform does not state them). Copies share the bytes.
class CameraFramePlane {
 public:
  CameraFramePlane() = default;
  CameraFramePlane(const unsigned char* data, int32_t dataSize, int32_t pixelStride,
                   int32_t rowStride)
      : data_(data), dataSize_(dataSize), pixelStride_(pixelStride), rowStride_(rowStride) {}
  virtual ~CameraFramePlane() = default;
  CameraFramePlane(const CameraFramePlane&) = default;
  CameraFramePlane& operator=(const CameraFramePlane&) = default;

  virtual const unsigned char* getData() const { return data_; }
  int32_t getDataSize() const { return dataSize_; }
  int32_t getPixelStride() const { return pixelStride_; }
  int32_t getRowStride() const { return rowStride_; }

 private:
  const unsigned char* data_ = nullptr;
  int32_t dataSize_ = 0;
  int32_t pixelStride_ = -1;
  int32_t rowStride_ = -1;
};

// Size of a frame's depth buffers: -1 x -1 and 0 bytes when the frame carries none.
class CameraFrameDepthInfo {
 public:
  CameraFrameDepthInfo() = default;
  CameraFrameDepthInfo(Size<int> size, int32_t depthDataSize, int32_t depthAuxiliaryDataSize)
      : size_(size),
        depthDataSize_(depthDataSize),
        depthAuxiliaryDataSize_(depthAuxiliaryDataSize) {}
  Size<int> getSize() const { return size_; }
  int32_t getDepthDataSize() const { return depthDataSize_; }
  int32_t getDepthAuxiliaryDataSize() const { return depthAuxiliaryDataSize_; }

 private:
  Size<int> size_{-1, -1};
  int32_t depthDataSize_ = 0;
  int32_t depthAuxiliaryDataSize_ = 0;
};

// A captured image as the platform camera module delivers it: metadata and planes that point
// into platform memory valid only during the delivery. Copying copies the record, not the bytes.
class CameraFrame {
 public:
  CameraFrame();
  CameraFrame(int32_t id, std::string cameraIdentifier, CameraPosition cameraPosition,
              int32_t frameKind, int64_t timestamp, CameraFrameMetadata metadata,
              const std::vector<CameraFramePlane>& planes);
  CameraFrame(int32_t id, std::string cameraIdentifier, CameraPosition cameraPosition,
              int32_t frameKind, int64_t timestamp, CameraFrameMetadata metadata,
              const std::vector<CameraFramePlane>& planes, const Matrix4& cameraTransform);
  CameraFrame(int32_t id, int64_t timestamp, CameraFrameMetadata metadata,
              const std::vector<CameraFramePlane>& planes);

  int32_t getId() const { return id; }
  const std::string& getCameraIdentifier() const { return cameraIdentifier; }
  CameraPosition getCameraPosition() const { return cameraPosition; }
  int32_t getFrameKind() const { return frameKind; }
  int64_t getTimestamp() const { return timestamp; }
  const CameraFrameMetadata& getMetadata() const { return metadata; }
  const std::vector<CameraFramePlane>& getPlanes() const { return planes; }
  const CameraFrameDepthInfo& getDepthInfo() const { return depthInfo; }
  const float* getDepthData() const { return depthData; }
  const unsigned char* getDepthAuxiliaryData() const { return depthAuxiliaryData; }
  const Matrix4& getCameraTransform() const { return cameraTransform; }
  bool getHasCameraTransform() const { return hasCameraTransform; }

  int32_t id = -1;
  std::string cameraIdentifier = "Unknown";
  CameraPosition cameraPosition = CameraPosition::Unknown;
  int32_t frameKind = 1;
  int64_t timestamp = 0;
  CameraFrameMetadata metadata;
  std::vector<CameraFramePlane> planes;
  CameraFrameDepthInfo depthInfo;
  const float* depthData = nullptr;                   // not owned
  const unsigned char* depthAuxiliaryData = nullptr;  // not owned
  Matrix4 cameraTransform;
  bool hasCameraTransform = false;
};

// A delivered frame as consumers see it: copies share one mutex, one keep-alive token and the
// frame's own copies of its plane and depth bytes. A consumer that keeps a frame beyond the
// delivery calls retainData during it; the camera service then copies the bytes of retained
// frames (copyRetainedData), and getPlanes returns those copies. A frame nobody retained has
// no planes to give. The default-constructed frame is a placeholder without shared members.
class ManagedCameraFrame {
 public:
  ManagedCameraFrame();
  explicit ManagedCameraFrame(const CameraFrame& frame);
  ManagedCameraFrame(const ManagedCameraFrame& other);
  ManagedCameraFrame& operator=(const ManagedCameraFrame& other);
  ManagedCameraFrame(ManagedCameraFrame&& other) noexcept;
  ManagedCameraFrame& operator=(ManagedCameraFrame&& other) noexcept;
  virtual ~ManagedCameraFrame() = default;

  int32_t getFrameId() const { return frame_.id; }
  int32_t getFrameKind() const { return frame_.frameKind; }
  int64_t getTimestamp() const { return frame_.timestamp; }
  const CameraFrameMetadata& getMetadata() const { return frame_.metadata; }
  CameraPosition getCameraPosition() const { return frame_.cameraPosition; }
  const CameraFrameDepthInfo& getDepthInfo() const { return frame_.depthInfo; }
  const float* getDepthData() const { return frame_.depthData; }
  const Matrix4& getCameraTransform() const { return frame_.cameraTransform; }
  bool hasCameraTransform() const { return frame_.hasCameraTransform; }
  // The delivered frame record; its planes point at the platform's bytes, valid during the
  // delivery only.
  const CameraFrame& getCameraFrame() const { return frame_; }
  // True for the never-assigned placeholder.
  bool isPlaceholder() const { return mutex_ == nullptr; }

  // Marks the frame kept (creates the shared token once). Delivery thread only; const because
  // it changes only the storage shared with the frame's copies, so that a consumer handed a
  // const frame can retain the delivered one itself (the camera service copies the bytes of
  // the frames it delivered).
  void retainData() const;
  // Copies the delivered bytes into the frame's own storage once; the caller holds the lock.
  void copyRetainedData();
  // The frame's own plane copies (made on first call); empty when the frame was never
  // retained, and for the placeholder.
  std::vector<CameraFramePlane> getPlanes();
  // The frame's own copies of its depth buffers (made on first call like the plane copies):
  // getDepthInfo's byte counts, null when the frame carries none or was never retained.
  // Valid while a copy of the frame lives.
  const float* getRetainedDepthData();
  const unsigned char* getRetainedDepthAuxiliaryData();
  void lock();
  void unlock();

 protected:
  // Called by copyRetainedData just before it copies.
  virtual void beforeRetainedCopy() {}

 private:
  struct OwnedBytes {
    std::vector<std::vector<unsigned char>> planes;  // one per plane of the frame
    std::vector<unsigned char> depth;
    std::vector<unsigned char> depthAuxiliary;
    bool copied = false;  // the delivered bytes were read once; never again
  };

  void shareFrom(const ManagedCameraFrame& other);

  CameraFrame frame_;
  std::shared_ptr<std::vector<CameraFramePlane>> ownedPlanes_;  // guarded by *mutex_
  std::shared_ptr<OwnedBytes> ownedBytes_;                      // guarded by *mutex_
  std::shared_ptr<std::mutex> mutex_;
  // Frees the copied bytes with its last share; set by retainData.
  mutable std::shared_ptr<int> keepAliveToken_;
};

}  // namespace zentavio::sdk
