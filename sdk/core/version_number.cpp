/*
 * Builds the version from compile-time constants and shares one instance; 1, 2 and 3 would read
 * "1.2.3".
 */
#include "sdk/core/version_number.h"

#include "sdk/core/version_config.h"

namespace zentavio::universal_sdk {

VersionNumberInternal::VersionNumberInternal()
    : major_(VELMAR_VERSION_MAJOR), minor_(VELMAR_VERSION_MINOR), patch_(VELMAR_VERSION_PATCH) {}

std::string VersionNumberInternal::toString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
}

const VersionNumberInternal& versionNumber() {
  // Built on the first call; the language makes concurrent first calls wait.
  static const VersionNumberInternal instance;
  return instance;
}

}  // namespace zentavio::universal_sdk
