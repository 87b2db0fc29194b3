#pragma once

#include <cstdint>
#include <string>

namespace zentavio::sdk {

// The SDK's version as three numbers, and as text joined by ".".
class VersionNumber {
 public:
  virtual ~VersionNumber() = default;
  virtual uint32_t getMajor() const = 0;
  virtual uint32_t getMinor() const = 0;
  virtual uint32_t getPatch() const = 0;
  virtual std::string toString() const = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The version of this build, read from the project's declared version. One process-wide
// instance (versionNumber()); immutable, so any thread may read it.
class VersionNumberInternal : public sdk::VersionNumber {
 public:
  VersionNumberInternal();

  uint32_t getMajor() const override { return major_; }
  uint32_t getMinor() const override { return minor_; }
  uint32_t getPatch() const override { return patch_; }
  // The three numbers in decimal joined by "." (std::to_string does not depend on the locale).
  std::string toString() const override;

 private:
  uint32_t major_;
  uint32_t minor_;
  uint32_t patch_;
};

// The process-wide version record.
const VersionNumberInternal& versionNumber();

}  // namespace zentavio::universal_sdk
