// track_sequence run as a user runs it, on sequences of known ground truth made by the
// sequence generator: its lines, its bounds against the truth, its inputs and exit codes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/track_sequence/sequence_maker.h"
#ifdef TRACK_SEQUENCE_WITH_VIDEO
#include "platform/capture/test_video_writer.h"
#endif

namespace track_sequence {
namespace {

namespace fs = std::filesystem;

const std::string kPhotos = VELMAR_PHOTOS_DIR;
const std::string kTarget = kPhotos + "/chelsea.png";
const std::string kAbsentTarget = kPhotos + "/coffee.png";
constexpr int64_t kFrames = 120;

// Bounds on every recognised or tracked entry: the corners while the target is wholly in view,
// and more loosely on the tour's steep, partly visible views just before it leaves (measured
// 2.7-3.3 px there, at frame 50: 84 % in view, its farthest corner some 170 px outside the
// frame; the pose there comes from the fine stage alone, the template alignment stays unsure;
// the engine loses the target rather than report a pose far off).
constexpr double kCornerBound = 3.0;
constexpr double kPartlyVisibleCornerBound = 5.0;
constexpr double kRotationBound = 5.0;
// The tracked share is judged over the frames the target is held: fully visible frames from a
// recognition until the target next leaves full view (a loss in full view counts against it);
// the frames recognition takes are left to the recognition checks.
constexpr double kTrackedWhileHeld = 0.95;
// Delivered lock-step, each frame's recognition finishes before the next frame comes, whatever
// the machine's load: the first report follows the first fully visible frame closely.
constexpr int64_t kFirstReportWithin = 5;

struct Output {
  int status = -1;
  std::vector<std::string> lines;
  std::string errors;
};

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Output runTrackSequence(const std::vector<std::string>& arguments) {
  char pattern[] = "/tmp/track_sequence_test_XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  std::string command = quoted(TRACK_SEQUENCE_BINARY);
  for (const std::string& argument : arguments) command += " " + quoted(argument);
  command += " >" + folder + "/out 2>" + folder + "/err";
  const int raw = std::system(command.c_str());
  Output output;
  output.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream out(folder + "/out");
  for (std::string line; std::getline(out, line);) output.lines.push_back(line);
  std::ifstream err(folder + "/err");
  output.errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  fs::remove_all(folder);
  return output;
}

// A sequence made once for every test process of the build: the first process makes it under
// a lock, the others wait and reuse it.
std::string sharedSequence(const std::string& name, const SequenceOptions& options,
                           bool withVideo) {
  const fs::path folder = fs::path(TRACK_SEQUENCE_DATA_DIR) / name;
  fs::create_directories(folder.parent_path());
  const int lock = ::open((folder.string() + ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  EXPECT_GE(lock, 0);
  ::flock(lock, LOCK_EX);
  if (!fs::exists(folder / "complete")) {
    fs::remove_all(folder);
    std::string reason;
#ifdef TRACK_SEQUENCE_WITH_VIDEO
    std::unique_ptr<zentavio::platform::host::TestVideoWriter> video;
    if (withVideo) {
      fs::create_directories(folder);
      video = zentavio::platform::host::TestVideoWriter::open(
          (folder / "sequence.mkv").string(), options.width, options.height, 30, 1,
          zentavio::platform::host::TestVideoCodec::Ffv1, &reason);
      EXPECT_NE(video, nullptr) << reason;
    }
    const auto eachFrame = [&](const Picture& picture) {
      if (video) {
        EXPECT_TRUE(video->write(picture.rgb.data(), 3 * picture.width, &reason)) << reason;
      }
    };
#else
    (void)withVideo;
    const std::function<void(const Picture&)> eachFrame;
#endif
    EXPECT_TRUE(makeSequence(options, folder.string(), eachFrame, &reason)) << reason;
#ifdef TRACK_SEQUENCE_WITH_VIDEO
    if (video) {
      EXPECT_TRUE(video->close(&reason)) << reason;
    }
#endif
    std::ofstream(folder / "complete") << "made\n";
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return folder.string();
}

SequenceOptions options(bool withoutTarget = false) {
  SequenceOptions made;
  made.target = kTarget;
  made.frames = kFrames;
  made.withoutTarget = withoutTarget;
  return made;
}

Json::Value parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(line.data(), line.data() + line.size(), &value, &errors))
      << errors << " in " << line;
  return value;
}

// The keys of a line in the order they are written, nested ones included.
std::vector<std::string> keysInOrder(const std::string& line) {
  std::vector<std::string> keys;
  std::size_t at = 0;
  while ((at = line.find("\":", at)) != std::string::npos) {
    const std::size_t open = line.rfind('"', at - 1);
    keys.push_back(line.substr(open + 1, at - open - 1));
    at += 2;
  }
  return keys;
}

bool isNumberArray(const Json::Value& value, Json::ArrayIndex size) {
  if (!value.isArray() || value.size() != size) return false;
  for (const Json::Value& item : value) {
    if (!item.isNumeric()) return false;
  }
  return true;
}

struct Frames {
  std::vector<Json::Value> lines;
  Json::Value summary;
};

// Every line parses, with its keys in their order and of their types; frames count up.
Frames checkLines(const Output& output, bool withTruth, bool sequence) {
  Frames frames;
  EXPECT_FALSE(output.lines.empty());
  for (std::size_t k = 0; k < output.lines.size(); ++k) {
    const std::string& line = output.lines[k];
    const Json::Value value = parse(line);
    if (k + 1 == output.lines.size()) {
      EXPECT_TRUE(value.isMember("summary")) << line;
      frames.summary = value["summary"];
      std::vector<std::string> expected = {
          "summary", "frames", "frames_skipped", "frames_dropped", "frames_reporting",
          "first_recognition_frame", "lost_events", "milliseconds", "mean", "p95", "max"};
      if (withTruth) {
        for (const char* name : {"frames_visible", "tracked_of_visible", "corner_error",
                                 "median", "p95", "max", "rotation_error", "median", "max"}) {
          expected.push_back(name);
        }
      }
      EXPECT_EQ(keysInOrder(line), expected) << line;
      continue;
    }
    SCOPED_TRACE(line);
    std::vector<std::string> expected = {"frame", "file", "milliseconds", "targets"};
    EXPECT_TRUE(value["frame"].isIntegral());
    EXPECT_EQ(value["frame"].asInt64(), static_cast<int64_t>(k));
    EXPECT_TRUE(sequence ? value["file"].isString() : value["file"].isNull());
    EXPECT_TRUE(value["targets"].isArray());
    const bool skipped = value.isMember("skipped");
    EXPECT_TRUE(skipped ? value["milliseconds"].isNull() : value["milliseconds"].asDouble() > 0.0);
    for (const Json::Value& entry : value["targets"]) {
      for (const char* name : {"name", "event", "id", "matrix", "corners"}) expected.push_back(name);
      EXPECT_TRUE(entry["name"].isString());
      const std::string event = entry["event"].asString();
      EXPECT_TRUE(event == "recognised" || event == "tracked" || event == "lost") << event;
      EXPECT_TRUE(entry["id"].isIntegral());
      EXPECT_TRUE(isNumberArray(entry["matrix"], 16));
      EXPECT_TRUE(entry["corners"].isArray() && entry["corners"].size() == 4);
      for (const Json::Value& corner : entry["corners"]) EXPECT_TRUE(isNumberArray(corner, 2));
      if (withTruth && event != "lost") {
        expected.push_back("corner_error");
        expected.push_back("rotation_error");
        EXPECT_TRUE(entry["corner_error"].isNumeric());
        EXPECT_TRUE(entry["rotation_error"].isNumeric());
      }
    }
    if (skipped) {
      expected.push_back("skipped");
      EXPECT_EQ(value["skipped"].asString(), "unreadable");
    }
    EXPECT_EQ(keysInOrder(line), expected);
    frames.lines.push_back(value);
  }
  return frames;
}

// The tracking bounds against the sequence's truth.
void checkTracking(const Frames& frames, const GroundTruth& truth) {
  ASSERT_EQ(frames.lines.size(), truth.frames.size());
  int64_t firstRecognition = -1;
  int64_t goneAt = -1;      // visible fraction first 0 after the recognition
  int64_t lostAt = -1;
  int64_t backAt = -1;      // visible fraction 1 again after that
  int64_t recognisedAgain = -1;  // after the target left the view
  double worstFullyVisible = 0.0;
  double worstPartlyVisible = 0.0;
  bool held = false;
  int64_t heldFrames = 0;
  int64_t heldReported = 0;
  int64_t visibleAfterRecognition = 0;
  int64_t reportedAfterRecognition = 0;
  // Partly visible reports beyond the bounds, and the frames with a loss.
  std::vector<int64_t> offPartlyVisible;
  std::set<int64_t> lostFrames;
  for (const Json::Value& line : frames.lines) {
    const int64_t frame = line["frame"].asInt64();
    const double visible = truth.frames[frame].visible;
    if (firstRecognition >= 0 && goneAt < 0 && visible == 0.0) goneAt = frame;
    if (goneAt >= 0 && backAt < 0 && visible >= 1.0) backAt = frame;
    bool reported = false;
    for (const Json::Value& entry : line["targets"]) {
      const std::string event = entry["event"].asString();
      SCOPED_TRACE(event + " at frame " + std::to_string(frame));
      EXPECT_EQ(entry["name"].asString(), "chelsea");
      if (event == "lost") {
        if (lostAt < 0) lostAt = frame;
        lostFrames.insert(frame);
        continue;
      }
      reported = true;
      if (event == "recognised") held = true;
      if (event == "recognised" && firstRecognition < 0) firstRecognition = frame;
      if (event == "recognised" && goneAt >= 0 && recognisedAgain < 0) recognisedAgain = frame;
      const double corner = entry["corner_error"].asDouble();
      const double rotation = entry["rotation_error"].asDouble();
      if (visible >= 1.0) {
        EXPECT_LE(rotation, kRotationBound);
        EXPECT_LE(corner, kCornerBound);
        worstFullyVisible = std::max(worstFullyVisible, corner);
      } else {
        if (corner > kPartlyVisibleCornerBound || rotation > kRotationBound) {
          offPartlyVisible.push_back(frame);
        }
        worstPartlyVisible = std::max(worstPartlyVisible, corner);
      }
    }
    if (visible < 1.0) {
      held = false;
    } else {
      if (held) {
        ++heldFrames;
        if (reported) ++heldReported;
      }
      if (firstRecognition >= 0) {
        ++visibleAfterRecognition;
        if (reported) ++reportedAfterRecognition;
      }
    }
  }
  // A blurred frame holding ghost copies of the moving target may get a pose tens of pixels off
  // before the tracker loses it (a known weakness, README.md). Lock-step, the target is
  // recognised again on the tour's steep views before it leaves: frame 57 was seen 25.9 px and
  // 9.4 degrees off (lost at 58), and in one run on a loaded machine frame 52 as well, whose
  // pose sits near the bounds and crosses them with the last bits of the pose.
  EXPECT_LE(offPartlyVisible.size(), 2u);
  for (int64_t frame : offPartlyVisible) {
    std::fprintf(stderr, "partly visible report beyond the bounds at frame %lld%s\n",
                 static_cast<long long>(frame),
                 lostFrames.count(frame + 1) != 0 ? ", lost on the next frame" : "");
  }
  ASSERT_GE(firstRecognition, 0) << "never recognised";
  int64_t firstFullyVisible = 0;
  while (firstFullyVisible + 1 < static_cast<int64_t>(truth.frames.size()) &&
         truth.frames[firstFullyVisible].visible < 1.0) {
    ++firstFullyVisible;
  }
  EXPECT_LE(firstRecognition, firstFullyVisible + kFirstReportWithin);
  ASSERT_GE(goneAt, 0);
  ASSERT_GE(lostAt, 0);
  EXPECT_LE(lostAt, goneAt + 5);
  ASSERT_GE(backAt, 0);
  // Found again before the sequence ends, when it leaves the target back in view for at least
  // twice the frames the first recognition took (the search under way when the target came
  // back ends on a frame without it). The load may slow recognition after the first, so the
  // bound is the sequence's end rather than a multiple of the first's frames.
  const int64_t patience = 2 * firstRecognition;
  if (backAt + patience < static_cast<int64_t>(truth.frames.size())) {
    EXPECT_GT(recognisedAgain, goneAt);
  }
  ASSERT_GT(heldFrames, 0);
  const double trackedWhileHeld =
      static_cast<double>(heldReported) / static_cast<double>(heldFrames);
  EXPECT_GE(trackedWhileHeld, kTrackedWhileHeld)
      << heldReported << " of " << heldFrames << " frames held";
  // The summary's share counts every fully visible frame from the first recognition.
  ASSERT_GT(visibleAfterRecognition, 0);
  EXPECT_NEAR(frames.summary["tracked_of_visible"].asDouble(),
              static_cast<double>(reportedAfterRecognition) /
                  static_cast<double>(visibleAfterRecognition),
              1e-8);
  EXPECT_EQ(frames.summary["frames"].asInt64(), static_cast<int64_t>(truth.frames.size()));
  EXPECT_EQ(frames.summary["first_recognition_frame"].asInt64(), firstRecognition);
  std::printf("first recognition %lld, gone %lld, lost %lld, back %lld, recognised again %lld;"
              " worst corner error while fully visible %.2f px, partly visible %.2f px;"
              " tracked_of_visible %.3f, tracked while held %.3f\n",
              static_cast<long long>(firstRecognition), static_cast<long long>(goneAt),
              static_cast<long long>(lostAt), static_cast<long long>(backAt),
              static_cast<long long>(recognisedAgain), worstFullyVisible, worstPartlyVisible,
              frames.summary["tracked_of_visible"].asDouble(), trackedWhileHeld);
}

GroundTruth truthOf(const std::string& folder) {
  std::string reason;
  std::optional<GroundTruth> truth = readGroundTruth(folder + "/ground_truth.jsonl", &reason);
  EXPECT_TRUE(truth) << reason;
  return truth.value_or(GroundTruth{});
}

class TrackSequenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sequence_ = sharedSequence("tour", options(), true); }
  static std::string sequence_;
};

std::string TrackSequenceTest::sequence_;

TEST_F(TrackSequenceTest, AnImageSequenceIsFollowedWithinTheTruthsBounds) {
  const Output output = runTrackSequence({sequence_, kTarget});
  ASSERT_EQ(output.status, 0) << output.errors;
  const Frames frames = checkLines(output, true, true);
  EXPECT_EQ(frames.lines.at(0)["file"].asString(), "frame_000000.png");
  checkTracking(frames, truthOf(sequence_));
  // A normal run says nothing on standard error: no error line for what is not missing, no
  // start-up text.
  EXPECT_EQ(output.errors, "");
}

// --render: every frame drawn by the SDK's renderer shows the camera frame, and the outline
// drawn on it lies on the target's ground truth wherever the tracker reports the whole target.
TEST_F(TrackSequenceTest, RenderedFramesShowTheCameraFrameAndTheOutlineOnTheTruth) {
  // The NV12 round trip (chroma at half resolution, video range) changes a pixel by a few
  // levels; the mean over a frame stays well below this.
  constexpr double kMeanLevelBound = 6.0;
  // An outline pixel lies within the corner bound of the truth's edge, plus one for the drawn
  // line's own width.
  constexpr double kOutlineBound = kCornerBound + 1.0;
  const fs::path renders = fs::path(::testing::TempDir()) / "track_sequence_render";
  fs::remove_all(renders);
  const Output output = runTrackSequence({"--render", renders.string(), sequence_, kTarget});
  ASSERT_EQ(output.status, 0) << output.errors;
  EXPECT_EQ(output.errors, "");
  const Frames frames = checkLines(output, true, true);
  const GroundTruth truth = truthOf(sequence_);
  ASSERT_EQ(frames.lines.size(), truth.frames.size());
  const std::optional<Picture> target = readPicture(kTarget);
  ASSERT_TRUE(target);
  const double longer = std::max(target->width, target->height);

  const auto isOutline = [](const Picture& p, int x, int y) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return false;
    const uint8_t* c = p.rgb.data() + 3 * (static_cast<size_t>(y) * p.width + x);
    return c[0] == 0 && c[1] == 255 && c[2] == 0;
  };
  int64_t outlinesChecked = 0;
  for (std::size_t k = 0; k < frames.lines.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    char name[40];
    std::snprintf(name, sizeof name, "render_%06zu.png", k);
    const std::optional<Picture> rendered = readPicture((renders / name).string());
    const std::optional<Picture> source =
        readPicture(sequence_ + "/" + frames.lines[k]["file"].asString());
    ASSERT_TRUE(rendered && source);
    ASSERT_EQ(rendered->width, source->width);
    ASSERT_EQ(rendered->height, source->height);
    const auto meanDifference = [&](const Picture& other) {
      double sum = 0.0;
      int64_t counted = 0;
      for (int y = 0; y < other.height; ++y) {
        for (int x = 0; x < other.width; ++x) {
          if (isOutline(*rendered, x, y)) continue;
          const size_t at = 3 * (static_cast<size_t>(y) * other.width + x);
          for (int c = 0; c < 3; ++c) sum += std::abs(rendered->rgb[at + c] - other.rgb[at + c]);
          counted += 3;
        }
      }
      return sum / static_cast<double>(counted);
    };
    const double difference = meanDifference(*source);
    EXPECT_LE(difference, kMeanLevelBound);
    // The frame itself, not the one before it.
    if (k > 0) {
      const std::optional<Picture> previous =
          readPicture(sequence_ + "/" + frames.lines[k - 1]["file"].asString());
      ASSERT_TRUE(previous);
      EXPECT_LE(difference, meanDifference(*previous));
    }

    bool reported = false;
    for (const Json::Value& entry : frames.lines[k]["targets"]) {
      reported = reported || entry["event"].asString() != "lost";
    }
    if (!reported || truth.frames[k].visible < 1.0) continue;
    // Along each edge of the truth's outline, an outline pixel close by.
    const Corners expected =
        projectTarget(truth, truth.frames[k].pose, target->width / longer, target->height / longer);
    for (int edge = 0; edge < 4; ++edge) {
      for (double t : {0.25, 0.5, 0.75}) {
        const double x = expected[edge][0] + t * (expected[(edge + 1) % 4][0] - expected[edge][0]);
        const double y = expected[edge][1] + t * (expected[(edge + 1) % 4][1] - expected[edge][1]);
        bool near = false;
        const int reach = static_cast<int>(std::ceil(kOutlineBound));
        for (int dy = -reach; dy <= reach && !near; ++dy) {
          for (int dx = -reach; dx <= reach && !near; ++dx) {
            near = std::hypot(dx, dy) <= kOutlineBound &&
                   isOutline(*rendered, static_cast<int>(std::lround(x)) + dx,
                             static_cast<int>(std::lround(y)) + dy);
          }
        }
        EXPECT_TRUE(near) << "edge " << edge << " at " << t;
      }
    }
    outlinesChecked++;
  }
  // The target is held through most of the tour.
  EXPECT_GE(outlinesChecked, 40);
  fs::remove_all(renders);
}

#ifdef TRACK_SEQUENCE_WITH_VIDEO
TEST_F(TrackSequenceTest, TheSameFramesAsALosslessVideoKeepTheBounds) {
  const Output output = runTrackSequence(
      {sequence_ + "/sequence.mkv", kTarget, "--ground-truth", sequence_ + "/ground_truth.jsonl"});
  ASSERT_EQ(output.status, 0) << output.errors;
  checkTracking(checkLines(output, true, false), truthOf(sequence_));
}
#endif

TEST_F(TrackSequenceTest, OfTwoTargetsOnlyTheOneInViewIsReported) {
  const Output output = runTrackSequence({sequence_, kTarget, kAbsentTarget});
  ASSERT_EQ(output.status, 0) << output.errors;
  const Frames frames = checkLines(output, true, true);
  std::set<std::string> names;
  for (const Json::Value& line : frames.lines) {
    for (const Json::Value& entry : line["targets"]) names.insert(entry["name"].asString());
  }
  EXPECT_EQ(names, std::set<std::string>{"chelsea"});
}

TEST_F(TrackSequenceTest, RealTimeFasterThanTheSdkDropsFramesAndCountsThem) {
  const Output output = runTrackSequence({"--realtime", "--fps", "1000", sequence_, kTarget});
  ASSERT_EQ(output.status, 0) << output.errors;
  ASSERT_GE(output.lines.size(), 2u);
  std::set<int64_t> seen;
  int64_t previous = -1;
  for (std::size_t k = 0; k + 1 < output.lines.size(); ++k) {
    const int64_t frame = parse(output.lines[k])["frame"].asInt64();
    EXPECT_GT(frame, previous);
    previous = frame;
    seen.insert(frame);
  }
  const Json::Value summary = parse(output.lines.back())["summary"];
  EXPECT_GT(summary["frames_dropped"].asInt64(), 0);
  EXPECT_EQ(summary["frames_dropped"].asInt64(), kFrames - static_cast<int64_t>(seen.size()));
}

TEST(TrackSequenceWithoutTargetTest, TheBackgroundAloneGivesNoEntry) {
  SequenceOptions made = options(true);
  made.width = 320;
  made.height = 240;
  const std::string folder = sharedSequence("background", made, false);
  const Output output = runTrackSequence({folder, kTarget});
  ASSERT_EQ(output.status, 0) << output.errors;
  const Frames frames = checkLines(output, true, true);
  for (const Json::Value& line : frames.lines) EXPECT_EQ(line["targets"].size(), 0u);
  EXPECT_EQ(frames.summary["frames_reporting"].asInt64(), 0);
  EXPECT_TRUE(frames.summary["first_recognition_frame"].isNull());
}

struct InputCase {
  std::string name;
  // Builds the arguments inside a scratch folder.
  std::function<std::vector<std::string>(const fs::path& scratch)> arguments;
  int status;
  std::string message;  // in standard error; "<scratch>" stands for the scratch folder
  bool skippedLine = false;
  bool firstFrameLine = false;  // the first frame's line may come before the exit
};

void PrintTo(const InputCase& input, std::ostream* out) { *out << input.name; }

class TrackSequenceInputTest : public ::testing::TestWithParam<InputCase> {};

// A few frames of the tour, one of them cut short.
void writeFrames(const fs::path& folder, int count, int truncated) {
  const std::string source = sharedSequence("tour", options(), true);
  fs::create_directories(folder);
  for (int k = 0; k < count; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.png", k);
    fs::copy_file(fs::path(source) / name, folder / name);
    if (k == truncated) fs::resize_file(folder / name, fs::file_size(folder / name) / 3);
  }
}

TEST_P(TrackSequenceInputTest, ExitsAndReportsAsDocumented) {
  const InputCase& input = GetParam();
  char pattern[] = "/tmp/track_sequence_input_XXXXXX";
  const fs::path scratch = ::mkdtemp(pattern);
  const Output output = runTrackSequence(input.arguments(scratch));
  EXPECT_EQ(output.status, input.status) << output.errors;
  std::string message = input.message;
  if (const auto at = message.find("<scratch>"); at != std::string::npos) {
    message.replace(at, 9, scratch.string());
  }
  EXPECT_NE(output.errors.find(message), std::string::npos) << output.errors;
  if (input.skippedLine) {
    ASSERT_GE(output.lines.size(), 2u);
    const Json::Value skipped = parse(output.lines[2]);
    EXPECT_EQ(skipped["frame"].asInt(), 2);
    EXPECT_EQ(skipped["file"].asString(), "frame_000002.png");
    EXPECT_EQ(skipped["skipped"].asString(), "unreadable");
    EXPECT_EQ(skipped["targets"].size(), 0u);
    const Json::Value summary = parse(output.lines.back())["summary"];
    EXPECT_EQ(summary["frames"].asInt(), 4);
    EXPECT_EQ(summary["frames_skipped"].asInt(), 1);
  } else if (input.firstFrameLine) {
    ASSERT_LE(output.lines.size(), 1u);
    if (!output.lines.empty()) {
      EXPECT_EQ(parse(output.lines[0])["frame"].asInt(), 0);
    }
  } else {
    EXPECT_TRUE(output.lines.empty()) << output.lines.front();
  }
  fs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TrackSequenceInputTest,
    ::testing::Values(
        InputCase{"MissingInput",
                  [](const fs::path& s) {
                    return std::vector<std::string>{(s / "absent").string(), kTarget};
                  },
                  1, "<scratch>/absent"},
        InputCase{"TruncatedFrame",
                  [](const fs::path& s) {
                    writeFrames(s / "frames", 4, 2);
                    return std::vector<std::string>{(s / "frames").string(), kTarget};
                  },
                  0, "frame_000002.png", true},
        InputCase{"NoReadableFrame",
                  [](const fs::path& s) {
                    writeFrames(s / "frames", 1, 0);
                    return std::vector<std::string>{(s / "frames").string(), kTarget};
                  },
                  1, "frame_000000.png"},
        // The first frame comes at once, the next one not for a thousand seconds: a camera
        // that stops delivering ends the run instead of holding it.
        InputCase{"CameraStopsDelivering",
                  [](const fs::path& s) {
                    writeFrames(s / "frames", 2, -1);
                    return std::vector<std::string>{"--realtime", "--fps", "0.001",
                                                    "--timeout", "1", (s / "frames").string(),
                                                    kTarget};
                  },
                  1, "no frame from <scratch>/frames for 1 s", false, true},
        InputCase{"UnreadableTarget",
                  [](const fs::path& s) {
                    writeFrames(s / "frames", 2, -1);
                    std::ofstream(s / "target.png") << "not an image";
                    return std::vector<std::string>{(s / "frames").string(),
                                                    (s / "target.png").string()};
                  },
                  1, "target.png"},
        InputCase{"TwoTargetsOneStem",
                  [](const fs::path& s) {
                    return std::vector<std::string>{s.string(), kTarget,
                                                    (s / "chelsea.jpg").string()};
                  },
                  2, "\"chelsea\""},
        InputCase{"UnknownOption",
                  [](const fs::path& s) {
                    return std::vector<std::string>{"--colour", s.string(), kTarget};
                  },
                  2, "--colour"},
        InputCase{"InstantWithATarget",
                  [](const fs::path& s) {
                    return std::vector<std::string>{"--instant", s.string(), kTarget};
                  },
                  2, "--instant needs INPUT and no target image"},
        InputCase{
            "InstantSwitchNotWhole",
            [](const fs::path& s) {
              return std::vector<std::string>{"--instant", "--switch-after", "2.5", s.string()};
            },
            2, "--switch-after"},
        InputCase{"InstantDamagedOrientation",
                  [](const fs::path& s) {
                    writeFrames(s / "frames", 2, -1);
                    std::ofstream(s / "frames" / "orientation.jsonl") << "[0, 1, 2]\n";
                    return std::vector<std::string>{"--instant", (s / "frames").string()};
                  },
                  1, "orientation.jsonl"}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// The instant mode on a walk over a rendered floor with its orientation readings, switched to
// tracking after ten frames or once the proposed ground pose holds still: it tracks (measured:
// all frames after the switch but the switch frame, whose StartedTracking carries no pose yet),
// follows the camera path within the bound after a best-fit similarity (measured: RMSE 0.9 to
// 1.8 mm, worst 8.4 mm, 1.2 m over the floor) and finds the floor as a plane facing up.
constexpr double kInstantTrackedShare = 0.9;
constexpr double kInstantPathRmse = 0.02;   // metres
constexpr double kInstantPathWorst = 0.05;  // metres

TEST(TrackSequenceInstantTest, AFloorWalkIsMappedWithinTheTruthsBounds) {
  FloorOptions floor;
  floor.floor = kPhotos + "/gravel.png";
  floor.frames = kFrames;
  const fs::path folder = fs::path(TRACK_SEQUENCE_DATA_DIR) / "floor_walk";
  std::string reason;
  fs::remove_all(folder);
  ASSERT_TRUE(makeFloorSequence(floor, folder.string(), &reason)) << reason;
  struct Case {
    std::string name;
    std::vector<std::string> switchArguments;
    int64_t earliestSwitch;
    int64_t latestSwitch;
  };
  for (const Case& c : {Case{"after ten frames", {"--switch-after", "10"}, 10, 10},
                        // Five still poses after the first one, at the earliest.
                        Case{"when stable", {"--switch-when-stable"}, 6, 40}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments{"--instant", "--device-height", "1.2"};
    arguments.insert(arguments.end(), c.switchArguments.begin(), c.switchArguments.end());
    arguments.push_back(folder.string());
    const Output output = runTrackSequence(arguments);
    ASSERT_EQ(output.status, 0) << output.errors;
    EXPECT_EQ(output.errors, "");
    ASSERT_EQ(output.lines.size(), static_cast<std::size_t>(kFrames + 1));
    const Json::Value summary = parse(output.lines.back())["summary"];
    std::printf("%s\n", output.lines.back().c_str());
    const int64_t switchFrame = summary["switch_frame"].asInt64();
    EXPECT_GE(switchFrame, c.earliestSwitch);
    EXPECT_LE(switchFrame, c.latestSwitch);
    int64_t withPlanes = 0;
    for (int64_t k = 0; k < kFrames; ++k) {
      SCOPED_TRACE(output.lines[k]);
      const Json::Value line = parse(output.lines[k]);
      EXPECT_EQ(line["frame"].asInt64(), k);
      EXPECT_EQ(keysInOrder(output.lines[k]).front(), "frame");
      for (const char* key : {"initialization_pose", "instant_target", "camera_pose"}) {
        EXPECT_TRUE(line[key].isNull() || isNumberArray(line[key], 16)) << key;
      }
      // Before the switch the tracker proposes poses; after it, it tracks.
      if (k < switchFrame) {
        EXPECT_TRUE(line["instant_target"].isNull());
      } else {
        EXPECT_TRUE(line["initialization_pose"].isNull());
      }
      ASSERT_TRUE(line["planes"].isArray());
      withPlanes += line["planes"].empty() ? 0 : 1;
      for (const Json::Value& plane : line["planes"]) {
        EXPECT_TRUE(plane["id"].isInt64());
        EXPECT_GE(plane["type"].asInt(), 0);
        EXPECT_LE(plane["type"].asInt(), 3);
        EXPECT_TRUE(isNumberArray(plane["matrix"], 16));
        EXPECT_TRUE(isNumberArray(plane["extent"]["x"], 2));
        EXPECT_TRUE(isNumberArray(plane["extent"]["y"], 2));
      }
    }
    EXPECT_GT(withPlanes, 0);
    EXPECT_EQ(summary["frames"].asInt64(), kFrames);
    EXPECT_EQ(summary["frames_after_switch"].asInt64(), kFrames - switchFrame);
    EXPECT_GE(summary["tracked_fraction"].asDouble(), kInstantTrackedShare);
    EXPECT_TRUE(summary["floor_found"].asBool());
    const Json::Value& path = summary["trajectory_error"];
    ASSERT_TRUE(path.isObject());
    EXPECT_GE(path["frames"].asInt64(), (kFrames - switchFrame) * 9 / 10);
    EXPECT_LE(path["rmse"].asDouble(), kInstantPathRmse);
    EXPECT_LE(path["max"].asDouble(), kInstantPathWorst);
    // The map's scale follows the device height given (the camera is 1.2 m over the floor).
    EXPECT_NEAR(path["scale"].asDouble(), 1.0, 0.1);
  }
}

}  // namespace
}  // namespace track_sequence
