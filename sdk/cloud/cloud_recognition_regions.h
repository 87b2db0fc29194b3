#pragma once

#include <string>

namespace zentavio::universal_sdk {

// The region keys an application may give in place of a cloud-recognition server address.
inline constexpr const char* kCloudRegionAmericas = "CloudRecognitionServerURL_Americas";
inline constexpr const char* kCloudRegionEurope = "CloudRecognitionServerURL_Europe";

// The base address (an HTTPS origin without path) a region key stands for. Process-wide
// settings: the defaults are placeholders under the reserved ".invalid" domain, which never
// resolves, and a deployment's configuration replaces them before creating cloud clients. Any
// thread.
void setCloudRegionBaseAddress(const std::string& regionKey, const std::string& baseAddress);
// The address set for a region key; empty for any other text.
std::string cloudRegionBaseAddress(const std::string& regionKey);

// A server setting as the cloud client uses it: a region key gives its base address, a text
// that passes the URL check is used unchanged, anything else gives the empty address.
std::string resolveCloudServerAddress(const std::string& setting);

}  // namespace zentavio::universal_sdk
