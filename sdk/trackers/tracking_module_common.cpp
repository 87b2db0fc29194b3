/*
 * Builds computer-vision errors by joining a code, a message and an optional cause under one fixed
 * domain.
 */
#include "sdk/trackers/tracking_module_common.h"

#include <utility>

namespace zentavio::universal_sdk {

sdk::Error makeComputerVisionError(int code, std::string message,
                                   std::unique_ptr<sdk::Error> underlyingError) {
  return sdk::Error(code, kComputerVisionErrorDomain, message, std::move(underlyingError));
}

}  // namespace zentavio::universal_sdk
