/*
 * Keeps one process-wide display object whose orientations sit under its own mutex and whose
 * handlers live in an Event. The object is created on the first request made while a main view
 * runs, and it outlives that view: a later view gets the same object, handlers included, until
 * reset() drops it. Raising stores the new orientation first and then runs the handlers on the
 * view's dispatcher thread.
 */
#include "platform/system/display_information.h"

#include "platform/system/main_view.h"

namespace zentavio::platform::host {
namespace {

// Never destroyed: an SDK object alive at the process's exit still follows the display.
std::mutex& displayMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<DisplayInformation>& display() {
  static std::shared_ptr<DisplayInformation>* const instance =
      new std::shared_ptr<DisplayInformation>;
  return *instance;
}

}  // namespace

std::shared_ptr<DisplayInformation> DisplayInformation::getForCurrentView() {
  if (!MainView::current()) return nullptr;
  std::lock_guard lock(displayMutex());
  // The constructor is private, so std::make_shared could not reach it.
  if (!display()) display().reset(new DisplayInformation());
  return display();
}

DisplayOrientation DisplayInformation::currentOrientation() const {
  std::lock_guard lock(mutex_);
  return current_;
}

DisplayOrientation DisplayInformation::nativeOrientation() const {
  std::lock_guard lock(mutex_);
  return native_;
}

EventToken DisplayInformation::addOrientationChanged(OrientationChangedHandler handler) {
  return orientationChanged_.add(std::move(handler));
}

bool DisplayInformation::removeOrientationChanged(EventToken token) {
  return orientationChanged_.remove(token);
}

void DisplayInformation::setOrientations(DisplayOrientation native, DisplayOrientation current) {
  std::lock_guard lock(mutex_);
  native_ = native;
  current_ = current;
}

void DisplayInformation::raiseOrientationChanged(DisplayOrientation current) {
  {
    // The lock ends before the handlers run: a handler that calls currentOrientation() takes
    // mutex_ again, and std::mutex is not recursive.
    std::lock_guard lock(mutex_);
    current_ = current;
  }
  std::shared_ptr<MainView> view = MainView::current();
  if (!view) return;
  // On the dispatcher's own thread the handlers run directly, since waiting there for queued work
  // would block the thread that has to run it.
  if (view->dispatcher()->hasThreadAccess()) {
    orientationChanged_.raise(*this);
    return;
  }
  view->dispatcher()->runAsync([this] { orientationChanged_.raise(*this); }).wait();
}

void DisplayInformation::reset() {
  std::lock_guard lock(displayMutex());
  // Handlers still registered stay with the old display, which their owners may still hold.
  display().reset();
}

}  // namespace zentavio::platform::host
