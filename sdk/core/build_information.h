#pragma once

#include <string>

namespace zentavio::sdk {

// Which build of the SDK an application runs: its configuration, number and date, and the
// three as JSON text.
class BuildInformation {
 public:
  virtual ~BuildInformation() = default;
  virtual const std::string& getBuildConfiguration() const = 0;
  virtual const std::string& getBuildNumber() const = 0;
  virtual const std::string& getBuildDate() const = 0;
  virtual const std::string& toJson() const = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The build record: values fixed at construction, the JSON text built once (members in key
// order, three-blank indentation, a final line feed). Immutable, so any thread may read it.
class BuildInformationInternal : public sdk::BuildInformation {
 public:
  BuildInformationInternal(std::string configuration, std::string number, std::string date);

  const std::string& getBuildConfiguration() const override { return buildConfiguration_; }
  const std::string& getBuildNumber() const override { return buildNumber_; }
  const std::string& getBuildDate() const override { return buildDate_; }
  const std::string& toJson() const override { return json_; }

 private:
  std::string buildConfiguration_;
  std::string buildNumber_;
  std::string buildDate_;
  std::string json_;
};

// The process-wide record of this build (the values the build system wrote at configure time).
const BuildInformationInternal& buildInformation();

}  // namespace zentavio::universal_sdk
