#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/async_operation.h"

namespace zentavio::platform::host {

// Focus modes of a focus control.
enum class FocusMode : int32_t { Auto = 0, Single = 1, Continuous = 2, Manual = 3 };
// How a zoom change is applied.
enum class ZoomTransitionMode : int32_t { Auto = 0, Direct = 1, Smooth = 2 };

// What a device offers of each control; a control left empty is missing on the device.
struct ZoomDescription {
  bool supported = true;
  float min = 1.0f;
  float max = 4.0f;
  float step = 0.1f;
  float value = 1.0f;
  std::vector<ZoomTransitionMode> transitionModes{ZoomTransitionMode::Direct};
};
struct FocusDescription {
  bool supported = true;
  std::vector<FocusMode> modes{FocusMode::Auto, FocusMode::Single, FocusMode::Continuous,
                               FocusMode::Manual};
  uint32_t min = 0;
  uint32_t max = 1000;
  uint32_t value = 0;
};
// Exposure durations are signed counts of 100 ns.
struct ExposureDescription {
  bool supported = true;
  int64_t min = 100;
  int64_t max = 10000000;
  int64_t step = 100;
  int64_t value = 330000;
};
struct RegionsOfInterestDescription {
  bool autoFocusSupported = true;
  bool autoExposureSupported = true;
};
struct TorchDescription {
  bool supported = true;
  bool powerSupported = true;
  float power = 100.0f;
};
struct DeviceControlsDescription {
  std::optional<ZoomDescription> zoom;
  std::optional<FocusDescription> focus;
  std::optional<ExposureDescription> exposure;
  std::optional<RegionsOfInterestDescription> regionsOfInterest;
  std::optional<TorchDescription> torch;

  // Every control, with the defaults above.
  static DeviceControlsDescription all() {
    return DeviceControlsDescription{ZoomDescription{}, FocusDescription{}, ExposureDescription{},
                                     RegionsOfInterestDescription{}, TorchDescription{}};
  }
};

struct ZoomSettings {
  float value = 1.0f;
  ZoomTransitionMode mode = ZoomTransitionMode::Auto;
};
struct FocusSettings {
  FocusMode mode = FocusMode::Auto;
  int32_t autoFocusRange = 0;  // 0: full range
};
struct RegionOfInterest {
  bool autoFocusEnabled = false;
  bool autoExposureEnabled = false;
  float x = 0.0f;  // bounds
  float y = 0.0f;
  float width = 0.0f;
  float height = 0.0f;
  bool boundsNormalized = true;
  int32_t type = 0;
  uint32_t weight = 0;
};

// The state of one device's controls, shared by every session on the device: the values, the
// call log and the calls made to fail. Every call of a control is logged as
// "<control>.<operation>" followed by its arguments in parentheses, in call order; tests read
// the log. A call made to fail throws AsyncFailure when it is synchronous and ends its action
// with the failure when it is asynchronous. Asynchronous operations run through OperationGates
// (GatedOperation::DeviceControl). Safe from any thread.
class DeviceControlState : public std::enable_shared_from_this<DeviceControlState> {
 public:
  explicit DeviceControlState(DeviceControlsDescription description);

  std::vector<std::string> callLog() const;
  void clearCallLog();
  // Makes every later call named `operation` ("focus.lock", "zoom.configure", ...) fail.
  void failCall(const std::string& operation, int32_t code, std::string message);
  void stopFailing(const std::string& operation);

  // The layer's side.
  // Logs the call; throws for a failing synchronous call.
  void syncCall(const std::string& operation, const std::string& arguments);
  // Logs the call and returns an action that runs `effect` through the gates, or fails.
  AsyncAction asyncCall(const std::string& operation, const std::string& arguments,
                        std::function<void()> effect);
  // Reads or changes the values under the lock.
  template <typename Fn>
  auto withValues(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return fn(values_);
  }
  bool torchEnabled() const;
  void setTorchEnabled(bool enabled);
  std::vector<RegionOfInterest> regions() const;
  void setRegions(std::vector<RegionOfInterest> regions);

 private:
  void log(const std::string& operation, const std::string& arguments);

  mutable std::mutex mutex_;
  DeviceControlsDescription values_;                        // guarded by mutex_
  bool torchEnabled_ = false;                               // guarded by mutex_
  std::vector<RegionOfInterest> regions_;                   // guarded by mutex_
  std::vector<std::string> log_;                            // guarded by mutex_
  std::map<std::string, AsyncError> failing_;               // guarded by mutex_
};

class ZoomControl {
 public:
  explicit ZoomControl(std::shared_ptr<DeviceControlState> state) : state_(std::move(state)) {}
  bool supported() const;
  float max() const;
  float min() const;
  float step() const;
  float value() const;
  std::vector<ZoomTransitionMode> supportedModes() const;
  void configure(const ZoomSettings& settings);

 private:
  std::shared_ptr<DeviceControlState> state_;
};

class FocusControl {
 public:
  explicit FocusControl(std::shared_ptr<DeviceControlState> state) : state_(std::move(state)) {}
  bool supported() const;
  std::vector<FocusMode> supportedFocusModes() const;
  uint32_t value() const;
  uint32_t min() const;
  uint32_t max() const;
  AsyncAction setValueAsync(uint32_t value);
  AsyncAction lockAsync();
  AsyncAction unlockAsync();
  void configure(const FocusSettings& settings);
  AsyncAction focusAsync();

 private:
  std::shared_ptr<DeviceControlState> state_;
};

class ExposureControl {
 public:
  explicit ExposureControl(std::shared_ptr<DeviceControlState> state) : state_(std::move(state)) {}
  bool supported() const;
  int64_t min() const;
  int64_t max() const;
  int64_t step() const;
  int64_t value() const;
  AsyncAction setValueAsync(int64_t duration);
  AsyncAction setAutoAsync(bool enabled);

 private:
  std::shared_ptr<DeviceControlState> state_;
};

class RegionsOfInterestControl {
 public:
  explicit RegionsOfInterestControl(std::shared_ptr<DeviceControlState> state)
      : state_(std::move(state)) {}
  bool autoFocusSupported() const;
  bool autoExposureSupported() const;
  AsyncAction setRegionsWithLockAsync(const std::vector<RegionOfInterest>& regions, bool lock);

 private:
  std::shared_ptr<DeviceControlState> state_;
};

class TorchControl {
 public:
  explicit TorchControl(std::shared_ptr<DeviceControlState> state) : state_(std::move(state)) {}
  bool supported() const;
  bool powerSupported() const;
  bool enabled() const;
  void setEnabled(bool enabled);
  float powerPercent() const;
  void setPowerPercent(float percent);

 private:
  std::shared_ptr<DeviceControlState> state_;
};

// The controls of a capture session's device; each control is null when the device lacks it.
class VideoDeviceController {
 public:
  explicit VideoDeviceController(std::shared_ptr<DeviceControlState> state);

  std::shared_ptr<ZoomControl> zoomControl() const { return zoom_; }
  std::shared_ptr<FocusControl> focusControl() const { return focus_; }
  std::shared_ptr<ExposureControl> exposureControl() const { return exposure_; }
  std::shared_ptr<RegionsOfInterestControl> regionsOfInterestControl() const { return regions_; }
  std::shared_ptr<TorchControl> torchControl() const { return torch_; }
  const std::shared_ptr<DeviceControlState>& state() const { return state_; }

 private:
  std::shared_ptr<DeviceControlState> state_;
  std::shared_ptr<ZoomControl> zoom_;
  std::shared_ptr<FocusControl> focus_;
  std::shared_ptr<ExposureControl> exposure_;
  std::shared_ptr<RegionsOfInterestControl> regions_;
  std::shared_ptr<TorchControl> torch_;
};

}  // namespace zentavio::platform::host
