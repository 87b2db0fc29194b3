/*
 * Holds one enumerated camera and owns its formats: addFormat() takes them in, getFormats() lends
 * them out as plain pointers, and setSelectedFormat() takes one back.
 */
#include "platform/camera/native_camera_internal.h"

#include "platform/camera/native_camera_frame_format_internal.h"

namespace zentavio::platform {

// identifier_ must be declared before deviceId_: it copies the string that deviceId_ then moves
// away.
NativeCameraInternal::NativeCameraInternal(std::string deviceId, std::string sourceId,
                                           std::string name, sdk::CameraPosition position)
    : identifier_(deviceId),
      deviceId_(std::move(deviceId)),
      sourceId_(std::move(sourceId)),
      name_(std::move(name)),
      position_(position) {}

std::vector<NativeCameraFrameFormat*> NativeCameraInternal::getFormats() const {
  std::vector<NativeCameraFrameFormat*> formats;
  formats.reserve(formats_.size());
  for (const auto& format : formats_) formats.push_back(format.get());
  return formats;
}

void NativeCameraInternal::setSelectedFormat(NativeCameraFrameFormat* format) {
  // The cast also gives null for null, which clears the selection.
  selectedFormat_ = dynamic_cast<NativeCameraFrameFormatInternal*>(format);
}

void NativeCameraInternal::addFormat(std::unique_ptr<NativeCameraFrameFormat> format) {
  // Null is dropped, so getFormats() holds no null entries.
  if (format) formats_.push_back(std::move(format));
}

}  // namespace zentavio::platform
