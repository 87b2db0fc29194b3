#include "sdk/cloud/cloud_recognition_regions.h"

#include <mutex>

#include "sdk/network/url_validation.h"

namespace zentavio::universal_sdk {
namespace {

struct Regions {
  std::mutex mutex;
  std::string americas = "https://americas.cloud-recognition.invalid";
  std::string europe = "https://europe.cloud-recognition.invalid";
};

Regions& regions() {
  static Regions instance;
  return instance;
}

}  // namespace

void setCloudRegionBaseAddress(const std::string& regionKey, const std::string& baseAddress) {
  Regions& r = regions();
  std::lock_guard lock(r.mutex);
  if (regionKey == kCloudRegionAmericas) r.americas = baseAddress;
  if (regionKey == kCloudRegionEurope) r.europe = baseAddress;
}

std::string cloudRegionBaseAddress(const std::string& regionKey) {
  Regions& r = regions();
  std::lock_guard lock(r.mutex);
  if (regionKey == kCloudRegionAmericas) return r.americas;
  if (regionKey == kCloudRegionEurope) return r.europe;
  return {};
}

std::string resolveCloudServerAddress(const std::string& setting) {
  if (setting == kCloudRegionEurope || setting == kCloudRegionAmericas) {
    return cloudRegionBaseAddress(setting);
  }
  return common_code::isValidUrl(setting) ? setting : std::string();
}

}  // namespace zentavio::universal_sdk
