#pragma once

#include <string>

namespace zentavio::universal_sdk {

// The names of the SDK's services, one process-wide string object per name, compared by value.
// The service manager registers services under them and the service worker creates a service
// from its name.
extern const std::string kCameraServiceName;          // "camera"
extern const std::string kComputerVisionServiceName;  // "computer_vision"
extern const std::string kDeviceMotionServiceName;    // "device_motion"
extern const std::string kHtmlServiceName;            // "html"
extern const std::string kLocationServiceName;        // "location"
extern const std::string kSchedulingServiceName;      // "scheduling"
extern const std::string kNoServiceName;              // ""

// The shared constant whose text equals `name` among "camera", "html", "location",
// "device_motion" and "scheduling"; for any other name, "computer_vision" included, the shared
// empty text. A byte comparison of the whole text: "Camera" matches nothing.
const std::string& canonicalServiceName(const std::string& name);

}  // namespace zentavio::universal_sdk
