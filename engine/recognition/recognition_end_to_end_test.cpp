// End to end: a collection of 50 targets cut from real photographs, camera frames that show
// some of them under known homographies (with noise, blur and an occluding patch), run
// through the recogniser service as the engine runs it.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <Eigen/Dense>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/recognizer_service.h"

namespace velmar {
namespace {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
constexpr int kTargetWidth = 240;
constexpr int kTargetHeight = 180;
constexpr int kTargetCount = 50;
// Bounds on a recognised pose against the true one: rotation angle between them, translation
// error relative to the target's distance, and the largest distance between a target corner
// projected with the recognised pose and with the homography the frame was rendered with.
// The errors are those of a homography fitted to a few dozen key points with about 1.5 px of
// localisation noise: they grow as the matched points cover less of the target (a narrow band
// leaves the tilt across it barely constrained). With exact correspondences the same pipeline
// returns the rendered pose to within 0.05 degrees.
struct PoseBounds {
  float rotationDegrees;
  float translation;
  double cornerPixels;
};
// The best sighting of every shown target.
constexpr PoseBounds kBestSightingBounds{15.0f, 0.13f, 20.0f};
// The median over the shown targets of their best sightings' errors.
constexpr PoseBounds kMedianBounds{5.0f, 0.05f, 8.0f};
// Every sighting.
constexpr PoseBounds kEverySightingBounds{22.0f, 0.2f, 28.0f};

using Homography = std::array<double, 9>;  // row-major, target pixels to camera pixels

// Unscaled and centred: the target covers [200, 440) x [150, 330) of the frame.
constexpr Homography kCentred = {1, 0, 200, 0, 1, 150, 0, 0, 1};

std::array<double, 2> apply(const Homography& h, double x, double y) {
  const double w = h[6] * x + h[7] * y + h[8];
  return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

// Target k: cell k % 6 of a 3 x 2 grid over photo k / 6, rescaled to the target size.
// Textured photos come first; the repetitive textures (brick, gravel, grass) serve as
// look-alike distractors.
std::vector<Layer<unsigned char>> photoTargets() {
  const char* photos[] = {"astronaut.png", "camera.png",          "chelsea.png",
                          "coffee.png",    "motorcycle_left.png", "rocket.jpg",
                          "brick.png",     "gravel.png",          "grass.png"};
  std::vector<Layer<unsigned char>> targets;
  for (const char* name : photos) {
    Layer<unsigned char> grey;
    std::string error;
    if (!photos::loadPhoto(name, grey, true, error)) {
      ADD_FAILURE() << error;
      return {};
    }
    const int cellWidth = grey.width / 3;
    const int cellHeight = grey.height / 2;
    for (int cell = 0; cell < 6 && static_cast<int>(targets.size()) < kTargetCount; ++cell) {
      Layer<unsigned char> crop(cellWidth, cellHeight);
      const int x0 = (cell % 3) * cellWidth;
      const int y0 = (cell / 3) * cellHeight;
      for (int y = 0; y < cellHeight; ++y) {
        std::copy(grey.row(y0 + y) + x0, grey.row(y0 + y) + x0 + cellWidth, crop.row(y));
      }
      Layer<unsigned char> scaled;
      resize(crop, scaled, kTargetWidth, kTargetHeight);
      targets.push_back(scaled);
    }
  }
  return targets;
}

double bilinear(const Layer<unsigned char>& image, double x, double y) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  auto at = [&](int px, int py) {
    px = std::clamp(px, 0, image.width - 1);
    py = std::clamp(py, 0, image.height - 1);
    return static_cast<double>(image.row(py)[px]);
  };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
         fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// A 640 x 480 frame: a smooth background, the target (when given) rendered through `h`, a
// flat occluding patch over `occludedFraction` of the target's width at its right edge, a
// 3 x 3 box blur and Gaussian noise of sigma 4, all from `seed`.
Layer<unsigned char> renderFrame(const Layer<unsigned char>* target, const Homography& h,
                                 double occludedFraction, uint32_t seed) {
  Eigen::Matrix3d forward;
  forward << h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7], h[8];
  const Eigen::Matrix3d inverse = forward.inverse();
  std::vector<double> plain(static_cast<std::size_t>(kFrameWidth * kFrameHeight));
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      double value = 90.0 + 60.0 * std::sin(x * 0.01) * std::cos(y * 0.013);
      if (target != nullptr) {
        const Eigen::Vector3d p = inverse * Eigen::Vector3d(x, y, 1.0);
        const double tx = p(0) / p(2);
        const double ty = p(1) / p(2);
        if (tx >= 0 && ty >= 0 && tx < kTargetWidth && ty < kTargetHeight) {
          value = tx > kTargetWidth * (1.0 - occludedFraction) ? 200.0 : bilinear(*target, tx, ty);
        }
      }
      plain[static_cast<std::size_t>(y * kFrameWidth + x)] = value;
    }
  }
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, 4.0);
  Layer<unsigned char> frame(kFrameWidth, kFrameHeight);
  for (int y = 0; y < kFrameHeight; ++y) {
    for (int x = 0; x < kFrameWidth; ++x) {
      double sum = 0.0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int sx = std::clamp(x + dx, 0, kFrameWidth - 1);
          const int sy = std::clamp(y + dy, 0, kFrameHeight - 1);
          sum += plain[static_cast<std::size_t>(sy * kFrameWidth + sx)];
        }
      }
      frame.row(y)[x] = static_cast<unsigned char>(
          std::clamp(std::lround(sum / 9.0 + noise(generator)), 0L, 255L));
    }
  }
  return frame;
}

zentavio::sdk::CameraFrameMetadata frameMetadata() {
  return zentavio::sdk::CameraFrameMetadata(60.0f, {kFrameWidth, kFrameHeight},
                                            zentavio::sdk::CameraPosition::Back, 2, 0);
}

// A shown target: rotation (axis times angle in radians) and the depth of its centre on the
// optical axis.
struct Shown {
  int target;
  std::array<float, 3> rotation;
  float depth;
  double occludedFraction;
};

struct Sighting {
  std::string name;
  TooN::SE3<float> pose;
};

class RecognitionEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    targets = new std::vector<Layer<unsigned char>>(photoTargets());
    if (targets->size() != static_cast<std::size_t>(kTargetCount)) return;
    TargetCollectionWriter writer;
    writer.maxKeyPoints = 300;
    for (int k = 0; k < kTargetCount; ++k) {
      writer.targets.push_back(writer.targetFromImage(
          "photo" + std::to_string(k), (*targets)[static_cast<std::size_t>(k)], 200, {}));
    }
    engineRandomEngine().seed(2024);
    writer.buildForest();
    collection = new std::shared_ptr<ZTC>(std::make_shared<ZTC>());
    recognition_test::readFromBytes(writer.encode().bytes, **collection);
  }
  static void TearDownTestSuite() {
    delete targets;
    delete collection;
    targets = nullptr;
    collection = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(targets->size(), static_cast<std::size_t>(kTargetCount));
    ASSERT_TRUE((*collection)->isLoaded());
    ASSERT_EQ((*collection)->targets.size(), static_cast<std::size_t>(kTargetCount));
  }

  // What two passes over the frame recognise (the first searches the central quarter), once for
  // each of `frames` deliveries. With a tracking mask, trackers run: the mask is handed over as
  // the tracker manager does after an update, and both passes search the whole image.
  static std::vector<Sighting> recognise(
      const Layer<unsigned char>& frame, const Layer<unsigned char>* trackingMask = nullptr,
      const zentavio::sdk::CameraFrameMetadata& metadata = frameMetadata(), int frames = 1) {
    auto manager = std::make_shared<recognition_test::FakeMapManager>();
    manager->active[1] = *collection;
    auto recognizer = std::make_shared<RecognizerService>(manager);
    std::vector<Sighting> sightings;
    recognizer->onRecognized2D = [&](const RecognizerService::DatasetRef& ref,
                                     const TooN::SE3<float>& pose, const Model2d& model) {
      EXPECT_EQ(ref.first, 1);
      sightings.push_back({model->info.name, pose});
    };
    zentavio::sdk::CameraFrame cameraFrame(
        1, 0, metadata,
        {zentavio::sdk::CameraFramePlane(frame.data, kFrameWidth * kFrameHeight, 1, -1)});
    zentavio::sdk::ManagedCameraFrame managed(cameraFrame);
    managed.retainData();
    for (int delivery = 0; delivery < frames; ++delivery) {
      recognizer->setCameraFrame(managed);
      if (trackingMask != nullptr) {
        SharedTrackingImage& shared = sharedTrackingImage();
        {
          std::lock_guard<std::recursive_mutex> guard(shared.mutex);
          shared.image.assign(trackingMask->width, trackingMask->height, trackingMask->data,
                              trackingMask->stride, BufferType::Grey);
        }
        recognizer->resetTargetList({}, true);
        std::lock_guard<std::recursive_mutex> guard(shared.mutex);
        shared.image = Image<unsigned char>();
      }
      for (int pass = 0; pass < 2; ++pass) RecognizerService::queueRecognition(recognizer, true);
    }
    return sightings;
  }

  static std::vector<Layer<unsigned char>>* targets;
  static std::shared_ptr<ZTC>* collection;
};

std::vector<Layer<unsigned char>>* RecognitionEndToEndTest::targets = nullptr;
std::shared_ptr<ZTC>* RecognitionEndToEndTest::collection = nullptr;

// The target-to-camera pixel homography of a pose.
Homography poseHomography(const TooN::SE3<float>& pose, const CameraModel_<float>& camera) {
  std::array<float, 9> plane{};
  std::array<float, 9> pixels{};
  HomographyPoseEstimator::planeHomographyFromPose(pose, plane);
  HomographyPoseEstimator::composeCameraHomography(camera, kTargetWidth, kTargetHeight, plane,
                                                   pixels);
  Homography h{};
  for (int i = 0; i < 9; ++i)
    h[static_cast<std::size_t>(i)] = pixels[static_cast<std::size_t>(i)] / pixels[8];
  return h;
}

struct PoseErrors {
  float rotationDegrees = 0.0f;
  float translation = 0.0f;
  double cornerPixels = 0.0;

  bool within(const PoseBounds& bounds) const {
    return rotationDegrees < bounds.rotationDegrees && translation < bounds.translation &&
           cornerPixels < bounds.cornerPixels;
  }
};

PoseErrors poseErrors(const TooN::SE3<float>& found, const TooN::SE3<float>& truth, float depth,
                      const CameraModel_<float>& camera) {
  PoseErrors errors;
  const TooN::SO3<float> difference = found.get_rotation() * truth.get_rotation().inverse();
  errors.rotationDegrees = TooN::norm(difference.ln()) * 180.0f / 3.14159265f;
  errors.translation = TooN::norm(found.get_translation() - truth.get_translation()) / depth;
  const Homography expected = poseHomography(truth, camera);
  const Homography got = poseHomography(found, camera);
  for (const auto& corner : std::array<std::array<double, 2>, 4>{
           {{0, 0}, {kTargetWidth, 0}, {kTargetWidth, kTargetHeight}, {0, kTargetHeight}}}) {
    const std::array<double, 2> a = apply(expected, corner[0], corner[1]);
    const std::array<double, 2> b = apply(got, corner[0], corner[1]);
    errors.cornerPixels = std::max(errors.cornerPixels, std::hypot(b[0] - a[0], b[1] - a[1]));
  }
  return errors;
}

template <class Value>
Value median(std::vector<Value> values) {
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

TEST_F(RecognitionEndToEndTest, ShownTargetsAreRecognisedWithTheirPose) {
  // Ten targets, turned in the image plane and tilted by up to 35 degrees, some partly
  // occluded.
  const Shown shown[] = {
      {1, {0.0f, 0.0f, 0.0f}, 2.2f, 0.0},   {4, {0.3f, 0.0f, 0.1f}, 2.0f, 0.15},
      {7, {0.0f, 0.4f, 0.3f}, 2.4f, 0.0},   {10, {-0.3f, 0.2f, 0.0f}, 1.9f, 0.2},
      {3, {0.0f, 0.0f, -0.5f}, 2.2f, 0.0},  {13, {0.3f, 0.0f, 0.2f}, 2.3f, 0.1},
      {24, {0.0f, -0.4f, 0.0f}, 2.2f, 0.0}, {26, {0.4f, 0.2f, 0.6f}, 2.1f, 0.15},
      {29, {0.0f, 0.3f, -0.2f}, 2.3f, 0.0}, {33, {-0.2f, 0.0f, 1.0f}, 2.0f, 0.1},
  };
  CameraModel_<float> camera;
  camera.setFromFrameMetadata(kFrameWidth, kFrameHeight, frameMetadata());
  std::vector<float> bestRotations;
  std::vector<float> bestTranslations;
  std::vector<double> bestCorners;
  for (const Shown& s : shown) {
    const TooN::SO3<float> rotation(TooN::makeVector(s.rotation[0], s.rotation[1], s.rotation[2]));
    // The target's centre, (0, 0, 1) in its own frame, sits at depth `depth` on the axis.
    const TooN::Vector<3, float> translation =
        TooN::makeVector(0.0f, 0.0f, s.depth) - rotation * TooN::makeVector(0.0f, 0.0f, 1.0f);
    const TooN::SE3<float> truth(rotation, translation);
    const Layer<unsigned char> frame =
        renderFrame(&(*targets)[static_cast<std::size_t>(s.target)], poseHomography(truth, camera),
                    s.occludedFraction, 77u + s.target);
    const std::vector<Sighting> sightings = recognise(frame);
    ASSERT_FALSE(sightings.empty()) << "target " << s.target;
    // Every sighting names the shown target with a roughly right pose; the best is close.
    PoseErrors best;
    best.rotationDegrees = 180.0f;
    for (const Sighting& sighting : sightings) {
      ASSERT_EQ(sighting.name, "photo" + std::to_string(s.target));
      const PoseErrors errors = poseErrors(sighting.pose, truth, s.depth, camera);
      EXPECT_TRUE(errors.within(kEverySightingBounds))
          << "target " << s.target << ": " << errors.rotationDegrees << " degrees, "
          << errors.translation << " of the distance, " << errors.cornerPixels << " px";
      if (errors.rotationDegrees < best.rotationDegrees) best = errors;
    }
    EXPECT_TRUE(best.within(kBestSightingBounds))
        << "target " << s.target << ": " << best.rotationDegrees << " degrees, " << best.translation
        << " of the distance, " << best.cornerPixels << " px";
    bestRotations.push_back(best.rotationDegrees);
    bestTranslations.push_back(best.translation);
    bestCorners.push_back(best.cornerPixels);
  }
  EXPECT_LT(median(bestRotations), kMedianBounds.rotationDegrees);
  EXPECT_LT(median(bestTranslations), kMedianBounds.translation);
  EXPECT_LT(median(bestCorners), kMedianBounds.cornerPixels);
}

TEST_F(RecognitionEndToEndTest, FramesWithoutATargetRecogniseNothing) {
  // A frame of background only, and one showing the mirror image of a photo whose cells are
  // targets: the same texture, but no target seen from the front.
  Layer<unsigned char> grey;
  std::string error;
  ASSERT_TRUE(photos::loadPhoto("coffee.png", grey, true, error)) << error;
  Layer<unsigned char> flipped(kTargetWidth, kTargetHeight);
  Layer<unsigned char> scaled;
  resize(grey, scaled, kTargetWidth, kTargetHeight);
  for (int y = 0; y < kTargetHeight; ++y) {
    for (int x = 0; x < kTargetWidth; ++x) {
      flipped.row(y)[x] = scaled.row(kTargetHeight - 1 - y)[x];  // upside-down mirror image
    }
  }
  EXPECT_TRUE(recognise(renderFrame(nullptr, kCentred, 0.0, 5)).empty());
  EXPECT_TRUE(recognise(renderFrame(&flipped, kCentred, 0.0, 6)).empty());
}

// A mask of `width` x `height` pixels for a 640 x 480 frame, holding `value` over the frame
// rectangle [x0, x1) x [y0, y1) (scaled down with the mask) and 0 elsewhere.
Layer<unsigned char> trackingMask(int width, int height, int x0, int y0, int x1, int y1,
                                  unsigned char value) {
  Layer<unsigned char> mask(width, height);
  const double scale = static_cast<double>(width) / kFrameWidth;
  for (int y = static_cast<int>(y0 * scale); y < static_cast<int>(y1 * scale); ++y) {
    std::fill(mask.row(y) + static_cast<int>(x0 * scale), mask.row(y) + static_cast<int>(x1 * scale),
              value);
  }
  return mask;
}

// Trackers mark the surroundings of their points with 32 + tag and 64 + tag; detection skips
// key points there.
constexpr unsigned char kTrackedPointBand = 64;

struct MaskCase {
  const char* name;
  int maskWidth;  // 0: no tracker runs, no mask
  int maskHeight;
  std::array<int, 4> rectangle;  // frame pixels x0, y0, x1, y1 holding kTrackedPointBand
  bool recognised;
};

void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class TrackingMaskTest : public RecognitionEndToEndTest,
                         public ::testing::WithParamInterface<MaskCase> {};

// The trackers' mask reaches detection through the recogniser's view of it, at frame size and
// reduced: a target inside a tracked area is not recognised again.
TEST_P(TrackingMaskTest, TrackedAreasAreNotSearched) {
  const MaskCase& c = GetParam();
  const Layer<unsigned char> frame = renderFrame(&(*targets)[1], kCentred, 0.0, 31);
  const std::array<int, 4>& r = c.rectangle;
  const Layer<unsigned char> mask =
      c.maskWidth == 0
          ? Layer<unsigned char>()
          : trackingMask(c.maskWidth, c.maskHeight, r[0], r[1], r[2], r[3], kTrackedPointBand);
  const std::vector<Sighting> sightings = recognise(frame, c.maskWidth == 0 ? nullptr : &mask);
  EXPECT_EQ(!sightings.empty(), c.recognised);
  for (const Sighting& sighting : sightings) EXPECT_EQ(sighting.name, "photo1");
}

INSTANTIATE_TEST_SUITE_P(
    FrameSizeAndReducedMasks, TrackingMaskTest,
    ::testing::Values(MaskCase{"no_trackers", 0, 0, {0, 0, 0, 0}, true},
                      MaskCase{"empty_mask", 640, 480, {0, 0, 0, 0}, true},
                      MaskCase{"tracked_elsewhere", 640, 480, {0, 0, 180, 480}, true},
                      MaskCase{"target_tracked", 640, 480, {176, 126, 464, 354}, false},
                      MaskCase{"target_tracked_half_mask", 320, 240, {176, 126, 464, 354}, false},
                      MaskCase{"target_tracked_quarter_mask", 160, 120, {176, 126, 464, 354},
                               false}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return info.param.name; });

// The same mask pixels handed as a layer or as a view over a larger mask recognise alike; the
// mask over the target's left half leaves fewer matches than no mask.
TEST_F(RecognitionEndToEndTest, MaskAsLayerOrViewGivesTheSameCandidates) {
  const Layer<unsigned char> frame = renderFrame(&(*targets)[1], kCentred, 0.0, 32);
  const Layer<unsigned char> layer = trackingMask(640, 480, 192, 142, 320, 338, kTrackedPointBand);
  const Layer<unsigned char> doubled =
      trackingMask(1280, 960, 192, 142, 320, 338, kTrackedPointBand);
  // Scaled by the mask's width, `doubled` marks the same frame rectangle at twice the size.
  const ScaledSubImage<unsigned char> view(0, 0, 640, 480, doubled, 2.0f);
  const auto run = [&](const BaseLayer<unsigned char>& mask) {
    BaseClassification classification;
    std::vector<RecognitionCandidate> candidates;
    engineRandomEngine().seed(7);
    classification.recognizeInCollection(*collection, frame, candidates, mask, 1, frameMetadata(),
                                         0);
    return candidates;
  };
  const std::vector<RecognitionCandidate> unmasked = run(Layer<unsigned char>());
  const std::vector<RecognitionCandidate> byLayer = run(layer);
  const std::vector<RecognitionCandidate> byView = run(view);
  ASSERT_FALSE(unmasked.empty());
  ASSERT_EQ(byLayer.size(), byView.size());
  ASSERT_FALSE(byLayer.empty());
  EXPECT_EQ(byLayer[0].name, "photo1");
  EXPECT_LT(byLayer[0].matches, unmasked[0].matches);
  for (std::size_t i = 0; i < byLayer.size(); ++i) {
    EXPECT_EQ(byLayer[i].name, byView[i].name);
    EXPECT_EQ(byLayer[i].verified, byView[i].verified);
    EXPECT_EQ(byLayer[i].matches, byView[i].matches);
    EXPECT_EQ(byLayer[i].inliers, byView[i].inliers);
    EXPECT_EQ(byLayer[i].framePoints, byView[i].framePoints);
  }
}

// A field of view no pinhole camera has (none, a half-turn or more, negative, not finite)
// gives no camera model to estimate a pose with: such frames are not recognised (they gave a
// pose metres away, turned half around), and a run of them logs one warning. The same frame
// with a sound field of view is recognised, before and after.
TEST_F(RecognitionEndToEndTest, FramesWithAFieldOfViewOutOfRangeAreNotRecognised) {
  CameraModel_<float> camera;
  camera.setFromFrameMetadata(kFrameWidth, kFrameHeight, frameMetadata());
  const TooN::SE3<float> truth(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.2f));
  const Layer<unsigned char> frame =
      renderFrame(&(*targets)[1], poseHomography(truth, camera), 0.0, 78u);
  ASSERT_FALSE(recognise(frame).empty());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  for (const float degrees : {-60.0f, 0.0f, 180.0f, 250.0f, 1e30f, nan, infinity, -infinity}) {
    recognition_test::LoggedWarnings warnings;
    const zentavio::sdk::CameraFrameMetadata metadata(
        degrees, {kFrameWidth, kFrameHeight}, zentavio::sdk::CameraPosition::Back, 2, 0);
    EXPECT_TRUE(recognise(frame, nullptr, metadata, 3).empty()) << degrees << " degrees";
    EXPECT_EQ(warnings.count("is not recognised"), 1) << degrees << " degrees";
  }
  EXPECT_FALSE(recognise(frame).empty());
}

}  // namespace
}  // namespace velmar
