#pragma once

#include <cstdint>

namespace zentavio::sdk {

// What the application chooses when the SDK starts: whether the "camera" service runs, and the
// logging switch and minimum level (0 Debug, 1 Info, 2 Warning, 3 Error).
class StartupConfiguration {
 public:
  virtual ~StartupConfiguration() = default;
  virtual void setCameraServiceEnabled(bool enabled) = 0;
  virtual void setLoggingEnabled(bool enabled) = 0;
  virtual void setLogLevel(int32_t level) = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The value the SDK's start makes with the defaults (camera service not requested, logging on,
// minimum level Error) and hands to the application's configure callable.
class StartupConfigurationInternal : public sdk::StartupConfiguration {
 public:
  void setCameraServiceEnabled(bool enabled) override { cameraServiceEnabled_ = enabled; }
  void setLoggingEnabled(bool enabled) override { loggingEnabled_ = enabled; }
  void setLogLevel(int32_t level) override { logLevel_ = level; }

  bool isCameraServiceEnabled() const { return cameraServiceEnabled_; }
  bool isLoggingEnabled() const { return loggingEnabled_; }
  int32_t getLogLevel() const { return logLevel_; }

 private:
  bool cameraServiceEnabled_ = false;
  bool loggingEnabled_ = true;
  int32_t logLevel_ = 3;
};

}  // namespace zentavio::universal_sdk
