#pragma once

#include <string>

#include "sdk/core/platform_module.h"

namespace zentavio::sdk {

// What the platform says about itself: the operating system's name and version, the SDK's
// build flavour, where the SDK may keep files (a temporary folder, under which the resource
// cache lives, and a storage directory, under which the plugin directory is created), the
// device, and whether the SDK has been instantiated on this installation before. An
// interface; the platform's metadata module holds the values.
class PlatformMetadataModule : public PlatformModule {
 public:
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

  virtual std::string getOperatingSystemName() const = 0;
  // The same as getOperatingSystemName.
  virtual std::string getPlatformName() const = 0;
  virtual std::string getOperatingSystemVersion() const = 0;
  // Not to be called beside readers of the extension.
  virtual void setSDKExtension(const std::string& extension) = 0;
  virtual std::string getSDKExtension() const = 0;
  // The temporary-folder path.
  virtual std::string getTemporaryDirectory() const = 0;
  // The storage-directory path.
  virtual std::string getDocumentsDirectory() const = 0;
  // The folder of the application's own data, kept across runs ("" when the platform has none).
  virtual std::string getApplicationDataDirectory() const { return std::string(); }
  virtual std::string getDeviceManufacturer() const = 0;
  virtual std::string getDeviceModel() const = 0;
  virtual std::string getDeviceIdentifier() const = 0;
  // True until a platform component has been destroyed on this installation; throws when the
  // platform's settings cannot be read.
  virtual bool isFirstInstantiation() = 0;
};

}  // namespace zentavio::sdk
