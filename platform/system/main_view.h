#pragma once

#include <memory>

#include "platform/system/dispatcher.h"

namespace zentavio::platform::host {

// The application's main view: one per process, absent until started. It owns the dispatcher
// on which camera enumeration, capture set-up and tear-down run. The platform component starts
// it when none runs; examples and tests start and stop it themselves.
class MainView {
 public:
  // The running view, or a new one with a new dispatcher thread.
  static std::shared_ptr<MainView> start();
  // The running view, or null.
  static std::shared_ptr<MainView> current();
  // Stops the running view's dispatcher (its queued work ends Canceled) and forgets the view.
  static void stop();

  const std::shared_ptr<Dispatcher>& dispatcher() const { return dispatcher_; }

 private:
  explicit MainView(std::shared_ptr<Dispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

  std::shared_ptr<Dispatcher> dispatcher_;
};

}  // namespace zentavio::platform::host
