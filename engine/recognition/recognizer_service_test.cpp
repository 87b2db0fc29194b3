/*
 * Checks recognition scheduling, key-frame preparation and the hand-over of results, together with
 * the small geometry helpers that recognition relies on. The service tests share one path:
 * datasets go into a fake map manager, a synthetic camera frame is set, and a pass runs on the
 * calling thread, so its effects can be read without waiting. Results are observed through the
 * recognition callbacks, the pass observer, the public pass region and the collected statistics.
 * Passes alternate between two regions, so tests that need both run two passes on the same
 * recogniser. The frame must be set before a pass that is meant to see pixels.
 */
#include "engine/recognition/recognizer_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/estimators/pose_layout.h"
#include "engine/foundation/image/texture_mask.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/target_collection.h"

namespace velmar {
namespace {

using recognition_test::FakeMapManager;

// A loaded dataset without targets: enough for scheduling and key-frame preparation.
class LoadedDataset : public DatasetBase {
 public:
  // The loaded state is fixed at construction, so a test that needs both states activates two
  // datasets under different ids.
  explicit LoadedDataset(bool loaded) : loaded_(loaded) {}
  bool isLoaded() const override { return loaded_; }
  int32_t version() const override { return 60; }
  int64_t size() const override { return 1; }
  void collectTargetInfos(DatasetDescription&) const override {}
  std::vector<std::string> targetNames() const override { return {"t"}; }
  // Reports the image target kind although it is not a target collection. It therefore makes a
  // pass worth running without giving it targets to search for.
  int32_t kind() const override { return kImageTargetKind; }

 private:
  bool loaded_;
};

// Matrices are listed row by row and quaternions as w, x, y, z. A half turn has w = cos 90 = 0,
// and a quarter turn about z has w = z = cos 45, about 0.7071.
TEST(RotationToQuaternionTest, KnownRotations) {
  struct Case {
    std::array<float, 9> rotation;
    std::array<float, 4> quaternion;
  };
  const float h = std::sqrt(0.5f);
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0}},
      {{1, 0, 0, 0, -1, 0, 0, 0, -1}, {0, 1, 0, 0}},  // 180 degrees about x
      {{-1, 0, 0, 0, 1, 0, 0, 0, -1}, {0, 0, 1, 0}},  // 180 degrees about y
      {{-1, 0, 0, 0, -1, 0, 0, 0, 1}, {0, 0, 0, 1}},  // 180 degrees about z
      {{0, -1, 0, 1, 0, 0, 0, 0, 1}, {h, 0, 0, h}},   // 90 degrees about z
  };
  for (const Case& c : cases) {
    const std::array<float, 4> q = rotationToQuaternion(c.rotation);
    // q and -q describe the same rotation, but this comparison accepts only the listed sign. A
    // change that flips the sign fails here even though the rotation is still right.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], c.quaternion[i], 1e-6f) << i;
  }
}

// The origin moves to the image centre and both axes are divided by the longer side. For 400 x
// 200, the corner (0, 0) gives (0 - 200) / 400 = -0.5 and (0 - 100) / 400 = -0.25, so the aspect
// ratio is kept.
TEST(NormalizedTargetCoordinatesTest, LongerSideSpansOne) {
  struct Case {
    float x, y;
    int width, height;
    float nx, ny;
  };
  const Case cases[] = {{0, 0, 400, 200, -0.5f, -0.25f},
                        {400, 200, 400, 200, 0.5f, 0.25f},
                        {0, 0, 200, 400, -0.25f, -0.5f},
                        {100, 100, 200, 200, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    const std::array<float, 2> n = normalizedTargetCoordinates(c.x, c.y, c.width, c.height);
    EXPECT_FLOAT_EQ(n[0], c.nx);
    EXPECT_FLOAT_EQ(n[1], c.ny);
  }
}

TEST(IsPlausibleQuadTest, AnglesAndTurningDirection) {
  // About 70.71, which makes the side from (0, 0) to (s, s) exactly 100 long, up to rounding. The
  // rotated case is thus a true square and keeps its right angles.
  const float s = std::sqrt(0.5f) * 100.0f;
  struct Case {
    const char* name;
    std::array<std::array<float, 2>, 4> corners;
    bool plausible;
  };
  // Corners run top-left, top-right, bottom-right, bottom-left with y pointing down, so each turn
  // of the rectangle has a positive cross product, such as 200 * 100. The mirrored quad turns the
  // other way at every corner, and the self-crossing one has two turns of each sign.
  const Case cases[] = {
      {"rectangle", {{{0, 0}, {200, 0}, {200, 100}, {0, 100}}}, true},
      {"rotated 45", {{{0, 0}, {s, s}, {0, 2 * s}, {-s, s}}}, true},
      // Bottom-left corner of 55 degrees: the left side leans by 35 degrees.
      {"trapezoid 55",
       {{{0, 0}, {200, 0}, {200, 100}, {-100 * std::tan(35.0f * 3.14159265f / 180.0f), 100}}},
       false},
      {"mirrored", {{{0, 0}, {0, 100}, {200, 100}, {200, 0}}}, false},
      {"self-crossing", {{{0, 0}, {200, 100}, {200, 0}, {0, 100}}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isPlausibleQuad(c.corners[0], c.corners[1], c.corners[2], c.corners[3]), c.plausible)
        << c.name;
  }
}

TEST(RecognitionResultTest, RatiosOfACandidate) {
  RecognitionCandidate candidate;
  // A default candidate has no matches, so dividing inliers by matches would be 0 / 0. The ratio
  // must come out as 0 here, unlike the matches ratio below, which becomes NaN when its divisor is
  // missing.
  EXPECT_EQ(resultFromCandidate(candidate).inlierRatio, 0.0f);  // no matches
  // No recorded camera points (cylinder and cluster candidates): the ratio is unknown, never
  // infinity.
  candidate.matches = 10;
  candidate.inliers = 5;
  EXPECT_TRUE(std::isnan(resultFromCandidate(candidate).matchesRatio));
  // With 40 frame points both ratios are defined: 5 inliers of 10 matches give 0.5, and 10 matches
  // over 40 points give 0.25.
  candidate.framePoints = 40;
  const RecognitionResult result = resultFromCandidate(candidate);
  EXPECT_FLOAT_EQ(result.inlierRatio, 0.5f);
  EXPECT_FLOAT_EQ(result.matchesRatio, 0.25f);
  EXPECT_TRUE(result.valid);
}

TEST(RecognizerServiceTest, FeatureBudgetAndReduction) {
  EXPECT_EQ(RecognizerService::featureBudget(640, 480), 1536);
  // The limit itself still gets the smaller budget; the larger one starts above it.
  EXPECT_EQ(RecognizerService::featureBudget(1280, 720), 1536);
  EXPECT_EQ(RecognizerService::featureBudget(1281, 721), 2048);
  struct Case {
    int w, h;
    bool lowPower, reduce;
    int rw, rh;
  };
  // Both sides shrink by the same whole factor: 1920 x 1080 by 3, 2560 x 1440 by 4 and 1280 x 960
  // by 2. A 640 x 480 image is kept even when reduction is requested, and without the request
  // nothing shrinks.
  const Case cases[] = {{1280, 960, true, true, 640, 480},      {1920, 1080, false, true, 640, 360},
                        {1920, 1080, false, false, 1920, 1080}, {640, 480, false, true, 640, 480},
                        {2560, 1440, false, true, 640, 360},    {2560, 1440, true, true, 640, 360}};
  for (const Case& c : cases) {
    // The extra parentheses around the expected array are needed: the preprocessor would otherwise
    // split the macro arguments at the comma inside the braces.
    EXPECT_EQ(RecognizerService::reducedSize(c.w, c.h, c.lowPower, c.reduce),
              (std::array<int, 2>{c.rw, c.rh}))
        << c.w << "x" << c.h;
  }
}

TEST(RecognizerServiceTest, ShouldRunCountsTrackedTargets) {
  auto manager = std::make_shared<FakeMapManager>();
  RecognizerService recognizer(manager);
  EXPECT_FALSE(recognizer.shouldRun());  // nothing active
  manager->active[3] = std::make_shared<LoadedDataset>(false);
  EXPECT_FALSE(recognizer.shouldRun());  // nothing loaded
  auto dataset = std::make_shared<LoadedDataset>(true);
  // Room for two tracked targets, so one tracker leaves work to do and two do not.
  dataset->targetLimit = 2;
  manager->active[4] = dataset;
  EXPECT_TRUE(recognizer.shouldRun());
  // The first field of a tracker state is matched against the key of the active dataset, here 4,
  // and not against a target inside that dataset.
  recognizer.resetTargetList({{4, true, false}}, true);
  EXPECT_TRUE(recognizer.shouldRun());  // one of two tracked
  // Three trackers are listed, but the middle one is not tracking and does not count. The
  // remaining two reach the limit of 2.
  recognizer.resetTargetList({{4, true, false}, {4, false, false}, {4, true, false}}, true);
  manager->active.erase(3);
  EXPECT_FALSE(recognizer.shouldRun());  // full
  // One tracker is below the limit of 2, yet its extended tracking flag alone leaves no room in
  // the dataset.
  recognizer.resetTargetList({{4, true, true}}, true);
  EXPECT_FALSE(recognizer.shouldRun());  // an extended tracker fills the dataset
  // Clearing the trackers gives the dataset room again, so the refusal that follows can only come
  // from the suspended flag.
  recognizer.resetTargetList({}, false);
  recognizer.suspended = true;
  EXPECT_FALSE(recognizer.shouldRun());
}

// A frame of `colorSpace` whose rows are padded to `rowStride` bytes, retained by the test.
zentavio::sdk::ManagedCameraFrame paddedFrame(std::vector<unsigned char>& bytes, int width,
                                              int height, int colorSpace, int pixelBytes,
                                              int rowStride, int dataSize) {
  // The clamp keeps a negative size from turning into a huge unsigned one in the cast. The vector
  // belongs to the caller, so its storage outlives this helper.
  bytes.assign(static_cast<std::size_t>(std::max(dataSize, 0)), 0);
  // A stride of -1 stands for packed rows, so the step in bytes has to be worked out from the
  // width.
  const int step = rowStride == -1 ? width * pixelBytes : rowStride;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width * pixelBytes; ++x) {
      const std::size_t at = static_cast<std::size_t>(y * step + x);
      // A plane declared too short has no room for the last bytes of its last row. Those writes
      // are skipped so that the short plane case stays inside the buffer. Dividing x by the pixel
      // size gives all channels of a pixel the same value.
      if (at < bytes.size()) bytes[at] = static_cast<unsigned char>((x / pixelBytes + y) & 0xff);
    }
  }
  // The 60 degree field of view lies within (0, 180), so the frame is not refused for lack of a
  // camera model.
  zentavio::sdk::CameraFrameMetadata metadata(60.0f, {width, height},
                                              zentavio::sdk::CameraPosition::Back, colorSpace, 0);
  zentavio::sdk::CameraFrame frame(
      1, 0, metadata,
      {zentavio::sdk::CameraFramePlane(bytes.data(), dataSize, pixelBytes, rowStride)});
  zentavio::sdk::ManagedCameraFrame managed(frame);
  managed.retainData();
  return managed;
}

TEST(RecognizerServiceTest, KeyFrameFromPaddedAndCheckedPlanes) {
  struct Case {
    const char* name;
    int colorSpace, pixelBytes, rowStride, dataSizeDelta;
    bool built;
  };
  // Odd sides that differ from the padded strides make a mix-up of width and stride show up as
  // shifted pixels.
  const int width = 33;
  const int height = 17;
  const Case cases[] = {
      {"grey packed", 2, 1, -1, 0, true},      {"grey padded", 2, 1, 40, 0, true},
      {"nv12 luma padded", 3, 1, 48, 0, true}, {"rgb padded", 5, 3, 120, 0, true},
      {"rgba padded", 6, 4, 140, 0, true},     {"rgb packed", 5, 3, 99, 0, true},
      {"short plane", 2, 1, 40, -1, false},    {"stride below width", 5, 3, 60, 0, false},
  };
  for (const Case& c : cases) {
    auto manager = std::make_shared<FakeMapManager>();
    manager->active[1] = std::make_shared<LoadedDataset>(true);
    auto recognizer = std::make_shared<RecognizerService>(manager);
    std::vector<unsigned char> bytes;
    const int step = c.rowStride == -1 ? width * c.pixelBytes : c.rowStride;
    // The last row needs no padding. Grey with stride 40 takes 40 * 16 + 33 = 673 bytes, which is
    // accepted, while the short plane case offers 672 and is refused.
    const int dataSize = step * (height - 1) + width * c.pixelBytes + c.dataSizeDelta;
    recognizer->setCameraFrame(
        paddedFrame(bytes, width, height, c.colorSpace, c.pixelBytes, c.rowStride, dataSize));
    Layer<unsigned char> level0;
    // The observer runs at the end of the pass and keeps the level-0 layer, so it can be checked
    // after the pass has returned.
    recognizer->passObserver = [&](const KeyFrame& keyFrame) { level0 = keyFrame.level(0).im; };
    RecognizerService::runRecognition(recognizer);
    if (!c.built) {
      EXPECT_EQ(level0.width, 0) << c.name;
      continue;
    }
    // The size checks must be fatal, because the loops below index rows and columns up to the
    // expected size.
    ASSERT_EQ(level0.width, width) << c.name;
    ASSERT_EQ(level0.height, height) << c.name;
    // Grey pixel (x, y) holds x + y in every channel, so every layout gives the same grey.
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The largest value is 32 + 16 = 48, so the byte mask in the frame helper never wraps
        // here. The tolerance of 1 leaves room for rounding in the colour conversion.
        ASSERT_NEAR(level0.row(y)[x], x + y, 1) << c.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(RecognizerServiceTest, PlaceholderFrameAndPassRegions) {
  auto manager = std::make_shared<FakeMapManager>();
  manager->active[1] = std::make_shared<LoadedDataset>(true);
  auto recognizer = std::make_shared<RecognizerService>(manager);
  int passes = 0;
  recognizer->passObserver = [&](const KeyFrame& keyFrame) {
    ++passes;
    EXPECT_EQ(keyFrame.level(0).im.width, 0);
  };
  RecognizerService::runRecognition(recognizer);  // never-set frame: an empty key frame
  EXPECT_EQ(passes, 1);
  // The observer expects an empty level 0, which would fail for the real frame set below, so it is
  // removed first.
  recognizer->passObserver = nullptr;
  EXPECT_FALSE(recognizer->busy.load());

  // With a target collection active and no tracker, passes alternate central quarter first.
  auto collection = std::make_shared<ZTC>();
  // The flags are set by hand instead of reading encoded bytes, so the collection takes part in
  // scheduling but holds no targets.
  collection->headerRead = true;
  collection->targetsRead = true;
  manager->active[2] = collection;
  std::vector<unsigned char> bytes;
  recognizer->setCameraFrame(paddedFrame(bytes, 640, 480, 2, 1, -1, 640 * 480));
  using Rect = zentavio::sdk::Rectangle<int>;
  // The central quarter is a quarter of the area: half of each side, 320 x 240, offset by a
  // quarter of each side, (160, 120). The earlier pass on the empty frame does not shift the
  // order, so the central quarter still comes first.
  const Rect expected[] = {Rect(160, 120, 320, 240), Rect(0, 0, 640, 480),
                           Rect(160, 120, 320, 240)};
  for (const Rect& region : expected) {
    // The synchronous call returns after the pass has ended, so the region can be read without
    // racing a worker.
    RecognizerService::queueRecognition(recognizer, true);
    EXPECT_EQ(recognizer->region, region);
  }
}

// Finds map 0 at a fixed pose; `suspendDuring` suspends the recogniser while it localises, as
// a pause arriving in the middle of a pass does.
class FixedLocalizer : public MapLocalizer {
 public:
  FixedLocalizer() : MapLocalizer(false) {}
  Result3D localize(const KeyFrame&, const std::shared_ptr<MapCollection>&,
                    const ScaledSubImage<unsigned char>&, bool, const LocalizationPrior&) override {
    // The flag is raised before the result is returned, so the pass is already suspended when it
    // decides whether to hand the result on.
    if (suspendDuring != nullptr) suspendDuring->store(true);
    Result3D result;
    result.found = true;
    result.mapIndex = 0;
    result.matches = 42;
    // A depth of 2 with the rotation left alone makes the pose easy to recognise again in the
    // statistics.
    result.pose.get_translation()[2] = 2.0f;
    return result;
  }
  // Not owned; null means that localising leaves the recogniser running.
  std::atomic<bool>* suspendDuring = nullptr;
};

TEST(RecognizerServiceTest, ResultWhileSuspendedIsRecordedButNotHandedOn) {
  for (bool suspend : {false, true}) {
    auto manager = std::make_shared<FakeMapManager>();
    auto maps = std::make_shared<MapCollection>();
    maps->mapAt(static_cast<std::size_t>(maps->addMap())).setEnabled(true);
    ASSERT_TRUE(maps->isLoaded());
    manager->active[5] = maps;
    auto localizer = std::make_unique<FixedLocalizer>();
    // Taken before the pointer is moved into the recogniser. Moving a unique_ptr leaves the object
    // where it is, so the reference stays valid while the recogniser lives.
    FixedLocalizer& fixed = *localizer;
    auto recognizer = std::make_shared<RecognizerService>(manager, std::move(localizer));
    // Only the localiser gets the flag; the pass itself starts unsuspended, otherwise the test
    // would not cover a pause in the middle of one.
    if (suspend) fixed.suspendDuring = &recognizer->suspended;
    int handedOn = 0;
    recognizer->onRecognized3D = [&](const RecognizerService::DatasetRef& ref,
                                     const Result3D& result) {
      EXPECT_EQ(ref.first, 5);
      EXPECT_EQ(result.matches, 42);
      ++handedOn;
    };
    std::vector<unsigned char> bytes;
    recognizer->setCameraFrame(paddedFrame(bytes, 64, 48, 2, 1, -1, 64 * 48));
    RecognizerService::runRecognition(recognizer);
    EXPECT_EQ(handedOn, suspend ? 0 : 1) << suspend;

    // The collection starts without frame entries, yet one is expected afterwards, so collecting
    // must add an entry when there is none.
    InternalStats::StatsCollection statistics;
    recognizer->collectStatistics(statistics);
    ASSERT_EQ(statistics.frameData.size(), 1u);
    // The record is expected in both rounds: suspension stops the callback, not the statistics.
    ASSERT_EQ(statistics.frameData[0].recoStats.size(), 1u) << suspend;
    const InternalStats::RecognitionStats& record = statistics.frameData[0].recoStats[0];
    EXPECT_EQ(record.valid, 1);
    EXPECT_EQ(record.matches, 42);
    // The pose is stored with the translation in elements 0 to 2, followed by the quaternion with
    // w first.
    EXPECT_DOUBLE_EQ(record.pose[2], 2.0);
    EXPECT_DOUBLE_EQ(record.pose[3], 1.0);  // identity rotation: w = 1
    // Collected results are not reported twice.
    InternalStats::StatsCollection again;
    recognizer->collectStatistics(again);
    EXPECT_TRUE(again.frameData[0].recoStats.empty());
  }
}

// Recognition works on a reduced image unless HD recognition is on and no map collection is
// active: a 1280 x 960 frame becomes 640 x 480 (the localiser and the pass regions see it).
TEST(RecognizerServiceTest, LargeFramesAreReducedUnlessHdRecognitionRunsWithoutMaps) {
  struct Case {
    const char* name;
    bool hdRecognition;
    bool mapCollection;
    int width, height;
  };
  const Case cases[] = {
      {"hd_on_images_only", true, false, 1280, 960},
      {"hd_off_images_only", false, false, 640, 480},
      {"hd_on_with_maps", true, true, 640, 480},
      {"hd_off_with_maps", false, true, 640, 480},
  };
  class SizeLocalizer : public MapLocalizer {
   public:
    SizeLocalizer() : MapLocalizer(false) {}
    Result3D localize(const KeyFrame& keyFrame, const std::shared_ptr<MapCollection>&,
                      const ScaledSubImage<unsigned char>&, bool,
                      const LocalizationPrior&) override {
      // Records the size of the image that really reaches the localiser, which the pass region
      // alone would not prove.
      width = keyFrame.level(0).im.width;
      return Result3D();
    }
    int width = 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = std::make_shared<FakeMapManager>();
    manager->active[1] = std::make_shared<LoadedDataset>(true);
    // The image dataset is active in every case, so the map collection is the only difference
    // between the cases with and without maps.
    if (c.mapCollection) {
      auto maps = std::make_shared<MapCollection>();
      maps->mapAt(static_cast<std::size_t>(maps->addMap())).setEnabled(true);
      manager->active[2] = maps;
    }
    auto localizer = std::make_unique<SizeLocalizer>();
    SizeLocalizer& sizes = *localizer;
    auto recognizer = std::make_shared<RecognizerService>(manager, std::move(localizer));
    recognizer->setHDRecognition(c.hdRecognition);
    std::vector<unsigned char> bytes;
    recognizer->setCameraFrame(paddedFrame(bytes, 1280, 960, 2, 1, -1, 1280 * 960));
    for (int pass = 0; pass < 2; ++pass) {
      RecognizerService::queueRecognition(recognizer, true);
      // Passes alternate between the central quarter and the whole image.
      const zentavio::sdk::Rectangle<int>& region = recognizer->region;
      // The whole image starts at x = 0 and the central quarter does not, so x tells them apart.
      // At 1280 x 960 the quarter is 640 x 480; after reduction it is 320 x 240.
      const bool quarter = region.x > 0;
      EXPECT_EQ(region.width, quarter ? c.width / 2 : c.width);
      EXPECT_EQ(region.height, quarter ? c.height / 2 : c.height);
    }
    if (c.mapCollection) {
      EXPECT_EQ(sizes.width, c.width);
    }
  }
}

// A frame showing a flat-patched target on a flat background, and a collection whose target
// "texture" is the frame's texture mask over the target (what the texture pass searches) beside
// an unrelated target: only the texture pass can find "texture".
class TexturePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame = Layer<unsigned char>(640, 480);
    for (int row = 0; row < 480; ++row) std::fill(frame.row(row), frame.row(row) + 640, 128);
    const Image<unsigned char> target = recognition_test::syntheticTargetImage(240, 180, 61);
    for (int row = 0; row < 180; ++row) {
      // The target covers columns 200 to 439 and rows 150 to 329, centred in the frame. It lies
      // inside the central quarter, columns 160 to 479 and rows 120 to 359, so either pass region
      // contains it.
      std::copy(target.row(row), target.row(row) + 240, frame.row(150 + row) + 200);
    }
    Layer<unsigned char> texture;
    computeTextureMask(frame, texture);
    // The mask must have the frame's width, since the target is cut from it below at frame
    // coordinates.
    ASSERT_EQ(texture.width, 640);
    Layer<unsigned char> textureTarget(240, 180);
    for (int row = 0; row < 180; ++row) {
      std::copy(texture.row(150 + row) + 200, texture.row(150 + row) + 440, textureTarget.row(row));
    }
    TargetCollectionWriter writer;
    writer.targets.push_back(writer.targetFromImage("texture", textureTarget, 100, {}));
    writer.targets.push_back(writer.targetFromImage(
        "other", recognition_test::syntheticTargetImage(240, 180, 62), 100, {}));
    // Building the forest draws on the shared random engine, so a fixed seed set just before it
    // keeps the result repeatable.
    engineRandomEngine().seed(5);
    writer.buildForest();
    collection = std::make_shared<ZTC>();
    // The collection is loaded from its encoded bytes, so recognition works on what a reader
    // produces and not on the writer's own objects.
    recognition_test::readFromBytes(writer.encode().bytes, *collection);
    ASSERT_TRUE(collection->isLoaded());
  }

  // Names handed on by two passes, and whether the pass made a texture image.
  std::vector<std::string> recognise(bool texturePassActive, bool targetAsksForIt,
                                     bool& textureImageMade) {
    auto manager = std::make_shared<FakeMapManager>();
    manager->active[1] = collection;
    // Switches the texture pass on or off for the whole dataset with id 1; the set below holds the
    // individual targets that ask for it, by name.
    manager->kindFlags[1] = texturePassActive;
    if (targetAsksForIt) manager->pyramidTargets.insert("texture");
    auto recognizer = std::make_shared<RecognizerService>(manager);
    std::vector<std::string> names;
    recognizer->onRecognized2D = [&](const RecognizerService::DatasetRef&, const TooN::SE3<float>&,
                                     const Model2d& model) {
      names.push_back(model->info.name);
      EXPECT_EQ(model->info.texturePass, targetAsksForIt ? 1 : 0);
    };
    // The stride of -1 declares packed rows, so this relies on the layer holding its 640 byte rows
    // without gaps.
    zentavio::sdk::CameraFrame cameraFrame(
        1, 0,
        zentavio::sdk::CameraFrameMetadata(60.0f, {640, 480}, zentavio::sdk::CameraPosition::Back,
                                           2, 0),
        {zentavio::sdk::CameraFramePlane(frame.data, 640 * 480, 1, -1)});
    zentavio::sdk::ManagedCameraFrame managed(cameraFrame);
    managed.retainData();
    recognizer->setCameraFrame(managed);
    recognizer->passObserver = [&](const KeyFrame& keyFrame) {
      // Each pass overwrites the flag, so the caller sees the state of the second one. Level 0 of
      // the tracking image is 640 wide only when a texture image was made.
      textureImageMade = keyFrame.trackingLevel(0).im.width == 640;
    };
    for (int pass = 0; pass < 2; ++pass) RecognizerService::queueRecognition(recognizer, true);
    return names;
  }

  Layer<unsigned char> frame;
  std::shared_ptr<ZTC> collection;
};

TEST_F(TexturePassTest, TargetsAskingForTheTexturePassAreFoundInTheTextureImage) {
  struct Case {
    bool texturePassActive;
    bool targetAsksForIt;
    std::size_t sightings;
  };
  // Both switches are needed for a sighting. With only the dataset switch the texture image is
  // made but not searched for this target; with only the request no such image is made.
  const Case cases[] = {{true, true, 2}, {true, false, 0}, {false, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "active " << c.texturePassActive << ", asked " << c.targetAsksForIt);
    bool textureImageMade = false;
    const std::vector<std::string> names =
        recognise(c.texturePassActive, c.targetAsksForIt, textureImageMade);
    EXPECT_EQ(textureImageMade, c.texturePassActive);
    EXPECT_EQ(names.size(), c.sightings);  // one per pass
    for (const std::string& name : names) EXPECT_EQ(name, "texture");
  }
}

// The confirmation hook decides what is handed on and may correct the pose it passes: the
// tracker manager and the statistics get the corrected pose, and a refused result neither.
TEST(RecognizerServiceTest, ConfirmationHookRefusesOrCorrectsWhatIsHandedOn) {
  Layer<unsigned char> frame(640, 480);
  for (int row = 0; row < 480; ++row) std::fill(frame.row(row), frame.row(row) + 640, 128);
  const Image<unsigned char> target = recognition_test::syntheticTargetImage(240, 180, 61);
  for (int row = 0; row < 180; ++row) {
    std::copy(target.row(row), target.row(row) + 240, frame.row(150 + row) + 200);
  }
  TargetCollectionWriter writer;
  // This target is the plain picture and not its texture mask, so the ordinary pass over the grey
  // image finds it.
  writer.targets.push_back(writer.targetFromImage("shown", Layer<unsigned char>(target), 100, {}));
  engineRandomEngine().seed(5);
  writer.buildForest();
  auto collection = std::make_shared<ZTC>();
  recognition_test::readFromBytes(writer.encode().bytes, *collection);
  ASSERT_TRUE(collection->isLoaded());

  enum class Hook { None, Refuse, Correct };
  // A depth that recognition does not arrive at by itself, which the case without a hook confirms.
  // 7.5 is exact in binary, so it can be compared for equality.
  constexpr float kCorrectedDepth = 7.5f;
  for (const Hook hook : {Hook::None, Hook::Refuse, Hook::Correct}) {
    SCOPED_TRACE(static_cast<int>(hook));
    // Each round gets its own manager and recogniser, so stored results and the alternation of
    // regions start afresh; only the loaded collection is shared.
    auto manager = std::make_shared<FakeMapManager>();
    manager->active[1] = collection;
    auto recognizer = std::make_shared<RecognizerService>(manager);
    if (hook != Hook::None) {
      recognizer->confirmRecognized2D = [hook](const KeyFrame& keyFrame, TooN::SE3<float>& pose,
                                               const Model2d& model) {
        EXPECT_EQ(keyFrame.level(0).im.width, 640);
        EXPECT_EQ(model->info.name, "shown");
        // The depth is written in the refusing case too, so only the return value separates it
        // from the correcting one.
        pose.get_translation()[2] = kCorrectedDepth;
        return hook == Hook::Correct;
      };
    }
    std::vector<TooN::SE3<float>> handed;
    recognizer->onRecognized2D = [&](const RecognizerService::DatasetRef&,
                                     const TooN::SE3<float>& pose,
                                     const Model2d&) { handed.push_back(pose); };
    zentavio::sdk::CameraFrame cameraFrame(
        1, 0,
        zentavio::sdk::CameraFrameMetadata(60.0f, {640, 480}, zentavio::sdk::CameraPosition::Back,
                                           2, 0),
        {zentavio::sdk::CameraFramePlane(frame.data, 640 * 480, 1, -1)});
    zentavio::sdk::ManagedCameraFrame managed(cameraFrame);
    managed.retainData();
    recognizer->setCameraFrame(managed);
    // Passes alternate between the central quarter (which holds the target) and the frame.
    for (int pass = 0; pass < 2; ++pass) RecognizerService::queueRecognition(recognizer, true);

    InternalStats::StatsCollection statistics;
    recognizer->collectStatistics(statistics);
    ASSERT_EQ(statistics.frameData.size(), 1u);
    const auto& records = statistics.frameData[0].recoStats;
    if (hook == Hook::Refuse) {
      EXPECT_TRUE(handed.empty());
      EXPECT_TRUE(records.empty());
      continue;
    }
    // Without this check the loop below could pass without comparing anything.
    ASSERT_FALSE(handed.empty());
    ASSERT_EQ(records.size(), handed.size());
    for (std::size_t k = 0; k < handed.size(); ++k) {
      const float depth = handed[k].get_translation()[2];
      // Records keep the order in which the poses were handed on, so index k refers to the same
      // sighting in both. Widening a float to double is exact, which allows the strict comparison.
      EXPECT_DOUBLE_EQ(records[k].pose[2], depth);
      if (hook == Hook::Correct) {
        EXPECT_EQ(depth, kCorrectedDepth);
      } else {
        EXPECT_NE(depth, kCorrectedDepth);
      }
    }
  }
}

}  // namespace
}  // namespace velmar
