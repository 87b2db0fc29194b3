#pragma once

// What tests of the resource manager and its users share: a worker over a test folder, a
// clock the test moves, and a requester that records what it was told.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/network/resource_manager_callback_interface.h"
#include "sdk/network/resource_manager_worker.h"

namespace zentavio::universal_sdk::testing {

class TestResourceWorker : public sdk::ResourceManagerWorker {
 public:
  explicit TestResourceWorker(std::string directory) : directory_(std::move(directory)) {}
  std::string cacheDirectory() override { return directory_; }
  void willShutDown() override { ++shutDowns; }

  std::atomic<int> shutDowns{0};

 private:
  std::string directory_;
};

// One callback as the requester saw it.
struct ResourceEvent {
  enum class Kind { Data, File, Failure };
  Kind kind = Kind::Failure;
  uint64_t tag = 0;
  std::shared_ptr<std::vector<char>> bytes;
  std::string path;
  int64_t time = 0;
  int code = 0;
  std::string domain;
  std::string message;
  bool hasUnderlying = false;
  int underlyingCode = 0;
  std::string underlyingDomain;
  std::string underlyingMessage;

  std::string text() const { return bytes ? std::string(bytes->begin(), bytes->end()) : ""; }
};

class RecordingRequester : public ResourceManagerCallbackInterface {
 public:
  // Runs inside each callback before the event is recorded (on the delivering thread).
  std::function<void(const ResourceEvent&)> onEvent;

  void didLoadData(uint64_t tag, std::shared_ptr<std::vector<char>> bytes, int64_t time) override {
    ResourceEvent event;
    event.kind = ResourceEvent::Kind::Data;
    event.tag = tag;
    event.bytes = std::move(bytes);
    event.time = time;
    record(std::move(event));
  }
  void didLoadFile(uint64_t tag, const std::string& path, int64_t time) override {
    ResourceEvent event;
    event.kind = ResourceEvent::Kind::File;
    event.tag = tag;
    event.path = path;
    event.time = time;
    record(std::move(event));
  }
  void didFailLoading(uint64_t tag, const sdk::Error& error) override {
    ResourceEvent event;
    event.kind = ResourceEvent::Kind::Failure;
    event.tag = tag;
    event.code = error.getCode();
    event.domain = error.getDomain();
    event.message = error.getMessage();
    if (const sdk::Error* underlying = error.getUnderlyingError()) {
      event.hasUnderlying = true;
      event.underlyingCode = underlying->getCode();
      event.underlyingDomain = underlying->getDomain();
      event.underlyingMessage = underlying->getMessage();
    }
    record(std::move(event));
  }

  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(25)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
  }
  std::vector<ResourceEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  // The hook first; once the event counts, a waiting test may destroy this requester, so
  // nothing touches it after the notification.
  void record(ResourceEvent event) {
    if (onEvent) onEvent(event);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResourceEvent> events_;
};

}  // namespace zentavio::universal_sdk::testing
