/*
 * Keeps four strings from construction on and hands each out through a getter, whose lambda runs
 * inside the inherited get() that yields the HResult.
 */
#include "api/build_information.h"

#include <utility>

namespace zentavio::sdk::api {

// The members are const, so this is the one place that sets them; moving from by-value parameters
// leaves the caller's own strings untouched.
BuildInformation::BuildInformation(component::String buildConfiguration,
                                   component::String buildNumber, component::String buildDate,
                                   component::String json)
    : buildConfiguration_(std::move(buildConfiguration)),
      buildNumber_(std::move(buildNumber)),
      buildDate_(std::move(buildDate)),
      json_(std::move(json)) {}

HResult BuildInformation::get_BuildConfiguration(StringHandle* value) {
  return get(value, [this] { return buildConfiguration_; });
}

HResult BuildInformation::get_BuildNumber(StringHandle* value) {
  return get(value, [this] { return buildNumber_; });
}

HResult BuildInformation::get_BuildDate(StringHandle* value) {
  return get(value, [this] { return buildDate_; });
}

HResult BuildInformation::get_Json(StringHandle* value) {
  return get(value, [this] { return json_; });
}

}  // namespace zentavio::sdk::api
