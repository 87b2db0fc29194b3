#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zentavio::universal_sdk {

// The common base of the objects whose state an engine plugin module exchanges; it holds
// nothing of its own.
class IrStateExchange {
 public:
  virtual ~IrStateExchange() = default;
};

// What every tracker configuration starts with: the tracker's initial enabled flag and the
// `kind` the image module reads for high-resolution recognition (0 and 2 allow it, 1 never).
// The three further flags are kept; nothing reads them.
struct BaseTrackerConfiguration {
  BaseTrackerConfiguration(bool enabledFlag = true, bool secondFlag = true, bool thirdFlag = true,
                           bool fourthFlag = true, int32_t kindValue = 2)
      : enabled(enabledFlag),
        second(secondFlag),
        third(thirdFlag),
        fourth(fourthFlag),
        kind(kindValue) {}

  bool enabled;
  bool second;
  bool third;
  bool fourth;
  int32_t kind;
};

// The shared part of the SDK's trackers: the identifier of the engine tracking module that
// serves the tracker, its enabled flag and the handler through which the computer-vision
// service hears of a change. Used on the application's thread.
class BaseTracker : public IrStateExchange {
 public:
  using EnabledChangedHandler = std::function<void(BaseTracker*, bool)>;

  // Throws std::runtime_error for an empty identifier.
  BaseTracker(const std::string& cvEngineIdentifier, BaseTrackerConfiguration configuration);
  ~BaseTracker() override = default;

  virtual std::string getName() = 0;
  // The tracker's own reaction to a change of the flag, before the handler hears of it.
  virtual void onEnabledChanged(bool enabled) = 0;

  // A change runs onEnabledChanged, then the handler (std::bad_function_call when none is
  // set); the current value changes nothing.
  void setEnabled(bool enabled);
  void setEnabledChangedHandler(EnabledChangedHandler handler) {
    enabledChangedHandler_ = std::move(handler);
  }
  const std::string& getCvEngineIdentifier() const { return cvEngineIdentifier_; }
  // The flag setEnabled keeps (the computer-vision service's view of the tracker).
  bool isBaseEnabled() const { return enabled_.load(); }
  // True for a frame wider than 720 pixels when `kind` is 0 or 2.
  bool allowsHDRecognition(int frameWidth, int frameHeight) const;

 protected:
  bool baseEnabled() const { return enabled_.load(); }
  int32_t kind() const { return kind_; }

 private:
  std::string cvEngineIdentifier_;
  EnabledChangedHandler enabledChangedHandler_;
  std::atomic<bool> enabled_;  // read by loading completions on other threads
  int32_t kind_;
};

}  // namespace zentavio::universal_sdk
