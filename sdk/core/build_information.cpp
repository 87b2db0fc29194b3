/*
 * Builds the record of a build's configuration, number and date with its JSON text, and hands out
 * one shared instance filled from the build macros.
 */
#include "sdk/core/build_information.h"

#include <json/json.h>

#include <utility>

#include "sdk/core/version_config.h"

namespace zentavio::universal_sdk {

BuildInformationInternal::BuildInformationInternal(std::string configuration, std::string number,
                                                   std::string date)
    : buildConfiguration_(std::move(configuration)),
      buildNumber_(std::move(number)),
      buildDate_(std::move(date)) {
  // Reads the members, because the parameters have been moved from.
  Json::Value root(Json::objectValue);
  root["buildConfiguration"] = buildConfiguration_;
  root["buildNumber"] = buildNumber_;
  root["buildDate"] = buildDate_;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "   ";
  writer["commentStyle"] = "None";
  json_ = Json::writeString(writer, root) + "\n";
}

const BuildInformationInternal& buildInformation() {
  // Built on the first call, once even if threads race, and the reference stays valid until static
  // destruction.
  static const BuildInformationInternal record(VELMAR_BUILD_CONFIGURATION, VELMAR_BUILD_NUMBER,
                                               VELMAR_BUILD_DATE);
  return record;
}

}  // namespace zentavio::universal_sdk
