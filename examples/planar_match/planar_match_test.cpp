#include "examples/planar_match/planar_match.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <json/json.h>

#include <sys/wait.h>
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

TEST_P(PlanarMatchTest, FindsTheWarpedTargetWithinTwoPixels) {
  const SampleScenes& s = samples();
  const MatchResult result = matchPlanarTarget(s.target, s.scene, GetParam());
  ASSERT_TRUE(result.found) << toJson(result);
  EXPECT_GE(result.inliers, 6);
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

  const Json::Value json = parseJson(toJson(result));
  EXPECT_TRUE(json["found"].asBool());
  EXPECT_EQ(json["inliers"].asInt(), result.inliers);
  ASSERT_EQ(json["homography"].size(), 9u);
  ASSERT_EQ(json["corners"].size(), 4u);
  EXPECT_NEAR(json["corners"][2][0].asDouble(), s.corners[2][0], 2.0);
  for (const char* stage : {"features", "matching", "estimation"}) {
    EXPECT_GE(json["milliseconds"][stage].asDouble(), 0.0) << stage;
  }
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
