/*
 * Answers cache-directory requests with the metadata module's temporary directory, or an empty
 * string without a module.
 */
#include "sdk/core/universal_sdk_resource_manager_worker.h"

#include "sdk/core/platform_metadata_module.h"

namespace zentavio::sdk {

std::string UniversalSDKResourceManagerWorker::cacheDirectory() {
  return metadataModule_ == nullptr ? std::string() : metadataModule_->getTemporaryDirectory();
}

}  // namespace zentavio::sdk
