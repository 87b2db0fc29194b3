/*
 * Gathers the platform's description once, at construction, and answers later queries from the
 * stored copies. The local settings carry one fact from run to run: the destructor writes a key
 * whose absence marks a first instantiation.
 */
#include "platform/native_metadata_module.h"

#include <iostream>

namespace zentavio::platform {

namespace {

std::string applicationOf(const NativeMetadataOptions& options) {
  return options.applicationName.empty() ? host::LocalSettings::applicationName()
                                         : options.applicationName;
}

std::string settingsFolderOf(const NativeMetadataOptions& options) {
  return options.settingsFolder.empty()
             ? host::LocalSettings::applicationDataFolder(applicationOf(options))
             : options.settingsFolder;
}

}  // namespace

// The body still reads options after settings_ has been built from it, so the initialisers must
// not move from it.
NativeMetadataModule::NativeMetadataModule(NativeMetadataOptions options)
    : operatingSystemName_("uwp"),
      operatingSystemVersion_("10.0"),
      temporaryDirectory_(host::temporaryDirectory()),
      documentsDirectory_(host::temporaryDirectory()),
      sdkExtension_("UWP_NATIVE"),
      settings_(settingsFolderOf(options)) {
  std::cout << "TEMP directory : " << temporaryDirectory_ << std::endl;
  std::cout << "Doc directory : " << documentsDirectory_ << std::endl;
  // The device's own text is UTF-8 and kept as it is.
  const host::DeviceDescription device =
      host::describeDevice(applicationOf(options), options.deviceSources);
  deviceManufacturer_ = device.manufacturer;
  deviceModel_ = device.model;
  deviceFamily_ = device.family;
  deviceIdentifier_ = device.identifier;
}

NativeMetadataModule::~NativeMetadataModule() {
  // An exception leaving a destructor would end the program, so a failing store must be swallowed
  // here.
  try {
    settings_.insert(kInstantiationKey, true);
  } catch (const std::exception&) {
    // Nothing to report to: the flag is written again by the next module.
  }
}

void NativeMetadataModule::setSDKExtension(const std::string& extension) {
  if (&extension == &sdkExtension_) return;
  sdkExtension_ = extension;
}

// Stays true for the first module's whole life, since the key is written on destruction; if that
// write fails, the next module also counts as first.
bool NativeMetadataModule::isFirstInstantiation() {
  return !settings_.contains(kInstantiationKey);
}

}  // namespace zentavio::platform
