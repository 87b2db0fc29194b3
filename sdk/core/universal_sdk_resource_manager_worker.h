#pragma once

#include <string>

#include "sdk/network/resource_manager_worker.h"

namespace zentavio::sdk {

class PlatformMetadataModule;

// The SDK object's answer to the resource manager: the cache lives under the platform's
// temporary folder; shutting down needs nothing from the SDK.
class UniversalSDKResourceManagerWorker : public ResourceManagerWorker {
 public:
  // The metadata module is not owned and outlives the worker.
  explicit UniversalSDKResourceManagerWorker(PlatformMetadataModule* metadataModule)
      : metadataModule_(metadataModule) {}

  // The metadata module's temporary-folder path; empty without a module.
  std::string cacheDirectory() override;
  void willShutDown() override {}

 private:
  PlatformMetadataModule* metadataModule_;  // not owned
};

}  // namespace zentavio::sdk
