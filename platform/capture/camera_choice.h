#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/capture/capture_devices.h"

namespace zentavio::platform::host {

// A device chosen by a text, as the VELMAR_CAMERA environment variable holds it:
//   synthetic:TARGET[;background=FILE][;trajectory=static|orbit|tour][;frames=N][;fps=30]
//              [;fov=60][;size=1280x720][;noise=2][;blur=0][;seed=1]
//   video:FILE[;fov=60][;loop]
//   images:FOLDER[;fps=30][;fov=60][;loop]
// each with [;position=back|front] (back) and [;pace=realtime|lockstep] (realtime).
struct CameraChoice {
  std::string kind;
  std::string location;  // the target photograph, the video file or the image folder
  // The kind's own options by name; a flag (";loop") has no value.
  std::map<std::string, std::optional<std::string>> options;
  Panel panel = Panel::Back;
  Pace pace = Pace::RealTime;
};

// Null with a reason when the text is malformed: no kind, an empty location, an option
// without a name, given twice, or a position or pace not listed above.
std::optional<CameraChoice> parseCameraChoice(const std::string& text, std::string* reason);

// Reads the kind's options for its factory; each accessor reports a malformed value through
// `reason` and false. finish() refuses options no accessor took. The kind registration and
// these accessors are visible outside libvelmar_api: the video library (velmar::video) calls them.
class CameraChoiceOptions {
 public:
  explicit CameraChoiceOptions(const CameraChoice& choice) : remaining_(choice.options) {}
  [[gnu::visibility("default")]] bool number(const std::string& key, double low, double high, double& value,
              std::string* reason);
  bool integer(const std::string& key, int64_t low, int64_t high, int64_t& value,
               std::string* reason);
  bool text(const std::string& key, std::string& value, std::string* reason);
  [[gnu::visibility("default")]] bool flag(const std::string& key, bool& value, std::string* reason);
  [[gnu::visibility("default")]] bool finish(const std::string& kind, std::string* reason) const;

 private:
  std::map<std::string, std::optional<std::string>> remaining_;
};

// Builds a device of one kind from a parsed choice (the panel and pace are applied after);
// null with a reason.
using CameraKindFactory = std::function<std::optional<CaptureDeviceDescription>(
    const CameraChoice& choice, std::string* reason)>;

// Adds a kind beyond the built-in "synthetic" and "images"; the video library adds "video"
// when it is linked. False when the kind is taken.
[[gnu::visibility("default")]] bool registerCameraKind(const std::string& kind, CameraKindFactory factory);

// The device a text chooses, id "camera" and named after its kind and location; null with
// one message. A kind whose library is not linked into the program is named in the message.
std::optional<CaptureDeviceDescription> describeChosenCamera(const std::string& text,
                                                             std::string* reason);

}  // namespace zentavio::platform::host
