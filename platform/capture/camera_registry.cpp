#include "platform/capture/camera_registry.h"

#include <optional>
#include <utility>

#include "platform/capture/camera_choice.h"
#include "platform/capture/capture_devices.h"

namespace zentavio::platform::host {

bool installCamera(const CameraInstallation& camera, std::string* reason) {
  std::optional<CaptureDeviceDescription> description =
      describeChosenCamera(camera.choice, reason);
  if (!description) return false;
  description->finished = camera.finished;
  if (camera.observer) {
    description->observer = [observer = camera.observer](const FrameObservation& observation) {
      CameraFrameReport report;
      report.deliveryIndex = observation.deliveryIndex;
      report.sourceIndex = observation.sourceIndex;
      report.readable = observation.readable;
      report.handlerTime = observation.handlerTime;
      if (observation.truth != nullptr) {
        report.hasTruth = true;
        report.pose = observation.truth->pose;
        report.corners = observation.truth->corners;
        report.visible = observation.truth->visible;
      }
      observer(report);
    };
  }
  return CaptureDevices::install(std::move(*description), reason);
}

bool removeCamera(const std::string& id) { return CaptureDevices::remove(id); }

std::vector<std::string> installedCameras() { return CaptureDevices::installedIds(); }

}  // namespace zentavio::platform::host
