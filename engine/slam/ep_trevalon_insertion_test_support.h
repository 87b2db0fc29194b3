#pragma once

// A synthetic wall for the external-pose mapper's key-frame task: key frames whose interest
// points lie at the true projections, a map that re-finding starts from, and whole runs of
// two-view frames fed as the tracker feeds them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon.h"
#include "engine/slam/external_pose_mapping.h"
#include "engine/slam/slam_test_support.h"
#include "engine/tracking/tracker_factory.h"

namespace velmar::ep_trevalon_insertion_test {

using slam_test::randomDescriptor;
using Vector3 = TooN::Vector<3, float>;
using TooN::makeVector;

inline constexpr int kOwner = 6601;

inline CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  return camera;
}

// Textured points on two walls; views are key frames whose interest points sit at the true
// projections of the visible points, with the points' descriptors and angle 0, plus clutter.
struct Room {
  std::mt19937 random{51};
  std::vector<Vector3> positions;
  std::vector<std::vector<unsigned char>> descriptors;

  explicit Room(int count) {
    std::uniform_real_distribution<float> x(-2.5f, 2.5f);
    std::uniform_real_distribution<float> y(-1.2f, 1.2f);
    for (int i = 0; i < count; ++i) {
      positions.push_back(
          makeVector(x(random), y(random), 4.0f + 0.3f * std::sin(3.0f * x(random))));
      descriptors.push_back(randomDescriptor(random));
    }
  }

  KeyFrame view(const TooN::SE3<float>& pose, int clutter = 100) {
    KeyFrame keyFrame;
    keyFrame.setCameraModel(vgaCamera());
    keyFrame->levels.resize(1);
    Layer<unsigned char> image(640, 480);
    for (int32_t row = 0; row < 480; ++row) {
      for (int32_t column = 0; column < 640; ++column) {
        image.row(row)[column] = static_cast<unsigned char>((row * 7 + column * 13) & 0xff);
      }
    }
    keyFrame->levels[0].im = image;
    keyFrame.setCamFromWorld(pose);
    keyFrame.setExternalPose(pose);
    std::vector<std::vector<unsigned char>> rows;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      const Vector3 c = pose * positions[i];
      if (c[2] < 0.1f) continue;
      const float u = 500.0f * c[0] / c[2] + 319.5f;
      const float v = 500.0f * c[1] / c[2] + 239.5f;
      if (u < 0.0f || v < 0.0f || u >= 640.0f || v >= 480.0f) continue;
      InterestPoint point;
      point.coordsPixel = {u, v};
      keyFrame->features.push_back(point);
      rows.push_back(descriptors[i]);
    }
    std::uniform_real_distribution<float> cu(0.0f, 639.0f);
    std::uniform_real_distribution<float> cv(0.0f, 479.0f);
    for (int i = 0; i < clutter; ++i) {
      InterestPoint point;
      point.coordsPixel = {cu(random), cv(random)};
      keyFrame->features.push_back(point);
      rows.push_back(randomDescriptor(random));
    }
    keyFrame->descriptors = Layer<unsigned char>(32, static_cast<int32_t>(rows.size()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::copy_n(rows[i].begin(), 32, keyFrame->descriptors.row(static_cast<int32_t>(i)));
    }
    return keyFrame;
  }
};

inline TooN::SE3<float> poseAt(float x, float z = 0.0f) {
  return patch_tracker_test::lookAtPose(makeVector<double>(x, 0.0, z),
                                        makeVector<double>(0.6 * x, 0.0, 4.0), 0.0,
                                        makeVector(0.0, -1.0, 0.0));
}

// A map of points on the wall, each observed at its true projection by key frames at the given
// x positions, and a key frame whose interest points lie at the projections shifted by the
// given horizontal offsets (along the epipolar lines of a sideways move).
struct RefindScene {
  Room room;
  Map map;
  EPTrevalon mapper{&map, nullptr, true, kOwner};
  std::vector<MapPoint> points;
  std::vector<KeyFrame> mapKeyFrames;

  RefindScene(int count, const std::vector<float>& observers, float observerZ = 0.0f) : room(0) {
    for (int i = 0; i < count; ++i) {
      room.positions.push_back(
          makeVector(-0.8f + 1.6f * static_cast<float>(i) / static_cast<float>(std::max(count, 2)),
                     0.2f * static_cast<float>(i % 3) - 0.2f, 4.0f));
      room.descriptors.push_back(randomDescriptor(room.random));
    }
    MapWriter writer(map);
    for (float x : observers) {
      mapKeyFrames.push_back(room.view(poseAt(x, observerZ), 0));
      writer.addKeyFrame(mapKeyFrames.back());
    }
    for (std::size_t i = 0; i < room.positions.size(); ++i) {
      MapPoint point;
      point.setWorldPos(room.positions[i]);
      point->descriptor = room.descriptors[i];
      writer.addMapPoints({point});
      for (const KeyFrame& keyFrame : mapKeyFrames) {
        const Vector3 c = keyFrame.camFromWorld() * room.positions[i];
        Measurement measurement;
        measurement.rootPos =
            makeVector(500.0f * c[0] / c[2] + 319.5f, 500.0f * c[1] / c[2] + 239.5f);
        measurement.desc = room.descriptors[i];
        writer.addObservations({Observation{keyFrame, point, measurement}});
      }
      points.push_back(point);
    }
  }

  KeyFrame shifted(float x, const std::vector<float>& offsets) {
    KeyFrame keyFrame = room.view(poseAt(x), 0);
    for (std::size_t i = 0; i < offsets.size() && i < keyFrame->features.size(); ++i) {
      keyFrame->features[i].coordsPixel[0] += offsets[i];
    }
    return keyFrame;
  }
};

// Frames of two views 12 cm apart moving along the room, fed as the tracker feeds them.
struct RunResult {
  int exported = 0;
  double medianRelativeError = 0.0;
  double p95RelativeError = 0.0;
  std::size_t maxPending = 0;
  bool duplicates = false;
  std::vector<int> notified;
};

// Without `synchronous` the batches run on the pool while this thread reads the summary and the
// cloud, as a tracker does every frame; it waits for each batch before handing the next, so
// both modes see the same batches.
inline RunResult runRoom(int frames, bool twoViews, bool synchronous = true) {
  Room room(600);
  Map map;
  ExternalPoseMapping mapping(&map, synchronous, kOwner);
  EPTrevalon& mapper = mapping.mapper();
  mapper.setReady();
  RunResult result;
  mapper.setMapInfoCallback(
      [&](CachedMapInfo& summary) { result.notified.push_back(summary.nPoints); });
  for (int f = 0; f < frames; ++f) {
    const float x = -1.5f + 3.0f * static_cast<float>(f) / static_cast<float>(frames);
    std::vector<KeyFrame> batch{room.view(poseAt(x))};
    if (twoViews) batch.push_back(room.view(poseAt(x + 0.12f)));
    std::vector<PointXYZ> cloud;
    CachedMapInfo summary;
    while (!mapping.readyForKeyFrame()) {
      mapping.pointCloud(cloud);
      mapping.copyMapInfo(summary);
      std::this_thread::yield();
    }
    mapping.addKeyFrames(batch);
    mapping.pointCloud(cloud);
    mapping.copyMapInfo(summary);
    if (synchronous)
      result.maxPending = std::max(result.maxPending, mapper.pendingKeyFrames.size());
  }
  while (!mapping.readyForKeyFrame()) std::this_thread::yield();
  result.exported = static_cast<int>(mapper.exportedPoints.size());
  std::vector<double> errors;
  std::set<std::tuple<float, float, float>> seen;
  for (const ExportedPoint& point : mapper.exportedPoints) {
    if (!seen.insert({point.x, point.y, point.z}).second) result.duplicates = true;
    double best = 1e9;
    for (const Vector3& truth : room.positions) {
      const double dx = point.x - truth[0];
      const double dy = point.y - truth[1];
      const double dz = point.z - truth[2];
      best = std::min(best, std::sqrt(dx * dx + dy * dy + dz * dz) / truth[2]);
    }
    errors.push_back(best);
  }
  if (!errors.empty()) {
    std::sort(errors.begin(), errors.end());
    result.medianRelativeError = errors[errors.size() / 2];
    result.p95RelativeError = errors[errors.size() * 95 / 100];
  }
  return result;
}

}  // namespace velmar::ep_trevalon_insertion_test
