#pragma once

// The cloud client's test harness: the SDK parts the client reads, camera frames (a plain one,
// and one that shows a photograph), and a recorder of what reaches the application.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/photo_test_support.h"
#include "sdk/cloud/cloud_recognition_service_internal.h"
#include "sdk/core/platform_test_support.h"
#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_names.h"
#include "sdk/core/version_number.h"
#include "sdk/network/network_manager.h"

namespace zentavio::universal_sdk::cloud_testing {

using namespace std::chrono_literals;

class Worker : public ServiceManagerWorker {
 public:
  Service* createService(const std::string& name, ServiceManager& owner) override {
    if (name == kSchedulingServiceName) return new SchedulingService(&owner);
    return nullptr;
  }
};

class Delegate : public PluginManagerInternalDelegate {
 public:
  std::string getPluginDirectory() override { return "/nonexistent"; }
  PluginParameterCollectionInternal createPluginParameterCollection() override {
    return PluginParameterCollectionInternal(nullptr, nullptr, nullptr);
  }
  bool isRunning() override { return false; }
};

// The SDK object's parts the cloud client reads: the network manager, the service manager
// (without a camera service; tests hand frames to the client directly), the metadata module
// and the version.
class FakeSdk : public SDKInterface {
 public:
  FakeSdk() : plugins_(&delegate_, 0) {}
  PluginManagerInternal& getPluginManager() override { return plugins_; }
  common_code::NetworkManager& getNetworkManager() override { return network_; }
  ServiceManager& getServiceManager() override { return services_; }
  const ServiceManager& getServiceManager() const override { return services_; }
  sdk::ZentavioPlatformComponent* getPlatformComponent() override { return &component_; }
  std::shared_ptr<UniversalCameraInterface> getCameraInterface() override { return nullptr; }
  std::shared_ptr<PlatformTrackingInterface> getPlatformTrackingInterface() override {
    return nullptr;
  }
  std::shared_ptr<UniversalDeviceMotionInterface> getDeviceMotionInterface() override {
    return nullptr;
  }
  const VersionNumberInternal& getVersionNumber() const override { return version_; }
  void lock() override {}
  bool unlock() override { return true; }

 private:
  Worker worker_;
  Delegate delegate_;
  common_code::NetworkManager network_;
  ServiceManager services_{&worker_};
  PluginManagerInternal plugins_;
  sdk::testing::FakePlatformComponent component_;
  VersionNumberInternal version_;
};

// A grey camera frame (colour space 0) of `width` x `height` with its bytes.
struct GreyFrame {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;

  // A delivery of one frame that owns a copy of the bytes.
  std::vector<sdk::ManagedCameraFrame> delivery(int32_t kind = 1) const {
    const sdk::CameraFrame frame =
        sdk::testing::makeTestFrame(1, {width, height}, 60.0f, bytes, 0, kind);
    sdk::ManagedCameraFrame managed(frame);
    // The frame's own copy of the bytes, so the delivery outlives this object.
    managed.retainData();
    managed.getPlanes();
    return {managed};
  }
};

inline GreyFrame plainFrame(int width = 320, int height = 240) {
  GreyFrame frame{width, height, std::vector<unsigned char>(std::size_t(width) * height)};
  for (std::size_t i = 0; i < frame.bytes.size(); ++i) frame.bytes[i] = static_cast<unsigned char>(i * 7);
  return frame;
}

// A 1280 x 720 frame showing the photograph upright in its middle, `scale` times its size
// (nearest neighbour), on a mid-grey background.
inline GreyFrame photoFrame(const std::string& photo, float scale) {
  velmar::Layer<unsigned char> image;
  std::string error;
  EXPECT_TRUE(velmar::photos::loadPhoto(photo, image, true, error)) << error;
  GreyFrame frame{1280, 720, std::vector<unsigned char>(1280 * 720, 128)};
  const int width = static_cast<int>(static_cast<float>(image.width) * scale);
  const int height = static_cast<int>(static_cast<float>(image.height) * scale);
  const int left = (frame.width - width) / 2;
  const int top = (frame.height - height) / 2;
  for (int y = 0; y < height && top + y < frame.height; ++y) {
    for (int x = 0; x < width && left + x < frame.width; ++x) {
      const int sx = std::min(image.width - 1, static_cast<int>(static_cast<float>(x) / scale));
      const int sy = std::min(image.height - 1, static_cast<int>(static_cast<float>(y) / scale));
      frame.bytes[std::size_t(top + y) * frame.width + std::size_t(left + x)] =
          image.data[std::size_t(sy) * image.stride + std::size_t(sx)];
    }
  }
  return frame;
}

// What reached the application's callables, waited for across threads.
class Answers {
 public:
  struct Answer {
    bool hasResponse = false;
    bool recognized = false;
    std::string name;
    int rating = 0;
    int physicalHeight = 0;
    std::string metadata;
    std::unique_ptr<sdk::Error> error;
  };

  sdk::CloudRecognitionService::ResponseCallable callable() {
    return [this](std::unique_ptr<sdk::CloudRecognitionServiceResponse> response,
                  std::unique_ptr<sdk::Error> error) {
      Answer answer;
      if (response) {
        answer.hasResponse = true;
        answer.recognized = response->isRecognized();
        answer.name = response->getTargetInformations().getName();
        answer.rating = response->getTargetInformations().getRating();
        answer.physicalHeight = response->getTargetInformations().getPhysicalHeight();
        answer.metadata = response->getMetadata();
      }
      answer.error = std::move(error);
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  sdk::CloudRecognitionService::InitializationCallable initialization() {
    return [this](bool success, std::unique_ptr<sdk::Error> error) {
      Answer answer;
      answer.recognized = success;
      answer.error = std::move(error);
      std::lock_guard lock(mutex_);
      answers_.push_back(std::move(answer));
      changed_.notify_all();
    };
  }
  // Waits for the `count`th answer; false when it did not come within `timeout`.
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  Answer& at(std::size_t index) {
    std::lock_guard lock(mutex_);
    return answers_.at(index);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Answer> answers_;  // references stay valid as answers arrive
};

}  // namespace zentavio::universal_sdk::cloud_testing
