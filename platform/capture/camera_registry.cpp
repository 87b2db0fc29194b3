/*
 * Turns an application's camera request into a capture device and, if a series is given, a default
 * orientation sensor. The choice text becomes a device description, the callbacks are attached to
 * it, and the result goes to CaptureDevices. The device's observer both advances the sensor and
 * translates each internal observation into a public report. Steps that can fail come before the
 * default sensor is changed, so a refused camera leaves that sensor as it was.
 */
#include "platform/capture/camera_registry.h"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "platform/capture/camera_choice.h"
#include "platform/capture/capture_devices.h"
#include "platform/orientation_sensor.h"

namespace zentavio::platform::host {
namespace {

// The orientation sensor an installation brought, removed with its camera.
std::mutex sensorMutex;
std::shared_ptr<OrientationSensor> installedSensor;  // guarded by sensorMutex

}  // namespace

bool installCamera(const CameraInstallation& camera, std::string* reason) {
  std::optional<CaptureDeviceDescription> description =
      describeChosenCamera(camera.choice, reason);
  if (!description) return false;
  // Stays null without a series; the later steps use that to skip all sensor work.
  std::shared_ptr<OrientationSensor> sensor;
  if (!camera.orientationSeries.empty()) {
    try {
      sensor = std::make_shared<OrientationSensor>();
      sensor->setSeries(OrientationSensor::loadSeries(camera.orientationSeries));
    } catch (const std::runtime_error& error) {
      if (reason != nullptr) {
        *reason = "the orientation series " + camera.orientationSeries + ": " + error.what();
      }
      return false;
    }
  }
  description->finished = camera.finished;
  if (camera.observer || sensor) {
    // Captured by value: the callback outlives this call and the caller's CameraInstallation, and
    // it shares ownership of the sensor.
    description->observer = [observer = camera.observer,
                             sensor](const FrameObservation& observation) {
      // The next frame's reading, raised before that frame is delivered.
      if (sensor) sensor->step();
      if (!observer) return;
      CameraFrameReport report;
      report.deliveryIndex = observation.deliveryIndex;
      report.sourceIndex = observation.sourceIndex;
      report.readable = observation.readable;
      report.handlerTime = observation.handlerTime;
      // Without ground truth the report keeps its defaults, hasTruth false and a zeroed pose.
      if (observation.truth != nullptr) {
        report.hasTruth = true;
        report.pose = observation.truth->pose;
        report.corners = observation.truth->corners;
        report.visible = observation.truth->visible;
      }
      observer(report);
    };
  }
  // Checked ahead of install() so that this refusal leaves no device behind.
  if (sensor) {
    std::lock_guard lock(sensorMutex);
    if (installedSensor) {
      if (reason != nullptr) *reason = "an orientation series is already installed";
      return false;
    }
  }
  if (!CaptureDevices::install(std::move(*description), reason)) return false;
  if (sensor) {
    std::lock_guard lock(sensorMutex);
    installedSensor = sensor;
    OrientationSensor::installDefault(sensor);
    // Raises reading 0 for frame 0; the observer then raises reading 1 after frame 0, and so on.
    sensor->step();
  }
  return true;
}

bool removeCamera(const std::string& id) {
  if (!CaptureDevices::remove(id)) return false;
  std::lock_guard lock(sensorMutex);
  if (installedSensor) {
    // A default sensor that someone else has set in the meantime is left in place.
    if (OrientationSensor::getDefault() == installedSensor)
      OrientationSensor::installDefault(nullptr);
    installedSensor = nullptr;
  }
  return true;
}

// Like other lookups, this may be the call that reads VELMAR_CAMERA and installs its device.
std::vector<std::string> installedCameras() { return CaptureDevices::installedIds(); }

}  // namespace zentavio::platform::host
