#include "sdk/core/observable_parameter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/core/camera_parameters.h"
#include "sdk/core/runtime_parameters.h"

namespace zentavio::sdk {
namespace {

// A capture thread sets the value in a loop while this thread adds and removes handlers. Once
// removeHandler has returned, the removed handler is not running and is never called again.
TEST(ObservableParameterConcurrency, RemovedHandlerIsNeverCalledAgain) {
  ObservableParameter<Size<int>> frameSize(false, Size<int>(0, 0));
  std::atomic<bool> done{false};
  std::thread capture([&] {
    for (int i = 0; !done.load(); i = (i + 1) % 1000000) frameSize.set(Size<int>(i, i + 1));
  });

  struct Watch {
    std::atomic<int> calls{0};
    std::atomic<bool> running{false};
    std::atomic<bool> removed{false};
    std::atomic<int> lateCalls{0};
  };
  int runningAfterRemoval = 0;
  int lateCalls = 0;
  for (int round = 0; round < 300; ++round) {
    auto watch = std::make_shared<Watch>();
    const int key = 0;
    frameSize.addHandler(
        &key,
        [watch](const Size<int>& size) {
          watch->running = true;
          if (watch->removed.load()) watch->lateCalls.fetch_add(1);
          EXPECT_EQ(size.height, size.width + 1);
          watch->calls.fetch_add(1);
          watch->running = false;
        },
        /*silent=*/true);
    while (watch->calls.load() == 0) std::this_thread::yield();  // the capture thread calls it
    frameSize.removeHandler(&key);
    runningAfterRemoval += watch->running.load() ? 1 : 0;
    watch->removed = true;
    const int callsAtRemoval = watch->calls.load();
    // Let the capture thread run on for a while, then count again.
    const Size<int> seen = frameSize.getValue();
    while (frameSize.getValue() == seen) std::this_thread::yield();
    lateCalls += watch->lateCalls.load() + (watch->calls.load() - callsAtRemoval);
  }
  done = true;
  capture.join();
  EXPECT_EQ(runningAfterRemoval, 0);
  EXPECT_EQ(lateCalls, 0);
}

}  // namespace
}  // namespace zentavio::sdk
