// The cloud client against servers on 127.0.0.1: the local recognition server that runs the
// engine's recogniser, and scripted servers for the protocol's edge cases and for hostile ones
// (stalls, drips, endless bodies, a certificate the client does not trust).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_system.h"
#include "sdk/cloud/cloud_recognition_service_internal.h"
#include "sdk/cloud/cloud_recognition_test_server_test_support.h"
#include "sdk/cloud/cloud_recognition_test_support.h"
#include "sdk/network/cloud_recognition_data.h"
#include "sdk/network/test_https_server_test_support.h"
#include "sdk/network/tls_trust.h"
#include "sdk/cloud/cloud_recognition_regions.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/service_names.h"
#include "sdk/trackers/tracker_manager_internal.h"

namespace zentavio::universal_sdk::cloud_testing {
namespace {

using common_code::TransferLimits;
using common_code::testing::TestCertificates;
using common_code::testing::TestHttpsServer;
using common_code::testing::TestResponse;
using Clock = std::chrono::steady_clock;

constexpr const char* kInitializationPath = "/v4/g/g1/i/c1/initialization";
constexpr const char* kRecognitionPath = "/v4/g/g1/i/c1/recognition";
constexpr const char* kServiceDomain = "com.zentavio.cloud_recognition_service";

// Small limits, so a hostile answer ends in about a second; the server would hold out for 30.
TransferLimits smallLimits() {
  TransferLimits limits;
  limits.maxBodyBytes = 64 * 1024;
  limits.lowSpeedBytesPerSecond = 64;
  limits.lowSpeedSeconds = 1;
  limits.smallResourceBytes = 8 * 1024;
  limits.smallResourceSeconds = 2;
  return limits;
}
constexpr auto kEndsWithin = 12s;

// Records the client's notifications as an image tracker would receive them.
class RecordingObserver : public CloudRecognitionServiceInternalObservable {
 public:
  void cloudRecognitionInitialized(CloudRecognitionServiceInterface&) override {
    add("initialized");
  }
  void cloudRecognitionRecognized(const CloudRecognitionServiceInterface&,
                                  const CloudRecognitionData& data) override {
    std::ostringstream bytes;
    bytes << data.targetData->rdbuf();
    std::lock_guard lock(mutex_);
    events.push_back("recognized " + data.targetName + " " +
                     std::to_string(data.physicalHeight) + " " +
                     std::to_string(bytes.str().size()));
    targetJson = data.targetJson;
    changed_.notify_all();
  }
  void cloudRecognitionInitializationFailed(CloudRecognitionServiceInterface&,
                                            const std::string& message) override {
    add("failed " + message);
  }
  void cloudRecognitionServiceDestroyed() override { add("destroyed"); }

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return events;
  }
  // The observers hear of a target after the application's callable: waits for them.
  bool waitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return events.size() >= count; });
  }
  std::string json() {
    std::lock_guard lock(mutex_);
    return targetJson;
  }

 private:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events.push_back(std::move(event));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events;
  std::string targetJson;
};

class CloudRecognitionServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "cloud_ca_XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    caFile_ = new std::string(pattern);
    certificates_ = new TestCertificates(*caFile_);
  }
  static void TearDownTestSuite() {
    delete certificates_;
    common_code::removePath(*caFile_);
    delete caFile_;
  }
  void SetUp() override { common_code::setTrustedCertificateAuthoritiesFile(*caFile_); }
  void TearDown() override {
    client_.reset();
    common_code::setTrustedCertificateAuthoritiesFile("");
  }

  void makeClient(const std::string& base, const std::string& group = "g1",
                  TransferLimits limits = {}) {
    client_ = std::make_unique<CloudRecognitionServiceInternal>(
        &sdk_, CloudRecognitionTestServer::kToken, group, "c1", base, nullptr, limits);
  }

  static std::string* caFile_;
  static TestCertificates* certificates_;
  FakeSdk sdk_;
  std::unique_ptr<CloudRecognitionServiceInternal> client_;
};

std::string* CloudRecognitionServiceTest::caFile_ = nullptr;
TestCertificates* CloudRecognitionServiceTest::certificates_ = nullptr;

// The engine recognises the photograph in the uploaded JPEG on the server; the client fetches
// its data, answers the application and hands the data to its observers.
TEST_F(CloudRecognitionServiceTest, ACameraFrameHoldingATargetIsRecognisedByTheLocalServer) {
  CloudTarget chelsea{"chelsea", readFileBytes(velmar::photos::photoPath("chelsea.png")),
                      Json::Value(Json::objectValue), 120, "4"};
  chelsea.metadata["info"] = "cat";
  CloudTarget rocket{"rocket", readFileBytes(velmar::photos::photoPath("rocket.jpg")),
                     Json::Value(), -1, "3"};
  CloudRecognitionTestServer server(certificates_->trusted(), {chelsea, rocket});
  ASSERT_EQ(server.loadedTargets(), 2);
  makeClient(server.baseAddress());
  RecordingObserver observer;
  client_->addObserver(&observer);
  // The client goes before the observer, whatever the test's outcome.
  struct Leave {
    std::unique_ptr<CloudRecognitionServiceInternal>& client;
    ~Leave() { client.reset(); }
  } leave{client_};

  Answers answers;
  client_->initialize(answers.initialization());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_TRUE(answers.at(0).recognized);
  EXPECT_TRUE(client_->isInitialized());
  EXPECT_EQ(client_->getInitializationState(), 2);

  client_->recognize(answers.callable());
  std::vector<sdk::ManagedCameraFrame> frames = photoFrame("chelsea.png", 1.3f).delivery();
  client_->cameraFramesAvailable(frames);
  ASSERT_TRUE(answers.waitFor(2, 60s));
  const Answers::Answer& answer = answers.at(1);
  ASSERT_EQ(answer.error, nullptr) << answer.error->toString();
  ASSERT_TRUE(answer.hasResponse);
  EXPECT_TRUE(answer.recognized);
  EXPECT_EQ(answer.name, "chelsea");
  EXPECT_EQ(answer.rating, 4);
  EXPECT_EQ(answer.physicalHeight, 120);
  EXPECT_EQ(answer.metadata, "{\"info\":\"cat\"}\n");
  EXPECT_EQ(client_->getInitializationState(), 3);
  ASSERT_TRUE(observer.waitFor(1));
  const std::vector<std::string> events = observer.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "recognized chelsea 120 " + std::to_string(chelsea.imageBytes.size()));
  EXPECT_NE(observer.json().find("\"name\":\"chelsea\""), std::string::npos);
  EXPECT_EQ(observer.json().back(), '\n');

  // The upload: a 640 x 360 JPEG with the client's headers.
  const std::vector<common_code::testing::RecordedRequest> requests = server.http().requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, std::string(kInitializationPath) + "?response=v2");
  EXPECT_EQ(requests[1].target, std::string(kRecognitionPath) + "?response=v2");
  EXPECT_EQ(requests[1].body.substr(0, 2), "\xFF\xD8");
  velmar::Layer<unsigned char> upload;
  ASSERT_TRUE(velmar::decodeImage(reinterpret_cast<const unsigned char*>(requests[1].body.data()),
                                  requests[1].body.size(), upload, true));
  EXPECT_EQ(upload.width, 640);
  EXPECT_EQ(upload.height, 360);
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_EQ(requests[2].target, "/v4/targets/chelsea");
  const std::string description =
      "X-SDK-VERSION: {\"device\":{\"os\":{\"name\":\"fake\",\"version\":\"1.0\"}},\"sdk\":{";
  for (const auto& request : requests) {
    bool token = false, version = false;
    for (const std::string& line : request.headerLines) {
      token |= line == std::string("X-Token: ") + CloudRecognitionTestServer::kToken;
      version |= line.rfind(description, 0) == 0;
    }
    EXPECT_TRUE(token && version) << request.target;
  }

  // A frame without the target: 204, not recognised; observers are not told.
  client_->recognize(answers.callable());
  frames = plainFrame(1280, 720).delivery();
  client_->cameraFramesAvailable(frames);
  ASSERT_TRUE(answers.waitFor(3, 60s));
  EXPECT_TRUE(answers.at(2).hasResponse);
  EXPECT_FALSE(answers.at(2).recognized);
  EXPECT_EQ(answers.at(2).name, "");
  EXPECT_EQ(answers.at(2).physicalHeight, 0);
  EXPECT_EQ(observer.snapshot().size(), 1u);

  client_->removeObserver(&observer);
}

// One request takes one frame: only the leading main colour frames count, and only the first
// of them leaves.
TEST_F(CloudRecognitionServiceTest, OneRequestTakesTheFirstMainColourFrameOnly) {
  TestHttpsServer server(certificates_->trusted());
  server.setResponse(kRecognitionPath, {204, "", ""});
  makeClient(server.url(""));
  Answers answers;
  client_->recognize(answers.callable());
  std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery(2);
  client_->cameraFramesAvailable(frames);  // no kind-1 frame at the front: nothing leaves
  std::vector<sdk::ManagedCameraFrame> three = plainFrame().delivery(1);
  three.push_back(plainFrame().delivery(1).front());
  three.push_back(plainFrame().delivery(2).front());
  client_->cameraFramesAvailable(three);
  client_->cameraFramesAvailable(three);  // nothing requested any more
  ASSERT_TRUE(answers.waitFor(1));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(answers.count(), 1u);
}

// The protocol's edge cases through a real transfer: each scripted answer to the recognition
// request and what the application receives.
TEST_F(CloudRecognitionServiceTest, RecognitionAnswersReachTheApplicationAsSpecified) {
  const std::string notParsable =
      "Received server response is not parsable. Please contact Zentavio support for more "
      "information.";
  struct Case {
    const char* name;
    TestResponse response;
    bool answered;
    bool recognized = false;
    std::string message = "";
  } cases[] = {
      {"204", {204, "", ""}, true, false},
      {"500 with HTML", {500, "Content-Type: text/html\r\n", "<html>down</html>"}, false},
      {"500 with a JSON object",
       {500, "Content-Type: application/json\r\n", R"({"e":1})"},
       true,
       false,
       "Internal cloud recognition server error occured"},
      {"400 with a JSON array", {400, "Content-Type: application/json\r\n", "[]"}, true, false,
       notParsable},
      {"200 nested past the reader's limit",
       {200, "Content-Type: application/json\r\n",
        std::string(20000, '[') + std::string(20000, ']')},
       true,
       false,
       notParsable},
      {"200 without targets", {200, "Content-Type: application/json\r\n", "{}"}, false},
      {"a url elsewhere",
       {200, "Content-Type: application/json\r\n",
        R"({"targets":[{"name":"x","url":"https://127.0.0.2:1/x"}]})"},
       true,
       false,
       notParsable},
      {"a url without TLS",
       {200, "Content-Type: application/json\r\n",
        R"({"targets":[{"name":"x","url":"http://127.0.0.1/x"}]})"},
       true,
       false,
       notParsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer server(certificates_->trusted());
    server.setResponse(kRecognitionPath, c.response);
    makeClient(server.url(""));
    RecordingObserver observer;
    client_->addObserver(&observer);
    Answers answers;
    client_->recognize(answers.callable());
    std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery();
    client_->cameraFramesAvailable(frames);
    if (c.answered) {
      ASSERT_TRUE(answers.waitFor(1));
      const Answers::Answer& answer = answers.at(0);
      EXPECT_EQ(answer.hasResponse, c.message.empty());
      EXPECT_EQ(answer.recognized, c.recognized);
      if (!c.message.empty()) {
        ASSERT_NE(answer.error, nullptr);
        EXPECT_EQ(answer.error->getDomain(), kServiceDomain);
        EXPECT_EQ(answer.error->getMessage(), c.message);
      }
    } else {
      ASSERT_TRUE(server.waitForRequests(1, 10s));
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(answers.count(), 0u);
    }
    EXPECT_EQ(server.requests().size(), 1u);  // nothing followed elsewhere
    client_->removeObserver(&observer);
    EXPECT_TRUE(observer.snapshot().empty());
    client_.reset();
  }
}

// Initialization answers, and the replay of their outcome to observers added afterwards.
TEST_F(CloudRecognitionServiceTest, InitializationOutcomesAndTheirReplayToNewObservers) {
  struct Case {
    const char* name;
    TestResponse response;
    bool success;
    std::string message;
  } cases[] = {
      {"204", {204, "", ""}, true, ""},
      {"205", {205, "", ""}, false,
       "Unable to load target collection with id 'c1'. The server responded with code '205'."},
      {"error body",
       {403, "Content-Type: application/json\r\n",
        R"({"code":42,"reason":"r","message":"m","cause":[{"item":"i","value":"v"},7],"moreInfo":"M"})"},
       false,
       "CloudTracker could not initialize target collection 'c1'.  --  Underlaying error: 42 - "
       "r. mCauses:  -- cause 0 - i: v -- See M for more information."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer server(certificates_->trusted());
    server.setResponse(kInitializationPath, c.response);
    makeClient(server.url(""));
    RecordingObserver before;
    client_->addObserver(&before);
    Answers answers;
    client_->initialize(answers.initialization());
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_EQ(answers.at(0).recognized, c.success);
    EXPECT_EQ(client_->isInitialized(), c.success);
    EXPECT_EQ(client_->getInitializationState(), c.success ? 2 : 1);
    if (!c.success) {
      ASSERT_NE(answers.at(0).error, nullptr);
      EXPECT_EQ(answers.at(0).error->getMessage(), c.message);
    }
    RecordingObserver after;
    client_->addObserver(&after);
    EXPECT_TRUE(before.snapshot().empty());  // not told of the outcome
    EXPECT_EQ(after.snapshot(),
              std::vector<std::string>{c.success ? "initialized" : "failed " + c.message});
    client_->removeObserver(&before);
    client_->removeObserver(&after);
    client_.reset();
  }
}

// Without a group identifier nothing is sent and every operation fails at once.
TEST_F(CloudRecognitionServiceTest, AnEmptyGroupFailsEveryOperationAtOnce) {
  makeClient("https://127.0.0.1:1", "");
  EXPECT_EQ(client_->getRecognitionAddress(), "");
  Answers answers;
  client_->initialize(answers.initialization());
  client_->recognize(answers.callable());
  client_->startContinuousRecognition(500ms, nullptr, answers.callable());
  ASSERT_EQ(answers.count(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_NE(answers.at(i).error, nullptr);
    EXPECT_FALSE(answers.at(i).hasResponse);
    EXPECT_EQ(answers.at(i).error->getCode(), 1001);
    EXPECT_EQ(answers.at(i).error->getMessage(),
              "The GroudID is missing and the request can't be performed");
  }
  EXPECT_FALSE(client_->isContinuousRecognitionRunning());
  std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery();
  client_->cameraFramesAvailable(frames);
  EXPECT_EQ(answers.count(), 3u);
}

// A server that stalls, drips or never ends its body, a body past the bound, and a certificate
// the client does not trust: each request ends with the client's error, within the bound.
TEST_F(CloudRecognitionServiceTest, HostileServersEndWithTheClientsErrorWithinTheBound) {
  struct Case {
    const char* name;
    TestResponse response;
    bool untrusted = false;
  } cases[] = {
      {"stall", {200, "Content-Type: application/json\r\n", "{\"targets\":[]}", 25s}},
      {"drip", {200, "Content-Type: application/json\r\n", std::string(4000, ' ') + "{}", 0ms, 200ms}},
      {"endless", {200, "Content-Type: application/json\r\n", "", 0ms, 0ms, false, true}},
      {"huge", {200, "Content-Type: application/json\r\n",
                "{\"targets\":[" + std::string(200 * 1024, ' ') + "]}"}},
      {"untrusted certificate", {204, "", ""}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpsServer server(c.untrusted ? certificates_->untrustedIssuer()
                                       : certificates_->trusted());
    server.setResponse(kRecognitionPath, c.response);
    makeClient(server.url(""), "g1", smallLimits());
    Answers answers;
    client_->recognize(answers.callable());
    const Clock::time_point start = Clock::now();
    std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery();
    client_->cameraFramesAvailable(frames);
    ASSERT_TRUE(answers.waitFor(1, kEndsWithin + 5s));
    EXPECT_LT(Clock::now() - start, kEndsWithin);
    const Answers::Answer& answer = answers.at(0);
    EXPECT_FALSE(answer.hasResponse);
    ASSERT_NE(answer.error, nullptr);
    EXPECT_EQ(answer.error->getCode(), 1001);
    EXPECT_EQ(answer.error->getDomain(), kServiceDomain);
    EXPECT_EQ(answer.error->getMessage(), "Error executing network session request");
    ASSERT_NE(answer.error->getUnderlyingError(), nullptr);
    EXPECT_EQ(answer.error->getUnderlyingError()->getDomain(), "com.zentavio.network");
    client_.reset();
  }
}

// An initialization whose transfer fails names the connection in its message.
TEST_F(CloudRecognitionServiceTest, AFailedInitializationTransferNamesTheConnection) {
  TestHttpsServer server(certificates_->untrustedIssuer());
  makeClient(server.url(""));
  Answers answers;
  client_->initialize(answers.initialization());
  ASSERT_TRUE(answers.waitFor(1));
  EXPECT_FALSE(answers.at(0).recognized);
  ASSERT_NE(answers.at(0).error, nullptr);
  EXPECT_EQ(answers.at(0).error->getMessage(),
            "Network connection could not be established. Error executing network session "
            "request");
  EXPECT_EQ(client_->getInitializationState(), 1);
  EXPECT_FALSE(client_->isInitialized());
}

// Continuous recognition spreads requests over the main session and up to three more; with all
// four busy a frame is dropped and the application is told to pause for a second.
TEST_F(CloudRecognitionServiceTest, ContinuousRecognitionUsesFourSessionsThenAsksForAPause) {
  TestHttpsServer server(certificates_->trusted());
  TestResponse held{204, "", ""};
  held.held = true;
  server.setResponse(kRecognitionPath, held);
  ServiceManager& services = sdk_.getServiceManager();
  ASSERT_TRUE(services.registerService(kSchedulingServiceName));
  auto* scheduling = dynamic_cast<SchedulingService*>(services.getService(kSchedulingServiceName));
  ASSERT_NE(scheduling, nullptr);
  makeClient(server.url(""));
  Answers answers;
  std::mutex pausesMutex;
  std::vector<int64_t> pauses;
  client_->startContinuousRecognition(
      1ms,
      [&](std::chrono::milliseconds pause) {
        std::lock_guard lock(pausesMutex);
        pauses.push_back(pause.count());
      },
      answers.callable());
  EXPECT_TRUE(client_->isContinuousRecognitionRunning());
  EXPECT_EQ(client_->getRecognitionInterval(), 1ms);
  for (std::size_t request = 1; request <= 5; ++request) {
    std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery();
    client_->cameraFramesAvailable(frames);
    if (request <= 4) {
      ASSERT_TRUE(server.waitForRequests(request, 10s)) << request;
    }
    std::this_thread::sleep_for(50ms);  // the session takes its request up
    scheduling->update();               // the task asks for the next frame
  }
  {
    std::lock_guard lock(pausesMutex);
    EXPECT_EQ(pauses, std::vector<int64_t>{1000});
  }
  EXPECT_EQ(server.requests().size(), 4u);
  client_->stopContinuousRecognition();
  EXPECT_FALSE(client_->isContinuousRecognitionRunning());
  server.releaseHeld();
  ASSERT_TRUE(answers.waitFor(4));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(answers.at(i).hasResponse);
    EXPECT_FALSE(answers.at(i).recognized);
  }
  // Stopped: the task asks for nothing more.
  scheduling->update();
  std::vector<sdk::ManagedCameraFrame> frames = plainFrame().delivery();
  client_->cameraFramesAvailable(frames);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.requests().size(), 4u);
}

// The tracker manager's creator resolves the server setting and hands the solver on.
TEST_F(CloudRecognitionServiceTest, TheCreatorResolvesTheServerSettingAndKeepsTheSolver) {
  TrackerManagerInternal manager(&sdk_, nullptr);
  const std::string path = "/v4/g/g1/i/c1/recognition?response=v2";
  struct Case {
    const char* name;
    std::function<void(sdk::CloudRecognitionServiceConfiguration&)> configure;
    std::string base;
  } cases[] = {
      {"no configuration", nullptr, cloudRegionBaseAddress(kCloudRegionEurope)},
      {"Americas",
       [](sdk::CloudRecognitionServiceConfiguration& c) { c.setServerUrl(kCloudRegionAmericas); },
       cloudRegionBaseAddress(kCloudRegionAmericas)},
      {"an address",
       [](sdk::CloudRecognitionServiceConfiguration& c) {
         c.setServerUrl("https://recognition.example.com");
       },
       "https://recognition.example.com"},
      {"not an address",
       [](sdk::CloudRecognitionServiceConfiguration& c) { c.setServerUrl("nowhere"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [service, status] = manager.createCloudRecognitionService("t", "g1", "c1", c.configure);
    ASSERT_TRUE(status.succeeded());
    auto* client = dynamic_cast<CloudRecognitionServiceInternal*>(service.get());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->getRecognitionAddress(), c.base + path);
    EXPECT_FALSE(client->getTargetConflictSolver());
  }
  auto [service, status] = manager.createCloudRecognitionService(
      "t", "g1", "c1", [](sdk::CloudRecognitionServiceConfiguration& c) {
        c.setTargetConflictSolver([](auto, auto, auto) {});
      });
  EXPECT_TRUE(dynamic_cast<CloudRecognitionServiceInternal&>(*service).getTargetConflictSolver());
}

// A client (and a tracker following it) released after the SDK object went reaches nothing of
// it.
TEST(CloudRecognitionServiceLifetimeTest, AClientReleasedAfterTheSdkReachesNothingOfIt) {
  auto sdk = std::make_unique<FakeSdk>();
  auto manager = std::make_unique<TrackerManagerInternal>(sdk.get(), nullptr);
  auto [service, status] = manager->createCloudRecognitionService("t", "g1", "c1", nullptr);
  ASSERT_TRUE(status.succeeded());
  RecordingObserver observer;
  auto& client = dynamic_cast<CloudRecognitionServiceInternal&>(*service);
  client.addObserver(&observer);
  manager.reset();
  sdk.reset();
  service.reset();
  EXPECT_EQ(observer.snapshot(), std::vector<std::string>{"destroyed"});
}

}  // namespace
}  // namespace zentavio::universal_sdk::cloud_testing
