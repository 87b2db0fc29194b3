/*
 * Holds the single string object behind each service name and finds the one equal to a given text
 * by comparing in turn.
 */
#include "sdk/core/service_names.h"

namespace zentavio::universal_sdk {

const std::string kCameraServiceName = "camera";
const std::string kComputerVisionServiceName = "computer_vision";
const std::string kDeviceMotionServiceName = "device_motion";
const std::string kHtmlServiceName = "html";
const std::string kLocationServiceName = "location";
const std::string kSchedulingServiceName = "scheduling";
const std::string kNoServiceName;

const std::string& canonicalServiceName(const std::string& name) {
  // Pointers keep the loop on the shared objects: returning a reference to a copy would leave it
  // dangling.
  for (const std::string* known : {&kCameraServiceName, &kHtmlServiceName, &kLocationServiceName,
                                   &kDeviceMotionServiceName, &kSchedulingServiceName}) {
    if (name == *known) return *known;
  }
  return kNoServiceName;
}

}  // namespace zentavio::universal_sdk
