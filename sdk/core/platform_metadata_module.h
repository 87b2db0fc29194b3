#pragma once

#include <string>

#include "sdk/core/platform_module.h"

namespace zentavio::sdk {

// What the platform says about where the SDK may keep files: a temporary folder (the resource
// cache lives under it) and a storage directory (the plugin directory is created under it).
// An interface; the platform's metadata module holds the values.
class PlatformMetadataModule : public PlatformModule {
 public:
  void connect() override { doConnect(); }
  void disconnect() override { doDisconnect(); }

  // The temporary-folder path.
  virtual std::string getTemporaryDirectory() const = 0;
  // The storage-directory path.
  virtual std::string getDocumentsDirectory() const = 0;
};

}  // namespace zentavio::sdk
