#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cmath>
#include <random>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/target_image_reader.h"

namespace velmar {
namespace {

using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;

zentavio::sdk::CameraFrameMetadata metadataFor(int width, int height) {
  return zentavio::sdk::CameraFrameMetadata(60.0f, {width, height},
                                            zentavio::sdk::CameraPosition::Back, 2, 0);
}

// Puts configuration overrides in force for one scope.
class ScopedOverrides {
 public:
  ScopedOverrides(int numInliers, float inlierFactor) {
    Keys::NUM_INLIERS.setOverride(numInliers);
    Keys::INLIER_FACTOR.setOverride(inlierFactor);
  }
  ScopedOverrides(const ScopedOverrides&) = delete;
  ScopedOverrides& operator=(const ScopedOverrides&) = delete;
  ~ScopedOverrides() {
    Keys::NUM_INLIERS.clearOverride();
    Keys::INLIER_FACTOR.clearOverride();
  }
};

// Target key points with distinct random 32-byte descriptors, and the camera key points they
// map to through `toCamera`; camera descriptors equal the target's, so every point matches
// its own image exactly and nothing else closely.
struct PlanarScene {
  std::vector<InterestPoint> modelPoints;
  Layer<unsigned char> modelDescriptors;
  std::vector<InterestPoint> framePoints;
  Layer<unsigned char> frameDescriptors;

  template <class Map>
  PlanarScene(const std::vector<std::array<float, 2>>& targetPixels, Map toCamera) {
    const int count = static_cast<int>(targetPixels.size());
    modelDescriptors = Layer<unsigned char>(32, count);
    frameDescriptors = Layer<unsigned char>(32, count);
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < count; ++i) {
      InterestPoint model;
      model.coordsPixel = targetPixels[static_cast<std::size_t>(i)];
      InterestPoint camera;
      camera.coordsPixel = toCamera(model.coordsPixel);
      modelPoints.push_back(model);
      framePoints.push_back(camera);
      for (int b = 0; b < 32; ++b) {
        const auto value = static_cast<unsigned char>(byte(generator));
        modelDescriptors.row(i)[b] = value;
        frameDescriptors.row(i)[b] = value;
      }
    }
  }
};

std::vector<std::array<float, 2>> gridPoints(int count, float spacing, float originX = 10.0f,
                                             float originY = 10.0f) {
  std::vector<std::array<float, 2>> points;
  for (int i = 0; i < count; ++i) {
    points.push_back({originX + spacing * static_cast<float>(i % 5),
                      originY + spacing * static_cast<float>(i / 5)});
  }
  return points;
}

std::array<float, 2> shifted(const std::array<float, 2>& p) {
  return {p[0] + 220.0f, p[1] + 140.0f};
}

TEST(AppendCandidateResultsTest, LimitAndBehindCameraSkip) {
  auto verifiedAt = [](float z) {
    RecognitionCandidate candidate;
    candidate.verified = true;
    candidate.name = "t";
    candidate.width = 400;
    candidate.height = 200;
    candidate.matches = 8;
    candidate.inliers = 6;
    candidate.framePoints = 16;
    candidate.pose.get_translation()[2] = z;
    return candidate;
  };
  struct Case {
    const char* name;
    std::vector<float> depths;
    int32_t maxResults;
    std::size_t expected;
  };
  const Case cases[] = {
      {"limit 0", {2.0f, 3.0f}, 0, 0},           {"no limit", {2.0f, 3.0f}, -1, 2},
      {"limit 1", {2.0f, 3.0f}, 1, 1},           {"behind the camera", {-1.5f}, -1, 0},
      {"in front of the plane", {-0.5f}, -1, 1},
  };
  for (const Case& c : cases) {
    std::vector<RecognitionCandidate> candidates;
    for (float z : c.depths) candidates.push_back(verifiedAt(z));
    candidates.emplace_back();  // unverified: never a result
    std::vector<RecognitionResult> results;
    EXPECT_EQ(appendCandidateResults(candidates, true, c.maxResults, results), c.expected > 0)
        << c.name;
    ASSERT_EQ(results.size(), c.expected) << c.name;
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_FLOAT_EQ(results[i].pose.get_translation()[2], c.depths[i]) << c.name;
      EXPECT_EQ(results[i].model->info.width, 400) << c.name;
      EXPECT_FLOAT_EQ(results[i].inlierRatio, 0.75f) << c.name;
      EXPECT_FLOAT_EQ(results[i].matchesRatio, 0.5f) << c.name;
    }
  }
  // Classification candidates share their model and have no depth test.
  RecognitionCandidate behind = verifiedAt(-5.0f);
  behind.model->info.name = "shared";
  std::vector<RecognitionResult> results;
  EXPECT_TRUE(appendCandidateResults({behind}, false, -1, results));
  EXPECT_EQ(results[0].model.get(), behind.model.get());
}

TEST(VerifyPlanarCandidateTest, MatchCountGate) {
  struct Case {
    int numInliers;
    float factor;
    bool reachesEstimate;
  };
  const Case cases[] = {{6, 1.0f, false}, {6, 0.5f, true}};
  const PlanarScene scene(gridPoints(5, 30.0f), shifted);
  for (const Case& c : cases) {
    const ScopedOverrides overrides(c.numInliers, c.factor);
    BaseClassification classification;
    BaseClassification::PlanarVerificationTrace trace;
    classification.planarTrace = &trace;
    RecognitionCandidate candidate;
    int32_t finalMatches = -1;
    const bool verified = classification.verifyPlanarCandidate(
        candidate, scene.modelPoints, scene.modelDescriptors, scene.framePoints,
        scene.frameDescriptors, {200, 200}, {640, 480}, finalMatches, 0, 0, Layer<unsigned char>(),
        metadataFor(640, 480), 1);
    EXPECT_EQ(finalMatches, 5);
    EXPECT_EQ(candidate.matches, 5u);
    EXPECT_EQ(candidate.framePoints, 5u);
    EXPECT_EQ(trace.estimated, c.reachesEstimate) << c.factor;
    if (!c.reachesEstimate) {
      EXPECT_FALSE(verified);
    }
  }
}

TEST(VerifyPlanarCandidateTest, TrackedAreaMaskNeedsFourUntrackedMatches) {
  // Twelve matches; the mask marks all but `untracked` of their camera points as tracked.
  const PlanarScene scene(gridPoints(12, 30.0f), shifted);
  struct Case {
    int untracked;
    uint32_t keptMatches;
  };
  const Case cases[] = {{3, 12}, {4, 4}, {12, 12}};
  for (const Case& c : cases) {
    Image<unsigned char> mask(640, 480);
    for (int y = 0; y < 480; ++y) std::fill(mask.row(y), mask.row(y) + 640, 255);
    for (int i = 0; i < c.untracked; ++i) {
      const auto& p = scene.framePoints[static_cast<std::size_t>(i)].coordsPixel;
      mask.row(static_cast<int>(p[1]))[static_cast<int>(p[0])] = 223;
    }
    BaseClassification classification;
    RecognitionCandidate candidate;
    int32_t finalMatches = 0;
    classification.verifyPlanarCandidate(candidate, scene.modelPoints, scene.modelDescriptors,
                                         scene.framePoints, scene.frameDescriptors, {200, 200},
                                         {640, 480}, finalMatches, 0, 0, mask,
                                         metadataFor(640, 480), 1);
    EXPECT_EQ(candidate.matches, c.keptMatches) << c.untracked;
  }
}

TEST(VerifyPlanarCandidateTest, VerifiesAShiftedTargetAndRejectsFoldedOrMirroredOutlines) {
  // Key points in the left part of a 400 x 100 target. The first camera view shifts them;
  // the second is a projective map whose horizon crosses the target at x = 250, so the
  // projected outline folds over itself while every key point is an inlier.
  const std::vector<std::array<float, 2>> targetPixels = gridPoints(20, 25.0f, 10.0f, 5.0f);
  struct Case {
    const char* name;
    std::array<float, 2> (*toCamera)(const std::array<float, 2>&);
    bool verified;
  };
  const Case cases[] = {
      {"shifted", shifted, true},
      {"folded",
       [](const std::array<float, 2>& p) -> std::array<float, 2> {
         const float w = 1.0f - p[0] / 250.0f;
         return {(p[0] + 100.0f) / w, (p[1] + 50.0f) / w};
       },
       false},
      // The target seen in a mirror: a simple, convex outline that no front view gives.
      {"mirrored",
       [](const std::array<float, 2>& p) -> std::array<float, 2> {
         return {520.0f - p[0], p[1] + 140.0f};
       },
       false},
  };
  for (const Case& c : cases) {
    const PlanarScene scene(targetPixels, c.toCamera);
    BaseClassification classification;
    RecognitionCandidate candidate;
    int32_t finalMatches = 0;
    const bool verified = classification.verifyPlanarCandidate(
        candidate, scene.modelPoints, scene.modelDescriptors, scene.framePoints,
        scene.frameDescriptors, {400, 100}, {640, 480}, finalMatches, 0, 0, Layer<unsigned char>(),
        metadataFor(640, 480), 1);
    EXPECT_EQ(verified, c.verified) << c.name;
    EXPECT_GE(candidate.inliers, 15u) << c.name;
  }
}

TEST(VerifyPlanarCandidateTest, ExactCorrespondencesGiveTheExactPose) {
  // Key points over a 240 x 180 target, seen through the homography of a tilted pose; the
  // camera points are given as in the whole image and as in its central quarter (shifted by
  // the crop's offset). Any slip of the offset, the camera size told to the estimator or the
  // target's units shows as a pose error far above the float noise.
  const TooN::SO3<float> rotation(TooN::makeVector(0.2f, -0.3f, 0.1f));
  const TooN::SE3<float> truth(rotation, TooN::makeVector(0.1f, -0.05f, 2.2f) -
                                             rotation * TooN::makeVector(0.0f, 0.0f, 1.0f));
  CameraModel_<float> camera;
  camera.setFromFrameMetadata(640, 480, metadataFor(640, 480));
  std::array<float, 9> plane{};
  std::array<float, 9> pixels{};
  HomographyPoseEstimator::planeHomographyFromPose(truth, plane);
  HomographyPoseEstimator::composeCameraHomography(camera, 240, 180, plane, pixels);
  std::vector<std::array<float, 2>> targetPixels;
  for (int i = 0; i < 40; ++i) {
    targetPixels.push_back({6.0f + 228.0f * static_cast<float>(i % 8) / 7.0f,
                            5.0f + 170.0f * static_cast<float>(i / 8) / 4.0f});
  }
  for (const int offset : {0, 1}) {
    const float offsetX = offset * 160.0f;
    const float offsetY = offset * 120.0f;
    const PlanarScene scene(targetPixels, [&](const std::array<float, 2>& p) {
      const float w = pixels[6] * p[0] + pixels[7] * p[1] + pixels[8];
      return std::array<float, 2>{(pixels[0] * p[0] + pixels[1] * p[1] + pixels[2]) / w - offsetX,
                                  (pixels[3] * p[0] + pixels[4] * p[1] + pixels[5]) / w - offsetY};
    });
    BaseClassification classification;
    RecognitionCandidate candidate;
    int32_t finalMatches = 0;
    engineRandomEngine().seed(4);
    ASSERT_TRUE(classification.verifyPlanarCandidate(
        candidate, scene.modelPoints, scene.modelDescriptors, scene.framePoints,
        scene.frameDescriptors, {240, 180}, {640 - 2 * 160 * offset, 480 - 2 * 120 * offset},
        finalMatches, 160 * offset, 120 * offset, Layer<unsigned char>(), metadataFor(640, 480), 1))
        << offset;
    const TooN::SO3<float> difference = candidate.pose.get_rotation() * rotation.inverse();
    EXPECT_LT(TooN::norm(difference.ln()) * 180.0f / 3.14159265f, 0.05f) << offset;
    EXPECT_LT(TooN::norm(candidate.pose.get_translation() - truth.get_translation()), 1e-3f)
        << offset;
  }
}

// A collection of three synthetic targets and a 640 x 480 camera image showing target 1
// unscaled at (`x`, `y`) on a flat grey background.
class CollectionRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TargetCollectionWriter writer = recognition_test::smallCollectionWriter(3, 200);
    recognition_test::readFromBytes(writer.encode().bytes, *collection);
    ASSERT_TRUE(collection->isLoaded());
    ASSERT_EQ(collection->targets.size(), 3u);
    target = recognition_test::syntheticTargetImage(160 + 8, 120, 101);
  }

  Image<unsigned char> frameWithTarget(int x, int y) const {
    Image<unsigned char> frame(640, 480);
    for (int row = 0; row < 480; ++row) std::fill(frame.row(row), frame.row(row) + 640, 128);
    for (int row = 0; row < target.height; ++row) {
      std::copy(target.row(row), target.row(row) + target.width, frame.row(y + row) + x);
    }
    return frame;
  }

  std::shared_ptr<ZTC> collection = std::make_shared<ZTC>();
  Image<unsigned char> target;
  BaseClassification classification;
  std::vector<RecognitionCandidate> candidates;
};

TEST_F(CollectionRecognitionTest, CentreCropTellsTheFullCameraSizeAndDoesNotCluster) {
  const Image<unsigned char> frame = frameWithTarget(240, 180);
  BaseClassification::PlanarVerificationTrace trace;
  classification.planarTrace = &trace;
  ASSERT_TRUE(classification.recognizeInCollection(
      collection, frame, candidates, Layer<unsigned char>(), 5, metadataFor(640, 480), 1));
  EXPECT_TRUE(trace.estimated);
  EXPECT_EQ(trace.description.cameraWidth, 640);
  EXPECT_EQ(trace.description.cameraHeight, 480);
  EXPECT_FALSE(trace.clustered);
  ASSERT_FALSE(candidates.empty());
  EXPECT_TRUE(candidates[0].verified);
  EXPECT_EQ(candidates[0].name, "target1");
  // The pose places the target's centre where it was drawn: in front, near the image centre.
  EXPECT_GT(candidates[0].pose.get_translation()[2], 0.0f);
}

TEST_F(CollectionRecognitionTest, NoCandidateBudgetVerifiesNothing) {
  const Image<unsigned char> frame = frameWithTarget(240, 180);
  for (int32_t budget : {0, -3}) {
    collection->header.maxCandidates = budget;
    EXPECT_TRUE(classification.recognizeInCollection(
        collection, frame, candidates, Layer<unsigned char>(), 1, metadataFor(640, 480), 0))
        << budget;
    EXPECT_EQ(candidates.size(), 3u) << budget;
    for (const RecognitionCandidate& candidate : candidates) {
      EXPECT_FALSE(candidate.verified) << budget;
      EXPECT_EQ(candidate.targetIndex, -1) << budget;
    }
  }
}

TEST_F(CollectionRecognitionTest, RecordWithoutKeyPointsLeavesTheNextRecordsVerified) {
  // Record 0 takes target 1's name and loses its key points: the record after it with the
  // same name still verifies the candidate.
  collection->targets[0].name = "target1";
  collection->models[0].keyPoints.clear();
  const Image<unsigned char> frame = frameWithTarget(100, 200);
  ASSERT_TRUE(classification.recognizeInCollection(
      collection, frame, candidates, Layer<unsigned char>(), 1, metadataFor(640, 480), 0));
  ASSERT_FALSE(candidates.empty());
  EXPECT_TRUE(candidates[0].verified);
  EXPECT_EQ(candidates[0].name, "target1");
  EXPECT_EQ(candidates[0].targetIndex, 1);
  EXPECT_GT(candidates[0].matchScore, 0.0f);
}

}  // namespace
}  // namespace velmar

namespace velmar {
namespace {

// A classification of two synthetic 240 x 180 targets and a key frame over a 640 x 480 image
// showing target "t1" unscaled at (200, 150), with the recogniser's classification features.
class ClassificationRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engineRandomEngine().seed(7);  // the forests are trained from it
    std::vector<Model2d> models(2);
    for (int i = 0; i < 2; ++i) {
      targets.push_back(recognition_test::syntheticTargetImage(240, 180, 40 + i));
      ASSERT_TRUE(makeTargetModel(targets.back(), "t" + std::to_string(i) + ".png", models[i]));
    }
    ASSERT_TRUE(classification->buildClassification(models, 0));
    Image<unsigned char> image(640, 480);
    for (int row = 0; row < 480; ++row) std::fill(image.row(row), image.row(row) + 640, 128);
    for (int row = 0; row < 180; ++row) {
      std::copy(targets[1].row(row), targets[1].row(row) + 240, image.row(150 + row) + 200);
    }
    frame.level(0).im = image;
    CameraModel_<float> camera;
    camera.setFromFrameMetadata(640, 480, metadataFor(640, 480));
    frame.setCameraModel(camera);
    std::vector<int> thresholds{6, 6, 6, 6};
    const cmp::Region region{0, 0, 640, 480};
    frame.extractFeatures(false, 4, 512, false, thresholds, 1, &region, nullptr, false, -1.0);
    ASSERT_FALSE(frame->features.empty());
  }

  std::shared_ptr<ZTMTClassification> classification = std::make_shared<ZTMTClassification>();
  std::vector<Image<unsigned char>> targets;
  KeyFrame frame;
  BaseClassification recognizer;
};

TEST_F(ClassificationRecognitionTest, SingleAndMultiTargetModesFindTheShownTarget) {
  // The target is drawn unscaled and centred on the principal point: frontal, its centre on
  // the optical axis, and its normalised frame (the plane z = 1, 240 camera pixels wide) at
  // depth focal / 240. The bounds allow for the coarse positions of key points found on the
  // classification's enlarged working image at its smaller levels; the first-pass estimate of
  // the multi-target mode (mode 1 keeps it) must use the camera of the frame itself.
  const float focal = frame->cameraModel.focalLength(0);
  const TooN::Vector<3, float> truth = TooN::makeVector(0.0f, 0.0f, focal / 240.0f - 1.0f);
  for (int32_t maxResults : {1, 3}) {
    for (int32_t mode : {0, 1}) {
      // The multi-target mode's poses come from ten-iteration (first pass, kept in mode 1)
      // or crop-refined estimates: coarser than the single-target verification's.
      const bool multiTarget = maxResults > 1;
      engineRandomEngine().seed(5);
      std::vector<RecognitionResult> results;
      ASSERT_TRUE(recognizer.recognize(classification, frame, results, Layer<unsigned char>(),
                                       maxResults, metadataFor(640, 480), mode))
          << maxResults << " " << mode;
      EXPECT_LE(results.size(), static_cast<std::size_t>(maxResults));
      EXPECT_EQ(results[0].model->info.name, "t1") << maxResults << " " << mode;
      EXPECT_EQ(results[0].model.get(), classification->targets[1].model.get());
      const TooN::SE3<float>& pose = results[0].pose;
      EXPECT_LT(TooN::norm(pose.get_rotation().ln()) * 180.0f / 3.14159265f,
                multiTarget ? 20.0f : 6.0f)
          << maxResults << " " << mode;
      EXPECT_LT(TooN::norm(pose.get_translation() - truth),
                (multiTarget ? 0.2f : 0.05f) * (truth[2] + 1.0f))
          << maxResults << " " << mode << " " << pose.get_translation();
    }
  }
}

TEST_F(ClassificationRecognitionTest, FrameWithoutTheTargetsGivesNothing) {
  Image<unsigned char> other = recognition_test::syntheticTargetImage(640, 480, 999);
  KeyFrame empty;
  empty.level(0).im = other;
  empty.setCameraModel(frame->cameraModel);
  std::vector<int> thresholds{6, 6, 6, 6};
  empty.extractFeatures(false, 4, 512, false, thresholds, 1, nullptr, nullptr, false, -1.0);
  for (int32_t maxResults : {1, 3}) {
    std::vector<RecognitionResult> results;
    EXPECT_FALSE(recognizer.recognize(classification, empty, results, Layer<unsigned char>(),
                                      maxResults, metadataFor(640, 480), 0));
  }
}

}  // namespace
}  // namespace velmar
