/*
 * Sends camera frames to a cloud recognition server over HTTP and passes the answers to a response
 * callable and to observers. A request does not send anything itself: recognize and
 * startContinuousRecognition raise a shared flag, and the next suitable camera frame consumes it,
 * is converted to JPEG and is enqueued on a network session. A recognized target can take two
 * round trips, the second one fetching the target data, and both end in handleRecognitionResponse.
 * Callables, the current target and the additional sessions each have their own mutex, while flags
 * and modes that callbacks read are kept outside those locks.
 */
#include "sdk/cloud/cloud_recognition_service_internal.h"

#include <sstream>
#include <utility>

#include "sdk/cloud/cloud_recognition_protocol.h"
#include "sdk/cloud/cloud_recognition_regions.h"
#include "sdk/core/camera_service.h"
#include "sdk/core/platform_component.h"
#include "sdk/core/platform_metadata_module.h"
#include "sdk/core/scheduling_service.h"
#include "sdk/core/sdk_interface.h"
#include "sdk/core/service_names.h"
#include "sdk/core/version_number.h"
#include "sdk/network/camera_frame_converter.h"
#include "sdk/network/cloud_recognition_data.h"
#include "sdk/network/network_manager.h"

namespace zentavio::universal_sdk {

using common_code::BodyPart;
using common_code::HTTPResponse;
using common_code::NetworkError;
using common_code::NetworkRequest;
using common_code::NetworkSession;
using RecognitionKind = cloud_protocol::RecognitionOutcome::Kind;

CloudRecognitionServiceConfigurationInternal::CloudRecognitionServiceConfigurationInternal()
    : serverUrl(kCloudRegionEurope) {}

// Builds the addresses and both header sets once, so later requests only copy them. The strings
// are moved into members first, so the body has to read the members and not the parameters.
CloudRecognitionServiceInternal::CloudRecognitionServiceInternal(
    SDKInterface* sdk, std::string clientToken, std::string groupId, std::string targetCollectionId,
    std::string serverAddress, sdk::CloudRecognitionTargetConflictSolver solver,
    common_code::TransferLimits limits)
    : sdk_(sdk),
      clientToken_(std::move(clientToken)),
      groupId_(std::move(groupId)),
      targetCollectionId_(std::move(targetCollectionId)),
      serverAddress_(std::move(serverAddress)),
      limits_(limits),
      targetConflictSolver_(std::move(solver)),
      frameRequested_(std::make_shared<std::atomic<bool>>(false)) {
  const cloud_protocol::Addresses addresses =
      cloud_protocol::makeAddresses(serverAddress_, groupId_, targetCollectionId_);
  initializationUrl_ = addresses.initialization;
  recognitionUrl_ = addresses.recognition;
  mainSession_ = sdk_->getNetworkManager().createSession();

  // These stay empty when there is no platform component or metadata module, and the description
  // is then built from empty strings and the version number.
  std::string osName, osVersion, extension;
  if (sdk::ZentavioPlatformComponent* component = sdk_->getPlatformComponent()) {
    if (sdk::PlatformMetadataModule* metadata = component->getMetadataModule()) {
      osName = metadata->getOperatingSystemName();
      osVersion = metadata->getOperatingSystemVersion();
      extension = metadata->getSDKExtension();
    }
  }
  const std::string description = cloud_protocol::sdkDescription(
      osName, osVersion, extension, sdk_->getVersionNumber().toString());
  initializationHeaders_ = cloud_protocol::initializationHeaders(clientToken_, description);
  recognitionHeaders_ = cloud_protocol::recognitionHeaders(clientToken_, description);

  ServiceManager& services = sdk_->getServiceManager();
  services.addObserver(this);  // an existing camera service takes the client at once
  // Remembers whether the camera service was registered here, because the destructor unregisters
  // it only in that case.
  if (!services.hasService(kCameraServiceName)) {
    registeredCamera_ = services.registerService(kCameraServiceName);
  }
}

// Detaches from the scheduler, the camera and the service manager before the sessions are removed,
// and tells observers last. With a null SDK pointer there is nothing to detach from, so only the
// observers are told.
CloudRecognitionServiceInternal::~CloudRecognitionServiceInternal() {
  // Has to be set before the camera service is unregistered below: this object is still a service
  // observer at that point, and canRemoveService refuses the camera until the flag is true.
  destroying_ = true;
  if (sdk_ == nullptr) {
    forEachObserver([](CloudRecognitionServiceInternalObservable* observer) {
      observer->cloudRecognitionServiceDestroyed();
    });
    return;
  }
  ServiceManager& services = sdk_->getServiceManager();
  if (auto* scheduling =
          dynamic_cast<SchedulingService*>(services.getService(kSchedulingServiceName))) {
    scheduling->removeTask(this);
  }
  if (auto* camera = dynamic_cast<CameraService*>(services.getService(kCameraServiceName))) {
    camera->removeObserver(this);
  }
  // Only a camera service this client brought up goes with it: others serve other users.
  if (registeredCamera_ && services.hasService(kCameraServiceName)) {
    services.unregisterService(kCameraServiceName);
  }
  services.removeObserver(this);
  common_code::NetworkManager& network = sdk_->getNetworkManager();
  // The list is copied so that removeSession runs without sessionsMutex_, which
  // handleRecognitionResponse and chooseSession also lock.
  std::vector<std::shared_ptr<NetworkSession>> additional;
  {
    std::lock_guard lock(sessionsMutex_);
    additional = additionalSessions_;
  }
  for (const std::shared_ptr<NetworkSession>& session : additional) network.removeSession(session);
  network.removeSession(mainSession_);
  forEachObserver([](CloudRecognitionServiceInternalObservable* observer) {
    observer->cloudRecognitionServiceDestroyed();
  });
}

// State 0 is the start value that initialize expects, 1 means the request was enqueued, 2 that the
// server accepted it, and 3 that a target has been recognized. Only 2 and 3 count as initialized.
bool CloudRecognitionServiceInternal::isInitialized() const {
  const int32_t state = initializationState_.load();
  return state == 2 || state == 3;
}

// Each request gets its own copy of the headers, so it does not depend on the member maps. The
// parts may be null for a request without a body, as in the target fetch.
std::shared_ptr<NetworkRequest> CloudRecognitionServiceInternal::makeRequest(
    const std::string& url, int32_t method, const common_code::HeaderMap& headers,
    std::shared_ptr<std::vector<BodyPart>> parts) const {
  auto request = std::make_shared<NetworkRequest>(
      url, method, std::make_shared<common_code::HeaderMap>(headers), std::move(parts));
  request->setLimits(limits_);
  return request;
}

// An empty group id fails at once through the completion, without a request and without changing
// the state or the result flags. Otherwise the completion runs from one of the two session
// callables, and an empty completion is accepted.
void CloudRecognitionServiceInternal::initialize(InitializationCallable completion) {
  if (groupId_.empty()) {
    if (completion) completion(false, cloud_protocol::missingGroupError());
    return;
  }
  auto request = makeRequest(initializationUrl_, NetworkRequest::kMethodPost,
                             initializationHeaders_, std::make_shared<std::vector<BodyPart>>());
  request->setConnectTimeout(cloud_protocol::kInitializationConnectTimeout);
  // Shared by both callables; only one of them runs.
  auto done = std::make_shared<InitializationCallable>(std::move(completion));
  mainSession_->enqueue(
      std::move(request),
      [this, done](NetworkSession*, const HTTPResponse& response) {
        cloud_protocol::InitializationOutcome outcome =
            cloud_protocol::interpretInitializationAnswer(response, targetCollectionId_);
        if (outcome.initialized) {
          initializationSucceeded_ = true;
          // The answer may arrive before or after the enqueuing code moves the state from 0 to 1,
          // so both starting values are tried. A state of 3 matches neither and is kept.
          int32_t expected = 1;
          initializationState_.compare_exchange_strong(expected, 2);
          expected = 0;
          initializationState_.compare_exchange_strong(expected, 2);
          if (*done) (*done)(true, nullptr);
          return;
        }
        {
          // The message is stored before initializationFailed_ is set, since didAddObserver reads
          // the message once it sees that flag. It is also read before the error is moved into the
          // completion.
          std::lock_guard lock(callablesMutex_);
          initializationErrorMessage_ = outcome.error->getMessage();
        }
        initializationFailed_ = true;
        if (*done) (*done)(false, std::move(outcome.error));
      },
      [this, done](const NetworkError& error) {
        std::unique_ptr<sdk::Error> failure =
            cloud_protocol::transferError(error, cloud_protocol::kNoConnectionPrefix);
        {
          std::lock_guard lock(callablesMutex_);
          initializationErrorMessage_ = failure->getMessage();
        }
        initializationFailed_ = true;
        if (*done) (*done)(false, std::move(failure));
      });
  // Moves to 1 only from 0. If the answer has already set 2, the exchange fails and the finished
  // state is not overwritten.
  int32_t expected = 0;
  initializationState_.compare_exchange_strong(expected, 1);
}

// Arms a single recognition: the callable is stored before the flag is raised, so the frame that
// consumes the flag finds it in place. Mode 0 makes chooseSession use the main session even when
// it is busy.
void CloudRecognitionServiceInternal::recognize(ResponseCallable onResponse) {
  if (groupId_.empty()) {
    if (onResponse) onResponse(nullptr, cloud_protocol::missingGroupError());
    return;
  }
  {
    std::lock_guard lock(callablesMutex_);
    responseCallback_ = std::move(onResponse);
  }
  recognitionMode_ = 0;
  frameRequested_->store(true);
}

// Raises the flag at once and then again on every run of the scheduled task. With an interval of
// 500 ms, the first frame is taken without waiting and later ones about every 500 ms. Without a
// scheduling service only the first frame is requested.
void CloudRecognitionServiceInternal::startContinuousRecognition(
    std::chrono::milliseconds interval, InterruptionCallable onInterruption,
    ResponseCallable onResponse) {
  if (groupId_.empty()) {
    if (onResponse) onResponse(nullptr, cloud_protocol::missingGroupError());
    return;
  }
  continuousRunning_ = true;
  recognitionInterval_ = interval.count();
  // Declared outside the lock scope so that the replaced interruption callable is destroyed after
  // callablesMutex_ is released.
  InterruptionCallable previous;
  {
    std::lock_guard lock(callablesMutex_);
    responseCallback_ = std::move(onResponse);
    previous = std::exchange(interruptionCallback_, std::move(onInterruption));
  }
  recognitionMode_ = 1;
  frameRequested_->store(true);
  if (auto* scheduling = dynamic_cast<SchedulingService*>(
          sdk_->getServiceManager().getService(kSchedulingServiceName))) {
    // The task captures the shared flag instead of this object, so a late run still touches valid
    // memory. This object is only the key under which removeTask finds the task.
    scheduling->scheduleTask(
        this, [requested = frameRequested_] { requested->store(true); }, interval.count());
  }
}

// Clears a pending frame request and ends the timer. Requests already enqueued are not cancelled,
// and the stored callables stay, so their answers can still be delivered.
void CloudRecognitionServiceInternal::stopContinuousRecognition() {
  continuousRunning_ = false;
  frameRequested_->store(false);
  if (auto* scheduling = dynamic_cast<SchedulingService*>(
          sdk_->getServiceManager().getService(kSchedulingServiceName))) {
    scheduling->removeTask(this);
  }
}

void CloudRecognitionServiceInternal::serviceAdded(const std::string& name, Service* service) {
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->addObserver(this);
}

// Blocks removal of the camera service while this object is in use, and lets every other service
// go.
bool CloudRecognitionServiceInternal::canRemoveService(const std::string& name) {
  return name != kCameraServiceName || destroying_.load();
}

void CloudRecognitionServiceInternal::serviceRemoved(const std::string& name, Service* service) {
  if (name != kCameraServiceName) return;
  if (auto* camera = dynamic_cast<CameraService*>(service)) camera->removeObserver(this);
}

// Replays the initialization result to an observer that joins after it is known. If neither flag
// is set yet, the observer is told nothing here.
void CloudRecognitionServiceInternal::didAddObserver(
    CloudRecognitionServiceInternalObservable* observer) {
  if (initializationSucceeded_.load()) {
    observer->cloudRecognitionInitialized(*this);
  } else if (initializationFailed_.load()) {
    std::string message;
    {
      std::lock_guard lock(callablesMutex_);
      message = initializationErrorMessage_;
    }
    observer->cloudRecognitionInitializationFailed(*this, message);
  }
}

// Stops at the first frame whose kind is not 1, so kinds 1, 1, 2, 1 lead to only the first two
// being handled.
void CloudRecognitionServiceInternal::cameraFramesAvailable(
    std::vector<sdk::ManagedCameraFrame>& frames) {
  for (sdk::ManagedCameraFrame& frame : frames) {
    if (frame.getFrameKind() != 1) break;
    handleFrame(frame);
  }
}

// In mode 0, or when the main session is idle, the main session is used. Otherwise an idle
// additional session is reused, or a new one is created while fewer than kMaxAdditionalSessions
// exist. Null means that all are busy, which can happen only outside mode 0.
std::shared_ptr<NetworkSession> CloudRecognitionServiceInternal::chooseSession() {
  if (recognitionMode_.load() == 0 || !mainSession_->isWorking()) return mainSession_;
  std::lock_guard lock(sessionsMutex_);
  for (const std::shared_ptr<NetworkSession>& session : additionalSessions_) {
    if (!session->isWorking()) {
      // handleRecognitionResponse may have cancelled this session earlier, so that mark is cleared
      // before reuse.
      session->clearCancel();
      return session;
    }
  }
  if (additionalSessions_.size() < kMaxAdditionalSessions) {
    additionalSessions_.push_back(sdk_->getNetworkManager().createSession());
    return additionalSessions_.back();
  }
  return nullptr;
}

void CloudRecognitionServiceInternal::handleFrame(sdk::ManagedCameraFrame& frame) {
  // The exchange tests and clears the flag in one step, so one request is consumed by one frame
  // even if frames arrive on several threads. Frames without a pending request leave before the
  // costly conversion.
  if (!frameRequested_->exchange(false)) return;
  frame.retainData();
  const sdk::Size<int> size = frame.getMetadata().getFrameSize();
  common_code::CameraFrameConverter converter;
  int32_t jpegSize = 0;
  // The width is fixed and the height is derived from the frame size; the converter takes the
  // height first.
  const unsigned char* jpeg =
      converter.convertToJpeg(frame, &jpegSize,
                              cloud_protocol::jpegHeightFor(size.width, size.height),
                              cloud_protocol::kJpegWidth);
  if (jpeg == nullptr || jpegSize <= 0) return;
  auto parts = std::make_shared<std::vector<BodyPart>>(1);
  // The bytes are copied into the request, because the converter is a local object and the request
  // outlives this call.
  parts->front().data.assign(reinterpret_cast<const char*>(jpeg),
                             reinterpret_cast<const char*>(jpeg) + jpegSize);
  auto request = makeRequest(recognitionUrl_, NetworkRequest::kMethodPost, recognitionHeaders_,
                             std::move(parts));
  const std::shared_ptr<NetworkSession> session = chooseSession();
  if (!session) {
    // With no free session the frame is dropped and the caller is given a suggested pause. The
    // callable is copied so that it runs without the lock and may itself start or stop
    // recognition.
    InterruptionCallable interruption;
    {
      std::lock_guard lock(callablesMutex_);
      interruption = interruptionCallback_;
    }
    if (interruption) interruption(kSuggestedPause);
    return;
  }
  enqueueRecognitionRequest(session, std::move(request));
}

void CloudRecognitionServiceInternal::enqueueRecognitionRequest(
    const std::shared_ptr<NetworkSession>& session, std::shared_ptr<NetworkRequest> request) {
  session->enqueue(
      std::move(request),
      [this](NetworkSession* answering, const HTTPResponse& response) {
        handleRecognitionResponse(answering, response);
      },
      [this](const NetworkError& error) { handleRecognitionError(error); });
}

void CloudRecognitionServiceInternal::respond(
    std::unique_ptr<sdk::CloudRecognitionServiceResponse> response,
    std::unique_ptr<sdk::Error> error) {
  // The callable is copied and run outside the lock, because it may call recognize, which locks
  // the same mutex. It stays stored, so one callable serves each answer of a continuous run.
  ResponseCallable callback;
  {
    std::lock_guard lock(callablesMutex_);
    callback = responseCallback_;
  }
  if (callback) callback(std::move(response), std::move(error));
}

// Handles answers to both frame uploads and target fetches. An upload answer may carry a target to
// fetch; that fetch comes back here and, once its data is there, continues below the switch as
// Recognized.
void CloudRecognitionServiceInternal::handleRecognitionResponse(NetworkSession* session,
                                                                const HTTPResponse& response) {
  // A 200 answer on an additional session cancels all additional sessions, including the answering
  // one. The main session is left alone.
  if (response.statusCode == 200 && session != mainSession_.get()) {
    std::lock_guard lock(sessionsMutex_);
    for (const std::shared_ptr<NetworkSession>& additional : additionalSessions_) {
      additional->cancel();
    }
  }
  cloud_protocol::RecognitionOutcome outcome =
      cloud_protocol::interpretRecognitionAnswer(response, serverAddress_);
  switch (outcome.kind) {
    case RecognitionKind::Nothing:
      return;
    case RecognitionKind::Failed:
      respond(nullptr, std::move(outcome.error));
      return;
    case RecognitionKind::NotRecognized:
      respond(std::make_unique<CloudRecognitionServiceResponseInternal>(), nullptr);
      return;
    case RecognitionKind::FetchTarget: {
      {
        // The target is stored before the fetch is enqueued, because the fetch answer reads its
        // name, height and metadata from currentTarget_.
        std::lock_guard lock(targetMutex_);
        currentTarget_ = outcome.target;
      }
      enqueueRecognitionRequest(
          mainSession_, makeRequest(outcome.targetUrl, 0, recognitionHeaders_, nullptr));
      return;
    }
    case RecognitionKind::Recognized:
      break;
  }
  // Works on a copy, so the lock is not held while callbacks run.
  Json::Value target;
  {
    std::lock_guard lock(targetMutex_);
    target = currentTarget_;
  }
  const cloud_protocol::RecognizedTarget fields = cloud_protocol::readRecognizedTarget(target);
  // The stream lives on this stack frame and data holds only a pointer to it, so observers must
  // finish reading before their callback returns.
  std::istringstream stream(outcome.targetData);
  CloudRecognitionData data;
  data.targetData = &stream;
  data.targetName = fields.name;
  data.physicalHeight = fields.physicalHeight;
  data.targetJson = (target.isNull() ? std::string("{}") : cloud_protocol::compactJson(target)) + "\n";
  initializationState_ = 3;
  auto answer = std::make_unique<CloudRecognitionServiceResponseInternal>();
  answer->recognized = true;
  answer->targetInformations =
      TargetInformationsInternal(fields.name, fields.rating, fields.physicalHeight);
  answer->metadata = fields.metadata;
  answer->experience = fields.experience;
  respond(std::move(answer), nullptr);
  forEachObserver([&](CloudRecognitionServiceInternalObservable* observer) {
    // Rewinds for each observer. The error bits go first, since a stream that was read to its end
    // can be in a failed state, in which seekg does nothing.
    stream.clear();
    stream.seekg(0);
    observer->cloudRecognitionRecognized(*this, data);
  });
}

void CloudRecognitionServiceInternal::handleRecognitionError(const NetworkError& error) {
  respond(nullptr, cloud_protocol::transferError(error));
}

}  // namespace zentavio::universal_sdk
