/*
 * Turns a camera text such as "synthetic:poster.png;fps=15;pace=lockstep" into the description of
 * a capture device. The text is split into kind, location and options, the kind picks a factory
 * from a registry shared by the whole process, and the factory reads its options and builds the
 * producer. Position and pace apply to every kind, so they are parsed apart from the options and
 * set on the finished description. A factory reads each option it knows and then calls finish,
 * which rejects whatever is left. Failures come back as false or an empty optional, with the
 * reason written where the caller passed a place for it.
 */
#include "platform/capture/camera_choice.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "engine/foundation/image/image_library_bridge.h"
#include "platform/capture/image_sequence_producer.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host {

namespace {

constexpr char kChosenCameraId[] = "camera";

// Returns false so that a bool function can report and leave in one statement; functions returning
// an optional call it and return nullopt themselves. A null reason means that the caller does not
// want the text.
bool fail(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone must leave here, because substr throws when the start is npos.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

struct Kinds {
  std::mutex mutex;
  std::map<std::string, CameraKindFactory> factories;  // guarded by mutex
};

// Declared ahead because the registry below names both functions before their definitions.
std::optional<CaptureDeviceDescription> describeSynthetic(const CameraChoice& choice,
                                                          std::string* reason);
std::optional<CaptureDeviceDescription> describeImages(const CameraChoice& choice,
                                                       std::string* reason);

// Built on first use, so registration works even from another file's static initialiser, and never
// destroyed, so it also outlives static destructors. The built-in kinds are in place before a
// caller can add one. Callers must hold the mutex while they touch the factories.
Kinds& kinds() {
  static Kinds* instance = [] {
    auto* made = new Kinds;
    made->factories["synthetic"] = describeSynthetic;
    made->factories["images"] = describeImages;
    return made;
  }();
  return *instance;
}

// Both numbers must fill their side of the first x: "1280x720" passes, while "1280x", "1280 x 720"
// and "1280x720p" fail. Negative numbers do parse, so the caller checks the range. The outputs may
// have been written even when the result is false.
bool parseSize(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos) return false;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  auto parsedWidth = std::from_chars(begin, begin + x, width);
  auto parsedHeight = std::from_chars(begin + x + 1, end, height);
  return parsedWidth.ec == std::errc() && parsedWidth.ptr == begin + x &&
         parsedHeight.ec == std::errc() && parsedHeight.ptr == end;
}

std::optional<CaptureDeviceDescription> describeSynthetic(const CameraChoice& choice,
                                                          std::string* reason) {
  CameraChoiceOptions options(choice);
  SyntheticSceneOptions scene;
  scene.targetPath = choice.location;
  std::string trajectory = "static";
  std::string size = "1280x720";
  // Blur and seed go through int64_t locals because integer() writes that type, while the scene's
  // fields have others.
  int64_t blur = 0;
  int64_t seed = static_cast<int64_t>(scene.seed);
  // An option that is absent leaves its default alone. The chain stops at the first failure, so
  // the reason describes that one. finish has to come last, since it treats every option not yet
  // read as unknown.
  if (!options.text("background", scene.backgroundPath, reason) ||
      !options.text("trajectory", trajectory, reason) ||
      !options.integer("frames", 1, int64_t{1} << 40, scene.frames, reason) ||
      !options.number("fps", 0.001, 1000.0, scene.rate, reason) ||
      !options.number("fov", 1.0, 179.0, scene.fieldOfViewDegrees, reason) ||
      !options.text("size", size, reason) ||
      !options.number("noise", 0.0, 255.0, scene.noiseSigma, reason) ||
      !options.integer("blur", 0, 64, blur, reason) ||
      !options.integer("seed", 0, INT64_MAX, seed, reason) ||
      !options.finish(choice.kind, reason)) {
    return std::nullopt;
  }
  if (trajectory == "static") {
    scene.preset = TrajectoryPreset::Static;
  } else if (trajectory == "orbit") {
    scene.preset = TrajectoryPreset::Orbit;
  } else if (trajectory == "tour") {
    scene.preset = TrajectoryPreset::Tour;
  } else {
    fail(reason, "trajectory must be static, orbit or tour, not \"" + trajectory + "\"");
    return std::nullopt;
  }
  int width = 0;
  int height = 0;
  // NV12 stores one chroma pair for each 2x2 block of pixels, hence the even sides. The limit in
  // the message is plain text and must be changed together with the constant.
  if (!parseSize(size, width, height) || width < 2 || height < 2 || width % 2 != 0 ||
      height % 2 != 0 || width > velmar::kMaxDecodedImageSide ||
      height > velmar::kMaxDecodedImageSide) {
    fail(reason, "size must be WIDTHxHEIGHT, even and at most 16384 a side, not \"" + size + "\"");
    return std::nullopt;
  }
  // Blur 0 and blur 1 both mean a single sample; the upper bound of 64 makes the cast to int
  // harmless.
  scene.blurSamples = static_cast<int>(std::max<int64_t>(1, blur));
  scene.seed = static_cast<uint64_t>(seed);
  auto producer = SyntheticProducer::create(scene, reason);
  if (!producer) return std::nullopt;
  return describeSyntheticDevice(kChosenCameraId, "Synthetic camera (" + choice.location + ")",
                                 producer, {nv12FormatAtRate(width, height, scene.rate)});
}

std::optional<CaptureDeviceDescription> describeImages(const CameraChoice& choice,
                                                       std::string* reason) {
  CameraChoiceOptions options(choice);
  ImageSequenceOptions sequence;
  sequence.folder = choice.location;
  // Zero stands for "not given": the option accepts nothing below 1, so the test further down can
  // tell the two apart and leave the producer's own default.
  double fov = 0.0;
  bool loop = false;
  if (!options.number("fps", 0.001, 1000.0, sequence.rate, reason) ||
      !options.number("fov", 1.0, 179.0, fov, reason) || !options.flag("loop", loop, reason) ||
      !options.finish(choice.kind, reason)) {
    return std::nullopt;
  }
  if (fov > 0.0) sequence.fieldOfViewDegrees = fov;
  auto producer = ImageSequenceProducer::create(sequence, reason);
  if (!producer) return std::nullopt;
  CaptureDeviceDescription description = describeImageSequenceDevice(
      kChosenCameraId, "Image sequence (" + choice.location + ")", producer);
  description.loop = loop;
  return description;
}

}  // namespace

std::optional<CameraChoice> parseCameraChoice(const std::string& text, std::string* reason) {
  // Only the first colon separates, so "images:C:/shots;fps=5" has the kind "images" and the
  // location "C:/shots". A semicolon always ends the location, as there is no escape for it.
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) {
    fail(reason, "expected KIND:LOCATION[;key=value...], not \"" + text + "\"");
    return std::nullopt;
  }
  CameraChoice choice;
  choice.kind = trimmed(text.substr(0, colon));
  std::vector<std::string> parts;
  std::size_t begin = colon + 1;
  // Text without a semicolon yields one part, the location. A trailing semicolon yields an empty
  // last part, which is refused below as an option without a name.
  while (true) {
    const auto semicolon = text.find(';', begin);
    parts.push_back(text.substr(begin, semicolon == std::string::npos ? std::string::npos
                                                                        : semicolon - begin));
    if (semicolon == std::string::npos) break;
    begin = semicolon + 1;
  }
  choice.location = trimmed(parts.front());
  // Repeats the check after trimming, because a kind or location made of blanks gets past the
  // colon test.
  if (choice.kind.empty() || choice.location.empty()) {
    fail(reason, "expected KIND:LOCATION[;key=value...], not \"" + text + "\"");
    return std::nullopt;
  }
  bool positionGiven = false;
  bool paceGiven = false;
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const auto equals = parts[k].find('=');
    const std::string key = trimmed(parts[k].substr(0, equals));
    std::optional<std::string> value;
    // The value stays empty for a bare "loop" but holds an empty string for "loop=", a difference
    // that text() and flag() rely on. Only the first equals sign splits, so a value may contain
    // more of them.
    if (equals != std::string::npos) value = trimmed(parts[k].substr(equals + 1));
    if (key.empty()) {
      fail(reason, "an option without a name in \"" + text + "\"");
      return std::nullopt;
    }
    if (key == "position" || key == "pace") {
      // Repeating either key is an error even with the same value, as it is for the other options.
      bool& given = key == "position" ? positionGiven : paceGiven;
      if (given) {
        fail(reason, key + " is given twice");
        return std::nullopt;
      }
      given = true;
      // An optional without a value equals no string, so a bare "position" falls through to the
      // error.
      if (key == "position" && value == "back") {
        choice.panel = Panel::Back;
      } else if (key == "position" && value == "front") {
        choice.panel = Panel::Front;
      } else if (key == "pace" && value == "realtime") {
        choice.pace = Pace::RealTime;
      } else if (key == "pace" && value == "lockstep") {
        choice.pace = Pace::LockStep;
      } else {
        fail(reason, key == "position" ? "position must be back or front"
                                       : "pace must be realtime or lockstep");
        return std::nullopt;
      }
      continue;
    }
    // emplace keeps the first value and reports the duplicate. Whether the key means anything is
    // left to the factory of the kind.
    if (!choice.options.emplace(key, value).second) {
      fail(reason, key + " is given twice");
      return std::nullopt;
    }
  }
  return choice;
}

// An absent key counts as success and leaves the value untouched, which is how defaults survive. A
// key that was read is removed, so reading it again would look like an absent one.
bool CameraChoiceOptions::text(const std::string& key, std::string& value, std::string* reason) {
  auto found = remaining_.find(key);
  if (found == remaining_.end()) return true;
  if (!found->second || found->second->empty()) return fail(reason, key + " needs a value");
  // Copied before the erase, which destroys the stored string.
  value = *found->second;
  remaining_.erase(found);
  return true;
}

bool CameraChoiceOptions::number(const std::string& key, double low, double high, double& value,
                                 std::string* reason) {
  std::string given;
  // Needed before text(), which also returns true for an absent key; the empty string would then
  // fail to parse.
  if (!remaining_.count(key)) return true;
  if (!text(key, given, reason)) return false;
  double parsed = 0.0;
  const auto result = std::from_chars(given.data(), given.data() + given.size(), parsed);
  // The whole text must be consumed, so "30fps" is refused. The range test is written as a
  // negation because NaN, which from_chars accepts, fails both comparisons.
  if (result.ec != std::errc() || result.ptr != given.data() + given.size() ||
      !(parsed >= low && parsed <= high)) {
    return fail(reason, key + " must be a number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not \"" + given + "\"");
  }
  value = parsed;
  return true;
}

bool CameraChoiceOptions::integer(const std::string& key, int64_t low, int64_t high,
                                  int64_t& value, std::string* reason) {
  std::string given;
  if (!remaining_.count(key)) return true;
  if (!text(key, given, reason)) return false;
  int64_t parsed = 0;
  const auto result = std::from_chars(given.data(), given.data() + given.size(), parsed);
  // "2.5" and "1e3" stop before the end and are refused, and a number too large for int64_t sets
  // the error code. The value changes only on success.
  if (result.ec != std::errc() || result.ptr != given.data() + given.size() || parsed < low ||
      parsed > high) {
    return fail(reason, key + " must be a whole number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not \"" + given + "\"");
  }
  value = parsed;
  return true;
}

bool CameraChoiceOptions::flag(const std::string& key, bool& value, std::string* reason) {
  auto found = remaining_.find(key);
  if (found == remaining_.end()) return true;
  // Being present is what turns a flag on, so "loop=true" is refused, and so is "loop=".
  if (found->second) return fail(reason, key + " takes no value");
  value = true;
  remaining_.erase(found);
  return true;
}

// Names one leftover option only, even when several remain.
bool CameraChoiceOptions::finish(const std::string& kind, std::string* reason) const {
  if (remaining_.empty()) return true;
  return fail(reason, kind + ": unknown option " + remaining_.begin()->first);
}

// The first registration of a kind wins: a taken name, including "synthetic" and "images", returns
// false and keeps its factory.
bool registerCameraKind(const std::string& kind, CameraKindFactory factory) {
  std::lock_guard lock(kinds().mutex);
  return kinds().factories.emplace(kind, std::move(factory)).second;
}

std::optional<CaptureDeviceDescription> describeChosenCamera(const std::string& text,
                                                             std::string* reason) {
  std::optional<CameraChoice> choice = parseCameraChoice(text, reason);
  if (!choice) return std::nullopt;
  CameraKindFactory factory;
  {
    // The factory is copied under the lock and called after its release, so a slow factory does
    // not block others and one that registers a kind does not deadlock on the mutex.
    std::lock_guard lock(kinds().mutex);
    auto found = kinds().factories.find(choice->kind);
    if (found != kinds().factories.end()) factory = found->second;
  }
  // "video" is not built in and works only once a factory is registered for it, so its absence
  // gets a message of its own. An empty factory registered under some name ends here too.
  if (!factory) {
    fail(reason, choice->kind == "video"
                     ? "video: needs the video library velmar_video (velmar::video) linked "
                       "into the program"
                     : "unknown kind \"" + choice->kind + "\" (synthetic, video or images)");
    return std::nullopt;
  }
  std::optional<CaptureDeviceDescription> description = factory(*choice, reason);
  if (!description) return std::nullopt;
  // Set after the factory has run, so the text, or the defaults of the choice, replaces any panel
  // and pace the factory put in.
  description->panel = choice->panel;
  description->pace = choice->pace;
  return description;
}

}  // namespace zentavio::platform::host
