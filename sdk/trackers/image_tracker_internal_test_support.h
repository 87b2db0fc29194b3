/*
 * Builds a tracker whose every outward call ends up in one of two lists that tests compare as
 * plain strings. The observer records what the tracker reports, and it hooks into each target at
 * recognition to record the pair callbacks as well. The handlers record what the module is asked
 * to do and keep the load completion for the test to call. Each list has its own mutex, because
 * events can arrive from other threads, and taking a list empties it.
 */
#pragma once

// The image tracker's test harness: a tracker over recording engine and platform doubles.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_system.h"
#include "sdk/network/network_manager.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_test_support.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::universal_sdk::image_tracker_internal_test {

using namespace std::chrono_literals;
using Frame = ConvertedFrameResult<ImageTargetRecord>;

inline constexpr DisplayContext kBack{0.0f, 1};

// Everything the tracker told its observer and its targets' callbacks, as one line each.
class RecordingObserver : public sdk::ImageTrackerObserver {
 public:
  void didLoadTargets() override { add("loaded"); }
  void didEncounterError(const sdk::Error& error) override {
    // The error and its event are added under one lock, so a thread that waitFor wakes for the
    // event also finds the error. Calling add here would lock the same mutex twice.
    std::lock_guard lock(mutex_);
    errors_.push_back(error);
    addLocked("error " + std::to_string(error.getCode()));
  }
  void didProcessFrame(const sdk::FrameRecord& frame) override {
    add("frame " + std::to_string(frame.frameId));
    if (onFrame) onFrame(frame);
  }
  void didRecognizeTarget(sdk::ImageTarget& target) override {
    add("recognize " + target.getName());
    // The callbacks are set when a target is recognized, in time for the first pair report in a
    // later frame. They hold a plain pointer to this observer, so it must outlive their use.
    target.setDistanceChangedCallback([this](int d, sdk::ImageTarget& a, sdk::ImageTarget& b) {
      add("distance " + a.getName() + b.getName() + " " + std::to_string(d));
    });
    target.setRotationChangedCallback(
        [this](float, float, float, sdk::ImageTarget& a, sdk::ImageTarget& b) {
          add("rotation " + a.getName() + b.getName());
        });
    target.setTranslationChangedCallback(
        [this](float, float, float, sdk::ImageTarget& a, sdk::ImageTarget& b) {
          add("translation " + a.getName() + b.getName());
        });
  }
  void didTrackTarget(sdk::ImageTarget& target) override {
    add("track " + target.getName());
    if (onTrack) onTrack(target);
  }
  void didLoseTarget(sdk::ImageTarget& target) override {
    add("lose " + target.getName());
    if (onLose) onLose(target);
  }
  void didUpdateExtendedTrackingQuality(sdk::ImageTarget& target, int oldQuality,
                                        int newQuality) override {
    add("quality " + target.getName() + " " + std::to_string(oldQuality) + " " +
        std::to_string(newQuality));
  }
  void didStop() override { add("stop"); }

  // Returns the events since the last take, in order, and leaves the list empty.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // A copy of all errors so far; take does not clear them, so an index counts from the start of
  // the test.
  std::vector<sdk::Error> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Looks through all events not yet taken, so one that came before the call is found at once.
  // Returns false if the event is still missing at the timeout.
  bool waitFor(const std::string& event, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }

  // Optional hooks, called after their event is recorded and with the mutex released. A hook may
  // therefore call back into the tracker, whose further events take the same mutex. Setting a hook
  // takes no lock, so do it while no frame is being processed.
  std::function<void(const sdk::FrameRecord&)> onFrame;
  std::function<void(sdk::ImageTarget&)> onTrack;
  std::function<void(sdk::ImageTarget&)> onLose;

 private:
  void add(const std::string& event) {
    std::lock_guard lock(mutex_);
    addLocked(event);
  }
  // The caller must hold mutex_, which is not recursive.
  void addLocked(const std::string& event) {
    events_.push_back(event);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<sdk::Error> errors_;
};

// A square target image at (x, y, z) in the camera, seen from the identity view.
inline ImageTargetRecord makeRecord(const std::string& name, float x, int height = 64,
                                    float rotationX = 0.0f) {
  ImageTargetRecord record;
  record.targetName = name;
  record.uniqueId = 1;
  record.targetImageWidth = 100;
  record.targetImageHeight = 100;
  // Positions count in units of this height: x = 1 at 64 mm is 64 mm away, and x = 2 at 250 mm is
  // 500 mm. At 64 a step of 1 mm is 1/64, which a float holds exactly.
  record.physicalTargetHeight = sdk::Unit<int>::Millimeter(height);
  record.model.rotateX(rotationX);
  record.model.translate(x, 0.0f, 0.0f);
  return record;
}

inline Frame makeFrame(int32_t frameId, std::vector<ImageTargetRecord> records) {
  Frame frame;
  frame.frameId = frameId;
  // Rising ids give rising times, one tick apart: frame 3 gets 1003.
  frame.timestamp = 1000 + frameId;
  frame.timescale = 1000;
  frame.records = std::move(records);
  return frame;
}

// What the module's handlers were asked to do.
struct HandlerCalls {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string loadedPath;
  // Kept until the test calls it, so the test decides when the load ends and whether it succeeds.
  std::function<void(sdk::CallStatus)> loadCompletion;

  void add(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

// The callables hold a reference to calls, which must outlive the tracker they are given to. The
// fourth does nothing and the fifth is left empty.
inline ImageTrackerInternalHandlers recordingHandlers(HandlerCalls& calls) {
  return ImageTrackerInternalHandlers(
      [&calls](ImageTrackerInternal&, const std::string& path,
               std::function<void(sdk::CallStatus)> completion) {
        {
          // The lock ends with this block because add takes the same mutex.
          std::lock_guard lock(calls.mutex);
          calls.loadedPath = path;
          calls.loadCompletion = std::move(completion);
        }
        calls.add("load");
      },
      [&calls](ImageTrackerInternal&) { calls.add("remove"); },
      [&calls](ImageTrackerInternal&, bool enabled) {
        calls.add(enabled ? "enabled" : "disabled");
      },
      [] {}, nullptr, [&calls] { calls.add("stop extended"); });
}

class ImageTrackerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ImageTrackerInternal> makeTracker(
      std::shared_ptr<TargetCollectionResourceInternal> resource = nullptr) {
    auto tracker =
        std::make_unique<ImageTrackerInternal>(std::move(resource), configuration_, observer_);
    tracker->setEnabledChangedHandler([](BaseTracker*, bool) {});
    // Registration comes last: with a resource it starts the load or hands over a loaded
    // collection at once. Tests therefore fill configuration_ before they call makeTracker.
    tracker->setHandlers(recordingHandlers(handlerCalls_));
    return tracker;
  }
  void step(ImageTrackerInternal& tracker, int32_t frameId,
            std::vector<ImageTargetRecord> records) {
    // The tracked targets returned here are dropped; tests that need them call
    // processTrackingResults themselves.
    tracker.processTrackingResults(makeFrame(frameId, std::move(records)), sdk::Matrix4(), kBack);
  }

  std::shared_ptr<ImageTrackerConfigurationInternal> configuration_ =
      std::make_shared<ImageTrackerConfigurationInternal>();
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
  // A tracker held in a test body is destroyed before the fixture's members, so the handlers'
  // reference stays valid through its destruction.
  HandlerCalls handlerCalls_;
};

using Events = std::vector<std::string>;

}  // namespace zentavio::universal_sdk::image_tracker_internal_test
