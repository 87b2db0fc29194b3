#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/observer_manager.h"
#include "sdk/core/camera_service_observer.h"
#include "sdk/core/service_manager.h"
#include "sdk/network/http_header.h"
#include "sdk/network/http_response.h"
#include "sdk/network/network_error.h"
#include "sdk/network/network_session.h"
#include "sdk/network/transfer_guard.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"

namespace zentavio::universal_sdk {

class SDKInterface;

// The settings of a new cloud client: the server (a region key or a base address) and the
// application's target-conflict solver.
class CloudRecognitionServiceConfigurationInternal : public sdk::CloudRecognitionServiceConfiguration {
 public:
  CloudRecognitionServiceConfigurationInternal();

  void setServerUrl(const std::string& url) override { serverUrl = url; }
  void setTargetConflictSolver(sdk::CloudRecognitionTargetConflictSolver solver) override {
    targetConflictSolver = std::move(solver);
  }
  sdk::CloudRecognitionTargetConflictSolver getTargetConflictSolver() const {
    return targetConflictSolver;
  }

  std::string serverUrl;
  sdk::CloudRecognitionTargetConflictSolver targetConflictSolver;
};

// One answer for the application.
class CloudRecognitionServiceResponseInternal : public sdk::CloudRecognitionServiceResponse {
 public:
  bool isRecognized() const override { return recognized; }
  const sdk::TargetInformations& getTargetInformations() const override {
    return targetInformations;
  }
  const std::string& getMetadata() const override { return metadata; }
  const std::string& getExperience() const override { return experience; }

  bool recognized = false;
  TargetInformationsInternal targetInformations;
  std::string metadata;
  std::string experience;
};

// The cloud-recognition client. It initializes the cloud target collection on the server, takes
// one main colour camera frame per request from the camera service, uploads it as a JPEG (once,
// or continuously through the scheduling service), fetches the best target's data and hands it
// to the application and to its observers, the image trackers.
//
// Threads: the public operations on application threads, frames on the camera thread, answers
// on the sessions' threads (one per session; the main session and up to three more in
// continuous mode). The flags are atomics; callablesMutex_ guards the application's callables
// (copied under it, called outside it), targetMutex_ the chosen target, sessionsMutex_ the
// additional sessions. The observer list calls
// its observers under its recursive mutex.
class CloudRecognitionServiceInternal
    : public CloudRecognitionServiceInterface,
      public ServiceManagerObserver,
      public CameraServiceObserver,
      public common_code::ObserverManager<CloudRecognitionServiceInternalObservable> {
 public:
  static constexpr std::size_t kMaxAdditionalSessions = 3;
  static constexpr std::chrono::milliseconds kSuggestedPause{1000};

  // `serverAddress` is the resolved base address (see resolveCloudServerAddress).
  CloudRecognitionServiceInternal(SDKInterface* sdk, std::string clientToken, std::string groupId,
                                  std::string targetCollectionId, std::string serverAddress,
                                  sdk::CloudRecognitionTargetConflictSolver solver,
                                  common_code::TransferLimits limits = {});
  ~CloudRecognitionServiceInternal() override;
  CloudRecognitionServiceInternal(const CloudRecognitionServiceInternal&) = delete;
  CloudRecognitionServiceInternal& operator=(const CloudRecognitionServiceInternal&) = delete;

  // sdk::CloudRecognitionService
  const std::string& getClientToken() const override { return clientToken_; }
  const std::string& getGroupId() const override { return groupId_; }
  const std::string& getTargetCollectionId() const override { return targetCollectionId_; }
  bool isInitialized() const override;
  bool checkInitialized() const override { return isInitialized(); }
  void initialize(InitializationCallable completion) override;
  void recognize(ResponseCallable onResponse) override;
  void startContinuousRecognition(std::chrono::milliseconds interval,
                                  InterruptionCallable onInterruption,
                                  ResponseCallable onResponse) override;
  bool isContinuousRecognitionRunning() const override { return continuousRunning_.load(); }
  void stopContinuousRecognition() override;

  // CloudRecognitionServiceInterface
  void addObserver(CloudRecognitionServiceInternalObservable* observer) override {
    Observers::addObserver(observer);
  }
  void removeObserver(CloudRecognitionServiceInternalObservable* observer) override {
    Observers::removeObserver(observer);
  }
  sdk::CloudRecognitionTargetConflictSolver getTargetConflictSolver() const override {
    return targetConflictSolver_;
  }

  // ServiceManagerObserver: follows the "camera" service's frames.
  void serviceAdded(const std::string& name, Service* service) override;
  bool canRemoveService(const std::string& name) override;
  void serviceRemoved(const std::string& name, Service* service) override;

  // CameraServiceObserver: the leading main colour frames (kind 1) of a delivery.
  void cameraFramesAvailable(std::vector<sdk::ManagedCameraFrame>& frames) override;

  // The SDK object is gone (its network manager closed the sessions): the destructor then only
  // tells the observers. Called by the creator's deleter, never beside the client's use.
  void forgetSdk() { sdk_ = nullptr; }

  const std::string& getInitializationAddress() const { return initializationUrl_; }
  const std::string& getRecognitionAddress() const { return recognitionUrl_; }
  int32_t getInitializationState() const { return initializationState_.load(); }
  std::chrono::milliseconds getRecognitionInterval() const {
    return std::chrono::milliseconds(recognitionInterval_.load());
  }

 protected:
  // The replay of the initialization's outcome to a new observer.
  void didAddObserver(CloudRecognitionServiceInternalObservable* observer) override;

 private:
  using Observers = common_code::ObserverManager<CloudRecognitionServiceInternalObservable>;

  void handleFrame(sdk::ManagedCameraFrame& frame);
  std::shared_ptr<common_code::NetworkSession> chooseSession();
  void handleRecognitionResponse(common_code::NetworkSession* session,
                                 const common_code::HTTPResponse& response);
  void handleRecognitionError(const common_code::NetworkError& error);
  void enqueueRecognitionRequest(const std::shared_ptr<common_code::NetworkSession>& session,
                                 std::shared_ptr<common_code::NetworkRequest> request);
  void respond(std::unique_ptr<sdk::CloudRecognitionServiceResponse> response,
               std::unique_ptr<sdk::Error> error);
  std::shared_ptr<common_code::NetworkRequest> makeRequest(const std::string& url, int32_t method,
                                                           const common_code::HeaderMap& headers,
                                                           std::shared_ptr<std::vector<common_code::BodyPart>> parts) const;

  SDKInterface* sdk_;  // not owned; null once the SDK object is gone
  std::string clientToken_;
  std::string groupId_;
  std::string targetCollectionId_;
  std::string serverAddress_;
  std::string initializationUrl_;
  std::string recognitionUrl_;
  common_code::HeaderMap initializationHeaders_;
  common_code::HeaderMap recognitionHeaders_;
  common_code::TransferLimits limits_;
  std::atomic<int32_t> initializationState_{0};
  std::atomic<int32_t> recognitionMode_{0};
  sdk::CloudRecognitionTargetConflictSolver targetConflictSolver_;
  std::shared_ptr<common_code::NetworkSession> mainSession_;
  // Grown by the frame handler, walked by answers on the sessions' threads (a 200 cancels
  // them): guarded by sessionsMutex_.
  std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<common_code::NetworkSession>> additionalSessions_;
  std::atomic<bool> continuousRunning_{false};
  std::atomic<int64_t> recognitionInterval_{1000};
  // Shared with the scheduled task, which may outlive a removal that waits for the next update.
  std::shared_ptr<std::atomic<bool>> frameRequested_;
  std::mutex callablesMutex_;  // guards the callables and the initialization message
  std::string initializationErrorMessage_;
  ResponseCallable responseCallback_;
  InterruptionCallable interruptionCallback_;
  std::atomic<bool> initializationFailed_{false};
  std::atomic<bool> initializationSucceeded_{false};
  std::atomic<bool> destroying_{false};
  bool registeredCamera_ = false;
  std::mutex targetMutex_;  // guards currentTarget_
  Json::Value currentTarget_;
};

}  // namespace zentavio::universal_sdk
