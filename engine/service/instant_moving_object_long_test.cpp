// Instant tracking with a still camera over a textured floor while a textured box slides to
// and fro across the view: the pose follows the static floor, not the box.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>
#include <string>

#include "engine/service/instant_start_test_support.h"

namespace velmar {
namespace {

using namespace instant_start_test;

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// 150 frames, one reading each; a box standing on the floor 1 m below the camera crosses the
// view twice (its features at the start lie on the start plane, so they move against the map).
// Measured against the first tracked pose, the camera must stay within 1 degree and 1 % of the
// scene depth (about 1). Before the pose fit was robust the 0.4 m box turned it 2.8 degrees and
// moved it 6 % of the depth.
TEST(InstantMovingObject, StillCameraStaysStillWhileABoxMoves) {
  Scene floor;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(floor, error)) << error;
  const TooN::SE3<float> truth = overFloor(0.0, 0.0, 1.0, 0.3);
  for (const double side : {0.3, 0.4}) {
    SCOPED_TRACE(side);
    InstantRun run;
    bool haveFirst = false;
    TooN::SE3<float> first;
    double worstDegrees = 0.0;
    double worstCentre = 0.0;
    for (int i = 0; i < 150; ++i) {
      SCOPED_TRACE(i);
      Scene scene = floor;
      const double x = -0.5 + (i % 75) / 74.0;
      ASSERT_TRUE(addBox(scene, makeVector(x - side / 2, -0.1, -0.45),
                         makeVector(side, side, 0.45), error))
          << error;
      run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, nullptr),
                reading(truth.get_rotation().get_matrix(), 1.0f));
      if (i == 0) continue;  // the first delivery's working size cancels the start
      ASSERT_NE(run.tracker(), nullptr);
      ASSERT_TRUE(run.tracker()->isTracking());
      const TooN::SE3<float> estimate = run.tracker()->currentPose();
      if (!haveFirst) {
        first = estimate;
        haveFirst = true;
        continue;
      }
      const double degrees = rendered_scene_test::rotationAngleDeg(
          estimate.get_rotation() * first.get_rotation().inverse());
      const TooN::Vector<3, float> d = centreOf(estimate) - centreOf(first);
      worstDegrees = std::max(worstDegrees, degrees);
      worstCentre = std::max(worstCentre, static_cast<double>(std::sqrt(d * d)));
    }
    std::printf("still camera, moving %.1f m box: worst %.3f degrees, %.4f of the height\n", side,
                worstDegrees, worstCentre);
    EXPECT_LE(worstDegrees, 1.0);
    EXPECT_LE(worstCentre, 0.01);
  }
}


// The camera slides 4 mm a frame along x over the floor while the box moves to and fro along
// `direction`; the relative motion since the first tracked frame is compared with the truth's.
struct MovingCameraCase {
  const char* name;
  Vector3d direction;  // of the box's motion; zero leaves the room without a box
};

struct TrajectoryErrors {
  double worstDegrees = 0.0;
  double worstPosition = 0.0;
  double sumSquaredPosition = 0.0;
  int compared = 0;
  int lost = 0;
  double rmse() const { return compared == 0 ? 0.0 : std::sqrt(sumSquaredPosition / compared); }
};

TrajectoryErrors runMovingCamera(const Scene& floor, const MovingCameraCase& c) {
  constexpr double kSide = 0.4;
  constexpr int kFrames = 150;
  std::string error;
  InstantRun run;
  TrajectoryErrors errors;
  bool haveFirst = false;
  TooN::SE3<float> firstEstimate;
  TooN::SE3<float> firstTruth;
  std::vector<std::vector<char>> boxMasks(kFrames);
  std::vector<TooN::SE3<float>> truths(kFrames);
  std::map<const void*, int> keyFrameAt;
  for (int i = 0; i < kFrames; ++i) {
    SCOPED_TRACE(i);
    const TooN::SE3<float> truth = overFloor(-0.3 + 0.004 * i, 0.0, 1.0, 0.3);
    Scene scene = floor;
    const bool withBox = c.direction * c.direction > 0.0;
    // To and fro between -0.5 and 0.5 m, 13.5 mm a frame, turning at frames 37 and 112.
    const double phase = std::fmod(i / 74.0 + 0.25, 2.0);
    const double travel = phase < 1.0 ? -0.5 + phase : 1.5 - phase;
    if (withBox) {
      const Vector3d centre = makeVector(0.0, 0.0, 0.0) + travel * c.direction;
      EXPECT_TRUE(addBox(scene, makeVector(centre[0] - kSide / 2, centre[1] - 0.1, -0.45),
                         makeVector(kSide, kSide, 0.45), error))
          << error;
    }
    const bool trace = std::getenv("VELMAR_TRACE_RUN") != nullptr;
    Layer<float> depth;
    Layer<float> floorDepth;
    if (trace) {
      rendered_scene_test::render(floor, vgaCamera(), truth, &floorDepth);
    }
    run.frame(rendered_scene_test::render(scene, vgaCamera(), truth, trace ? &depth : nullptr),
              reading(truth.get_rotation().get_matrix(), 1.0f));
    if (i == 0) continue;
    SlamDescriptorTracker* tracker = run.tracker();
    if (trace && tracker != nullptr) {
      int boxPixels = 0;
      truths[i] = truth;
      boxMasks[i].assign(depth.width * depth.height, 0);
      for (int y = 0; y < depth.height; ++y) {
        for (int x = 0; x < depth.width; ++x) {
          const bool onBox = depth.row(y)[x] < floorDepth.row(y)[x] - 0.02f;
          boxPixels += onBox;
          boxMasks[i][y * depth.width + x] = onBox;
        }
      }
      int boxInliers = 0, floorInliers = 0, boxFound = 0, floorFound = 0;
      for (const auto& point : tracker->trackedPoints) {
        if (!point->found) continue;
        const int x = std::clamp(static_cast<int>(point->pixFound[0] + 0.5f), 0, depth.width - 1);
        const int y = std::clamp(static_cast<int>(point->pixFound[1] + 0.5f), 0, depth.height - 1);
        const bool onBox = depth.row(y)[x] < floorDepth.row(y)[x] - 0.02f;
        (onBox ? boxFound : floorFound)++;
        if (point->isInlier) (onBox ? boxInliers : floorInliers)++;
      }
      std::printf("%s %3d: box %.0f%% of the view; found box %d floor %d; inliers box %d floor %d\n",
                  c.name, i, 100.0 * boxPixels / (depth.width * depth.height), boxFound, floorFound,
                  boxInliers, floorInliers);
    }
    if (tracker == nullptr || !tracker->isTracking()) {
      ++errors.lost;
      if (std::getenv("VELMAR_TRACE_RUN") != nullptr) std::printf("%s %3d: lost\n", c.name, i);
      continue;
    }
    const TooN::SE3<float> estimate = tracker->currentPose();
    if (!haveFirst) {
      firstEstimate = estimate;
      firstTruth = truth;
      haveFirst = true;
      continue;
    }
    const TooN::SE3<float> movedEstimate = estimate * firstEstimate.inverse();
    const TooN::SE3<float> movedTruth = truth * firstTruth.inverse();
    const double degrees = rendered_scene_test::rotationAngleDeg(
        movedEstimate.get_rotation() * movedTruth.get_rotation().inverse());
    const TooN::Vector<3, float> d =
        centreOf(movedEstimate) - centreOf(movedTruth);
    const double position = std::sqrt(d * d);
    errors.worstDegrees = std::max(errors.worstDegrees, degrees);
    errors.worstPosition = std::max(errors.worstPosition, position);
    errors.sumSquaredPosition += position * position;
    ++errors.compared;
    if (std::getenv("VELMAR_TRACE_RUN") != nullptr) {
      MapReader reader(*tracker->map);
      int above = 0;
      int initialisedAbove = 0;
      int initialised = 0;
      const TooN::SE3<float> worldFromMap = firstTruth.inverse() * firstEstimate;
      for (const MapPoint& point : reader.mapPoints()) {
        const TooN::Vector<3, float> w = worldFromMap * point.worldPos();
        const bool off = w[2] < -0.05f;
        above += off;
        initialised += point->isInitialized;
        initialisedAbove += off && point->isInitialized;
      }
      for (const KeyFrame& keyFrame : reader.keyFrames()) {
        if (keyFrameAt.emplace(keyFrame.data.get(), i).second) {
          int featuresOnBox = 0;
          for (const InterestPoint& feature : keyFrame->features) {
            const int x = std::clamp(static_cast<int>(feature.coordsPixel[0] + 0.5f), 0, 639);
            const int y = std::clamp(static_cast<int>(feature.coordsPixel[1] + 0.5f), 0, 479);
            featuresOnBox += boxMasks[i][y * 640 + x];
          }
          std::printf("%s %3d: new key frame, %zu features, %d on the box\n", c.name, i,
                      keyFrame->features.size(), featuresOnBox);
        }
      }
      int boxPoints = 0, boxInitialised = 0;
      for (const MapPoint& point : reader.mapPoints()) {
        int onBox = 0, seen = 0;
        for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
          const auto at = keyFrameAt.find(keyFrame.data.get());
          if (at == keyFrameAt.end() || boxMasks[at->second].empty()) continue;
          const int x = std::clamp(static_cast<int>(measurement.rootPos[0] + 0.5f), 0, 639);
          const int y = std::clamp(static_cast<int>(measurement.rootPos[1] + 0.5f), 0, 479);
          onBox += boxMasks[at->second][y * 640 + x];
          ++seen;
        }
        if (seen > 0 && onBox * 2 >= seen) {
          ++boxPoints;
          boxInitialised += point->isInitialized;
        }
      }
      double worstKeyFrame = 0.0;
      for (const KeyFrame& keyFrame : reader.keyFrames()) {
        const int at = keyFrameAt[keyFrame.data.get()];
        const TooN::SE3<float> a = keyFrame.camFromWorld() * firstEstimate.inverse();
        const TooN::SE3<float> b = truths[at] * firstTruth.inverse();
        const double kfError = rendered_scene_test::rotationAngleDeg(
            a.get_rotation() * b.get_rotation().inverse());
        worstKeyFrame = std::max(worstKeyFrame, kfError);
        if (keyFrameAt.size() > 1 && at == i) std::printf("   (new)");
        std::printf(" kf@%d %.3f%s", at, kfError, keyFrame.isFixed() ? "F" : "");
      }
      std::printf("%s %3d: box points %d (initialised %d), worst key frame %.3f deg\n", c.name, i,
                  boxPoints, boxInitialised, worstKeyFrame);
      std::printf("%s %3d: %.3f deg %.4f m | kfs %zu pts %zu above %d init %d initAbove %d mapInit %d\n",
                  c.name, i, degrees, position, reader.keyFrames().size(), reader.mapPoints().size(),
                  above, initialised, initialisedAbove, run.mapInitialised() ? 1 : 0);
    }
  }
  return errors;
}

TEST(InstantMovingObject, MovingCameraFollowsTheRoomWhileABoxMoves) {
  Scene floor;
  std::string error;
  ASSERT_TRUE(rendered_scene_test::addPhotoFloor(floor, error)) << error;
  const MovingCameraCase cases[] = {
      {"no box", makeVector(0.0, 0.0, 0.0)},
      {"along", makeVector(1.0, 0.0, 0.0)},
      {"across", makeVector(0.0, 1.0, 0.0)},
  };
  for (const MovingCameraCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TrajectoryErrors errors = runMovingCamera(floor, c);
    std::printf("moving camera, %s: worst %.3f degrees, worst %.4f m, rmse %.4f m over %d frames, %d lost\n",
                c.name, errors.worstDegrees, errors.worstPosition, errors.rmse(), errors.compared,
                errors.lost);
    EXPECT_LE(errors.worstDegrees, 2.0);
    EXPECT_LE(errors.rmse(), 0.03);
  }
}

}  // namespace
}  // namespace velmar
