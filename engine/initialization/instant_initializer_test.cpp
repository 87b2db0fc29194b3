/*
 * Checks how instant tracking starts, from the matrix an application passes in to the states, log
 * lines and statistics that follow, and which initialiser the factory makes for a kind. Most tests
 * build a synthetic frame with a chosen number of features, give a pose and look at the state
 * after processFrame. Tests that count log lines install a listener and remove it at their end.
 * The last test goes through a tracker manager fixture instead of calling processFrame itself.
 */
#include "engine/initialization/instant_initializer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/logging/logging.h"
#include "engine/frame/status_text.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/initializer_factory.h"
#include "engine/initialization/slam_descriptor_initializer.h"
#include "engine/tracking/tracker_manager_test_support.h"

namespace velmar {
namespace {

// A VGA pinhole frame with `points` features spread over the image.
KeyFrame frameWithPoints(std::size_t points) {
  // The positions are a fixed function of the index, so runs repeat exactly. The steps 37 and 53
  // share no factor with 640 and 480, which spreads the points: index 18 lands at (666 % 640, 954
  // % 480) = (26, 474). The first 640 features all have different columns.
  KeyFrame frame;
  CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
  frame.setCameraModel(camera);
  frame->features.resize(points);
  for (std::size_t i = 0; i < points; ++i) {
    frame->features[i].coordsPixel[0] = static_cast<float>((i * 37) % 640);
    frame->features[i].coordsPixel[1] = static_cast<float>((i * 53) % 480);
  }
  return frame;
}

// The camera 1 in front of the plane z = 0, facing it.
std::array<float, 16> facingPlane();

// Writes the layout that startPoseFromMatrix reads: rotation rows in elements 4i to 4i + 2 and the
// translation in 3, 7 and 11.
std::array<float, 16> rowMajor(const TooN::SE3<float>& pose) {
  std::array<float, 16> m{};
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[static_cast<std::size_t>(4 * i + j)] = r(i, j);
    m[static_cast<std::size_t>(4 * i + 3)] = pose.get_translation()[i];
  }
  m[15] = 1.0f;
  return m;
}

// Comparing matrix elements instead of rotation vectors makes two vectors for the same turn count
// as equal. The tolerance of 1e-6 leaves room for float rounding in the conversions.
void expectPose(const TooN::SE3<float>& actual, const TooN::SE3<float>& expected) {
  const TooN::Matrix<3, 3, float> a = actual.get_rotation().get_matrix();
  const TooN::Matrix<3, 3, float> e = expected.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(a(i, j), e(i, j), 1e-6f);
    EXPECT_NEAR(actual.get_translation()[i], expected.get_translation()[i], 1e-6f);
  }
}

// With no rotation the plane's normal is (0, 0, 1) in camera coordinates and its point is (0, 0,
// 1), so s is 0 and the ray of each feature meets the plane at depth 1. No feature is lost to
// placement, and the feature count alone decides the start.
std::array<float, 16> facingPlane() {
  return rowMajor(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)));
}

// Runs one start from `matrix` on a frame with enough points and returns the stored pose
// (also when the pose places too few points to start).
TooN::SE3<float> startFrom(const std::array<float, 16>& matrix) {
  InstantInitializer initializer(1, "map");
  initializer.setInitializationPose(matrix.data());
  const KeyFrame frame = frameWithPoints(100);
  // Only failure is excluded, since a pose that leaves the start idle has still been stored and
  // applied. With 100 points the quality is not 0, so a failure would mean something other than a
  // shortage of features.
  EXPECT_NE(initializer.processFrame(frame), Initializer::kFailed);
  expectPose(frame.camFromWorld(), initializer.initResult().pose);
  return initializer.initResult().pose;
}

TEST(InstantInitializerTest, MatricesWithoutAUsableRotationGiveTheDefaultStartPose) {
  // The camera 1 above the plane z = 0 at (0, -1, 1), looking down 45 degrees at the origin.
  const TooN::SE3<float> expected(TooN::SO3<float>(TooN::makeVector(2.3561945f, 0.0f, 0.0f)),
                                  TooN::makeVector(0.0f, 0.0f, 1.4142135f));
  std::array<float, 16> zeros{};
  expectPose(startFrom(zeros), expected);
  // Negative zero has other bits than zero but compares equal to it, so row 0 still has no length
  // and the default pose must come out again.
  zeros[0] = -0.0f;
  expectPose(startFrom(zeros), expected);
  std::array<float, 16> withNan = rowMajor(TooN::SE3<float>());
  // Element 5 is on the rotation's diagonal; a single entry that is not finite is enough to reject
  // the block.
  withNan[5] = std::numeric_limits<float>::quiet_NaN();
  expectPose(startFrom(withNan), expected);
  std::array<float, 16> repeatedRow = rowMajor(TooN::SE3<float>());
  repeatedRow[4] = 1.0f;  // row 1 = row 0 + ... collapses after Gram-Schmidt
  repeatedRow[5] = 0.0f;
  expectPose(startFrom(repeatedRow), expected);

  // The default pose looks down on the plane z = 0 from above: the optical axis meets it
  // in front of the camera, so a plane start can place points.
  const TooN::SE3<float> worldFromCamera = expected.inverse();
  const TooN::Vector<3, float> centre = worldFromCamera.get_translation();
  const TooN::Vector<3, float> axis =
      worldFromCamera.get_rotation() * TooN::makeVector(0.0f, 0.0f, 1.0f);
  // Solves centre.z + depth * axis.z = 0. The centre is (0, -1, 1) and the axis about (0, 0.707,
  // -0.707), so the depth is about 1.414, the same as the pose's translation along z.
  const float depth = -centre[2] / axis[2];
  EXPECT_GT(depth, 0.5f);
  EXPECT_TRUE(std::isfinite(depth));
}

TEST(InstantInitializerTest, UsableRotationsAreTakenAsGiven) {
  // 90 degrees about y has element 0 equal to 0 and is a rotation like any other.
  for (const TooN::SE3<float>& pose :
       {TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, 1.5707964f, 0.0f)),
                         TooN::makeVector(0.1f, 0.2f, 0.3f)),
        TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, 1.5707964f)),
                         TooN::makeVector(0.0f, 0.0f, 2.0f)),
        TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.3f, -0.2f, 0.1f)),
                         TooN::makeVector(-1.0f, 0.5f, 0.7f))}) {
    // Re-orthonormalising rows that are already orthonormal changes them by rounding at most, so
    // the pose has to come back within the tolerance of expectPose.
    std::array<float, 16> m = rowMajor(pose);
    m[12] = 99.0f;  // the last row is not read
    expectPose(startFrom(m), pose);
  }
  EXPECT_TRUE(hasUsableRotation(rowMajor(TooN::SE3<float>()).data()));
  EXPECT_FALSE(hasUsableRotation(nullptr));
}

TEST(InstantInitializerTest, StatesByInterestPointsAndExternalPose) {
  struct Case {
    std::size_t points;
    bool externalPose;
    int32_t state;
  };
  // The counts sit on both sides of the limit of 25: one point fewer fails, unless an external
  // pose is present, and exactly 25 starts.
  for (const Case& c : {Case{24, false, Initializer::kFailed}, Case{24, true, Initializer::kInitialized},
                        Case{25, false, Initializer::kInitialized}}) {
    SCOPED_TRACE(testing::Message() << c.points << " " << c.externalPose);
    InstantInitializer initializer(1, "map");
    const KeyFrame frame = frameWithPoints(c.points);
    // The external pose has to be on the frame before processFrame runs, which asks for it in the
    // same call that applies the start pose.
    if (c.externalPose) frame.setExternalPose(TooN::SE3<float>());
    const std::array<float, 16> m = facingPlane();
    initializer.setInitializationPose(m.data());
    EXPECT_EQ(initializer.processFrame(frame), c.state);
    EXPECT_EQ(initializer.state(), c.state);
  }
}

TEST(InstantInitializerTest, PoseUpdatesByState) {
  InstantInitializer initializer(1, "map");
  EXPECT_EQ(initializer.state(), Initializer::kIdle);
  EXPECT_EQ(initializer.initResult().mode, kInitInstant);
  // A null pointer returns before the state changes, so the initialiser goes on waiting.
  initializer.setInitializationPose(nullptr);
  EXPECT_EQ(initializer.state(), Initializer::kIdle);

  // Failing in state 3, a new pose runs again.
  std::array<float, 16> m = rowMajor(TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)));
  initializer.setInitializationPose(m.data());
  // Three points give quality 0, which is a failure and not a wait. The same matrix given again is
  // enough to leave the failed state.
  EXPECT_EQ(initializer.processFrame(frameWithPoints(3)), Initializer::kFailed);
  initializer.setInitializationPose(m.data());
  EXPECT_EQ(initializer.state(), Initializer::kRunning);
  EXPECT_EQ(initializer.processFrame(frameWithPoints(30)), Initializer::kInitialized);

  // After the start new poses are ignored.
  std::array<float, 16> other = m;
  other[11] = 5.0f;
  initializer.setInitializationPose(other.data());
  EXPECT_EQ(initializer.state(), Initializer::kInitialized);
  // Element 11 is the translation along z. Still reading 1 and not 5 shows that the new matrix was
  // turned away before the copy, not just left unused.
  EXPECT_EQ(initializer.initializationPose()[11], 1.0f);
}

TEST(InstantInitializerTest, EveryFrameReplacesTheFirstKeyFrameAndRefreshesTheResult) {
  InstantInitializer initializer(1, "my map");
  // State 0: the frame is stored and the result refreshed from its own pose, not valid.
  KeyFrame idleFrame = frameWithPoints(600);
  const TooN::SE3<float> idlePose(TooN::SO3<float>(TooN::makeVector(0.1f, 0.0f, 0.0f)),
                                  TooN::makeVector(0.0f, 1.0f, 0.0f));
  idleFrame.setCamFromWorld(idlePose);
  // A single waiting frame is too early for the waiting message, which begins with the second, and
  // far from the fallback at the thirtieth.
  EXPECT_EQ(initializer.processFrame(idleFrame), Initializer::kIdle);
  EXPECT_EQ(initializer.initResult().firstKeyFrame, idleFrame);
  // This refers to the initialiser's own record, so the checks further down see what later frames
  // wrote without asking for it again.
  const TrackingResult& result = *initializer.trackingResult();
  EXPECT_FALSE(result.valid);
  EXPECT_EQ(result.target.name, "my map");
  EXPECT_EQ(result.target.quality, 2);
  EXPECT_EQ(result.target.extended, 1);
  EXPECT_EQ(result.targetPose, columnMajorFromSe3(TooN::SE3<float>()));
  EXPECT_EQ(result.cameraPose, columnMajorFromSe3(idlePose));

  const std::array<float, 16> m = facingPlane();
  initializer.setInitializationPose(m.data());
  EXPECT_EQ(initializer.processFrame(frameWithPoints(30)), Initializer::kInitialized);
  EXPECT_TRUE(result.valid);
  EXPECT_EQ(result.target.quality, 1);
  // State 2: still replaced and refreshed; the stored pose is not applied again.
  const KeyFrame later = frameWithPoints(10);
  later.setCamFromWorld(idlePose);
  // Once initialised, the block that applies the start pose is skipped. That is why ten points,
  // quality 0, no longer cause a failure and why the frame keeps the pose it came with.
  EXPECT_EQ(initializer.processFrame(later), Initializer::kInitialized);
  EXPECT_EQ(initializer.initResult().firstKeyFrame, later);
  EXPECT_EQ(result.target.quality, 0);
  EXPECT_EQ(result.cameraPose, columnMajorFromSe3(idlePose));
}

// A start without a reading waits, invalid, says so once and starts from the default pose
// after kFramesWithoutReading frames; a pose that places too few points on the plane waits
// (saying why once) instead of starting an empty map, and the next usable reading starts.
TEST(InstantInitializerTest, WaitingStartsSayWhyOnceAndFallBack) {
  std::vector<std::string> lines;
  // The listener holds a reference to lines, so it has to be removed before lines goes out of
  // scope.
  const int listener = addLogListener(LogLevel::Info | LogLevel::Warning,
                                      [&](const char* line) { lines.emplace_back(line); });
  // Counts the log lines that contain the text, not the occurrences within a line.
  auto count = [&lines](const char* text) {
    return std::count_if(lines.begin(), lines.end(), [text](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  {
    InstantInitializer initializer(1, "map");
    initializer.restart();
    initializer.cancel();  // as the start-map command leaves it
    // Covers frames 1 to 29. The second one logs the wait and sets the flag that keeps the other
    // 27 silent, hence a count of exactly 1 below.
    for (int i = 1; i < InstantInitializer::kFramesWithoutReading; ++i) {
      EXPECT_EQ(initializer.processFrame(frameWithPoints(100)), Initializer::kIdle);
      EXPECT_FALSE(initializer.trackingResult()->valid);
    }
    EXPECT_EQ(count("waiting for a device orientation reading"), 1);
    EXPECT_NE(trackingStatusText().find("waiting for a device orientation reading"),
              std::string::npos);
    // This is frame 30: it reaches the limit and starts within the same call, so there is no
    // further idle frame in between.
    EXPECT_EQ(initializer.processFrame(frameWithPoints(100)), Initializer::kInitialized);
    EXPECT_TRUE(initializer.trackingResult()->valid);
    // No matrix was given to this initialiser, so the stored one is still all zeros, has no usable
    // rotation and leads to the default pose.
    expectPose(initializer.initResult().pose, defaultStartPose());
    EXPECT_EQ(count("starts from the default pose"), 1);
  }

  struct Case {
    const char* name;
    TooN::SE3<float> pose;
    int32_t state;
  };
  // This turn makes the plane's normal about (0, -1, 0) in camera coordinates. The point (0, 0,
  // 100) then lies on a plane that also runs through the camera, so rays meet it at depths close
  // to 0 and too few points are placed.
  const TooN::SO3<float> level(TooN::makeVector(1.5707964f, 0.0f, 0.0f));
  // In the three poses without rotation, the depth of a ray equals the translation along z. A
  // depth of 1 is accepted, while -1 and 0 are below the lower limit of 1e-4.
  const Case cases[] = {
      {"facing the plane", TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)),
       Initializer::kInitialized},
      // The service's level reading: the plane 100 heights ahead along the optical axis.
      {"level", TooN::SE3<float>(level, TooN::makeVector(0.0f, 0.0f, 100.0f)), Initializer::kIdle},
      {"plane behind", TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, -1.0f)),
       Initializer::kIdle},
      {"plane through the camera", TooN::SE3<float>(), Initializer::kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the lines and making a new initialiser, with its report flags unset, keeps the
    // counts of one case out of the next.
    lines.clear();
    InstantInitializer initializer(1, "map");
    const std::array<float, 16> m = rowMajor(c.pose);
    // Three rounds show that the refusal is logged once although it happens three times. In the
    // case that starts, the second and third poses are ignored and the state holds.
    for (int i = 0; i < 3; ++i) {
      initializer.setInitializationPose(m.data());
      EXPECT_EQ(initializer.processFrame(frameWithPoints(100)), c.state);
    }
    EXPECT_EQ(initializer.trackingResult()->valid, c.state == Initializer::kInitialized);
    EXPECT_EQ(count("Instant tracking cannot start"), c.state == Initializer::kIdle ? 1 : 0);
    if (c.state != Initializer::kIdle) continue;
    const std::array<float, 16> tilted = facingPlane();
    // A better pose is enough to recover from the refusals; neither cancel() nor restart() is
    // needed.
    initializer.setInitializationPose(tilted.data());
    EXPECT_EQ(initializer.processFrame(frameWithPoints(100)), Initializer::kInitialized);
  }
  removeLogListener(listener);
}

TEST(InitializerQualityTest, ThresholdsAndStatistics) {
  struct Case {
    std::size_t points;
    int quality;
  };
  // The pairs 24 and 25, and 499 and 500, stand right at the two steps of the quality value.
  for (const Case& c : {Case{24, 0}, Case{25, 1}, Case{499, 1}, Case{500, 2}}) {
    SCOPED_TRACE(c.points);
    EXPECT_EQ(interestPointQuality(frameWithPoints(c.points)), c.quality);
    InstantInitializer initializer(1, "map");
    // No pose has been given, so this call starts nothing. It is needed because it stores the
    // frame that writeStatistics rates.
    initializer.processFrame(frameWithPoints(c.points));
    InternalStats::StatsCollection statistics;
    // Without a frame entry the statistics call would return without adding a record.
    statistics.frameData.emplace_back();
    initializer.writeStatistics(statistics);
    // The fatal assertion stops the test before an empty list could be indexed below.
    ASSERT_EQ(statistics.frameData.back().targets3d.size(), 1u);
    EXPECT_EQ(statistics.frameData.back().targets3d[0].trackingQuality, c.quality);
    EXPECT_EQ(statistics.frameData.back().targets3d[0].valid, c.quality != 0 ? 1 : 0);
  }
}

TEST(CreateInitializerTest, KindsAsTheStartMapCommandMakesThem) {
  struct Case {
    int32_t kind;
    bool twoView;
  };
  // These kinds do not look at the collection, so the null passed below is no obstacle.
  for (const Case& c : {Case{2, false}, Case{7, false}, Case{10, true}}) {
    SCOPED_TRACE(c.kind);
    const std::shared_ptr<Initializer> initializer =
        createInitializer(c.kind, 42, "the map", true, nullptr);
    ASSERT_NE(initializer, nullptr);
    EXPECT_EQ(initializer->id, 42);
    EXPECT_EQ(initializer->name(), "the map");
    EXPECT_EQ(dynamic_cast<SlamDescriptorInitializer*>(initializer.get()) != nullptr, c.twoView);
    EXPECT_EQ(dynamic_cast<InstantInitializer*>(initializer.get()) != nullptr, !c.twoView);
    // restart() sets the state to running, so idle afterwards shows that cancel() took effect and
    // is not just the state from construction.
    initializer->restart();
    initializer->cancel();
    EXPECT_EQ(initializer->state(), Initializer::kIdle);
    EXPECT_EQ(initializer->initResult().mode, c.twoView ? kInitTwoView : kInitInstant);
  }
}

TEST(CreateInitializerTest, AnUnknownKindGivesNullAndOneErrorLine) {
  std::vector<std::string> lines;
  const int listener = addLogListener(LogLevel::Error, [&](const char* line) { lines.emplace_back(line); });
  // 3 and -1 have no case of their own and reach the default branch; both branches word the kind
  // the same way, so one search text fits all four.
  for (int32_t kind : {3, 6, 14, -1}) {  // 6 and 14 without a collection
    lines.clear();
    EXPECT_EQ(createInitializer(kind, 1, "map", false, nullptr), nullptr) << kind;
    // Stops before lines[0] is read if nothing was logged.
    ASSERT_EQ(lines.size(), 1u) << kind;
    EXPECT_NE(lines[0].find("kind " + std::to_string(kind)), std::string::npos) << lines[0];
  }
  removeLogListener(listener);
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// Installed where the tracker manager is made, as the start-map command does: the manager
// forwards the application's pose, hands every frame to the initialiser and releases it once
// it has answered (here without a dataset to start a tracker for).
TEST(CreateInitializerTest, TheTrackerManagerDrivesAnInstalledInitializer) {
  tracker_manager_test::ManagerFixture fixture;
  fixture.makeFrame = [] {
    Layer<unsigned char> image(320, 240);
    // The generator is made anew with a fixed seed inside the lambda, so each frame it builds
    // carries the same image.
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> value(0, 255);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        // Squares of 8 pixels alternate between 0 and 200, with noise of 0 to 39 on top. The
        // largest value is 239, so the cast to unsigned char does not wrap.
        image.row(y)[x] = static_cast<unsigned char>(((x / 8 + y / 8) % 2) * 200 + value(rng) % 40);
      }
    }
    KeyFrame frame = tracker_manager_test::keyFrameWith(image);
    CameraModel_<float> camera;
    camera.setIntrinsics(320, 240, {250.0f, 250.0f, 160.0f, 120.0f}, 0);
    frame.setCameraModel(camera);
    return frame;
  };
  std::shared_ptr<Initializer> initializer = createInitializer(2, 5, "map", true, nullptr);
  initializer->restart();
  initializer->cancel();
  fixture.manager.initializer = initializer;
  // The key 5 is the dataset id given to createInitializer above.
  fixture.manager.targetModes[5] = 2;
  // Without a pose this update is one waiting frame, so the initialiser has not answered and the
  // manager must keep it.
  fixture.update();
  EXPECT_EQ(initializer->state(), Initializer::kIdle);
  EXPECT_EQ(fixture.manager.initializer, initializer);

  const std::array<float, 16> pose = facingPlane();
  fixture.manager.setInitializationPose(pose.data());
  EXPECT_EQ(initializer->state(), Initializer::kRunning);
  fixture.update();
  EXPECT_EQ(initializer->state(), Initializer::kInitialized);
  EXPECT_GE(initializer->initResult().firstKeyFrame->features.size(), 25u);
  // The manager has dropped its pointer, while the local one keeps the object alive for the checks
  // above.
  EXPECT_EQ(fixture.manager.initializer, nullptr);
}

}  // namespace
}  // namespace velmar
