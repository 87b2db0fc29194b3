/*
 * Checks the base tracker through a small subclass that writes its reactions into a list owned by
 * the test, so the order of tracker and handler can be compared as one sequence. The other cases
 * cover the missing handler, the empty identifier and the width and kind limits. A last test calls
 * the default image tracker observer.
 */
#include "sdk/trackers/base_tracker.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sdk/trackers/image_tracker_observer.h"

namespace zentavio::universal_sdk {
namespace {

class CountingTracker : public BaseTracker {
 public:
  CountingTracker(BaseTrackerConfiguration configuration, std::vector<std::string>& calls)
      : BaseTracker("com.zentavio.dovrelir_image_tracking_module", configuration), calls_(calls) {}
  std::string getName() override { return "CountingTracker"; }
  void onEnabledChanged(bool enabled) override {
    calls_.push_back(enabled ? "onEnabledChanged(true)" : "onEnabledChanged(false)");
  }

 private:
  // Shared with the handler lambda of the first test, and has to outlive the tracker.
  std::vector<std::string>& calls_;
};

TEST(BaseTrackerTest, OnlyAChangeOfTheFlagReachesTheTrackerAndThenTheHandler) {
  std::vector<std::string> calls;
  CountingTracker tracker(BaseTrackerConfiguration(), calls);
  tracker.setEnabledChangedHandler([&](BaseTracker* changed, bool enabled) {
    EXPECT_EQ(changed, &tracker);
    calls.push_back(enabled ? "handler(true)" : "handler(false)");
  });
  tracker.setEnabled(true);  // already enabled
  EXPECT_TRUE(calls.empty());
  tracker.setEnabled(false);
  tracker.setEnabled(false);
  tracker.setEnabled(true);
  // Three calls make two changes: the repeated false adds nothing, so four entries remain, with
  // the tracker's own ahead of the handler's each time.
  EXPECT_EQ(calls, (std::vector<std::string>{"onEnabledChanged(false)", "handler(false)",
                                             "onEnabledChanged(true)", "handler(true)"}));
}

TEST(BaseTrackerTest, AChangeWithoutAHandlerThrows) {
  std::vector<std::string> calls;
  // Starting disabled makes setEnabled(true) a real change; with the default configuration it
  // would return before reaching the empty handler.
  CountingTracker tracker(BaseTrackerConfiguration(false), calls);
  EXPECT_THROW(tracker.setEnabled(true), std::bad_function_call);
}

TEST(BaseTrackerTest, AnEmptyEngineIdentifierIsRefused) {
  struct Unnamed : BaseTracker {
    Unnamed() : BaseTracker("", BaseTrackerConfiguration()) {}
    std::string getName() override { return ""; }
    void onEnabledChanged(bool) override {}
  };
  try {
    // The base constructor throws, so the next line runs only if the empty identifier was
    // accepted.
    Unnamed unnamed;
    FAIL() << "built with an empty identifier";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "cv engine identifier is empty. This is not allowed!");
  }
}

TEST(BaseTrackerTest, HDRecognitionFollowsKindAndWidth) {
  struct Case {
    int32_t kind;
    int width;
    bool allowed;
  };
  // 721 is the smallest width that passes and 720 just fails; kind 3 shows that only 0 and 2
  // qualify, not everything except 1.
  const Case cases[] = {{0, 721, true},  {2, 721, true},  {1, 721, false}, {3, 721, false},
                        {0, 720, false}, {2, 720, false}, {1, 720, false}};
  std::vector<std::string> calls;
  for (const Case& c : cases) {
    CountingTracker tracker(BaseTrackerConfiguration(true, true, true, true, c.kind), calls);
    EXPECT_EQ(tracker.allowsHDRecognition(c.width, 480), c.allowed)
        << "kind " << c.kind << ", width " << c.width;
  }
}

TEST(ImageTrackerObserverTest, AnObserverThatOverridesNothingTakesEveryCall) {
  sdk::ImageTrackerObserver observer;
  observer.didLoadTargets();
  observer.didEncounterError(sdk::Error(1, "com.zentavio.image_tracker", "x", nullptr, true));
  observer.didProcessFrame(sdk::FrameRecord{3, 4, 5});
  observer.didStop();
}

}  // namespace
}  // namespace zentavio::universal_sdk
