#include "platform/system/main_view.h"

#include <mutex>

namespace zentavio::platform::host {

namespace {
// Never destroyed: an SDK object still alive while the process exits closes on the view's
// dispatcher.
std::mutex& viewMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
std::shared_ptr<MainView>& runningView() {  // guarded by viewMutex()
  static std::shared_ptr<MainView>* const view = new std::shared_ptr<MainView>;
  return *view;
}
}  // namespace

std::shared_ptr<MainView> MainView::start() {
  std::lock_guard lock(viewMutex());
  if (!runningView()) runningView().reset(new MainView(Dispatcher::create()));
  return runningView();
}

std::shared_ptr<MainView> MainView::current() {
  std::lock_guard lock(viewMutex());
  return runningView();
}

void MainView::stop() {
  std::shared_ptr<MainView> view;
  {
    std::lock_guard lock(viewMutex());
    view.swap(runningView());
  }
  if (view) view->dispatcher()->stop();
}

}  // namespace zentavio::platform::host
