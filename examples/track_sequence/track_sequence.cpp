// track_sequence [options] INPUT TARGET_IMAGE...
// track_sequence --instant [options] INPUT
// Follows image targets through a video or an image folder with the SDK, as an application
// would: a camera device backed by the input, the SDK object, a target collection and an image
// tracker. Writes one JSON line per frame to standard output, then a summary. With --instant,
// an instant tracker maps the scene instead (instant_mode.cpp).

#include <FreeImage.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/camera_interface.h"
#include "api/component/delegate.h"
#include "api/component/module.h"
#include "api/component/ref.h"
#include "api/component/runtime_string.h"
#include "api/error_interface.h"
#include "api/image_tracking_interface.h"
#include "api/matrix_interface.h"
#include "api/native_sdk_interface.h"
#include "api/target_placement.h"
#include "examples/track_sequence/instant_mode.h"
#include "examples/track_sequence/rendered_frames.h"
#include "examples/track_sequence/sequence_files.h"
#include "platform/capture/camera_registry.h"

namespace {

namespace fs = std::filesystem;
namespace api = zentavio::sdk::api;
namespace component = zentavio::component;
using component::Ref;
using track_sequence::jsonNumber;
using track_sequence::jsonString;

// Degrees, used when neither --fov nor a ground truth gives the field of view.
constexpr double kDefaultFieldOfView = 57.0;
constexpr char kUsage[] =
    "usage: track_sequence [--fov DEG] [--realtime] [--fps N] [--ground-truth FILE] "
    "[--out DIR] [--render DIR] [--timeout SEC] INPUT TARGET_IMAGE...\n"
    "       track_sequence --instant [--switch-after N | --switch-when-stable] [--device-height M] "
    "[--orientation FILE] "
    "[--fov DEG] [--realtime] [--fps N] [--ground-truth FILE] [--timeout SEC] INPUT\n";
// The instant mode's device height when none is given: the SDK's own default for an
// application's configuration.
constexpr double kDefaultDeviceHeight = 1.4;
// A camera that delivers no frame for this long is taken as one that will not deliver any more.
constexpr double kDefaultStallSeconds = 60.0;

// What the command line asked for. An empty optional means that track picks the value: fov from
// the ground truth or the default, fps 30 for a folder, timeout from kDefaultStallSeconds. Run
// keeps a reference to this object, so it has to outlive the run.
struct Options {
  std::string input;
  std::vector<std::string> targets;
  std::optional<double> fov;
  bool realtime = false;
  std::optional<double> fps;
  std::optional<std::string> groundTruth;
  std::optional<std::string> out;
  std::optional<std::string> render;
  std::optional<double> timeout;
  bool instant = false;
  int64_t switchAfter = 10;
  bool switchWhenStable = false;
  double deviceHeight = kDefaultDeviceHeight;
  std::optional<std::string> orientation;
};

// Exit codes.
constexpr int kFinished = 0;
// Returned for a run that could not be carried through: a bad input or target, a failure of the
// SDK, no readable frame, or a camera that fell silent.
constexpr int kUnusable = 1;
constexpr int kUsageError = 2;

// Hands one value from an SDK callback to the thread that waits for it. The first set wins and
// later ones are ignored. The wait has no time limit, so a callback that is not called blocks its
// caller for good.
template <typename T>
class Waitable {
 public:
  void set(T value) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(value);
    changed_.notify_all();
  }
  T wait() {
    std::unique_lock lock(mutex_);
    // The predicate looks at the value before sleeping, so a callback that ran before wait was
    // entered is not missed.
    changed_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<T> value_;
};

// Returns an exit code when the program should stop, and nothing when `options` is filled and the
// run can go on. An empty result is therefore the good case.
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  std::vector<std::string> positional;
  // The whole text has to be a number within the range: "30" passes, "30x" does not. The range
  // test is written as a negation so that "nan", for which every comparison is false, is refused
  // too.
  const auto number = [](const std::string& text, double low, double high) -> std::optional<double> {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
        !(value >= low && value <= high)) {
      return std::nullopt;
    }
    return value;
  };
  const auto usage = [](const std::string& why) {
    std::fprintf(stderr, "track_sequence: %s\n%s", why.c_str(), kUsage);
    return kUsageError;
  };
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    const bool takesValue = argument == "--fov" || argument == "--fps" ||
                            argument == "--ground-truth" || argument == "--out" ||
                            argument == "--timeout" || argument == "--switch-after" ||
                            argument == "--device-height" || argument == "--orientation" ||
                            argument == "--render";
    // Checked ahead of the branches, so that each argv[++k] below stays inside the array. The
    // value is taken as it stands, even when it begins with a dash.
    if (takesValue && k + 1 >= argc) return usage(argument + " needs a value");
    if (argument == "--realtime") {
      options.realtime = true;
    } else if (argument == "--instant") {
      options.instant = true;
    } else if (argument == "--switch-when-stable") {
      options.switchWhenStable = true;
    } else if (argument == "--switch-after") {
      const std::optional<double> frames = number(argv[++k], 0.0, 1e9);
      // Read as a double and compared with its floor: 10 passes and 10.5 is refused. The limit of
      // 1e9 keeps the conversion to int64_t exact.
      if (!frames || *frames != std::floor(*frames)) {
        return usage("--switch-after needs a whole number of frames");
      }
      options.switchAfter = static_cast<int64_t>(*frames);
    } else if (argument == "--device-height") {
      const std::optional<double> height = number(argv[++k], 0.01, 100.0);
      if (!height) return usage("--device-height needs metres from 0.01 to 100");
      options.deviceHeight = *height;
    } else if (argument == "--orientation") {
      options.orientation = argv[++k];
    } else if (argument == "--fov") {
      options.fov = number(argv[++k], 1.0, 179.0);
      if (!options.fov) return usage("--fov needs degrees from 1 to 179");
    } else if (argument == "--fps") {
      options.fps = number(argv[++k], 0.001, 1000.0);
      if (!options.fps) return usage("--fps needs a rate from 0.001 to 1000");
    } else if (argument == "--timeout") {
      options.timeout = number(argv[++k], 0.001, 1e6);
      if (!options.timeout) return usage("--timeout needs seconds from 0.001 to 1000000");
    } else if (argument == "--ground-truth") {
      options.groundTruth = argv[++k];
    } else if (argument == "--out") {
      options.out = argv[++k];
    } else if (argument == "--render") {
      options.render = argv[++k];
    } else if (argument == "--") {
      // After "--" everything is positional, which is the way to pass a path that begins with a
      // dash.
      for (++k; k < argc; ++k) positional.push_back(argv[k]);
    } else if (argument.size() > 1 && argument[0] == '-') {
      return usage("unknown option " + argument);
    } else {
      // A lone "-" also lands here, as the option test asks for more than one character.
      positional.push_back(argument);
    }
  }
  if (options.instant) {
    if (positional.size() != 1) return usage("--instant needs INPUT and no target image");
    if (options.out || options.render) return usage("--instant writes no overlays");
    options.input = positional.front();
    return std::nullopt;
  }
  if (positional.size() < 2) return usage("needs INPUT and at least one TARGET_IMAGE");
  options.input = positional.front();
  options.targets.assign(positional.begin() + 1, positional.end());
  // Target names must differ by file stem, as frameDone compares the name in an event with the
  // stem of the ground truth's target. For example, a/cat.png and b/cat.jpg could not be told
  // apart by name. The map keeps the first path for the message.
  std::map<std::string, std::string> stems;
  for (const std::string& target : options.targets) {
    const std::string stem = track_sequence::fileStem(target);
    auto [place, added] = stems.emplace(stem, target);
    if (!added) {
      return usage("the targets " + place->second + " and " + target + " share the name \"" +
                   stem + "\"");
    }
  }
  return std::nullopt;
}

// A temporary folder removed at exit.
class TemporaryFolder {
 public:
  // mkdtemp replaces the X characters in place, so `pattern` holds the real name afterwards. On
  // failure path_ stays empty, which callers have to test before they use the folder.
  TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "track_sequence_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // Errors are swallowed, since a destructor has nobody to report them to. It does not run when
  // the process leaves through std::_Exit, so track removes the folder itself on that path.
  ~TemporaryFolder() {
    std::error_code error;
    if (!path_.empty()) fs::remove_all(path_, error);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The camera's reports and its end. A device can stop delivering without a word (a capture
// that never starts, a source that blocks), so the wait for the end gives up after a stretch
// with no report at all.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // Only moves the time stamp and wakes nobody: waitFinished looks at it again when its old
  // deadline passes, which spares a wake-up for each frame.
  void report() {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
  }
  // Called when the source has ended. The notification ends the wait at once instead of at the
  // next deadline.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // True once the source has finished; false after `stall` without a report.
  bool waitFinished(std::chrono::duration<double> stall) {
    const auto limit = std::chrono::duration_cast<Clock::duration>(stall);
    std::unique_lock lock(mutex_);
    // The count starts with the wait, so time spent before it on starting the SDK does not use up
    // the allowance.
    last_ = Clock::now();
    while (!finished_) {
      // The deadline is worked out anew on each turn. With a stall of 60 s and a last report 50 s
      // into the wait, the thread wakes at 60 s, finds the deadline moved to 110 s and sleeps on.
      // It also absorbs spurious wake-ups.
      const Clock::time_point deadline = last_ + limit;
      if (Clock::now() >= deadline) return false;
      changed_.wait_until(lock, deadline);
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  Clock::time_point last_ = Clock::now();
};

// One target event as the frame's line reports it.
struct Entry {
  std::string name;
  std::string event;  // "recognised", "tracked" or "lost"
  int64_t id = 0;
  // The 16 values in the order the SDK hands them out; placeTarget and the output line take them
  // unchanged.
  float matrix[16] = {};
  api::TargetScale scale;
};

std::string text(component::StringHandle handle) { return component::toStdString(handle); }

// Prefers the description and falls back to the message when the description cannot be had or is
// empty. A null error is allowed and gives a fixed text.
std::string errorText(api::IErrorPublicNonVirtuals* error) {
  if (error == nullptr) return "no error given";
  component::String description;
  if (error->get_Description(description.put()) == component::S_OK &&
      !text(description.get()).empty()) {
    return text(description.get());
  }
  component::String message;
  error->get_Message(message.put());
  return text(message.get());
}

// Copies everything the line needs while the event handler is still running. The entry then holds
// plain values, and frameDone can use it later without touching the SDK's target.
Entry entryOf(const char* event, api::IImageTargetPublicNonVirtuals* target) {
  Entry entry;
  entry.event = event;
  component::String name;
  component::check(target->get_Name(name.put()));
  entry.name = text(name.get());
  component::check(target->get_UniqueId(&entry.id));
  component::check(target->get_TargetScale(&entry.scale));
  Ref<api::IMatrixPublicNonVirtuals> matrix;
  component::check(target->get_Matrix(matrix.put()));
  api::MatrixValues values{};
  component::check(matrix->get_Values(&values));
  std::copy(values.elements, values.elements + 16, entry.matrix);
  return entry;
}

// Makes an SDK object from its class name in two steps, the class's factory and then an instance
// from it. The result is the general interface; callers ask it for the one they want with as<>().
Ref<component::IInspectable> activate(std::u16string_view className) {
  Ref<component::IActivationFactory> factory;
  component::check(DllGetActivationFactory(component::String(className).get(), factory.put()));
  Ref<component::IInspectable> instance;
  component::check(factory->ActivateInstance(instance.put()));
  return instance;
}

// What the frames' lines add up to.
struct Tally {
  // One for each frame report, unreadable frames included; `skipped` is the part of them that
  // could not be decoded.
  int64_t frames = 0;
  int64_t skipped = 0;
  // Frames with at least one recognised or tracked target; a frame with lost events alone does not
  // count.
  int64_t reporting = 0;
  std::optional<int64_t> firstRecognition;
  int64_t lostEvents = 0;
  std::vector<double> milliseconds;
  // Source indices that got a line. summary finds the dropped frames from the gaps in this set.
  std::set<int64_t> indices;
  // Frames in which the ground truth has the target wholly in view. The next two narrow this down:
  // those from the first recognition on, and among them those where that target was reported.
  int64_t visible = 0;
  int64_t visibleAfterRecognition = 0;
  int64_t trackedWhileVisible = 0;
  std::vector<double> cornerErrors;
  std::vector<double> rotationErrors;
  bool readable = false;
};

// Joins two streams into one line per frame: the tracker's handlers queue events through add, and
// frameDone takes the queue once the frame's tick is over. The running totals go into the tally,
// which summary turns into the last line. Frame size and rendered frames have to be set before the
// camera opens, because frameDone reads them without a lock.
class Run {
 public:
  Run(const Options& options, FILE* lines, double fov, std::optional<track_sequence::GroundTruth> truth,
      std::vector<std::string> files)
      : options_(options), lines_(lines), fov_(fov), truth_(std::move(truth)),
        files_(std::move(files)), sequence_(fs::is_directory(options.input)) {
    // Event names are compared with this stem, so the file extension in the ground truth does not
    // matter.
    if (truth_) truthTarget_ = track_sequence::fileStem(truth_->target);
  }

  void setFrameSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // --render: the SDK draws the frames; each line waits for the tick that tracked its frame.
  void setRenderedFrames(Ref<track_sequence::RenderedFrames> frames) {
    rendered_ = std::move(frames);
  }

  // Called by the tracker's event handlers. The lock is needed because frameDone may swap the
  // queue from another thread.
  void add(Entry entry) {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(entry));
  }

  // After the frame's tick, on the producer's thread.
  void frameDone(const zentavio::platform::host::CameraFrameReport& report) {
    // With the SDK drawing, frames make no ticks of their own: its render loop makes them.
    std::optional<track_sequence::Picture> rendered;
    // Waits before the queue is taken: swapped first, the events of the tick that tracked this
    // frame would land on the next line. An unreadable frame is not waited for. On a timeout
    // `rendered` stays empty and writeRendered warns.
    if (rendered_ && report.readable) rendered = rendered_->nextWholeTick(kRenderPatience);
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      // Taking the whole queue in one swap leaves it empty for the next frame and keeps the lock
      // short, with the slow formatting and drawing outside it.
      entries.swap(pending_);
    }
    const int64_t frame = report.sourceIndex;
    // The index is checked against the list, since a video has no file list at all; its frames get
    // an empty name here and null in the line.
    const std::string fileName =
        frame >= 0 && frame < static_cast<int64_t>(files_.size()) ? files_[frame] : std::string();
    std::ostringstream line;
    line << "{\"frame\": " << frame << ", \"file\": "
         << (isSequence() ? jsonString(fileName) : std::string("null"));
    tally_.frames++;
    // Recorded before the readable test, so an unreadable frame counts as skipped and not as
    // dropped too.
    tally_.indices.insert(frame);
    if (!report.readable) {
      tally_.skipped++;
      std::fprintf(stderr, "track_sequence: warning: cannot decode frame %lld%s%s, skipped\n",
                   static_cast<long long>(frame), fileName.empty() ? "" : " ", fileName.c_str());
      line << ", \"milliseconds\": null, \"targets\": [], \"skipped\": \"unreadable\"}";
      emit(line.str());
      return;
    }
    tally_.readable = true;
    const double milliseconds =
        std::chrono::duration<double, std::milli>(report.handlerTime).count();
    tally_.milliseconds.push_back(milliseconds);
    line << ", \"milliseconds\": " << jsonNumber(milliseconds) << ", \"targets\": [";
    // Null without a ground truth, or when it has nothing for this frame; the line then carries no
    // errors and the frame does not enter the visibility counts.
    const track_sequence::TruthFrame* truth = truth_ ? truth_->at(frame) : nullptr;
    bool reports = false;
    bool reportsTruthTarget = false;
    std::vector<track_sequence::Outline> outlines;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const Entry& entry = entries[k];
      // Turns the SDK's matrix and target scale into image corners for this field of view and
      // frame size, along with a camera-from-target pose that can be compared with the ground
      // truth.
      const auto placement = zentavio::sdk::api::placeTarget(entry.matrix, entry.scale,
                                                                      fov_, width_, height_);
      line << (k ? ", " : "") << "{\"name\": " << jsonString(entry.name)
           << ", \"event\": " << jsonString(entry.event) << ", \"id\": " << entry.id
           << ", \"matrix\": [";
      for (int i = 0; i < 16; ++i) line << (i ? ", " : "") << jsonNumber(entry.matrix[i]);
      line << "], \"corners\": [";
      for (int c = 0; c < 4; ++c) {
        line << (c ? ", " : "") << "[" << jsonNumber(placement.corners[c][0]) << ", "
             << jsonNumber(placement.corners[c][1]) << "]";
      }
      line << "]";
      if (entry.event == "lost") {
        // A lost target is counted and drawn but adds nothing to the errors or to the reporting
        // frames.
        tally_.lostEvents++;
      } else {
        reports = true;
        reportsTruthTarget = reportsTruthTarget || entry.name == truthTarget_;
        // Only the first recognition of the run is kept; a target found again later leaves it
        // unchanged.
        if (entry.event == "recognised" && !tally_.firstRecognition) {
          tally_.firstRecognition = frame;
        }
        if (truth != nullptr) {
          // The true pose is projected with the scale the SDK reported, so both sets of corners
          // describe a target of the same size and the difference comes from the pose.
          const track_sequence::Corners expected =
              track_sequence::projectTarget(*truth_, truth->pose, entry.scale.x, entry.scale.y);
          const double corner = track_sequence::cornerError(placement.corners, expected);
          const double rotation =
              track_sequence::rotationErrorDegrees(placement.cameraFromTarget, truth->pose);
          tally_.cornerErrors.push_back(corner);
          tally_.rotationErrors.push_back(rotation);
          line << ", \"corner_error\": " << jsonNumber(corner)
               << ", \"rotation_error\": " << jsonNumber(rotation);
        }
      }
      line << "}";
      track_sequence::Outline outline;
      outline.corners = placement.corners;
      outline.name = entry.name + " " + entry.event;
      // Lost targets get a reddish outline of their own; the others keep the default colour.
      if (entry.event == "lost") outline.colour = {255, 64, 64};
      outlines.push_back(outline);
    }
    line << "]}";
    // Once per frame, however many targets it reports.
    if (reports) tally_.reporting++;
    // A partly visible target, say 0.8, is left out, so the share in the summary is not lowered by
    // frames where the target is cut off.
    if (truth != nullptr && truth->visible >= 1.0) {
      tally_.visible++;
      // firstRecognition may have been set by this very frame in the loop above, so the
      // recognising frame belongs to both counts.
      if (tally_.firstRecognition) {
        tally_.visibleAfterRecognition++;
        if (reportsTruthTarget) tally_.trackedWhileVisible++;
      }
    }
    emit(line.str());
    // With both --render and --out given, only the rendered pictures are written.
    if (options_.render) {
      writeRendered(frame, rendered, outlines);
    } else if (options_.out) {
      writeOverlay(frame, fileName, outlines);
    }
  }

  // Not locked: read it only when frames have stopped coming, as track does after closing the SDK.
  const Tally& tally() const { return tally_; }
  bool isSequence() const { return sequence_; }

  // `sourceFrames` is the number of frames the source holds, when known. It lets frames missing at
  // the end be counted, which the indices alone cannot show.
  std::string summary(std::optional<int64_t> sourceFrames) const {
    const Tally& t = tally_;
    // Source indices with no line: frames the camera dropped.
    int64_t expected = t.indices.empty() ? 0 : *t.indices.rbegin() + 1;
    // With lines for indices 0, 1 and 3 the indices give 4 expected frames and 1 dropped. If the
    // folder holds 5 images, 5 are expected and 2 were dropped.
    if (sourceFrames) expected = std::max(expected, *sourceFrames);
    const int64_t dropped = expected - static_cast<int64_t>(t.indices.size());
    double mean = 0.0;
    for (double m : t.milliseconds) mean += m;
    // Guarded against an empty list: with no readable frame the mean and the maximum are both
    // reported as 0.
    if (!t.milliseconds.empty()) mean /= static_cast<double>(t.milliseconds.size());
    const double worst =
        t.milliseconds.empty() ? 0.0 : *std::max_element(t.milliseconds.begin(), t.milliseconds.end());
    std::ostringstream line;
    line << "{\"summary\": {\"frames\": " << t.frames << ", \"frames_skipped\": " << t.skipped
         << ", \"frames_dropped\": " << dropped << ", \"frames_reporting\": " << t.reporting
         << ", \"first_recognition_frame\": "
         << (t.firstRecognition ? std::to_string(*t.firstRecognition) : std::string("null"))
         << ", \"lost_events\": " << t.lostEvents << ", \"milliseconds\": {\"mean\": "
         << jsonNumber(mean) << ", \"p95\": " << jsonNumber(track_sequence::percentile(t.milliseconds, 95))
         << ", \"max\": " << jsonNumber(worst) << "}";
    if (truth_) {
      // No measurement is written as null, so that it cannot be mistaken for an error of 0.
      const auto optional = [](const std::vector<double>& values, double percent) {
        return values.empty() ? std::string("null")
                              : jsonNumber(track_sequence::percentile(values, percent));
      };
      // Null when the target was never wholly in view, and 0 when it was but nothing was
      // recognised. Otherwise the share counts from the first recognition on: 57 tracked frames
      // out of 60 give 0.95, whatever number of visible frames came before.
      line << ", \"frames_visible\": " << t.visible << ", \"tracked_of_visible\": "
           << (t.visible == 0
                   ? std::string("null")
                   : jsonNumber(t.visibleAfterRecognition == 0
                                    ? 0.0
                                    : static_cast<double>(t.trackedWhileVisible) /
                                          static_cast<double>(t.visibleAfterRecognition)))
           << ", \"corner_error\": {\"median\": " << optional(t.cornerErrors, 50)
           << ", \"p95\": " << optional(t.cornerErrors, 95)
           << ", \"max\": " << optional(t.cornerErrors, 100)
           << "}, \"rotation_error\": {\"median\": " << optional(t.rotationErrors, 50)
           << ", \"max\": " << optional(t.rotationErrors, 100) << "}";
    }
    line << "}}";
    return line.str();
  }

  // Whole lines only: a run that gives up holds the stream's lock while it leaves.
  void emit(const std::string& line) {
    ::flockfile(lines_);
    std::fputs(line.c_str(), lines_);
    std::fputc('\n', lines_);
    // Flushed line by line, so that a reader at the other end of a pipe sees each frame as it is
    // done.
    std::fflush(lines_);
    ::funlockfile(lines_);
  }

 private:
  // The longest frameDone waits for the render loop to deliver a whole tick: 10 s.
  static constexpr std::chrono::milliseconds kRenderPatience{10000};

  // A missing picture or a failed write gives a warning and nothing more; the frame's JSON line is
  // already out and the run goes on.
  void writeRendered(int64_t frame, std::optional<track_sequence::Picture>& picture,
                     const std::vector<track_sequence::Outline>& outlines) {
    char name[40];
    std::snprintf(name, sizeof name, "render_%06lld.png", static_cast<long long>(frame));
    if (!picture) {
      std::fprintf(stderr, "track_sequence: warning: frame %lld was not rendered\n",
                   static_cast<long long>(frame));
      return;
    }
    track_sequence::drawOutlines(*picture, outlines);
    if (!track_sequence::writePng((fs::path(*options_.render) / name).string(), *picture)) {
      std::fprintf(stderr, "track_sequence: warning: cannot write %s\n", name);
    }
  }

  // Draws on the input image read again from the folder, or on a plain one. As with writeRendered,
  // a failed write is only a warning.
  void writeOverlay(int64_t frame, const std::string& fileName,
                    const std::vector<track_sequence::Outline>& outlines) {
    std::optional<track_sequence::Picture> picture;
    if (isSequence() && !fileName.empty()) {
      picture = track_sequence::readPicture((fs::path(options_.input) / fileName).string());
    }
    // The public API hands out no camera pictures: a video's overlay is drawn on grey.
    if (!picture || picture->width != width_ || picture->height != height_) {
      // Also the fallback for an image of another size, since the corners are in pixels of the
      // camera's frame and would be misplaced on it. Three bytes a pixel: 640 x 480 takes 921600.
      // The cast comes first so that the product is computed in size_t and not in int.
      picture = track_sequence::Picture{width_, height_,
                                        std::vector<uint8_t>(3 * static_cast<std::size_t>(width_) * height_, 96)};
    }
    track_sequence::drawOutlines(*picture, outlines);
    char name[40];
    std::snprintf(name, sizeof name, "overlay_%06lld.png", static_cast<long long>(frame));
    if (!track_sequence::writePng((fs::path(*options_.out) / name).string(), *picture)) {
      std::fprintf(stderr, "track_sequence: warning: cannot write %s\n", name);
    }
  }

  // Only a reference; the options live in main for the whole run.
  const Options& options_;
  FILE* lines_;
  double fov_;
  std::optional<track_sequence::GroundTruth> truth_;
  // Empty without a ground truth.
  std::string truthTarget_;
  std::vector<std::string> files_;
  bool sequence_;
  int width_ = 0;
  int height_ = 0;
  Ref<track_sequence::RenderedFrames> rendered_;
  std::mutex mutex_;
  std::vector<Entry> pending_;  // guarded by mutex_
  Tally tally_;                 // the producer thread's until the run ends
};

// Prints the reason and returns the exit code, so that callers can end with `return fail(...)`.
int fail(const std::string& why) {
  std::fprintf(stderr, "track_sequence: %s\n", why.c_str());
  return kUnusable;
}

// One run from input to summary: check the files, install the camera, make the SDK, create the
// tracker, open the camera, wait for the end, release everything, then sum up. The order of the
// locals matters: what the camera's callbacks capture is declared before the object that removes
// the camera, and the SDK after it.
int track(const Options& options, FILE* lines) {
  // The input and the targets.
  std::error_code error;
  if (!fs::exists(options.input, error)) return fail("no such input: " + options.input);
  const bool sequence = fs::is_directory(options.input, error);
  // Made absolute and normalised, so that the path does not depend on the working directory once
  // it is handed to the camera.
  const std::string input = fs::absolute(options.input, error).lexically_normal().string();
  std::vector<std::string> files;
  if (sequence) {
    auto listed = track_sequence::listImageFiles(input);
    if (!listed) return fail("cannot list the folder " + options.input);
    // A frame's sourceIndex is looked up in this list, so its order has to match the one in which
    // the camera delivers the folder's images.
    files = std::move(*listed);
  }
  std::vector<std::string> targets;
  for (const std::string& target : options.targets) {
    // The picture is decoded only to see that it can be, and then dropped; a bad target gets a
    // message with its name before the SDK is started.
    if (!track_sequence::readPicture(target)) return fail("cannot read the target image " + target);
    targets.push_back(fs::absolute(target, error).lexically_normal().string());
  }
  std::optional<track_sequence::GroundTruth> truth;
  std::string truthPath;
  if (options.groundTruth) {
    truthPath = *options.groundTruth;
  } else if (sequence && fs::exists(fs::path(input) / "ground_truth.jsonl", error)) {
    truthPath = (fs::path(input) / "ground_truth.jsonl").string();
  }
  // A ground truth that was named or found but cannot be read ends the run, rather than letting it
  // go on without the error figures.
  if (!truthPath.empty()) {
    std::string reason;
    truth = track_sequence::readGroundTruth(truthPath, &reason);
    if (!truth) return fail(reason);
  }
  // The command line wins over the ground truth, and that over the default. The same value goes to
  // the camera and to Run, so tracking and the projected corners use one field of view.
  const double fov = options.fov ? *options.fov : truth ? truth->fov : kDefaultFieldOfView;
  // Instant mode: the input's recorded device orientations, when it has them.
  std::string orientation;
  if (options.instant) {
    if (options.orientation) {
      orientation = *options.orientation;
    } else if (sequence && fs::exists(fs::path(input) / "orientation.jsonl", error)) {
      orientation = (fs::path(input) / "orientation.jsonl").string();
    }
  }

  // The collection: one image is one, several go into a zip archive.
  TemporaryFolder temporary;
  // Empty in instant mode, which has no targets and does not use it.
  std::string collection = targets.empty() ? std::string() : targets.front();
  if (targets.size() > 1) {
    if (temporary.path().empty()) return fail("cannot make a temporary folder");
    collection = (fs::path(temporary.path()) / "targets.zip").string();
    std::string reason;
    if (!track_sequence::writeZip(collection, targets, &reason)) return fail(reason);
  }

  // The camera: the input behind a device of the registry.
  if (input.find(';') != std::string::npos) {
    return fail("the input's path may not hold ';': " + options.input);
  }
  std::ostringstream choice;
  // A folder gives a text of the form images:/data/walk;fov=...;pace=lockstep;fps=..., and a video
  // the same with video: in front and no fps field.
  choice << (sequence ? "images:" : "video:") << input << ";fov=" << jsonNumber(fov)
         << ";pace=" << (options.realtime ? "realtime" : "lockstep");
  if (sequence) choice << ";fps=" << jsonNumber(options.fps.value_or(30.0));
  Run run(options, lines, fov, truth, files);
  // Both run objects are made, but only the one for the chosen mode receives frames. Instant mode
  // writes through run.emit, so its lines are guarded by the same stream lock.
  track_sequence::InstantRun instantRun(
      track_sequence::InstantModeOptions{options.switchAfter, options.switchWhenStable}, truth,
      files, sequence, [&run](const std::string& line) { run.emit(line); });
  Progress progress;
  zentavio::platform::host::CameraInstallation installation;
  installation.choice = choice.str();
  installation.finished = [&] { progress.finish(); };
  // Progress is reported after the frame has been handled, and for unreadable frames too, so a
  // stretch of bad images is not taken for a dead camera.
  installation.observer = [&](const zentavio::platform::host::CameraFrameReport& report) {
    if (options.instant) {
      instantRun.frameDone(report);
    } else {
      run.frameDone(report);
    }
    progress.report();
  };
  installation.orientationSeries = orientation;
  std::string reason;
  if (!zentavio::platform::host::installCamera(installation, &reason)) {
    return fail("cannot open " + options.input + ": " + reason);
  }
  struct Removal {
    // Takes the camera out of the registry on every return from here on. Being declared after run,
    // instantRun and progress, it is destroyed before them, so they are still alive while the
    // camera is being removed.
    ~Removal() { zentavio::platform::host::removeCamera("camera"); }
  } removal;

  // The SDK: without rendering, or drawing off-screen at the frames' size.
  Ref<api::IZentavioNativeSDKPublicNonVirtuals> sdk;
  if (options.render) {
    std::optional<track_sequence::Picture> first;
    if (!truth && sequence && !files.empty()) {
      first = track_sequence::readPicture((fs::path(input) / files.front()).string());
    }
    // The size is needed before the SDK is made, earlier than the camera format could tell it. The
    // ground truth is asked first, then the first image; a video without a ground truth therefore
    // cannot be rendered.
    const int width = truth ? truth->width : first ? first->width : 0;
    const int height = truth ? truth->height : first ? first->height : 0;
    if (width <= 0 || height <= 0) {
      return fail("--render needs the frame size: a readable first image or a ground truth");
    }
    fs::create_directories(*options.render, error);
    // Tests the result instead of the error code, so a folder that existed before is fine.
    if (!fs::is_directory(*options.render, error)) {
      return fail("cannot make the folder " + *options.render);
    }
    auto frames = component::makeObject<track_sequence::RenderedFrames>(width, height);
    // The same object goes to the run and to the SDK: the SDK draws into it, and frameDone takes
    // the finished pictures from it.
    run.setRenderedFrames(frames);
    try {
      sdk = track_sequence::makeRenderingSdk(frames, width, height);
    } catch (const component::ComponentError& failure) {
      return fail(std::string("the SDK cannot render: ") + failure.what());
    }
  } else {
    sdk = activate(api::kZentavioNativeSDKClassName).as<api::IZentavioNativeSDKPublicNonVirtuals>();
  }
  int status = kFinished;
  {
    // These references live in a block of their own, so that none is left when the SDK is closed
    // after it.
    Ref<api::ITrackerManagerPublicNonVirtuals> trackers;
    component::check(sdk->get_TrackerManager(trackers.put()));
    Ref<api::ITargetCollectionResourcePublicNonVirtuals> resource;
    Ref<api::IImageTrackerPublicNonVirtuals> tracker;
    component::EventToken token = 0;
    if (options.instant) {
      // Every plane type; the device height the input was taken at.
      auto planes = activate(api::kPlaneDetectionConfigurationClassName)
                        .as<api::IPlaneDetectionConfigurationPublicNonVirtuals>();
      component::check(planes->SetDetectionEnabled(15));
      auto configuration = activate(api::kInstantTrackerConfigurationClassName)
                               .as<api::IInstantTrackerConfigurationPublicNonVirtuals>();
      component::check(
          configuration->SetDeviceHeightAboveGround(static_cast<float>(options.deviceHeight)));
      component::check(configuration->SetPlaneDetectionConfiguration(planes.get()));
      Ref<api::IInstantTrackerPublicNonVirtuals> instant;
      component::check(trackers->CreateInstantTracker(configuration.get(), instant.put()));
      // Attached before the camera is opened, so the first frame already finds the tracker.
      instantRun.attach(instant);
    } else {
      component::check(trackers->CreateTargetCollectionResource(
          component::toRuntimeString(track_sequence::fileUrl(collection)).get(), resource.put()));
      // Load answers through a callback, so the thread waits here. The handler copies the outcome
      // and the error's text, and nothing of the error object is needed once it returns.
      Waitable<std::pair<bool, std::string>> loaded;
      component::check(resource->Load(
          component::makeDelegate<api::LoadCompletionHandler>(
              [&](bool success, api::IErrorPublicNonVirtuals* loadError) {
                loaded.set({success, success ? std::string() : errorText(loadError)});
              })
              .get()));
      const auto [success, loadError] = loaded.wait();
      if (!success) {
        // The same order as at the end of the run: first what came from the SDK, then the SDK
        // itself.
        resource = nullptr;
        trackers = nullptr;
        sdk.as<component::IClosable>()->Close();
        return fail("cannot load the targets: " + loadError);
      }

      auto configuration = activate(api::kImageTrackerConfigurationClassName)
                               .as<api::IImageTrackerConfigurationPublicNonVirtuals>();
      // As many as there are targets, so that all of them can be followed at the same time.
      component::check(configuration->SetMaxTrackedTargets(static_cast<int32_t>(targets.size())));
      component::check(
          trackers->CreateImageTracker(resource.get(), configuration.get(), tracker.put()));
      // The three handlers do nothing but queue an entry; frameDone writes them out after the
      // tick. They are added before the camera opens, so a recognition in the first frame is not
      // missed.
      component::check(tracker->add_RecognizedTarget(
          component::makeDelegate<api::ImageTrackerRecognizedTargetEventHandler>(
              [&](api::IImageTrackerPublicNonVirtuals*,
                  api::IImageTargetPublicNonVirtuals* target) {
                run.add(entryOf("recognised", target));
              })
              .get(),
          &token));
      component::check(tracker->add_TrackedTarget(
          component::makeDelegate<api::ImageTrackerTrackedTargetEventHandler>(
              [&](api::IImageTrackerPublicNonVirtuals*,
                  api::IImageTargetPublicNonVirtuals* target) {
                run.add(entryOf("tracked", target));
              })
              .get(),
          &token));
      component::check(tracker->add_LostTarget(
          component::makeDelegate<api::ImageTrackerLostTargetEventHandler>(
              [&](api::IImageTrackerPublicNonVirtuals*,
                  api::IImageTargetPublicNonVirtuals* target) { run.add(entryOf("lost", target)); })
              .get(),
          &token));
    }

    // The camera, at its one format.
    Ref<api::ICameraManagerPublicNonVirtuals> cameras;
    component::check(sdk->get_CameraManager(cameras.put()));
    component::check(cameras->add_Error(
        component::makeDelegate<api::ErrorHandler>(
            [&](api::ICameraManagerPublicNonVirtuals*, api::IErrorPublicNonVirtuals* cameraError) {
              // A frame that cannot be decoded raises one too; the run goes on.
              std::fprintf(stderr, "track_sequence: camera: %s\n", errorText(cameraError).c_str());
            })
            .get(),
        &token));
    Waitable<Ref<api::ICameraPublicNonVirtuals>> found;
    component::check(cameras->DiscoverCameras(
        component::makeDelegate<api::CameraDiscoveryHandler>([&](api::CameraVector* all) {
          // Stays null when nothing matches and is handed over all the same, so the wait below
          // ends and the failure can be reported.
          Ref<api::ICameraPublicNonVirtuals> chosen;
          uint32_t size = 0;
          all->get_Size(&size);
          for (uint32_t k = 0; k < size; ++k) {
            Ref<api::ICameraPublicNonVirtuals> camera;
            // An entry that cannot be fetched is passed over, and the search goes on with the
            // rest.
            if (all->GetAt(k, camera.put()) != component::S_OK) continue;
            component::String id;
            camera->get_Identifier(id.put());
            // The identifier under which removeCamera takes the installed camera out again; other
            // cameras in the list are ignored.
            if (text(id.get()) == "camera") chosen = camera;
          }
          found.set(chosen);
        }).get()));
    Ref<api::ICameraPublicNonVirtuals> camera = found.wait();
    if (!camera) {
      status = fail("the installed camera was not discovered");
    } else {
      Ref<component::IVectorView<Ref<api::ICameraFormatPublicNonVirtuals>>> formats;
      component::check(camera->get_Formats(formats.put()));
      Ref<api::ICameraFormatPublicNonVirtuals> format;
      component::check(formats->GetAt(0, format.put()));
      api::SizeValue size;
      component::check(format->get_Size(&size));
      // Has to come before OpenCamera, because frameDone reads the size on the producer's thread
      // without a lock.
      run.setFrameSize(static_cast<int>(size.Width), static_cast<int>(size.Height));
      component::check(camera->put_SelectedFormat(format.get()));
      component::check(cameras->OpenCamera(camera.get()));
      auto startup = activate(api::kStartupConfigurationClassName)
                         .as<api::IStartupConfigurationPublicNonVirtuals>();
      Waitable<std::pair<bool, std::string>> started;
      component::check(sdk->StartWithConfiguration(
          component::makeDelegate<api::StartHandler>(
              [&](bool success, api::IErrorPublicNonVirtuals* startError) {
                started.set({success, success ? std::string() : errorText(startError)});
              })
              .get(),
          startup.get()));
      // Blocks until the start handler has answered. A failed start sets the status and still goes
      // through Stop and the releases below.
      const auto [running, startError] = started.wait();
      if (!running) {
        status = fail("the SDK did not start: " + startError);
      } else {
        double stall = options.timeout.value_or(kDefaultStallSeconds);
        // Slow playback needs more patience: at --fps 0.02 a frame comes every 50 s, and three
        // intervals make 150 s in place of 60. A --timeout given by the user is taken as it is.
        if (!options.timeout && options.realtime && options.fps) {
          stall = std::max(stall, 3.0 / *options.fps);
        }
        // The main thread does nothing else during the run; frames are handled in the observer,
        // and this returns when the source is finished or has been silent for too long.
        if (!progress.waitFinished(std::chrono::duration<double>(stall))) {
          // A device that stopped delivering may never let its thread be stopped either, so
          // leave without shutting the SDK down: whole lines only, the temporary folder removed.
          ::flockfile(lines);
          // The stream stays locked from here to the exit, so an emit on another thread blocks
          // before its line instead of being cut off in the middle.
          std::fflush(lines);
          std::fprintf(stderr, "track_sequence: no frame from %s for %s s; giving up\n",
                       options.input.c_str(), jsonNumber(stall).c_str());
          std::fflush(stderr);
          std::error_code error;
          if (!temporary.path().empty()) fs::remove_all(temporary.path(), error);
          // Ends the process without running destructors or flushing streams, which is why both
          // streams are flushed and the folder is removed by hand above.
          std::_Exit(kUnusable);
        }
      }
      // Stopped before the trackers are released, and also when the camera was missing or the
      // start failed.
      sdk->Stop();
    }
    // From the inside out: the tracker before the collection it was made from, and both before
    // their manager. Instant mode lets go of its tracker in detach.
    tracker = nullptr;
    instantRun.detach();
    resource = nullptr;
    trackers = nullptr;
    cameras = nullptr;
  }
  sdk.as<component::IClosable>()->Close();
  sdk = nullptr;
  // Failures inside the block only set the status, so that the SDK is closed before the function
  // returns.
  if (status != kFinished) return status;
  if (options.instant) {
    if (!instantRun.readable()) return fail("no frame of " + options.input + " could be read");
    run.emit(instantRun.summary());
    return kFinished;
  }
  // A run in which no frame could be decoded ends with an error and without a summary, though the
  // skipped frames have had their lines.
  if (!run.tally().readable) return fail("no frame of " + options.input + " could be read");
  std::optional<int64_t> sourceFrames;
  // Known for a folder only. For a video the count stays empty, and frames lost after the last
  // reported one do not show as dropped.
  if (sequence) sourceFrames = static_cast<int64_t>(files.size());
  run.emit(run.summary(sourceFrames));
  return kFinished;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the JSON lines only. What else the SDK writes there is
  // informational (its start-up lines, info log lines) and is discarded; its warnings and
  // errors go to standard error, which a normal run leaves empty.
  std::fflush(stdout);
  // The real standard output is duplicated before descriptor 1 is pointed at /dev/null. The JSON
  // lines go to the duplicate, while anything that writes to descriptor 1 is discarded.
  const int linesDescriptor = ::dup(1);
  const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (linesDescriptor < 0 || discard < 0 || ::dup2(discard, 1) < 0) {
    std::perror("track_sequence");
    return kUnusable;
  }
  ::close(discard);
  FILE* lines = ::fdopen(linesDescriptor, "w");
  if (lines == nullptr) return kUnusable;

  Options options;
  // Usage errors go to standard error, so they are seen although standard output has been
  // redirected already.
  if (std::optional<int> status = parseOptions(argc, argv, options)) return *status;
  // The folder for --render is made later, in track, once the frame size is known.
  if (options.out) {
    std::error_code error;
    fs::create_directories(*options.out, error);
    if (error) return fail("cannot make the folder " + *options.out);
  }
  // The pictures that track reads and writes all fall between this call and the one that undoes it
  // below.
  FreeImage_Initialise(FALSE);
  int status = kUnusable;
  try {
    status = track(options, lines);
  } catch (const component::ComponentError& error) {
    // An SDK call that fails inside track ends up here, after the locals of track have been
    // destroyed, and becomes a message and an exit code.
    status = fail(std::string("the SDK failed: ") + error.what());
  }
  FreeImage_DeInitialise();
  // Closed last, when track has returned and removed the camera whose frames write to this stream.
  std::fclose(lines);
  return status;
}
