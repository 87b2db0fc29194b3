#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/velmar_api_export.h"

// The camera registry as an application reaches it: install a camera device backed by one of
// the frame producers, list the installed devices and remove them. Self-contained: it needs
// nothing but the standard library and the export macro.
namespace zentavio::platform::host {

// One source frame of an installed camera, reported once that frame's FrameArrived handlers
// have returned, on the producer's thread.
struct CameraFrameReport {
  int64_t deliveryIndex = -1;  // the frame's place among the delivered ones; -1 when unreadable
  int64_t sourceIndex = 0;
  bool readable = true;
  // From handing the frame to the camera module to the return of its handlers (the SDK's
  // per-frame tick included); 0 for unreadable frames.
  std::chrono::nanoseconds handlerTime{0};
  // Synthetic frames carry their ground truth.
  bool hasTruth = false;
  // Camera-from-target, column-major 4x4; camera x right, y down, z forward; the target's
  // longer side is 1.
  std::array<float, 16> pose{};
  // The target image's corners (0,0), (w,0), (w,h), (0,h) in frame pixels.
  std::array<std::array<float, 2>, 4> corners{};
  bool visible = false;
};

struct CameraInstallation {
  // The device in the form VELMAR_CAMERA takes, for example
  //   "synthetic:/photos/target.jpg;trajectory=tour;frames=120;pace=lockstep"
  //   "video:/videos/walk.mp4;fov=60"      (needs velmar::video linked)
  //   "images:/frames;fps=30;fov=60;loop"
  std::string choice;
  // Called on the producer's thread when a finite, non-looping source has passed its end.
  std::function<void()> finished;
  // Called on the producer's thread for every source frame.
  std::function<void(const CameraFrameReport&)> observer;
  // A recorded series of device orientations, one reading a frame (JSON lines
  // [milliseconds, M11, ..., M33]); empty for none. When given, it becomes the device's
  // orientation sensor: its first reading is raised at installation and each next one once a
  // source frame has been handled, so every frame is preceded by its own reading. Removing
  // the camera removes the sensor.
  std::string orientationSeries;
};

// Installs the chosen device under the id "camera"; false with a reason for a malformed choice,
// a kind whose library is not linked, a source that cannot be opened, a taken id, or an
// orientation series that cannot be read. Once a
// device is installed here, VELMAR_CAMERA is not read.
VELMAR_API_EXPORT bool installCamera(const CameraInstallation& camera,
                                     std::string* reason = nullptr);
// Removes an installed device; a reader streaming from it is stopped first. False when no such
// device is installed.
VELMAR_API_EXPORT bool removeCamera(const std::string& id);
// The installed devices' ids, in installation order.
VELMAR_API_EXPORT std::vector<std::string> installedCameras();

}  // namespace zentavio::platform::host
