#pragma once

#include <memory>
#include <string>

#include "platform/system/local_settings.h"
#include "platform/system/system_information.h"
#include "sdk/core/platform_metadata_module.h"

namespace zentavio::platform {

// Where the metadata module looks; the defaults are the running application's.
struct NativeMetadataOptions {
  // The executable's name when empty.
  std::string applicationName;
  // The application-data folder of the local settings; `applicationDataFolder` when empty.
  std::string settingsFolder;
  host::DeviceSources deviceSources;
};

// Describes the platform to the SDK core: operating system "uwp" "10.0", SDK extension
// "UWP_NATIVE", the temporary directory (also the documents directory) and the device. It
// keeps the key "SDKNonRecurringInstantiationKey" in the application's local settings: absent
// until the first module is destroyed. Values are collected once, in the constructor, which
// writes the two directories to the standard output.
class NativeMetadataModule : public sdk::PlatformMetadataModule {
 public:
  explicit NativeMetadataModule(NativeMetadataOptions options = {});
  // Records the instantiation; a failing store is ignored.
  ~NativeMetadataModule() override;
  NativeMetadataModule(const NativeMetadataModule&) = delete;
  NativeMetadataModule& operator=(const NativeMetadataModule&) = delete;

  std::string getOperatingSystemName() const override { return operatingSystemName_; }
  std::string getPlatformName() const override { return getOperatingSystemName(); }
  std::string getOperatingSystemVersion() const override { return operatingSystemVersion_; }
  void setSDKExtension(const std::string& extension) override;
  std::string getSDKExtension() const override { return sdkExtension_; }
  std::string getTemporaryDirectory() const override { return temporaryDirectory_; }
  std::string getDocumentsDirectory() const override { return documentsDirectory_; }
  // The local settings' folder.
  std::string getApplicationDataDirectory() const override { return settings_.folder(); }
  std::string getDeviceManufacturer() const override { return deviceManufacturer_; }
  std::string getDeviceModel() const override { return deviceModel_; }
  std::string getDeviceIdentifier() const override { return deviceIdentifier_; }
  bool isFirstInstantiation() override;

  const std::string& getDeviceFamily() const { return deviceFamily_; }
  host::LocalSettings& localSettings() { return settings_; }

  static constexpr char kInstantiationKey[] = "SDKNonRecurringInstantiationKey";

 private:
  std::string operatingSystemName_;
  std::string operatingSystemVersion_;
  std::string temporaryDirectory_;
  std::string documentsDirectory_;
  std::string deviceManufacturer_;
  std::string deviceModel_;
  std::string deviceFamily_;
  std::string deviceIdentifier_;
  std::string sdkExtension_;
  host::LocalSettings settings_;
};

}  // namespace zentavio::platform
