#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/camera/native_camera.h"

namespace zentavio::platform {

// One camera device as enumeration found it: its device id (also its identifier), the id of
// the colour source it was found on, its display name, position, formats in the source's order
// and the selected format (one of its own, or null). Ids and name are UTF-8, kept byte for
// byte. Built on the dispatcher during enumeration, then read from any thread; selecting a
// format is a plain store, done by one thread at a time.
class NativeCameraInternal : public NativeCamera {
 public:
  NativeCameraInternal(std::string deviceId, std::string sourceId, std::string name,
                       sdk::CameraPosition position);

  const std::string& getIdentifier() const override { return identifier_; }
  sdk::CameraPosition getPosition() const override { return position_; }
  const std::string& getName() const override { return name_; }
  std::vector<NativeCameraFrameFormat*> getFormats() const override;
  NativeCameraFrameFormat* getSelectedFormat() const override { return selectedFormat_; }
  // Stores the format when it is a NativeCameraFrameFormatInternal, otherwise null.
  void setSelectedFormat(NativeCameraFrameFormat* format) override;

  std::string getDeviceId() const { return deviceId_; }
  const std::string& getSourceId() const { return sourceId_; }
  // Takes ownership and appends.
  void addFormat(std::unique_ptr<NativeCameraFrameFormat> format);

 private:
  std::string identifier_;
  std::string deviceId_;
  std::string sourceId_;
  std::string name_;
  sdk::CameraPosition position_;
  NativeCameraFrameFormat* selectedFormat_ = nullptr;  // one of formats_, or null
  std::vector<std::unique_ptr<NativeCameraFrameFormat>> formats_;
};

}  // namespace zentavio::platform
