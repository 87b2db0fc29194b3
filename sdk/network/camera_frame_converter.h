#pragma once

#include <cstdint>

#include "sdk/core/types/camera_frame.h"

struct FIMEMORY;

namespace zentavio::common_code {

// Turns one camera frame into a JPEG of a requested size, for the cloud-recognition upload.
// Grey frames (colour spaces 0 to 4, NV12 by its luma) give a grey JPEG; RGB (5) and RGBA (6),
// red first, give a colour JPEG without alpha. Rows are read at the plane's row stride. The
// bytes live in the converter's memory stream until the next conversion or its destruction.
// A user of the image library for its life; one thread at a time, normally one conversion.
class CameraFrameConverter {
 public:
  CameraFrameConverter();
  virtual ~CameraFrameConverter();
  CameraFrameConverter(const CameraFrameConverter&) = delete;
  CameraFrameConverter& operator=(const CameraFrameConverter&) = delete;

  // The frame's first plane (the frame's own copy: the frame must have been retained and its
  // data copied) box-filtered to targetWidth x targetHeight and encoded at the library's
  // default quality (75). Returns the first JPEG byte and its size in *jpegSize; null and
  // size 0 for a frame without planes, a size outside the image limits, a plane shorter than
  // its rows, or a failure of the library.
  unsigned char* convertToJpeg(sdk::ManagedCameraFrame& frame, int32_t* jpegSize,
                               int32_t targetHeight, int32_t targetWidth);

 private:
  FIMEMORY* stream_;
};

}  // namespace zentavio::common_code
