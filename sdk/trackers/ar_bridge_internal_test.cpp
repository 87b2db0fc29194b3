/*
 * Exercises the bridge through the tracker manager against a scripted session. A fake tracking
 * module hands out a plugin whose bridge module binds handlers that read and write one shared
 * Session, so a test sets the state there and then checks which calls arrived and which errors the
 * listener got. The session plugin has to be installed before the bridge is created, since
 * handlers are bound during construction. Further tests cover a bridge without a plugin, the
 * manager's creation rules and a bridge that outlives its manager.
 */
#include "sdk/trackers/ar_bridge_internal.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/trackers/tracker_manager_internal_test_support.h"

namespace zentavio::universal_sdk {
namespace {

using namespace tracker_manager_internal_test;

// Records every error the bridge reports.
class RecordingListener : public sdk::ARBridgeErrorListener {
 public:
  // Keeps errors in arrival order, which the tests compare with the order of the requests.
  void didEncounterError(const sdk::Error& error) override { errors.push_back(error); }
  std::vector<sdk::Error> errors;
};

// What the test AR session answers and what reached it.
struct Session {
  int state = 0;
  // Only forwarded requests are logged; reading the state leaves no entry.
  std::vector<std::string> calls;
  // Non-owning pointers, used for counting attachments; they dangle once a bridge is released.
  std::vector<ARBridgeInternal*> attached;
  int detached = 0;
};

// The AR-bridge module of a platform tracking plugin: binds the bridge's handlers to a session.
class SessionModule : public sdk::ARBridgePluginModule {
 public:
  explicit SessionModule(Session* session) : session_(session) {}
  void attachBridge(ARBridgeInternal* bridge) override {
    session_->attached.push_back(bridge);
    // Reads the state at call time, so a test can change it after the bridge was attached. The
    // lambdas capture the module, which lives as long as the plugin the bridge holds.
    bridge->setSessionStateHandler([this] { return session_->state; });
    bridge->setResetSessionHandler([this] { session_->calls.push_back("reset"); });
    bridge->setTrackedCameraPoseHandler([this] {
      session_->calls.push_back("pose");
      sdk::Matrix4 pose;
      // Distinct values per axis let the test tell which translation element it reads back.
      pose.translate(1, 2, 3);
      return sdk::TrackedCameraPoseResult{pose, sdk::CallStatus::makeSuccess()};
    });
    bridge->setRaycastHandler([this](const sdk::RaycastQuery& query) {
      // Coordinates are cut to integers for a stable text: (320.0f, 240.0f) is logged as "raycast
      // 320 240".
      session_->calls.push_back("raycast " + std::to_string(static_cast<int>(query.x)) + " " +
                                std::to_string(static_cast<int>(query.y)));
      auto hit = std::make_shared<sdk::RaycastHit>();
      hit->distance = 2.5f;
      return sdk::RaycastResult{hit, sdk::CallStatus::makeSuccess()};
    });
  }
  void detachBridge(ARBridgeInternal* bridge) override {
    ++session_->detached;
    // Clearing this one handler is enough to stop every request, because each reads the state
    // before using its own handler.
    bridge->setSessionStateHandler(nullptr);
  }

 private:
  // Not owned; the session has to outlive the module, whose handlers and detachBridge write to it.
  Session* session_;
};

// A platform tracking module that supplies a plugin with the session module.
class SessionTrackingModule : public sdk::PlatformTrackingModule {
 public:
  explicit SessionTrackingModule(Session* session) : session_(session) {}
  void getTrackingPlugin(std::shared_ptr<sdk::Plugin>& plugin, int kind) override {
    kinds.push_back(kind);
    // Each call makes a new plugin with its own module, but all of them report to the same
    // session.
    plugin = std::make_shared<sdk::Plugin>("com.zentavio.arkit");
    plugin->setARBridgePluginModule(std::make_unique<SessionModule>(session_));
  }
  std::vector<int> kinds;

 private:
  Session* session_;
};

class ARBridgeTest : public TrackerManagerTest {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value, so callers that
  // need a bridge check for null themselves.
  std::shared_ptr<sdk::ARBridge> create() {
    auto [bridge, status] = manager_->createARBridge(listener_, nullptr);
    EXPECT_TRUE(status.succeeded()) << status.error.toString();
    return bridge;
  }
  // Call before create(): a bridge made earlier has already been attached, or left without
  // handlers.
  void useSessionPlugin() { sdk_->component().replaceTrackingModule(&trackingModule_); }

  std::shared_ptr<RecordingListener> listener_ = std::make_shared<RecordingListener>();
  Session session_;
  SessionTrackingModule trackingModule_{&session_};
};

TEST_F(ARBridgeTest, EachRequestReachesTheSessionOrAnswersWithTheStatesError) {
  useSessionPlugin();
  std::shared_ptr<sdk::ARBridge> bridge = create();
  ASSERT_NE(bridge, nullptr);
  ASSERT_EQ(session_.attached.size(), 1u);
  // The manager asked for a plugin exactly once, with kind 0.
  EXPECT_EQ(trackingModule_.kinds, std::vector<int>{0});
  EXPECT_NE(sdk_->getPluginManager().getPlugin("com.zentavio.arkit"), nullptr);

  // 0: not initialised, 1: not supported, 2: starting, 3 and 4: limited, 5: full tracking.
  // Per request: the session call made, or the error code (-1: none).
  struct Case {
    int state;
    int resetError;
    int poseError;
    int raycastError;
  };
  // For example, {2, -1, -1, 1003} means that while starting, reset and pose reach the session but
  // a raycast fails with 1003.
  const Case cases[] = {
      {0, -1, 1003, 1003}, {1, 1002, 1002, 1002}, {2, -1, -1, 1003},
      {3, -1, -1, 1001},   {4, -1, -1, 1001},     {5, -1, -1, -1},
  };
  // The order matters to the index checks after the loop: 0 is reset, 1 and 2 are pose, 3 to 5 are
  // raycast.
  const std::string messages[] = {
      "Could not reset the AR session because native AR functionalities are not supported in "
      "the first place.",
      "Could not retrieve tracked camera pose because native AR functionalities are not "
      "supported in the first place.",
      "Could not retrieve tracked camera pose because the AR session hasn't been initialized "
      "yet.",
      "Could not perform raycast because native AR functionalities are not supported in the "
      "first place.",
      "Could not perform raycast because the AR session hasn't been initialized yet.",
      "Could not perform raycast because the AR session isn't tracking yet or only tracking in "
      "a limited capacity. The raycast shall only be performed in a full tracking state.",
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("state " + std::to_string(c.state));
    session_.state = c.state;
    // One bridge serves all the states, so both logs are emptied to keep a case from seeing the
    // previous one's entries.
    session_.calls.clear();
    listener_->errors.clear();
    EXPECT_EQ(bridge->getSessionState(), c.state);

    bridge->resetSession();
    const sdk::TrackedCameraPoseResult pose = bridge->getTrackedCameraPose();
    const sdk::RaycastResult ray = bridge->raycast({320.0f, 240.0f});

    std::vector<std::string> expectedCalls;
    std::vector<int> expectedErrors;
    // Expectations are built in request order. State 2 gives calls {"reset", "pose"} and errors
    // {1003}; state 1 gives no calls and 1002 three times.
    if (c.resetError < 0)
      expectedCalls.push_back("reset");
    else
      expectedErrors.push_back(c.resetError);
    if (c.poseError < 0)
      expectedCalls.push_back("pose");
    else
      expectedErrors.push_back(c.poseError);
    if (c.raycastError < 0)
      expectedCalls.push_back("raycast 320 240");
    else
      expectedErrors.push_back(c.raycastError);
    EXPECT_EQ(session_.calls, expectedCalls);
    std::vector<int> reported;
    for (const sdk::Error& e : listener_->errors) {
      reported.push_back(e.getCode());
      EXPECT_EQ(e.getDomain(), "com.zentavio.arbridge");
      EXPECT_NE(std::find(std::begin(messages), std::end(messages), e.getMessage()),
                std::end(messages))
          << e.getMessage();
    }
    EXPECT_EQ(reported, expectedErrors);

    if (c.poseError < 0) {
      EXPECT_TRUE(pose.status.succeeded());
      // Element 13 is the y translation, the 2 from translate(1, 2, 3), which shows the handler's
      // pose came through unchanged.
      EXPECT_EQ(pose.pose.elementAt(13), 2.0f);
    } else {
      EXPECT_FALSE(pose.status.succeeded());
      EXPECT_EQ(pose.status.error.getCode(), c.poseError);
      // A refused pose request still returns a matrix, the default-constructed one, so callers
      // must look at the status.
      EXPECT_EQ(pose.pose, sdk::Matrix4());
    }
    if (c.raycastError < 0) {
      ASSERT_TRUE(ray.status.succeeded());
      ASSERT_NE(ray.hit, nullptr);
      EXPECT_EQ(ray.hit->distance, 2.5f);
    } else {
      EXPECT_FALSE(ray.status.succeeded());
      EXPECT_EQ(ray.status.error.getCode(), c.raycastError);
      EXPECT_EQ(ray.hit, nullptr);
    }
  }
  // Each operation has its own text for the same code.
  session_.state = 1;
  listener_->errors.clear();
  bridge->resetSession();
  bridge->getTrackedCameraPose();
  bridge->raycast({});
  ASSERT_EQ(listener_->errors.size(), 3u);
  EXPECT_EQ(listener_->errors[0].getMessage(), messages[0]);
  EXPECT_EQ(listener_->errors[1].getMessage(), messages[1]);
  // Index 3 is the raycast text for 1002; index 2 is the pose text for 1003, which state 1 does
  // not produce.
  EXPECT_EQ(listener_->errors[2].getMessage(), messages[3]);

  // The last bridge going detaches it and takes the platform's plugin away.
  bridge.reset();
  // Exactly one detach, made by the bridge's destructor.
  EXPECT_EQ(session_.detached, 1);
  EXPECT_EQ(sdk_->getPluginManager().getPlugin("com.zentavio.arkit"), nullptr);
  EXPECT_EQ(manager_->arBridgeCount(), 0);
}

TEST_F(ARBridgeTest, WithoutAPlatformPluginEveryRequestThrowsForTheMissingHandler) {
  // The platform offers no tracking plugin: the bridge is made and has no handlers.
  std::shared_ptr<sdk::ARBridge> bridge = create();
  ASSERT_NE(bridge, nullptr);
  EXPECT_THROW(bridge->getSessionState(), std::bad_function_call);
  EXPECT_THROW(bridge->resetSession(), std::bad_function_call);
  EXPECT_THROW(bridge->getTrackedCameraPose(), std::bad_function_call);
  EXPECT_THROW(bridge->raycast({}), std::bad_function_call);
  // The exception leaves getSessionState() before report() is reached, so the listener hears
  // nothing.
  EXPECT_TRUE(listener_->errors.empty());
  bridge.reset();
  EXPECT_EQ(manager_->arBridgeCount(), 0);
}

TEST_F(ARBridgeTest, CreationRules) {
  bool configured = false;
  auto [first, status] =
      manager_->createARBridge(listener_, [&](sdk::ARBridgeConfiguration&) { configured = true; });
  ASSERT_TRUE(status.succeeded());
  EXPECT_TRUE(configured);

  // One bridge at a time; the refused one is not configured.
  configured = false;
  auto [second, secondStatus] =
      manager_->createARBridge(listener_, [&](sdk::ARBridgeConfiguration&) { configured = true; });
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(secondStatus.error.getCode(), 1008);
  EXPECT_EQ(secondStatus.error.getMessage(), "Creating an additional AR Bridge is not allowed");
  EXPECT_FALSE(configured);
  // The refused attempt is not counted; only the bridge held by first is.
  EXPECT_EQ(manager_->arBridgeCount(), 1);

  // A platform-assisted instant tracker is refused beside a bridge, a plain one is not.
  auto [zovra, zovraStatus] = manager_->createInstantTracker(
      nullptr, [](sdk::InstantTrackerConfiguration& c) { c.setZovraEnabled(true); });
  // The bridge in first is still held here, and that is what causes the refusal.
  EXPECT_EQ(zovra, nullptr);
  EXPECT_EQ(zovraStatus.error.getCode(), 1010);
  EXPECT_EQ(zovraStatus.error.getMessage(),
            "Creating a ZOVRA enabled Instant Tracker additionally to a registered AR Bridge is "
            "not allowed");
  EXPECT_EQ(manager_->instantTrackerCount(), 0);
  auto [plain, plainStatus] = manager_->createInstantTracker(nullptr, nullptr);
  EXPECT_TRUE(plainStatus.succeeded()) << plainStatus.error.toString();
  plain.reset();

  // Releasing the only bridge frees the slot, so the next creation succeeds.
  first.reset();
  auto [again, againStatus] = manager_->createARBridge(listener_, nullptr);
  EXPECT_TRUE(againStatus.succeeded());
  again.reset();

  // A platform tracking plugin registered by someone else leaves no room for a bridge.
  ASSERT_TRUE(sdk_->getPluginManager()
                  .registerPlugin(std::make_shared<sdk::Plugin>("com.zentavio.arcore"))
                  .succeeded());
  auto [refused, refusedStatus] = manager_->createARBridge(listener_, nullptr);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(refusedStatus.error.getCode(), 1006);
  EXPECT_EQ(refusedStatus.error.getMessage(), "Failed to create AR Bridge");
  EXPECT_EQ(refusedStatus.error.getDomain(), "com.zentavio.tracker_manager");
  // A failed creation must leave the count at zero, or later bridges would be refused as
  // additional ones.
  EXPECT_EQ(manager_->arBridgeCount(), 0);
}

TEST_F(ARBridgeTest, ABridgeReleasedAfterTheManagerIsOnlyDeleted) {
  useSessionPlugin();
  std::shared_ptr<sdk::ARBridge> bridge = create();
  // The test still holds the bridge, so only the manager goes away here; the bridge and its plugin
  // remain.
  manager_.reset();
  ::testing::internal::CaptureStdout();
  // Output is captured around this release alone, so the text checked below comes from deleting
  // the bridge.
  bridge.reset();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // rfind with position 0 matches only at the start, making this a prefix check; the rest of the
  // text is left open.
  EXPECT_EQ(out.rfind("Zentavio SDK detected that the plugin '", 0), 0u) << out;
  // Detaching needs no manager, since the bridge itself holds the plugin that owns the module.
  EXPECT_EQ(session_.detached, 1);
  // Nothing but the deletion: the plugin stays registered.
  EXPECT_NE(sdk_->getPluginManager().getPlugin("com.zentavio.arkit"), nullptr);
}

}  // namespace
}  // namespace zentavio::universal_sdk
