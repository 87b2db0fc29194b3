#include "examples/planar_match/planar_match.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <sys/wait.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/photo_test_support.h"
#include "examples/planar_match/photo_scene.h"
#include "examples/planar_match/sample_scenes.h"

namespace planar_match {

// Test listings and failure messages name the feature kind instead of dumping its bytes.
void PrintTo(FeatureKind kind, std::ostream* out) {
  *out << (kind == FeatureKind::Frame ? "Frame" : "Brisk");
}

namespace {

namespace fs = std::filesystem;

const SampleScenes& samples() {
  static const SampleScenes scenes = makeSampleScenes();
  return scenes;
}

Json::Value parseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << "\n" << text;
  return value;
}

class PlanarMatchTest : public testing::TestWithParam<FeatureKind> {
 protected:
  void SetUp() override { velmar::engineRandomEngine().seed(5); }
};

// The random draws of RANSAC differ from seed to seed; every one must find the target.
TEST_P(PlanarMatchTest, FindsTheWarpedTargetWithinTwoPixelsForEverySeed) {
  const SampleScenes& s = samples();
  PlanarTargetFinder finder(GetParam());
  ASSERT_TRUE(finder.setTarget(s.target));
  for (const unsigned seed : {1u, 5u, 13u, 29u, 47u, 83u, 2024u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    velmar::engineRandomEngine().seed(seed);
    const MatchResult result = finder.find(s.scene);
    ASSERT_TRUE(result.found) << toJson(result);
    EXPECT_GE(result.inliers, 10);
    EXPECT_LE(result.inliers, result.matches);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(result.corners[i][0], s.corners[i][0], 2.0) << "corner " << i;
      EXPECT_NEAR(result.corners[i][1], s.corners[i][1], 2.0) << "corner " << i;
    }
    // The homography maps the target's centre where the truth does.
    const auto truth = mapPoint(s.truth, 120.0, 90.0);
    const auto& H = result.homography;
    const double z = H[6] * 120.0 + H[7] * 90.0 + H[8];
    EXPECT_NEAR((H[0] * 120.0 + H[1] * 90.0 + H[2]) / z, truth[0], 2.0);
    EXPECT_NEAR((H[3] * 120.0 + H[4] * 90.0 + H[5]) / z, truth[1], 2.0);
  }
}

TEST_P(PlanarMatchTest, ResultAsJsonWithSetUpApart) {
  const SampleScenes& s = samples();
  const MatchResult result = matchPlanarTarget(s.target, s.scene, GetParam());
  ASSERT_TRUE(result.found) << toJson(result);
  const Json::Value json = parseJson(toJson(result));
  EXPECT_TRUE(json["found"].asBool());
  EXPECT_EQ(json["inliers"].asInt(), result.inliers);
  EXPECT_EQ(json["matches"].asInt(), result.matches);
  ASSERT_EQ(json["homography"].size(), 9u);
  ASSERT_EQ(json["corners"].size(), 4u);
  EXPECT_NEAR(json["corners"][2][0].asDouble(), s.corners[2][0], 2.0);
  for (const char* stage : {"setup", "features", "matching", "estimation"}) {
    EXPECT_GE(json["milliseconds"][stage].asDouble(), 0.0) << stage;
  }
  // Four significant digits.
  const double features = result.targetFeaturesMilliseconds + result.sceneFeaturesMilliseconds;
  EXPECT_NEAR(json["milliseconds"]["features"].asDouble(), features, 1e-3 * features);
}

TEST_P(PlanarMatchTest, SceneWithoutTheTargetIsNotFound) {
  const MatchResult result = matchPlanarTarget(samples().target, samples().emptyScene, GetParam());
  EXPECT_FALSE(result.found) << toJson(result);
  EXPECT_FALSE(parseJson(toJson(result))["found"].asBool());
}

TEST_P(PlanarMatchTest, SameSeedGivesTheSameResult) {
  const MatchResult first = matchPlanarTarget(samples().target, samples().scene, GetParam());
  velmar::engineRandomEngine().seed(5);
  const MatchResult second = matchPlanarTarget(samples().target, samples().scene, GetParam());
  EXPECT_EQ(first.inliers, second.inliers);
  EXPECT_EQ(first.homography, second.homography);
}

INSTANTIATE_TEST_SUITE_P(Features, PlanarMatchTest,
                         testing::Values(FeatureKind::Frame, FeatureKind::Brisk),
                         [](const testing::TestParamInfo<FeatureKind>& info) {
                           return testing::PrintToString(info.param);
                         });

// A photograph, a 400 x 300 grey crop of the shared astronaut picture (public domain), seen
// under the accuracy tool's views on clutter, with blur 1.0 and noise 4 on the 640 x 480 scene.
// Key-point positions alone miss by about a pixel each, and the corners of a fit to them by up
// to several pixels where the points cover part of the target; the patch placement must bring
// every scene of every view within 1 px for both kinds of features.
struct PhotoCase {
  ViewCase view;
  FeatureKind kind;
};

void PrintTo(const PhotoCase& c, std::ostream* out) {
  *out << c.view.name << (c.kind == FeatureKind::Brisk ? ", BRISK" : ", frame");
}

class PlanarMatchPhotoTest : public testing::TestWithParam<PhotoCase> {};

TEST_P(PlanarMatchPhotoTest, PhotographIsFoundWithinOnePixelInEveryScene) {
  velmar::Layer<unsigned char> decoded, photograph;
  ASSERT_TRUE(velmar::loadImageFile(PLANAR_MATCH_SOURCE_DIR "/astronaut_crop.png", decoded));
  toGrey(decoded, photograph);
  PlanarTargetFinder finder(GetParam().kind);
  ASSERT_TRUE(finder.setTarget(photograph));
  for (unsigned seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    velmar::Layer<unsigned char> scene = makeClutter(640, 480, 100 + seed);
    const std::array<double, 9> H =
        viewHomography(GetParam().view, photograph.width, photograph.height, 640, 480,
                       3.1 * (seed % 5) - 6.0, 2.7 * (seed % 3) - 3.0);
    drawTargetAveraged(photograph, H, scene);
    gaussianBlur(scene, 1.0);
    addNoise(scene, 4.0, seed);
    velmar::engineRandomEngine().seed(seed);
    const MatchResult result = finder.find(scene);
    ASSERT_TRUE(result.found) << toJson(result);
    const double w = photograph.width, h = photograph.height;
    const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int k = 0; k < 4; ++k) {
      const auto truth = mapPoint(H, corners[k][0], corners[k][1]);
      EXPECT_LT(std::hypot(result.corners[k][0] - truth[0], result.corners[k][1] - truth[1]), 1.0)
          << "corner " << k << " " << toJson(result);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Views, PlanarMatchPhotoTest,
    testing::Values(PhotoCase{{"scale 0.5", 0.5, 0.0, 0.0}, FeatureKind::Brisk},
                    PhotoCase{{"rotation 45", 0.8, 45.0, 0.0}, FeatureKind::Brisk},
                    PhotoCase{{"slant 60", 1.0, 0.0, 60.0}, FeatureKind::Brisk},
                    PhotoCase{{"slant 60", 1.0, 0.0, 60.0}, FeatureKind::Frame}),
    [](const testing::TestParamInfo<PhotoCase>& info) {
      std::string name = std::string(info.param.view.name) +
                         (info.param.kind == FeatureKind::Brisk ? " brisk" : " frame");
      for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Poses from a handful of inliers, or from the looser ratio test, count only when the patch
// placement confirms them. The fixtures are scenes whose first pass gives such a weak pose: a
// small low-contrast copy of the astronaut crop in a textured photograph, and photographs
// searched in other photographs, where a few chance matches happen to fit a convex outline.
velmar::Layer<unsigned char> loadGrey(const std::string& path) {
  velmar::Layer<unsigned char> decoded, grey;
  EXPECT_TRUE(velmar::loadImageFile(path, decoded)) << path;
  toGrey(decoded, grey);
  return grey;
}

velmar::Layer<unsigned char> photo(const char* name) {
  velmar::Layer<unsigned char> grey;
  std::string error;
  EXPECT_TRUE(velmar::photos::loadPhoto(name, grey, true, error)) << error;
  return grey;
}

velmar::Layer<unsigned char> astronaut() {
  return loadGrey(PLANAR_MATCH_SOURCE_DIR "/astronaut_crop.png");
}

// Grey levels pulled towards mid-grey: contrast 0.3 keeps 30 % of every deviation from 128.
velmar::Layer<unsigned char> withContrast(const velmar::Layer<unsigned char>& image,
                                          double contrast) {
  velmar::Layer<unsigned char> out(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      *out.pixelAddress(x, y) = static_cast<unsigned char>(
          std::lround(128.0 + contrast * (*image.pixelAddress(x, y) - 128.0)));
    }
  }
  return out;
}

// The astronaut crop at `contrast`, turned 20 degrees at `scale` into a background photograph
// (640 x 480), blurred and noisy; the seed moves the target and draws the noise.
struct WeakCase {
  const char* name;
  FeatureKind kind;
  double contrast;
  const char* background;
  double scale;
  unsigned seed;
};

struct WeakScene {
  velmar::Layer<unsigned char> target;
  velmar::Layer<unsigned char> scene;
  std::array<double, 9> truth{};
};

// `target` seen under `view` in a background photograph (640 x 480), blurred and noisy; the
// seed moves the target and draws the noise.
WeakScene makeScene(const velmar::Layer<unsigned char>& target, const char* background,
                    const ViewCase& view, unsigned seed) {
  WeakScene s;
  s.target = target;
  s.scene = coverImage(photo(background), 640, 480);
  s.truth =
      viewHomography(view, s.target.width, s.target.height, 640, 480, 5.0 * seed, -3.0 * seed);
  drawTargetAveraged(s.target, s.truth, s.scene);
  gaussianBlur(s.scene, 1.0);
  addNoise(s.scene, 4.0, seed);
  return s;
}

WeakScene makeWeakScene(const WeakCase& c) {
  return makeScene(withContrast(astronaut(), c.contrast), c.background,
                   {"turned", c.scale, 20.0, 0.0}, c.seed);
}

// Largest distance of the result's corners from the true ones.
double worstCornerError(const MatchResult& result, const WeakScene& s) {
  const double w = s.target.width, h = s.target.height;
  const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  double worst = 0.0;
  for (int k = 0; k < 4; ++k) {
    const auto truth = mapPoint(s.truth, corners[k][0], corners[k][1]);
    worst = std::max(worst,
                     std::hypot(result.corners[k][0] - truth[0], result.corners[k][1] - truth[1]));
  }
  return worst;
}

MatchResult findWith(FeatureKind kind, const velmar::Layer<unsigned char>& target,
                     const velmar::Layer<unsigned char>& scene, unsigned seed) {
  PlanarTargetFinder finder(kind);
  EXPECT_TRUE(finder.setTarget(target));
  velmar::engineRandomEngine().seed(seed);
  return finder.find(scene);
}

TEST(PlanarMatchWeakPoseTest, ConfirmedWeakPoseOfASmallFaintTargetLandsWithinOnePixel) {
  const WeakCase cases[] = {
      {"BRISK, contrast 0.3, scale 0.35 in brick", FeatureKind::Brisk, 0.3, "brick.png", 0.35, 1},
      {"BRISK, contrast 0.5, scale 0.25 in grass", FeatureKind::Brisk, 0.5, "grass.png", 0.25, 2},
      {"frame, contrast 0.3, scale 0.25 in brick", FeatureKind::Frame, 0.3, "brick.png", 0.25, 1},
      {"frame, contrast 0.5, scale 0.2 in coffee", FeatureKind::Frame, 0.5, "coffee.png", 0.2, 2},
  };
  for (const WeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    const WeakScene s = makeWeakScene(c);
    const MatchResult result = findWith(c.kind, s.target, s.scene, c.seed);
    // The fixture must still give a weak first pose, or it tests nothing here.
    ASSERT_TRUE(result.weak) << toJson(result);
    ASSERT_TRUE(result.found) << toJson(result);
    EXPECT_GE(result.inliers, 30);
    EXPECT_LT(worstCornerError(result, s), 1.0) << toJson(result);
  }
}

TEST(PlanarMatchWeakPoseTest, WrongWeakPoseIsRejected) {
  // Photographs searched in photographs that do not hold them: a few chance matches fit a
  // convex outline, enough to be refined; only the placement refuses them.
  struct Negative {
    const char* name;
    FeatureKind kind;
    velmar::Layer<unsigned char> target;
    const char* background;
    unsigned seed;
  };
  const Negative negatives[] = {
      {"frame, astronaut in camera", FeatureKind::Frame, astronaut(), "camera.png", 2},
      {"BRISK, astronaut in coffee", FeatureKind::Brisk, astronaut(), "coffee.png", 10},
      {"BRISK, coffee in chelsea", FeatureKind::Brisk, coverImage(photo("coffee.png"), 400, 300),
       "chelsea.png", 5},
  };
  for (const Negative& n : negatives) {
    SCOPED_TRACE(std::string(n.name) + ", seed " + std::to_string(n.seed));
    velmar::Layer<unsigned char> scene = coverImage(photo(n.background), 640, 480);
    gaussianBlur(scene, 1.0);
    addNoise(scene, 4.0, n.seed);
    const MatchResult result = findWith(n.kind, n.target, scene, n.seed);
    ASSERT_TRUE(result.weak) << toJson(result);
    EXPECT_TRUE(result.estimated);
    EXPECT_FALSE(result.found) << toJson(result);
    EXPECT_FALSE(parseJson(toJson(result))["found"].asBool());
  }
  // A scene that holds the target, where the first weak pose lands elsewhere: never found there.
  const WeakCase elsewhere = {
      "frame, contrast 0.2, scale 0.25 in coffee", FeatureKind::Frame, 0.2, "coffee.png", 0.25, 1};
  const WeakScene s = makeWeakScene(elsewhere);
  const MatchResult result = findWith(elsewhere.kind, s.target, s.scene, elsewhere.seed);
  ASSERT_TRUE(result.weak) << toJson(result);
  EXPECT_TRUE(!result.found || worstCornerError(result, s) < 1.0) << toJson(result);
}

// Small, faint targets in textured photographs: the target appears at scales below those of its
// own key points and the background's strong corners would take the whole point budget, so
// these were never found before the target was also described reduced and the scene's points
// were spread over the image.
TEST(PlanarMatchSmallTargetTest, SmallFaintTargetInTexturedBackgroundIsFoundWithinOnePixel) {
  struct Case {
    const char* name;
    FeatureKind kind;
    ViewCase view;
    const char* background;
    unsigned seed;
  };
  const ViewCase slanted = {"slant 60, rotation 30, scale 0.6", 0.6, 30.0, 60.0};
  const Case cases[] = {
      {"BRISK, slanted in grass", FeatureKind::Brisk, slanted, "grass.png", 1},
      {"BRISK, slanted in gravel", FeatureKind::Brisk, slanted, "gravel.png", 1},
      {"BRISK, slanted in brick", FeatureKind::Brisk, slanted, "brick.png", 1},
      {"frame, slanted in grass", FeatureKind::Frame, slanted, "grass.png", 3},
      {"frame, scale 0.35 in gravel",
       FeatureKind::Frame,
       {"scale 0.35", 0.35, 0.0, 0.0},
       "gravel.png",
       1},
  };
  const velmar::Layer<unsigned char> target = withContrast(astronaut(), 0.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WeakScene s = makeScene(target, c.background, c.view, c.seed);
    const MatchResult result = findWith(c.kind, s.target, s.scene, c.seed);
    ASSERT_TRUE(result.found) << toJson(result);
    EXPECT_LT(worstCornerError(result, s), 1.0) << toJson(result);
  }
}

TEST(PlanarMatchInputTest, EmptyOrColourImagesAreRefusedWithoutAPose) {
  const velmar::Layer<unsigned char> empty;
  const velmar::Layer<unsigned char> rgb(64, 64, nullptr, velmar::BufferType::Rgb);
  for (const auto* target : {&empty, &rgb, &samples().target}) {
    for (const auto* scene : {&empty, &rgb}) {
      const MatchResult result = matchPlanarTarget(*target, *scene, FeatureKind::Frame);
      EXPECT_FALSE(result.found);
      // Without an estimate the numbers are nulls, never stale values.
      const Json::Value json = parseJson(toJson(result));
      EXPECT_TRUE(json["homography"][0].isNull());
      EXPECT_TRUE(json["corners"][0][0].isNull());
    }
  }
  // A finder refuses such a target, and without a target it finds nothing.
  PlanarTargetFinder finder(FeatureKind::Brisk);
  EXPECT_FALSE(finder.find(samples().scene).found);
  EXPECT_FALSE(finder.setTarget(rgb));
  EXPECT_FALSE(finder.setTarget(empty));
  EXPECT_FALSE(finder.find(samples().scene).found);
  ASSERT_TRUE(finder.setTarget(samples().target));
  EXPECT_FALSE(finder.find(rgb).found);
  // A target without a single key point, in its views as well, is kept and never found.
  const velmar::Layer<unsigned char> flat(200, 150);
  ASSERT_TRUE(finder.setTarget(flat));
  EXPECT_TRUE(finder.targetFeatures().points.empty());
  EXPECT_FALSE(finder.find(samples().scene).found);
}

TEST(PlanarMatchDescriptorTest, RatioTestKeepsOnlyClearNearestNeighbours) {
  // 32-byte descriptors whose first two bytes differ: distances are bit counts of the XOR.
  const unsigned char targetRows[] = {0x00, 0x00,   // nearest 0 (distance 0), next 1 (4)
                                      0xff, 0x00,   // 1 at 4 and 2 at 4: a tie, refused
                                      0x0f, 0x0f};  // 3 at 2, next 0 at 8
  const unsigned char sceneRows[] = {0x00, 0x00, 0x0f, 0x00, 0xf0, 0x00, 0x0f, 0x03};
  const auto widen = [](const unsigned char* rows, int count, int bytes) {
    velmar::Layer<unsigned char> layer(bytes, count);
    for (int r = 0; r < count; ++r) {
      std::fill(layer.row(r), layer.row(r) + bytes, 0);
      layer.row(r)[0] = rows[2 * r];
      layer.row(r)[1] = rows[2 * r + 1];
    }
    return layer;
  };
  const velmar::Layer<unsigned char> target = widen(targetRows, 3, 32);
  const velmar::Layer<unsigned char> scene = widen(sceneRows, 4, 32);
  std::vector<velmar::PointMatch> matches;
  matchDescriptors(target, scene, 0.8f, matches);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].queryIndex, 0);
  EXPECT_EQ(matches[0].trainIndex, 0);
  EXPECT_EQ(matches[0].distance, 0.0f);
  EXPECT_EQ(matches[1].queryIndex, 2);
  EXPECT_EQ(matches[1].trainIndex, 3);
  EXPECT_EQ(matches[1].distance, 2.0f);
  // Descriptors of different widths, or of widths other than 32 and 64 bytes, are not compared.
  for (const auto& [targetBytes, sceneBytes] : {std::pair{32, 64}, std::pair{2, 2}}) {
    matches.clear();
    matchDescriptors(widen(targetRows, 3, targetBytes), widen(sceneRows, 4, sceneBytes), 0.8f,
                     matches);
    EXPECT_TRUE(matches.empty()) << targetBytes << " against " << sceneBytes;
  }
}

TEST(PlanarMatchGeometryTest, FrameLevelPixelCentresFollowTheTwoThirdsPyramid) {
  // Level widths of a 1024 pixel wide image: 1024, 682, 454, 302, 200.
  const int widths[] = {1024, 682, 454, 302, 200};
  for (int level = 0; level < 5; ++level) {
    const float factor = static_cast<float>(1024.0 / widths[level]);
    for (int j = 0; j < widths[level]; j += 7) {
      // As the feature extraction stores it.
      const float stored = std::trunc(factor * 0.5f) + std::trunc(static_cast<float>(j) * factor);
      const double centre = std::pow(1.5, level) * (j + 0.5) - 0.5;
      ASSERT_NEAR(frameLevelPixelCentre(stored, factor, level), centre, 1e-3)
          << "level " << level << " pixel " << j;
    }
  }
}

TEST(PlanarMatchGeometryTest, AcceptsOnlyConvexOutlinesWithEnoughInliers) {
  const std::array<float, 9> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  struct Case {
    const char* name;
    std::array<float, 9> homography;
    int inliers;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", identity, 10, true},
      {"too few inliers", identity, 9, false},
      {"not finite", {1, 0, NAN, 0, 1, 0, 0, 0, 1}, 50, false},
      // The line at infinity through the target: the outline crosses itself.
      {"crossing outline", {1, 0, 0, 0, 1, 0, 0.02f, 0, -1}, 50, false},
      // ... or does not cross itself but bends inwards at one corner.
      {"concave outline", {1, 0, 0, 0, 1, 0, -0.022f, 0.021f, 1}, 50, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(acceptPose(c.homography, c.inliers, 100, 100), c.accepted) << c.name;
  }
}

TEST(PlanarMatchImageTest, SavedPngReloadsWithRowZeroOnTopAndOutlineDrawn) {
  velmar::Layer<unsigned char> grey(40, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) *grey.pixelAddress(x, y) = static_cast<unsigned char>(y * 8);
  }
  velmar::Layer<unsigned char> overlay;
  drawOutline(grey, {{{5.0f, 5.0f}, {30.0f, 5.0f}, {30.0f, 20.0f}, {5.0f, 20.0f}}}, overlay);
  const fs::path path = fs::temp_directory_path() / "planar_match_test_overlay.png";
  ASSERT_TRUE(savePng(overlay, path.string()));
  velmar::Layer<unsigned char> loaded;
  ASSERT_TRUE(velmar::loadImageFile(path.string(), loaded));
  fs::remove(path);
  ASSERT_EQ(loaded.width, 40);
  ASSERT_EQ(loaded.height, 30);
  ASSERT_EQ(loaded.channels, 3);
  // Untouched pixels keep their grey value (row 0 is dark), the outline is green.
  const unsigned char* top = loaded.pixelAddress(0, 0);
  EXPECT_EQ(top[0], 0);
  const unsigned char* bottom = loaded.pixelAddress(0, 29);
  EXPECT_EQ(bottom[0], 232);
  EXPECT_EQ(bottom[1], 232);
  const unsigned char* edge = loaded.pixelAddress(15, 5);
  EXPECT_EQ(edge[0], 0);
  EXPECT_EQ(edge[1], 255);
  EXPECT_EQ(edge[2], 0);
  const unsigned char* inside = loaded.pixelAddress(15, 12);
  EXPECT_EQ(inside[0], 96);
  EXPECT_EQ(inside[1], 96);
}

// Runs the program; returns its exit status and fills its standard output and error.
int runProgram(const std::string& arguments, std::string& out, std::string& err) {
  // Tests run as parallel processes: the capture files are private to this process and call.
  static int call = 0;
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(call++);
  const fs::path outFile = fs::temp_directory_path() / ("planar_match_test_stdout_" + tag + ".txt");
  const fs::path errFile = fs::temp_directory_path() / ("planar_match_test_stderr_" + tag + ".txt");
  const std::string command = std::string("'") + PLANAR_MATCH_BINARY + "' " + arguments + " >'" +
                              outFile.string() + "' 2>'" + errFile.string() + "'";
  const int status = std::system(command.c_str());
  auto slurp = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  out = slurp(outFile);
  err = slurp(errFile);
  fs::remove(outFile);
  fs::remove(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlanarMatchProgramTest, BadInputGivesAMessageAndAFailureStatus) {
  const fs::path folder = fs::temp_directory_path() / "planar_match_test_inputs";
  fs::create_directories(folder);
  const std::string target = (folder / "target.png").string();
  ASSERT_TRUE(savePng(samples().target, target));
  const std::string text = (folder / "notes.png").string();
  std::ofstream(text) << "not an image";
  const std::string empty = (folder / "empty.png").string();
  std::ofstream{empty};
  const std::string missing = (folder / "missing.png").string();

  struct Case {
    std::string arguments;
    std::string message;
  };
  const Case cases[] = {
      {"'" + target + "' '" + missing + "'", "cannot read"},
      {"'" + text + "' '" + target + "'", "cannot read"},
      {"'" + target + "' '" + empty + "'", "cannot read"},
      {"'" + target + "'", "usage"},
      {"'" + target + "' '" + target + "' --features orb", "frame or brisk"},
      {"'" + target + "' '" + target + "' --seed x", "--seed"},
      {"'" + target + "' '" + target + "' --out", "--out"},
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_NE(runProgram(c.arguments, out, err), 0) << c.arguments;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.arguments << ": " << err;
    EXPECT_TRUE(out.empty()) << c.arguments;
  }
  fs::remove_all(folder);
}

TEST(PlanarMatchProgramTest, PrintsOneJsonObjectAndWritesTheOverlay) {
  const fs::path folder = fs::temp_directory_path() / "planar_match_test_run";
  fs::create_directories(folder);
  const std::string target = (folder / "target.png").string();
  const std::string scene = (folder / "scene.png").string();
  const std::string overlay = (folder / "overlay.png").string();
  ASSERT_TRUE(savePng(samples().target, target));
  ASSERT_TRUE(savePng(samples().scene, scene));
  std::string out, err;
  ASSERT_EQ(runProgram("'" + target + "' '" + scene + "' --out '" + overlay +
                           "' --seed 3 "
                           "--features brisk",
                       out, err),
            0)
      << err;
  const Json::Value json = parseJson(out);
  EXPECT_TRUE(json["found"].asBool()) << out;
  EXPECT_NEAR(json["corners"][0][0].asDouble(), samples().corners[0][0], 2.0);
  velmar::Layer<unsigned char> written;
  ASSERT_TRUE(velmar::loadImageFile(overlay, written));
  EXPECT_EQ(written.width, 640);
  EXPECT_EQ(written.height, 480);
  fs::remove_all(folder);
}

}  // namespace
}  // namespace planar_match
