// The public cloud-recognition classes over a core client that answers at once: what the
// handlers receive, the snapshots of answers, the region values, the configuration applied to
// the core, and the conflict bridge.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/cloud_recognition_service.h"
#include "api/cloud_recognition_service_configuration.h"
#include "api/cloud_recognition_service_response.h"
#include "api/component/delegate.h"
#include "sdk/cloud/cloud_recognition_service_internal.h"

namespace zentavio::sdk::api {
namespace {

using component::makeDelegate;
using component::makeObject;
using component::Ref;
using component::S_OK;
using universal_sdk::CloudRecognitionServiceConfigurationInternal;
using universal_sdk::CloudRecognitionServiceResponseInternal;

// Answers every call at once with what the test put in.
class FakeCore : public sdk::CloudRecognitionService {
 public:
  const std::string& getClientToken() const override { return token; }
  const std::string& getGroupId() const override { return group; }
  const std::string& getTargetCollectionId() const override { return collection; }
  bool isInitialized() const override { return true; }
  bool checkInitialized() const override { return true; }
  // Reports failure at every call, which lets a test check that both the flag and the error's
  // message reach the handler.
  void initialize(InitializationCallable completion) override {
    if (completion) completion(false, std::make_unique<sdk::Error>(1001, "d", "init failed"));
  }
  void recognize(ResponseCallable onResponse) override { answer(onResponse); }
  void startContinuousRecognition(std::chrono::milliseconds, InterruptionCallable interruption,
                                  ResponseCallable onResponse) override {
    // The pause is 4294967296 + 1000 = 4294968296 ms, too large for the handler's int32_t. Its low
    // 32 bits are 1000, so a handler that sees 1000 shows how the value is narrowed.
    if (interruption) interruption(std::chrono::milliseconds((int64_t{1} << 32) + 1000));
    answer(onResponse);
  }
  bool isContinuousRecognitionRunning() const override { return false; }
  // Counted so that a test can tell that the call reached the core.
  void stopContinuousRecognition() override { ++stops; }

  // Shared by single and continuous recognition. Exactly one of the two arguments is non-null: the
  // error when fail is set, otherwise the response.
  void answer(const ResponseCallable& onResponse) {
    // Calling an empty std::function would throw std::bad_function_call.
    if (!onResponse) return;
    if (fail) {
      onResponse(nullptr, std::make_unique<sdk::Error>(1001, "d", "no"));
      return;
    }
    // The target description is filled in whatever recognized says, so an unrecognised answer
    // carries one too. The metadata ends in a newline to show that the text arrives untrimmed.
    auto core = std::make_unique<CloudRecognitionServiceResponseInternal>();
    core->recognized = recognized;
    core->targetInformations = universal_sdk::TargetInformationsInternal("poster", 4, -1);
    core->metadata = "{\"a\":1}\n";
    // Ownership moves to the callable and the fake keeps no pointer, so what the test reads later
    // must come from the public objects.
    onResponse(std::move(core), nullptr);
  }

  std::string token = "tok";
  std::string group = "g";
  std::string collection = "c";
  // Takes precedence over recognized, and both are read at call time, so a test can change them
  // between calls.
  bool fail = false;
  bool recognized = true;
  int stops = 0;
};

// What one handler call received, held by reference so that it can be examined after the handler
// has returned.
struct Seen {
  Ref<ICloudRecognitionServiceResponsePublicNonVirtuals> response;
  Ref<IErrorPublicNonVirtuals> error;
};

std::string text(const component::String& s) { return component::toStdString(s); }

// Because the fake answers inside the call, the results can be checked on the next line without
// waiting.
TEST(CloudRecognitionClassesTest, HandlersReceiveEitherAResponseOrAnError) {
  auto core = std::make_shared<FakeCore>();
  Ref<ICloudRecognitionServicePublicNonVirtuals> service(
      makeObject<CloudRecognitionService>(core));
  std::vector<Seen> seen;
  auto handler = makeDelegate<RecognitionHandler>(
      [&](ICloudRecognitionServiceResponsePublicNonVirtuals* response,
          IErrorPublicNonVirtuals* error) {
        seen.push_back({Ref<ICloudRecognitionServiceResponsePublicNonVirtuals>(response),
                        Ref<IErrorPublicNonVirtuals>(error)});
      });
  core->fail = true;
  ASSERT_EQ(service->Recognize(handler.get()), S_OK);
  core->fail = false;
  core->recognized = false;
  ASSERT_EQ(service->Recognize(handler.get()), S_OK);
  ASSERT_EQ(service->Recognize(nullptr), S_OK);  // nobody to tell
  // Three calls give two entries: the failure, then the unrecognised answer; the call with a null
  // handler adds none.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].response);
  ASSERT_TRUE(seen[0].error);
  component::String message;
  ASSERT_EQ(seen[0].error->get_Message(message.put()), S_OK);
  EXPECT_EQ(text(message), "no");

  // A response for an unrecognised image still has its target description, the same object
  // at every read, with the server's "none" height.
  ASSERT_TRUE(seen[1].response);
  EXPECT_FALSE(seen[1].error);
  bool recognized = true;
  ASSERT_EQ(seen[1].response->get_Recognized(&recognized), S_OK);
  EXPECT_FALSE(recognized);
  Ref<ITargetInformationsPublicNonVirtuals> first, second;
  ASSERT_EQ(seen[1].response->get_TargetInformations(first.put()), S_OK);
  ASSERT_EQ(seen[1].response->get_TargetInformations(second.put()), S_OK);
  EXPECT_EQ(first.get(), second.get());
  int32_t height = 0, rating = 0;
  ASSERT_EQ(first->get_PhysicalHeight(&height), S_OK);
  ASSERT_EQ(first->get_Rating(&rating), S_OK);
  EXPECT_EQ(height, -1);
  EXPECT_EQ(rating, 4);
  component::String metadata;
  ASSERT_EQ(seen[1].response->get_Metadata(metadata.put()), S_OK);
  EXPECT_EQ(text(metadata), "{\"a\":1}\n");

  // Strings are read anew, equal each time.
  component::String a, b;
  ASSERT_EQ(service->get_ClientToken(a.put()), S_OK);
  ASSERT_EQ(service->get_ClientToken(b.put()), S_OK);
  EXPECT_EQ(text(a), "tok");
  EXPECT_EQ(text(a), text(b));
  // Both strings are still held here, so different handles mean two separate strings and not one
  // address used again.
  EXPECT_NE(a.get(), b.get());

  // Initialisation's failure and continuous recognition's interruption (its low 32 bits).
  std::optional<bool> success;
  std::string initError;
  // The delegate is a temporary that lives until the end of this full expression. That covers the
  // whole call, and the fake completes within it.
  ASSERT_EQ(service->Initialize(makeDelegate<LoadCompletionHandler>(
                                    [&](bool ok, IErrorPublicNonVirtuals* error) {
                                      success = ok;
                                      component::String m;
                                      if (error != nullptr) error->get_Message(m.put());
                                      initError = text(m);
                                    })
                                    .get()),
            S_OK);
  // An empty optional does not equal false, so this also fails if the completion never ran.
  EXPECT_EQ(success, false);
  EXPECT_EQ(initError, "init failed");
  std::vector<int32_t> pauses;
  ASSERT_EQ(service->StartContinuousRecognition(
                250, makeDelegate<InterruptionHandler>([&](int32_t p) { pauses.push_back(p); }).get(),
                handler.get()),
            S_OK);
  EXPECT_EQ(pauses, std::vector<int32_t>{1000});
  ASSERT_EQ(service->StopContinuousRecognition(), S_OK);
  EXPECT_EQ(core->stops, 1);

  // Without a core client nothing happens and nothing fails.
  Ref<ICloudRecognitionServicePublicNonVirtuals> empty(
      makeObject<CloudRecognitionService>(nullptr));
  // With no core there is nobody to answer, yet the call still reports success.
  EXPECT_EQ(empty->Recognize(handler.get()), S_OK);
  component::String none;
  EXPECT_EQ(empty->get_GroupId(none.put()), S_OK);
  EXPECT_EQ(text(none), "");
}

TEST(CloudRecognitionClassesTest, RegionValuesAndTheConfigurationAppliedToTheCore) {
  // The region values are read from the activation factory itself, so no region object has to be
  // made.
  Ref<ICloudServerRegionStatics> regions(makeObject<CloudServerRegionActivationFactory>());
  component::String europe, americas;
  ASSERT_EQ(regions->get_Europe(europe.put()), S_OK);
  ASSERT_EQ(regions->get_Americas(americas.put()), S_OK);
  EXPECT_EQ(text(europe), "CloudRecognitionServerURL_Europe");
  EXPECT_EQ(text(americas), "CloudRecognitionServerURL_Americas");

  // One row per way of choosing a region. With nullopt the loop skips SetServerRegion altogether,
  // so that row tests the default; the Americas value and the address are expected in serverUrl
  // unchanged.
  struct Case {
    const char* name;
    std::optional<std::string> region;  // nullopt: a null string
    std::string expected;
  } cases[] = {
      {"never set", std::nullopt, "CloudRecognitionServerURL_Europe"},
      {"empty", std::string(), "CloudRecognitionServerURL_Europe"},
      {"Americas", std::string("CloudRecognitionServerURL_Americas"),
       "CloudRecognitionServerURL_Americas"},
      {"an address", std::string("https://recognition.example.com"),
       "https://recognition.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each row, so that a region set by one row cannot carry over into the
    // next.
    Ref<CloudRecognitionServiceConfiguration> configuration =
        makeObject<CloudRecognitionServiceConfiguration>();
    if (c.region) {
      ASSERT_EQ(configuration->SetServerRegion(component::toRuntimeString(*c.region).get()), S_OK);
    }
    CloudRecognitionServiceConfigurationInternal core;
    configuration->applyTo(core);
    EXPECT_EQ(core.serverUrl, c.expected);
    // No solver was set, so applying the configuration must leave the core's solver empty.
    EXPECT_FALSE(core.getTargetConflictSolver());
  }

  Ref<CloudRecognitionServiceConfiguration> closed =
      makeObject<CloudRecognitionServiceConfiguration>();
  ASSERT_EQ(closed->Close(), S_OK);
  // Closing twice is allowed; the setters are what fail afterwards.
  EXPECT_EQ(closed->Close(), S_OK);
  // The string is a valid region, so the failure comes from the closed state and not from the
  // argument.
  EXPECT_EQ(closed->SetServerRegion(americas.get()), component::RO_E_CLOSED);
  EXPECT_EQ(closed->SetTargetConflictSolver(nullptr), component::RO_E_CLOSED);
}

// Follows a conflict both ways: the core calls the bridge with its two targets, the application's
// solver sees them wrapped, and invoking the solution passes the choice to the core's
// continuation.
TEST(CloudRecognitionClassesTest, TheConflictBridgeHandsTheChosenTargetBack) {
  Ref<CloudRecognitionServiceConfiguration> configuration =
      makeObject<CloudRecognitionServiceConfiguration>();
  Ref<CloudRecognitionTargetConflictSolution> kept;
  Ref<ITargetInformationsPublicNonVirtuals> cloudSeen, localSeen;
  auto solver = makeDelegate<CloudRecognitionTargetConflictSolver>(
      [&](ITargetInformationsPublicNonVirtuals* cloud, ITargetInformationsPublicNonVirtuals* local,
          CloudRecognitionTargetConflictSolution* solution) {
        cloudSeen = Ref<ITargetInformationsPublicNonVirtuals>(cloud);
        localSeen = Ref<ITargetInformationsPublicNonVirtuals>(local);
        // Keeping the solution lets the test choose after the solver has returned, as an
        // application that first asks its user would.
        kept = Ref<CloudRecognitionTargetConflictSolution>(solution);
      });
  // Must come before applyTo, which is what gives the core its solver.
  ASSERT_EQ(configuration->SetTargetConflictSolver(solver.get()), S_OK);
  CloudRecognitionServiceConfigurationInternal core;
  configuration->applyTo(core);
  const sdk::CloudRecognitionTargetConflictSolver bridge = core.getTargetConflictSolver();
  ASSERT_TRUE(bridge);

  // The two targets differ in name alone, so the name read below proves that the cloud target came
  // first.
  auto cloud = std::make_shared<universal_sdk::TargetInformationsInternal>("new", 3, 120);
  auto local = std::make_shared<universal_sdk::TargetInformationsInternal>("old", 3, 120);
  std::vector<std::shared_ptr<sdk::TargetInformations>> chosen;
  bridge(cloud, local, [&](std::shared_ptr<sdk::TargetInformations> t) { chosen.push_back(t); });
  ASSERT_TRUE(kept);
  component::String name;
  ASSERT_EQ(cloudSeen->get_Name(name.put()), S_OK);
  EXPECT_EQ(text(name), "new");

  // Invoked after the solver returned: the conflict's own targets go back as the core's.
  ASSERT_EQ(kept->Invoke(localSeen.get()), S_OK);
  // A description from elsewhere (a response's) passes an empty choice.
  Ref<ITargetInformationsPublicNonVirtuals> fromResponse(
      makeObject<TargetInformations>(universal_sdk::TargetInformationsInternal("x", 1, 1)));
  ASSERT_EQ(kept->Invoke(fromResponse.get()), S_OK);
  ASSERT_EQ(kept->Invoke(nullptr), S_OK);
  // One solution was invoked three times and each call reached the continuation, so a solution is
  // not used up by its first choice.
  ASSERT_EQ(chosen.size(), 3u);
  // Compares shared pointers, so the core must get back the very object it passed in and not an
  // equal copy.
  EXPECT_EQ(chosen[0], local);
  EXPECT_EQ(chosen[1], nullptr);
  EXPECT_EQ(chosen[2], nullptr);

  // An empty continuation makes the invocation fail instead of crashing.
  bridge(cloud, local, nullptr);
  // The second bridge call ran the solver again and replaced kept and cloudSeen, so this
  // invocation meets the empty continuation and not the earlier one.
  EXPECT_NE(kept->Invoke(cloudSeen.get()), S_OK);
}

}  // namespace
}  // namespace zentavio::sdk::api
