#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/map/map.h"
#include "engine/map/map_guards.h"

namespace velmar {
namespace {

std::vector<unsigned char> randomDescriptor(std::mt19937& random) {
  std::vector<unsigned char> descriptor(32);
  for (unsigned char& byte : descriptor) byte = static_cast<unsigned char>(random());
  return descriptor;
}

// The observation index seen under a read hold is consistent: every observation is there in
// both directions with the same measurement.
bool consistent(const MapReader& reader, const Map& map) {
  for (const KeyFrame& keyFrame : reader.keyFrames()) {
    if (!reader.hasKeyFrame(keyFrame)) continue;
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      const auto& observers = map.observationIndex().inverseMap.at(point);
      const auto entry = observers.find(keyFrame);
      if (entry == observers.end() || entry->second.level != measurement.level) return false;
    }
  }
  return true;
}

// Tracking-like readers, a mapping-like writer and one back end that upgrades its read hold
// use one map at once (the readers a fixed number of frames, so that the upgrade, which waits
// for every other reader to leave, always gets through). The checks run under the holds;
// ThreadSanitizer checks that the holds order every access to the map and to the shared key-frame
// and point data.
TEST(MapConcurrencyTest, TrackersReadWhileTheMapperEdits) {
  constexpr int kRounds = 60;
  constexpr int kReadRounds = 150;
  Map map;
  std::mt19937 setupRandom(1);
  {
    const MapWriter writer(map);
    for (int k = 0; k < 3; ++k) {
      const KeyFrame keyFrame;
      writer.addKeyFrame(keyFrame);
      std::vector<MapPoint> points(8);
      std::vector<Observation> observations;
      for (const MapPoint& point : points) {
        point->descriptor = randomDescriptor(setupRandom);
        observations.emplace_back(keyFrame, point, Measurement());
      }
      writer.addMapPoints(points);
      writer.addObservations(observations);
    }
    writer.buildForest(map.mapPoints(), 4, -1);
  }

  std::atomic<bool> mappingDone{false};
  std::atomic<int> inconsistencies{0};
  std::vector<std::thread> threads;

  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(100 + t);
      std::vector<std::shared_ptr<FeaturePoint>> features;
      for (int i = 0; i < 6; ++i) {
        features.push_back(std::make_shared<FeaturePoint>(32));
        features.back()->descriptor = randomDescriptor(random);
      }
      // A frame's work under the read hold, then the rest of the frame without it.
      for (int round = 0; round < kReadRounds; ++round, std::this_thread::yield()) {
        const MapReader reader(map);
        const std::vector<KeyFrame> closest = reader.closestKeyFrames(TooN::SE3<float>(), 3);
        for (const KeyFrame& keyFrame : closest) {
          for (const KeyFrame& neighbour : reader.covisibleKeyFrames(keyFrame, 4, true)) {
            if (!reader.hasKeyFrame(neighbour)) continue;
            for (const auto& entry : reader.observationsInKeyFrame(neighbour)) {
              if (entry.first->bad && entry.first.worldPos()[2] < 0.0f) ++inconsistencies;
            }
          }
        }
        reader.matchDescriptors(features, 0.8f, 100);
        if (!consistent(reader, map)) ++inconsistencies;
        reader.setPointsChanged();
      }
    });
  }

  // The mapper: adds a key frame with new points and observations of old ones, and now and
  // then drops the oldest key frame with the points only it observes.
  threads.emplace_back([&] {
    std::mt19937 random(7);
    for (int round = 0; round < kRounds; ++round) {
      const MapWriter writer(map);
      const KeyFrame keyFrame;
      keyFrame.setCamFromWorld(TooN::SE3<float>(
          TooN::makeVector(0.01f * static_cast<float>(round), 0.0f, 0.0f, 0.0f, 0.0f, 0.0f)));
      writer.addKeyFrame(keyFrame);
      std::vector<MapPoint> points(4);
      std::vector<Observation> observations;
      for (const MapPoint& point : points) {
        point->descriptor = randomDescriptor(random);
        point.setWorldPos(TooN::makeVector(0.0f, 0.0f, 2.0f));
        observations.emplace_back(keyFrame, point, Measurement());
      }
      const std::vector<MapPoint>& held = writer.mapPoints();
      for (int i = 0; i < 3 && !held.empty(); ++i) {
        observations.emplace_back(keyFrame, held[random() % held.size()], Measurement());
      }
      writer.addMapPoints(points);
      writer.addObservations(observations);
      if (round % 5 == 4) writer.removeKeyFrame(writer.keyFrames().front(), 1);
      if (round % 10 == 9) writer.buildForest(writer.mapPoints(), 4, -1);
    }
    mappingDone = true;
  });

  // The back end: examines the map under a read hold, then upgrades to drop points it found.
  threads.emplace_back([&] {
    std::mt19937 random(9);
    while (!mappingDone.load()) {
      const MapReader reader(map);
      std::vector<MapPoint> doomed;
      const std::vector<MapPoint>& points = reader.mapPoints();
      if (points.size() > 20) doomed.push_back(points[random() % points.size()]);
      if (!reader.pointsChanged() || doomed.empty()) continue;
      const MapWriter writer(map);
      writer.removeMapPoints(doomed);
    }
  });

  for (std::thread& thread : threads) thread.join();
  const MapReader reader(map);
  EXPECT_EQ(inconsistencies.load(), 0);
  EXPECT_TRUE(consistent(reader, map));
  EXPECT_EQ(map.keyFrameCount(), static_cast<int32_t>(reader.keyFrames().size()));
  EXPECT_EQ(map.readerCount(), 1);
}

// Handles read on several threads at once never leave the index counter below an index one
// of them read.
TEST(MapConcurrencyTest, ConcurrentReadsRaiseTheIndexCounterPastEveryReadIndex) {
  constexpr int kThreads = 4;
  constexpr int kReads = 200;
  const int32_t base = MapPoint::nextIndex() + 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, base] {
      SerializerCache cache;
      VariantMap prototype;
      MapPoint().serialize(prototype, cache);
      MapPoint read;
      for (int i = 0; i < kReads; ++i) {
        VariantMap record = prototype;
        record["pointIndex"].setInt(base + i * kThreads + t);
        read.deserialize(record, cache);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(MapPoint::nextIndex(), base + kReads * kThreads);
}

}  // namespace
}  // namespace velmar
