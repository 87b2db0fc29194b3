#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/image/layer.h"
#include "engine/frame/camera_frame_test_support.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/dv_base_command.h"
#include "engine/service/update_callback.h"
#include "engine/tracking/initializer.h"

// Doubles and helpers for driving the engine service as the engine plugin and the SDK's
// modules do: deliveries, commands with callables, a recording update callback.
namespace velmar::engine_service_test {

// A command that runs a callable and counts its deletion.
class CallableCommand : public DvBaseCommand {
 public:
  explicit CallableCommand(std::function<void()> body, std::atomic<int>* deletions = nullptr)
      : body_(std::move(body)), deletions_(deletions) {}
  ~CallableCommand() override {
    if (deletions_ != nullptr) ++*deletions_;
  }
  void execute() override { body_(); }

 private:
  std::function<void()> body_;
  std::atomic<int>* deletions_;
};

inline std::unique_ptr<DvBaseCommand> command(std::function<void()> body,
                                              std::atomic<int>* deletions = nullptr) {
  return std::make_unique<CallableCommand>(std::move(body), deletions);
}

// Keeps every result; may run a hook inside onUpdate.
class RecordingCallback : public UpdateCallback {
 public:
  void onUpdate(const FrameResult& result) override {
    {
      std::lock_guard<std::mutex> guard(mutex);
      results.push_back(result);
    }
    if (hook) hook(result);
  }
  std::size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return results.size();
  }

  std::mutex mutex;  // guards results
  std::vector<FrameResult> results;
  std::function<void(const FrameResult&)> hook;
};

// An image-target dataset whose targets have names and no content.
class NamedDataset : public DatasetBase {
 public:
  explicit NamedDataset(std::vector<std::string> targetNames = {"poster"})
      : names(std::move(targetNames)) {}
  bool isLoaded() const override { return true; }
  int32_t version() const override { return 0; }
  int64_t size() const override { return static_cast<int64_t>(names.size()); }
  void collectTargetInfos(DatasetDescription&) const override {}
  std::vector<std::string> targetNames() const override { return names; }
  int32_t kind() const override { return kImageTargetKind; }

  std::vector<std::string> names;
};

// An initialiser that never finishes and counts its cancellations.
class CountingInitializer : public Initializer {
 public:
  explicit CountingInitializer(int32_t datasetId) : Initializer(datasetId) {}
  void cancel() override { ++cancels; }
  int32_t processFrame(const KeyFrame&) override { return kRunning; }
  void restart() override {}
  void writeStatistics(InternalStats::StatsCollection&) override {}
  TrackingResult* trackingResult() override { return nullptr; }
  const std::string& name() const override { return name_; }

  int cancels = 0;

 private:
  std::string name_ = "initializer";
};

// Delivers one frame of kind 1 over a copy of the image in the colour space, as the camera
// service does: the bytes are copied after the call and the delivered memory freed. `lockStep`
// marks the frame as an offline source's.
inline void deliver(DovrelIr3dService& service, const Layer<unsigned char>& image, int32_t id,
                    int32_t colorSpace = camera_frame_test::kGrey, double focal = 0.0,
                    int32_t kind = 1, bool lockStep = false) {
  camera_frame_test::Delivery delivery;
  zentavio::sdk::CameraFrameMetadata metadata = camera_frame_test::metadataFor(
      image.width, image.height, colorSpace, zentavio::sdk::CameraPosition::Back, focal);
  metadata.setLockStep(lockStep);
  delivery.add(id, kind, metadata, camera_frame_test::encode(image, colorSpace));
  service.processCameraFrame(delivery.frames);
  delivery.end();
}

// Holds the recognition lane's worker until released.
class LaneBlocker {
 public:
  LaneBlocker() {
    done = cmp::ComputeEngine::instance()->pool->enqueue(
        [this] {
          running.set_value();
          release.get_future().wait();
        },
        RecognizerService::kRecognitionLane);
    running.get_future().wait();
  }
  ~LaneBlocker() { unblock(); }
  void unblock() {
    if (released) return;
    released = true;
    release.set_value();
    done.wait();
  }

 private:
  std::promise<void> running;
  std::promise<void> release;
  std::future<void> done;
  bool released = false;
};

// Recognition passes queued on the pool: of the recogniser with `ownerId`, or of any (-1).
inline std::size_t queuedRecognitions(int ownerId = -1) {
  std::size_t count = 0;
  cmp::ComputeEngine::instance()->pool->anyQueuedTask(
      RecognizerService::kRecognitionLane, [&count, ownerId](const PoolTaskData& task) {
        if (task.name == "Recognize Task" && task.priority == 16 &&
            (ownerId == -1 || task.ownerId == ownerId)) {
          ++count;
        }
        return false;
      });
  return count;
}

}  // namespace velmar::engine_service_test
