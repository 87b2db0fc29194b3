#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/system/event.h"

namespace zentavio::platform::host {

// How the display is turned, with the platform's codes.
enum class DisplayOrientation : int32_t {
  None = 0,
  Landscape = 1,
  Portrait = 2,
  LandscapeFlipped = 4,
  PortraitFlipped = 8,
};

// Our stand-in for the main view's display information: its native and current orientation
// (landscape and landscape until told otherwise) and an orientation-changed event. There is
// one display per process. Applications read it on the main view's dispatcher thread; tests
// change the orientations and raise the event there with raiseOrientationChanged.
//
// Threads: the orientations are guarded by a mutex; handlers are added and removed by token
// from any thread (a removal from another thread waits for a call in progress).
class DisplayInformation {
 public:
  using OrientationChangedHandler = std::function<void(DisplayInformation&)>;

  // The display of the main view; null while no main view runs.
  static std::shared_ptr<DisplayInformation> getForCurrentView();

  DisplayOrientation currentOrientation() const;
  DisplayOrientation nativeOrientation() const;

  EventToken addOrientationChanged(OrientationChangedHandler handler);
  // False for an unknown token.
  bool removeOrientationChanged(EventToken token);
  bool hasOrientationChangedHandlers() const { return !orientationChanged_.empty(); }

  // For tests: the display's orientations; nothing is raised.
  void setOrientations(DisplayOrientation native, DisplayOrientation current);
  // For tests: sets the current orientation and raises the event on the main view's
  // dispatcher; returns when the handlers have run there (at once without a main view).
  void raiseOrientationChanged(DisplayOrientation current);
  // For tests: landscape and landscape again, every handler dropped.
  static void reset();

 private:
  DisplayInformation() = default;

  mutable std::mutex mutex_;
  DisplayOrientation native_ = DisplayOrientation::Landscape;   // guarded by mutex_
  DisplayOrientation current_ = DisplayOrientation::Landscape;  // guarded by mutex_
  Event<DisplayInformation&> orientationChanged_;
};

}  // namespace zentavio::platform::host
