/*
 * Simulates a camera's controls in memory, so that tests can see which calls were made and make
 * chosen ones fail. The control classes are thin fronts over one DeviceControlState, which holds
 * the values, the call log and the failure switches. A call is first logged and checked for a set
 * failure, and only then reads or changes a value. Synchronous calls report a failure by throwing,
 * asynchronous ones through the returned action. Controllers built on the same state see each
 * other's changes and share one log.
 */
#include "platform/capture/device_controls.h"

#include <sstream>

#include "platform/system/operation_gates.h"

namespace zentavio::platform::host {

DeviceControlState::DeviceControlState(DeviceControlsDescription description)
    : values_(std::move(description)) {}

// Returns a copy in call order, with the calls of all controls on this state mixed together.
std::vector<std::string> DeviceControlState::callLog() const {
  std::lock_guard lock(mutex_);
  return log_;
}

// Clears the log only; values and failure switches stay as they are.
void DeviceControlState::clearCallLog() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// The name must be spelled exactly as it is logged, without arguments, such as "zoom.configure".
// The failure lasts until stopFailing(), and a second call for the same name replaces the first
// error.
void DeviceControlState::failCall(const std::string& operation, int32_t code,
                                  std::string message) {
  std::lock_guard lock(mutex_);
  failing_[operation] = AsyncError{code, std::move(message)};
}

void DeviceControlState::stopFailing(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failing_.erase(operation);
}

// The caller must hold mutex_. With no arguments the entry still has its brackets, as in
// "focus.lock()".
void DeviceControlState::log(const std::string& operation, const std::string& arguments) {
  log_.push_back(operation + "(" + arguments + ")");
}

// Getters come through here too, so merely reading a value adds a log entry. The entry is written
// before the failure check, so a call that throws is logged as well.
void DeviceControlState::syncCall(const std::string& operation, const std::string& arguments) {
  std::unique_lock lock(mutex_);
  log(operation, arguments);
  auto failing = failing_.find(operation);
  if (failing == failing_.end()) return;
  // Copied while locked, since another thread may replace or erase the entry once the lock is
  // released.
  const AsyncError error = failing->second;
  lock.unlock();
  throw AsyncFailure(error.code, error.message);
}

// Logging and the failure check happen at the call, not when the gated work runs. A failure set
// afterwards therefore does not touch work already waiting.
AsyncAction DeviceControlState::asyncCall(const std::string& operation,
                                          const std::string& arguments,
                                          std::function<void()> effect) {
  std::optional<AsyncError> failure;
  {
    std::lock_guard lock(mutex_);
    log(operation, arguments);
    auto failing = failing_.find(operation);
    if (failing != failing_.end()) failure = failing->second;
  }
  // A failing call skips both the gate and the effect, so the values stay unchanged.
  if (failure) return AsyncAction::failed(failure->code, failure->message);
  AsyncAction action = AsyncAction::started();
  // The held work keeps the state alive: a test may release it after the device is gone.
  std::shared_ptr<DeviceControlState> self = shared_from_this();
  // The effect runs without mutex_ held, because effects such as setRegions() take it themselves.
  // It comes before complete(), so whoever waits for the action then reads the new value.
  OperationGates::run(GatedOperation::DeviceControl, action.state(), [self, action, effect] {
    // Calls that are only logged pass an empty function, and invoking one would throw.
    if (effect) effect();
    action.complete();
  });
  return action;
}

bool DeviceControlState::torchEnabled() const {
  std::lock_guard lock(mutex_);
  return torchEnabled_;
}

void DeviceControlState::setTorchEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  torchEnabled_ = enabled;
}

// Shows the regions of the last request whose work has run, so a request still waiting at the gate
// is not included.
std::vector<RegionOfInterest> DeviceControlState::regions() const {
  std::lock_guard lock(mutex_);
  return regions_;
}

void DeviceControlState::setRegions(std::vector<RegionOfInterest> regions) {
  std::lock_guard lock(mutex_);
  regions_ = std::move(regions);
}

namespace {

// Uses default stream formatting, which decides how numbers look in the log: 2.0f becomes "2", and
// floats keep six significant digits. Scoped enums have no stream operator, so callers cast them
// to an integer first.
template <typename T>
std::string text(const T& value) {
  std::ostringstream stream;
  stream << value;
  return stream.str();
}

}  // namespace

// Zoom.
bool ZoomControl::supported() const {
  // A set failure throws here, before the value is read. The read below needs v.zoom to be
  // present, which holds because the controller creates this control only in that case; the other
  // controls follow the same pattern.
  state_->syncCall("zoom.supported", "");
  return state_->withValues([](auto& v) { return v.zoom->supported; });
}
float ZoomControl::max() const {
  state_->syncCall("zoom.max", "");
  return state_->withValues([](auto& v) { return v.zoom->max; });
}
float ZoomControl::min() const {
  state_->syncCall("zoom.min", "");
  return state_->withValues([](auto& v) { return v.zoom->min; });
}
float ZoomControl::step() const {
  state_->syncCall("zoom.step", "");
  return state_->withValues([](auto& v) { return v.zoom->step; });
}
float ZoomControl::value() const {
  state_->syncCall("zoom.value", "");
  return state_->withValues([](auto& v) { return v.zoom->value; });
}
std::vector<ZoomTransitionMode> ZoomControl::supportedModes() const {
  state_->syncCall("zoom.supportedModes", "");
  return state_->withValues([](auto& v) { return v.zoom->transitionModes; });
}
// Stores the value as given, without fitting it to min, max or step, while the mode goes only into
// the log. A value of 2.5 with a mode numbered 1 is logged as "zoom.configure(2.5,1)".
void ZoomControl::configure(const ZoomSettings& settings) {
  state_->syncCall("zoom.configure",
                   text(settings.value) + "," + text(static_cast<int32_t>(settings.mode)));
  state_->withValues([&](auto& v) { v.zoom->value = settings.value; });
}

// Focus.
bool FocusControl::supported() const {
  state_->syncCall("focus.supported", "");
  return state_->withValues([](auto& v) { return v.focus->supported; });
}
std::vector<FocusMode> FocusControl::supportedFocusModes() const {
  state_->syncCall("focus.supportedFocusModes", "");
  return state_->withValues([](auto& v) { return v.focus->modes; });
}
uint32_t FocusControl::value() const {
  state_->syncCall("focus.value", "");
  return state_->withValues([](auto& v) { return v.focus->value; });
}
uint32_t FocusControl::min() const {
  state_->syncCall("focus.min", "");
  return state_->withValues([](auto& v) { return v.focus->min; });
}
uint32_t FocusControl::max() const {
  state_->syncCall("focus.max", "");
  return state_->withValues([](auto& v) { return v.focus->max; });
}
AsyncAction FocusControl::setValueAsync(uint32_t value) {
  // The work holds the state rather than this control, which may be gone by the time it runs.
  // Until then value() returns the old setting.
  std::shared_ptr<DeviceControlState> state = state_;
  return state_->asyncCall("focus.setValue", text(value), [state, value] {
    state->withValues([value](auto& v) { v.focus->value = value; });
  });
}
// Locking, unlocking and focusing change no value; they are logged, can be made to fail and pass
// through the gate.
AsyncAction FocusControl::lockAsync() { return state_->asyncCall("focus.lock", "", {}); }
AsyncAction FocusControl::unlockAsync() { return state_->asyncCall("focus.unlock", "", {}); }
// Only logged: neither the mode nor the range is kept, and value() does not change.
void FocusControl::configure(const FocusSettings& settings) {
  state_->syncCall("focus.configure", text(static_cast<int32_t>(settings.mode)) + "," +
                                          text(settings.autoFocusRange));
}
AsyncAction FocusControl::focusAsync() { return state_->asyncCall("focus.focus", "", {}); }

// Exposure.
bool ExposureControl::supported() const {
  state_->syncCall("exposure.supported", "");
  return state_->withValues([](auto& v) { return v.exposure->supported; });
}
int64_t ExposureControl::min() const {
  state_->syncCall("exposure.min", "");
  return state_->withValues([](auto& v) { return v.exposure->min; });
}
int64_t ExposureControl::max() const {
  state_->syncCall("exposure.max", "");
  return state_->withValues([](auto& v) { return v.exposure->max; });
}
int64_t ExposureControl::step() const {
  state_->syncCall("exposure.step", "");
  return state_->withValues([](auto& v) { return v.exposure->step; });
}
int64_t ExposureControl::value() const {
  state_->syncCall("exposure.value", "");
  return state_->withValues([](auto& v) { return v.exposure->value; });
}
// As with focus, the log shows the requested duration at once, while value() follows when the work
// has run.
AsyncAction ExposureControl::setValueAsync(int64_t duration) {
  std::shared_ptr<DeviceControlState> state = state_;
  return state_->asyncCall("exposure.setValue", text(duration), [state, duration] {
    state->withValues([duration](auto& v) { v.exposure->value = duration; });
  });
}
// The switch is only logged, so the stored exposure value stays as it was.
AsyncAction ExposureControl::setAutoAsync(bool enabled) {
  return state_->asyncCall("exposure.setAuto", enabled ? "true" : "false", {});
}

// Regions of interest.
bool RegionsOfInterestControl::autoFocusSupported() const {
  state_->syncCall("regions.autoFocusSupported", "");
  return state_->withValues([](auto& v) { return v.regionsOfInterest->autoFocusSupported; });
}
bool RegionsOfInterestControl::autoExposureSupported() const {
  state_->syncCall("regions.autoExposureSupported", "");
  return state_->withValues([](auto& v) { return v.regionsOfInterest->autoExposureSupported; });
}
AsyncAction RegionsOfInterestControl::setRegionsWithLockAsync(
    const std::vector<RegionOfInterest>& regions, bool lock) {
  std::ostringstream arguments;
  // Each region ends in a comma and the lock word comes last: one region at 0,0 of size 1 by 1
  // with focus gives "{0,0,1,1,focus},lock". An empty list leaves just "lock" or "nolock".
  for (const RegionOfInterest& r : regions) {
    arguments << '{' << r.x << ',' << r.y << ',' << r.width << ',' << r.height
              << (r.autoFocusEnabled ? ",focus" : "") << (r.autoExposureEnabled ? ",exposure" : "")
              << "},";
  }
  arguments << (lock ? "lock" : "nolock");
  std::shared_ptr<DeviceControlState> state = state_;
  // Replaces the whole set, so an empty list clears it. The regions are copied into the work,
  // which may outlast the caller's vector; the lock flag is only logged.
  return state_->asyncCall("regions.setRegionsWithLock", arguments.str(),
                           [state, regions] { state->setRegions(regions); });
}

// Torch.
bool TorchControl::supported() const {
  state_->syncCall("torch.supported", "");
  return state_->withValues([](auto& v) { return v.torch->supported; });
}
bool TorchControl::powerSupported() const {
  state_->syncCall("torch.powerSupported", "");
  return state_->withValues([](auto& v) { return v.torch->powerSupported; });
}
bool TorchControl::enabled() const {
  state_->syncCall("torch.enabled", "");
  // On and off is held in the state's own flag, apart from the power in v.torch.
  return state_->torchEnabled();
}
void TorchControl::setEnabled(bool enabled) {
  // When this throws, the next line is not reached and the torch keeps its state.
  state_->syncCall("torch.setEnabled", enabled ? "true" : "false");
  state_->setTorchEnabled(enabled);
}
float TorchControl::powerPercent() const {
  state_->syncCall("torch.powerPercent", "");
  return state_->withValues([](auto& v) { return v.torch->power; });
}
// Sets the power alone; it does not switch the torch on or off.
void TorchControl::setPowerPercent(float percent) {
  state_->syncCall("torch.setPowerPercent", text(percent));
  state_->withValues([&](auto& v) { v.torch->power = percent; });
}

VideoDeviceController::VideoDeviceController(std::shared_ptr<DeviceControlState> state)
    : state_(std::move(state)) {
  // Uses the member, as the parameter has been moved from. A control is created when its
  // description is present, even if that says supported is false; otherwise its pointer is left
  // unset.
  state_->withValues([this](DeviceControlsDescription& v) {
    if (v.zoom) zoom_ = std::make_shared<ZoomControl>(state_);
    if (v.focus) focus_ = std::make_shared<FocusControl>(state_);
    if (v.exposure) exposure_ = std::make_shared<ExposureControl>(state_);
    if (v.regionsOfInterest) regions_ = std::make_shared<RegionsOfInterestControl>(state_);
    if (v.torch) torch_ = std::make_shared<TorchControl>(state_);
    return 0;
  });
}

}  // namespace zentavio::platform::host
