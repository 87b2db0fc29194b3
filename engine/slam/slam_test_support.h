#pragma once

// Small hand-made maps and frames for the SLAM tests: key frames on a line, points with
// chosen observations, a frame with features placed at given pixels, and a way to hold the
// lane-1 worker while a test looks at the queue.

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/pool_task_data.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_point.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar::slam_test {

using Vector3 = TooN::Vector<3, float>;

inline std::vector<unsigned char> randomDescriptor(std::mt19937& random, int length = 32) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(length));
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random() & 0xff);
  return bytes;
}

// `bits` of the descriptor flipped (the first ones).
inline std::vector<unsigned char> flipBits(std::vector<unsigned char> bytes, int bits) {
  for (int i = 0; i < bits && i < static_cast<int>(bytes.size()) * 8; ++i) {
    bytes[static_cast<std::size_t>(i / 8)] ^= static_cast<unsigned char>(1u << (i % 8));
  }
  return bytes;
}

// A map built by hand: key frames on the x axis looking along +z, points added with the
// observations the test chooses.
struct HandMap {
  Map map;
  std::vector<KeyFrame> keyFrames;
  std::vector<MapPoint> points;
  std::mt19937 random{7};

  // Camera at (x, 0, 0) looking along +z.
  static TooN::SE3<float> poseAt(float x) {
    return TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-x, 0.0f, 0.0f));
  }

  KeyFrame addKeyFrame(float x) {
    KeyFrame keyFrame;
    keyFrame.setCamFromWorld(poseAt(x));
    keyFrame.setCameraModel(patch_tracker_test::pinholeCamera(640, 480, 500.0f));
    MapWriter(map).addKeyFrame(keyFrame);
    keyFrames.push_back(keyFrame);
    return keyFrame;
  }

  MapPoint addPoint(const Vector3& position, float response = 1.0f, int level = 0) {
    MapPoint point;
    point.setWorldPos(position);
    point.setSourceLevelAndResponse(level, response);
    MapWriter(map).addMapPoints({point});
    points.push_back(point);
    return point;
  }

  void observe(const KeyFrame& keyFrame, const MapPoint& point,
               const std::vector<unsigned char>& descriptor, int level = 0,
               float orientation = 0.0f) {
    Measurement measurement;
    measurement.level = level;
    measurement.desc = descriptor;
    measurement.orientation = orientation;
    MapWriter(map).addObservations({Observation{keyFrame, point, measurement}});
  }
};

// A key frame of width x height with four levels (scale 1, 2, 4, 8) and features placed by
// the test, row-sorted with their row table.
struct FeatureFrame {
  KeyFrame frame;

  FeatureFrame(int width = 640, int height = 480) {
    frame.setCameraModel(patch_tracker_test::pinholeCamera(width, height, 500.0f));
    frame->levels.resize(4);
    for (int i = 0; i < 4; ++i) {
      const float scale = static_cast<float>(1 << i);
      frame->levels[static_cast<std::size_t>(i)].im = Layer<unsigned char>(width >> i, height >> i);
      frame->levels[static_cast<std::size_t>(i)].scaleFactors = {scale, scale};
    }
  }

  std::shared_ptr<FeaturePoint> add(float x, float y, const std::vector<unsigned char>& descriptor,
                                    int level = 0, double angle = 0.0) {
    auto feature = std::make_shared<FeaturePoint>(static_cast<int>(descriptor.size()));
    feature->coordsPixel = {x, y};
    feature->level = level;
    feature->angle = angle;
    feature->descriptor = descriptor;
    frame->featurePoints.push_back(feature);
    return feature;
  }

  // Sorts the features by row then column and builds the row table.
  void finish() {
    std::stable_sort(frame->featurePoints.begin(), frame->featurePoints.end(),
                     [](const auto& a, const auto& b) {
                       if (static_cast<int>(a->coordsPixel[1]) != static_cast<int>(b->coordsPixel[1]))
                         return a->coordsPixel[1] < b->coordsPixel[1];
                       return a->coordsPixel[0] < b->coordsPixel[0];
                     });
    frame->rowBegin = frame.buildRowIndex(frame->featurePoints);
  }
};

inline ThreadPool& enginePool() { return *cmp::ComputeEngine::instance()->pool; }

// Holds the lane-1 worker with a task of its own until release(); blocks until it runs.
class LaneBlocker {
 public:
  explicit LaneBlocker(int priority = 0, int ownerId = -77) {
    task_ = std::make_shared<PoolTaskData>();
    std::shared_future<void> gate = gate_.get_future().share();
    task_->work = std::packaged_task<void()>([this, gate]() {
      running_ = true;
      gate.wait();
    });
    task_->state = TaskState::Queued;
    task_->priority = priority;
    task_->ownerId = ownerId;
    task_->name = "TEST BLOCKER";
    enginePool().enqueue(task_, 1);
    while (!running_) std::this_thread::yield();
  }
  ~LaneBlocker() { release(); }

  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
    while (task_->state != TaskState::Finished) std::this_thread::yield();
  }

 private:
  std::shared_ptr<PoolTaskData> task_;
  std::promise<void> gate_;
  std::atomic<bool> running_{false};
  bool released_ = false;
};

// A queued task of another owner on lane 1.
inline std::shared_ptr<PoolTaskData> queueForeignTask(int priority, int ownerId,
                                                      std::atomic<int>* runs = nullptr) {
  auto task = std::make_shared<PoolTaskData>();
  task->work = std::packaged_task<void()>([runs]() {
    if (runs != nullptr) ++*runs;
  });
  task->state = TaskState::Queued;
  task->priority = priority;
  task->ownerId = ownerId;
  task->name = "FOREIGN";
  enginePool().enqueue(task, 1);
  return task;
}

}  // namespace velmar::slam_test
