// The tracking example's whole road, as its program runs it: a generated 300-frame sequence
// (made once per run) delivered lock-step through the camera registry, the SDK object, the
// target collection and the image tracker. Times and errors come from the program's own lines;
// resident memory is read from the running process at frames 100 and 300. The peer, where
// OpenCV is found: pyramidal Lucas-Kanade flow of points inside the target from frame to frame
// and a RANSAC homography (3 px), started from the true corners of the frame in which the
// program first recognised the target.
//
// BM_TrackSequenceVideoLockStep replays the same sequence as a 640x480 video (H.264 where this
// libavcodec encodes it, else FFV1) lock-step: each frame's time includes the recognition the
// delivery now waits for, and the whole replay's time (first frame line to last) is set
// against the sum of its frames' times: waiting must not leave the replay idle between frames.

#include <benchmark/benchmark.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "examples/track_sequence/sequence_maker.h"
#ifdef VELMAR_HAVE_VIDEO
#include "platform/capture/test_video_writer.h"
#endif

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

namespace fs = std::filesystem;
using track_sequence::GroundTruth;

constexpr int64_t kFrames = 300;

struct Size {
  int width;
  int height;
};

// The sequences of this run, made on first use.
const std::string& sequence(const Size& size) {
  static std::map<int, std::string> made;
  auto found = made.find(size.width);
  if (found != made.end()) return found->second;
  const fs::path folder = fs::temp_directory_path() /
                          ("track_sequence_bench_" + std::to_string(::getpid()) + "_" +
                           std::to_string(size.width));
  track_sequence::SequenceOptions options;
  options.target = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  options.frames = kFrames;
  options.width = size.width;
  options.height = size.height;
  std::string reason;
  if (!track_sequence::makeSequence(options, folder.string(), nullptr, &reason)) {
    std::fprintf(stderr, "cannot make the sequence: %s\n", reason.c_str());
  }
  static struct Cleanup {
    std::vector<std::string> folders;
    ~Cleanup() {
      std::error_code error;
      for (const auto& folder : folders) fs::remove_all(folder, error);
    }
  } cleanup;
  cleanup.folders.push_back(folder.string());
  return made.emplace(size.width, folder.string()).first->second;
}

Json::Value parse(const std::string& line) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  reader->parse(line.data(), line.data() + line.size(), &value, &errors);
  return value;
}

// Runs the tracking program with `arguments`, its standard error discarded, and hands each
// line it writes, parsed, to `onLine` with the time it arrived and the program's process id;
// the summary line goes to `summary`. False when no pipe could be made.
bool runTrackSequence(
    const std::vector<std::string>& arguments,
    const std::function<void(const Json::Value&, std::chrono::steady_clock::time_point, pid_t)>&
        onLine,
    Json::Value& summary) {
  std::vector<char*> argv{const_cast<char*>("track_sequence")};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int pipe[2];
  if (::pipe(pipe) != 0) return false;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe[1], 1);
    ::close(pipe[0]);
    ::close(pipe[1]);
    std::freopen("/dev/null", "w", stderr);
    ::execv(TRACK_SEQUENCE_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(pipe[1]);
  FILE* lines = ::fdopen(pipe[0], "r");
  char* buffer = nullptr;
  size_t capacity = 0;
  while (::getline(&buffer, &capacity, lines) > 0) {
    const auto arrived = std::chrono::steady_clock::now();
    const Json::Value line = parse(buffer);
    if (line.isMember("summary")) {
      summary = line["summary"];
      continue;
    }
    onLine(line, arrived, child);
  }
  std::free(buffer);
  std::fclose(lines);
  int status = 0;
  ::waitpid(child, &status, 0);
  return true;
}

long long residentKilobytes(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long long size = 0;
  long long resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
}

// The first recognised frame of the last run at each size, for the peer.
std::map<int, int64_t> firstRecognitions;

void BM_TrackSequence(benchmark::State& state) {
  const Size size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const std::string folder = sequence(size);
  const std::string target = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  for (auto _ : state) {
    std::vector<double> tracking;
    std::vector<double> before;
    long long residentAt100 = 0;
    long long residentAt300 = 0;
    Json::Value summary;
    bool recognised = false;
    const bool ran = runTrackSequence(
        {folder, target},
        [&](const Json::Value& line, std::chrono::steady_clock::time_point, pid_t child) {
          const int64_t frame = line["frame"].asInt64();
          if (frame == 100) residentAt100 = residentKilobytes(child);
          if (frame == kFrames - 1) residentAt300 = residentKilobytes(child);
          for (const Json::Value& entry : line["targets"]) {
            if (entry["event"].asString() != "lost") recognised = true;
          }
          (recognised ? tracking : before).push_back(line["milliseconds"].asDouble());
        },
        summary);
    if (!ran) {
      state.SkipWithError("no pipe");
      return;
    }
    if (!summary.isObject()) {
      state.SkipWithError("the program wrote no summary");
      return;
    }
    state.SetIterationTime(mean(tracking) / 1000.0);
    state.counters["ms_tracking_mean"] = mean(tracking);
    state.counters["ms_tracking_p95"] = track_sequence::percentile(tracking, 95);
    state.counters["ms_before_mean"] = mean(before);
    state.counters["ms_before_p95"] = track_sequence::percentile(before, 95);
    state.counters["first_recognition"] = summary["first_recognition_frame"].asDouble();
    state.counters["tracked_of_visible"] = summary["tracked_of_visible"].asDouble();
    state.counters["corner_median_px"] = summary["corner_error"]["median"].asDouble();
    state.counters["corner_p95_px"] = summary["corner_error"]["p95"].asDouble();
    state.counters["corner_max_px"] = summary["corner_error"]["max"].asDouble();
    state.counters["rotation_median_deg"] = summary["rotation_error"]["median"].asDouble();
    state.counters["rotation_max_deg"] = summary["rotation_error"]["max"].asDouble();
    state.counters["rss_growth_kB"] = static_cast<double>(residentAt300 - residentAt100);
    firstRecognitions[size.width] = summary["first_recognition_frame"].asInt64();
  }
}
BENCHMARK(BM_TrackSequence)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_VIDEO
// The sequence's frames as one video file beside them, made on first use.
std::string sequenceVideo(const Size& size) {
  static std::map<int, std::string> made;
  auto found = made.find(size.width);
  if (found != made.end()) return found->second;
  namespace host = zentavio::platform::host;
  const std::string folder = sequence(size);
  const std::string path = folder + "/sequence.mkv";
  std::string reason;
  std::unique_ptr<host::TestVideoWriter> video =
      host::TestVideoWriter::open(path, size.width, size.height, 30, 1, host::TestVideoCodec::H264,
                                  &reason);
  if (!video) {
    video = host::TestVideoWriter::open(path, size.width, size.height, 30, 1,
                                        host::TestVideoCodec::Ffv1, &reason);
  }
  const auto truth = track_sequence::readGroundTruth(folder + "/ground_truth.jsonl", &reason);
  if (!video || !truth) {
    std::fprintf(stderr, "cannot make the video: %s\n", reason.c_str());
    return {};
  }
  for (const track_sequence::TruthFrame& frame : truth->frames) {
    const auto picture = track_sequence::readPicture(folder + "/" + frame.file);
    if (!picture || !video->write(picture->rgb.data(), 3 * picture->width, &reason)) {
      std::fprintf(stderr, "cannot write the video: %s\n", reason.c_str());
      return {};
    }
  }
  if (!video->close(&reason)) {
    std::fprintf(stderr, "cannot finish the video: %s\n", reason.c_str());
    return {};
  }
  return made.emplace(size.width, path).first->second;
}

void BM_TrackSequenceVideoLockStep(benchmark::State& state) {
  const Size size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const std::string video = sequenceVideo(size);
  if (video.empty()) {
    state.SkipWithError("no video");
    return;
  }
  const std::string truthPath = sequence(size) + "/ground_truth.jsonl";
  const std::string target = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  for (auto _ : state) {
    std::vector<double> frames;
    Json::Value summary;
    std::chrono::steady_clock::time_point firstLine;
    std::chrono::steady_clock::time_point lastLine;
    const bool ran = runTrackSequence(
        {video, target, "--ground-truth", truthPath},
        [&](const Json::Value& line, std::chrono::steady_clock::time_point arrived, pid_t) {
          if (frames.empty()) firstLine = arrived;
          lastLine = arrived;
          frames.push_back(line["milliseconds"].asDouble());
        },
        summary);
    if (!ran) {
      state.SkipWithError("no pipe");
      return;
    }
    if (!summary.isObject() || frames.size() < 2) {
      state.SkipWithError("the program wrote no summary");
      return;
    }
    // The span from the first frame's line to the last holds every frame but the first.
    double laterFrames = 0.0;
    for (std::size_t k = 1; k < frames.size(); ++k) laterFrames += frames[k];
    const double replay = std::chrono::duration<double, std::milli>(lastLine - firstLine).count();
    state.SetIterationTime(mean(frames) / 1000.0);
    state.counters["ms_frame_mean"] = mean(frames);
    state.counters["ms_frame_p95"] = track_sequence::percentile(frames, 95);
    state.counters["ms_frame_max"] = track_sequence::percentile(frames, 100);
    state.counters["ms_replay"] = replay;
    state.counters["ms_frames_sum"] = laterFrames;
    // What the replay spends outside the frames' own work: decoding, conversion, the lines.
    state.counters["ms_between_frames_mean"] =
        (replay - laterFrames) / static_cast<double>(frames.size() - 1);
    state.counters["first_recognition"] = summary["first_recognition_frame"].asDouble();
    state.counters["frames_reporting"] = summary["frames_reporting"].asDouble();
  }
}
BENCHMARK(BM_TrackSequenceVideoLockStep)
    ->Args({640, 480})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_TrackSequence(benchmark::State& state) {
  const Size size{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
  const std::string folder = sequence(size);
  std::string reason;
  const auto truth = track_sequence::readGroundTruth(folder + "/ground_truth.jsonl", &reason);
  if (!truth) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const int64_t start = firstRecognitions.count(size.width) ? firstRecognitions[size.width] : 0;
  const cv::Mat photo = cv::imread(std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png");
  const double longer = std::max(photo.cols, photo.rows);
  const double sx = photo.cols / longer;
  const double sy = photo.rows / longer;
  // The target's corners in its own pixels, for the homography from the target to the frame.
  const std::vector<cv::Point2f> photoCorners = {
      {0, 0}, {float(photo.cols), 0}, {float(photo.cols), float(photo.rows)}, {0, float(photo.rows)}};
  for (auto _ : state) {
    std::vector<double> times;
    std::vector<double> errors;
    int64_t followed = 0;
    int64_t visible = 0;
    cv::Mat previous;
    std::vector<cv::Point2f> points;  // in the previous frame
    std::vector<cv::Point2f> photoPoints;  // the same points in the target's pixels
    for (int64_t k = start; k < kFrames; ++k) {
      const track_sequence::TruthFrame& frame = truth->frames[k];
      const cv::Mat grey = cv::imread(folder + "/" + frame.file, cv::IMREAD_GRAYSCALE);
      const track_sequence::Corners expected = track_sequence::projectTarget(*truth, frame.pose, sx, sy);
      const auto began = std::chrono::steady_clock::now();
      bool reported = false;
      cv::Mat homography;
      if (k == start) {
        // Points inside the target, from the true corners of the starting frame.
        std::vector<cv::Point2f> frameCorners;
        for (const auto& c : expected) frameCorners.emplace_back(float(c[0]), float(c[1]));
        const cv::Mat toFrame = cv::getPerspectiveTransform(photoCorners, frameCorners);
        cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
        std::vector<cv::Point> polygon(frameCorners.begin(), frameCorners.end());
        cv::fillConvexPoly(mask, polygon, cv::Scalar(255));
        cv::goodFeaturesToTrack(grey, points, 400, 0.01, 7, mask);
        cv::perspectiveTransform(points, photoPoints, toFrame.inv());
        reported = !points.empty();
      } else if (points.size() >= 8) {
        std::vector<cv::Point2f> next;
        std::vector<unsigned char> found;
        std::vector<float> error;
        cv::calcOpticalFlowPyrLK(previous, grey, points, next, found, error);
        std::vector<cv::Point2f> keptNext;
        std::vector<cv::Point2f> keptPhoto;
        for (std::size_t i = 0; i < next.size(); ++i) {
          if (found[i]) {
            keptNext.push_back(next[i]);
            keptPhoto.push_back(photoPoints[i]);
          }
        }
        if (keptNext.size() >= 8) {
          std::vector<unsigned char> inliers;
          homography = cv::findHomography(keptPhoto, keptNext, cv::RANSAC, 3.0, inliers);
        }
        points.clear();
        photoPoints.clear();
        if (!homography.empty()) {
          for (std::size_t i = 0; i < keptNext.size(); ++i) {
            points.push_back(keptNext[i]);
            photoPoints.push_back(keptPhoto[i]);
          }
          reported = true;
        }
      }
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      if (!homography.empty()) {
        std::vector<cv::Point2f> placed;
        cv::perspectiveTransform(photoCorners, placed, homography);
        track_sequence::Corners corners{};
        for (int c = 0; c < 4; ++c) corners[c] = {placed[c].x, placed[c].y};
        errors.push_back(track_sequence::cornerError(corners, expected));
      }
      if (frame.visible >= 1.0) {
        ++visible;
        followed += reported ? 1 : 0;
      }
      previous = grey;
    }
    state.SetIterationTime(mean(times) / 1000.0);
    state.counters["ms_tracking_mean"] = mean(times);
    state.counters["ms_tracking_p95"] = track_sequence::percentile(times, 95);
    state.counters["tracked_of_visible"] = visible ? double(followed) / double(visible) : 0.0;
    state.counters["corner_median_px"] = track_sequence::percentile(errors, 50);
    state.counters["corner_p95_px"] = track_sequence::percentile(errors, 95);
    state.counters["corner_max_px"] = track_sequence::percentile(errors, 100);
  }
}
BENCHMARK(BM_Peer_TrackSequence)
    ->Args({640, 480})
    ->Args({1280, 720})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
