/*
 * Supplies the two ends of a load test. ResourceCoreManager sits below the public manager and
 * makes core resources over the resource manager it was given, while Outcomes sits above and
 * stores what handlers receive. The recorder is filled from the loader's thread and read from the
 * test's, so its list is used only under its mutex.
 */
#pragma once

// What tests of the public target-collection resource share: a core tracker manager that makes
// resources over a real resource manager, and a recorder of load completions.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/component/delegate.h"
#include "api/error.h"
#include "api/target_collection_resource.h"
#include "api/tracker_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::sdk::api::testing {

using namespace std::chrono_literals;
using component::makeDelegate;
using component::Ref;

// The core manager's resource creation over a real resource manager; trackers are not needed.
class ResourceCoreManager : public sdk::TrackerManager {
 public:
  // The pointer is not owned, so the resource manager must outlive the loads of resources made
  // here.
  explicit ResourceCoreManager(universal_sdk::ResourceManager* resources) : resources_(resources) {}
  void queryPlatformTrackingAvailability(std::function<void(int)>) override {}
  sdk::CreationResult<sdk::TargetCollectionResource> createTargetCollectionResource(
      const std::string& url) override {
    return {std::make_shared<universal_sdk::TargetCollectionResourceInternal>(resources_, url),
            sdk::CallStatus::makeSuccess()};
  }
  sdk::CreationResult<sdk::ImageTracker> createImageTracker(
      std::shared_ptr<sdk::TargetCollectionResource>, std::shared_ptr<sdk::ImageTrackerObserver>,
      std::function<void(sdk::ImageTrackerConfiguration&)>) override {
    return {nullptr, sdk::CallStatus::makeSuccess()};
  }
  sdk::RecognizedTargetsBucket* getRecognizedTargetsBucket() override { return nullptr; }
  sdk::CallStatus applyEngineConfiguration(const std::string&) override {
    return sdk::CallStatus::makeSuccess();
  }

 private:
  universal_sdk::ResourceManager* resources_;
};

// What the load handlers received.
class Outcomes {
 public:
  struct Outcome {
    bool success = false;
    Ref<IErrorPublicNonVirtuals> error;
  };
  void add(bool success, IErrorPublicNonVirtuals* error) {
    std::lock_guard lock(mutex_);
    // Takes a reference, so the error can still be read after the handler has returned.
    outcomes_.push_back({success, Ref<IErrorPublicNonVirtuals>(error)});
    changed_.notify_all();
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Counts outcomes that came before the call too, and gives up with false after 25 seconds.
    // More than the wanted number also passes, so a test for exactly one must check the size
    // itself.
    return changed_.wait_for(lock, 25s, [&] { return outcomes_.size() >= count; });
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard lock(mutex_);
    // Returns a copy, which the caller can walk without the lock while more outcomes arrive.
    return outcomes_;
  }
  Ref<LoadCompletionHandler> handler() {
    // The delegate keeps a bare pointer to this recorder, so the recorder must live until the last
    // load using it has answered.
    return makeDelegate<LoadCompletionHandler>(
        [this](bool success, IErrorPublicNonVirtuals* error) { add(success, error); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
};

}  // namespace zentavio::sdk::api::testing
