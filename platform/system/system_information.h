#pragma once

#include <string>

namespace zentavio::platform::host {

// The process's temporary directory: $TMPDIR when it is an absolute path to an existing
// directory, otherwise "/tmp"; always ending in "/".
std::string temporaryDirectory();

// What the platform says about the device.
struct DeviceDescription {
  std::string manufacturer;  // UTF-8 as the firmware gives it; empty when unreadable
  std::string model;
  std::string family = "Desktop";
  // Base64 of HMAC-SHA256 over the machine id, keyed by the application's name: stable per
  // machine, different per application, empty without a machine id. Never logged or sent.
  std::string identifier;
};

// Where describeDevice reads; tests point it at folders of their own.
struct DeviceSources {
  std::string dmiFolder = "/sys/class/dmi/id";
  std::string machineIdPath = "/etc/machine-id";
};

DeviceDescription describeDevice(const std::string& applicationName,
                                 const DeviceSources& sources = {});

}  // namespace zentavio::platform::host
