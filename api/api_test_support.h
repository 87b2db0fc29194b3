#pragma once

// Shared by the tests of the public classes: the application-data folder pointed at a
// temporary folder for the whole test program, a waitable value, and test camera devices.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/capture/capture_devices.h"
#include "platform/capture/capture_test_support.h"

namespace zentavio::sdk::api::testing {

// The file:// URL of an absolute path, every byte but the unreserved ones and "/" escaped.
inline std::string fileUrl(const std::string& path) {
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// Points XDG_DATA_HOME at a temporary folder so local settings stay out of the user's home.
class ApplicationDataEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "api_test_data_XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code error;
    std::filesystem::remove_all(folder_, error);
  }

 private:
  std::string folder_;
};

// Installs the environment once per program (every test file may ask).
inline bool installApplicationDataEnvironment() {
  static const bool installed = [] {
    ::testing::AddGlobalTestEnvironment(new ApplicationDataEnvironment());
    return true;
  }();
  return installed;
}

constexpr auto kPatience = std::chrono::seconds(60);  // a bound against hangs, never a pacing

// A value set once from any thread and waited for.
template <typename T>
class Waitable {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    changed_.notify_all();
  }
  std::optional<T> wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kPatience, [&] { return value_.has_value(); });
    return value_;
  }
  std::optional<T> peek() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

// Grey frames whose intrinsics give the horizontal field of view.
class FieldOfViewProducer : public platform::host::FrameProducer {
 public:
  explicit FieldOfViewProducer(double horizontalDegrees) : degrees_(horizontalDegrees) {}
  std::optional<int64_t> frameCount() const override { return std::nullopt; }
  bool prepare(int width, int height) override {
    width_ = width;
    height_ = height;
    return true;
  }
  void produce(int64_t /*index*/, uint8_t* nv12, platform::host::ProducedFrame& frame) override {
    std::memset(nv12, 128, platform::host::nv12ByteSize(width_, height_));
    const double focal = (width_ / 2.0) / std::tan(degrees_ * M_PI / 360.0);
    frame.intrinsics = platform::host::FrameIntrinsics{static_cast<float>(focal),
                                                       static_cast<float>(focal), width_ / 2.0f,
                                                       height_ / 2.0f};
  }

 private:
  double degrees_;
  int width_ = 0;
  int height_ = 0;
};

// A lock-step device "<id>" with one colour source and the given formats.
inline platform::host::CaptureDeviceDescription lockStepDevice(
    const std::string& id, std::vector<platform::host::SourceFormat> formats,
    std::optional<platform::host::Panel> panel = platform::host::Panel::Back,
    std::optional<int64_t> frames = std::nullopt) {
  platform::host::CaptureDeviceDescription description = platform::host::testDevice(
      id, std::make_shared<platform::host::IndexProducer>(frames), platform::host::Pace::LockStep,
      std::move(formats));
  description.panel = panel;
  return description;
}

inline void install(platform::host::CaptureDeviceDescription description) {
  std::string reason;
  ASSERT_TRUE(platform::host::CaptureDevices::install(std::move(description), &reason)) << reason;
}

}  // namespace zentavio::sdk::api::testing
