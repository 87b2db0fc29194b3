#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/core/types/error.h"

namespace zentavio::sdk {

// What the cloud server said about one target.
class TargetInformations {
 public:
  virtual ~TargetInformations() = default;
  virtual const std::string& getName() const = 0;
  virtual int32_t getRating() const = 0;
  // Millimetres; -1 when the server gave none.
  virtual int32_t getPhysicalHeight() const = 0;
};

// One answer of a recognition request: recognised (with the target's description) or not.
class CloudRecognitionServiceResponse {
 public:
  virtual ~CloudRecognitionServiceResponse() = default;
  virtual bool isRecognized() const = 0;
  virtual const TargetInformations& getTargetInformations() const = 0;
  // One-line JSON texts followed by a line feed, or empty.
  virtual const std::string& getMetadata() const = 0;
  virtual const std::string& getExperience() const = 0;
};

// Chooses between a cloud-recognised target and a local one: (cloud, local, continuation that
// receives the target to keep).
using CloudRecognitionTargetConflictSolver =
    std::function<void(std::shared_ptr<TargetInformations>, std::shared_ptr<TargetInformations>,
                       std::function<void(std::shared_ptr<TargetInformations>)>)>;

// The settings an application fills in before the cloud client is created.
class CloudRecognitionServiceConfiguration {
 public:
  virtual ~CloudRecognitionServiceConfiguration() = default;
  // A region key ("CloudRecognitionServerURL_Europe", "CloudRecognitionServerURL_Americas") or
  // the base address of a recognition server.
  virtual void setServerUrl(const std::string& url) = 0;
  virtual void setTargetConflictSolver(CloudRecognitionTargetConflictSolver solver) = 0;
};

// The cloud-recognition client as applications use it.
class CloudRecognitionService {
 public:
  using ResponseCallable = std::function<void(std::unique_ptr<CloudRecognitionServiceResponse>,
                                              std::unique_ptr<Error>)>;
  using InterruptionCallable = std::function<void(std::chrono::milliseconds)>;
  using InitializationCallable = std::function<void(bool, std::unique_ptr<Error>)>;

  virtual ~CloudRecognitionService() = default;
  virtual const std::string& getClientToken() const = 0;
  virtual const std::string& getGroupId() const = 0;
  virtual const std::string& getTargetCollectionId() const = 0;
  virtual bool isInitialized() const = 0;
  virtual bool checkInitialized() const = 0;
  virtual void initialize(InitializationCallable completion) = 0;
  virtual void recognize(ResponseCallable onResponse) = 0;
  virtual void startContinuousRecognition(std::chrono::milliseconds interval,
                                          InterruptionCallable onInterruption,
                                          ResponseCallable onResponse) = 0;
  virtual bool isContinuousRecognitionRunning() const = 0;
  virtual void stopContinuousRecognition() = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

class CloudRecognitionData;
class CloudRecognitionServiceInterface;

// A target description made by the SDK itself (conflicts, responses).
class TargetInformationsInternal : public sdk::TargetInformations {
 public:
  TargetInformationsInternal() = default;
  TargetInformationsInternal(std::string name, int32_t rating, int32_t physicalHeight)
      : name(std::move(name)), rating(rating), physicalHeight(physicalHeight) {}

  const std::string& getName() const override { return name; }
  int32_t getRating() const override { return rating; }
  int32_t getPhysicalHeight() const override { return physicalHeight; }

  std::string name;
  int32_t rating = 0;
  int32_t physicalHeight = 0;
};

// What the cloud client tells its observers, the image trackers. Called on the client's
// network threads (and on the adding thread for the replay of the initialization's outcome).
class CloudRecognitionServiceInternalObservable {
 public:
  virtual ~CloudRecognitionServiceInternalObservable() = default;
  virtual void cloudRecognitionInitialized(CloudRecognitionServiceInterface& service) = 0;
  virtual void cloudRecognitionRecognized(const CloudRecognitionServiceInterface& service,
                                          const CloudRecognitionData& data) = 0;
  virtual void cloudRecognitionInitializationFailed(CloudRecognitionServiceInterface& service,
                                                    const std::string& message) = 0;
  // Never called by the client; an empty callable by default.
  virtual std::function<void()> cloudRecognitionCallable() { return {}; }
  virtual void cloudRecognitionServiceDestroyed() = 0;
};

// What the image tracker and its module need of the cloud client (which lives in a layer
// above the trackers).
class CloudRecognitionServiceInterface : public sdk::CloudRecognitionService {
 public:
  virtual void addObserver(CloudRecognitionServiceInternalObservable* observer) = 0;
  virtual void removeObserver(CloudRecognitionServiceInternalObservable* observer) = 0;
  // A copy of the application's solver; empty when none was set.
  virtual sdk::CloudRecognitionTargetConflictSolver getTargetConflictSolver() const = 0;
};

}  // namespace zentavio::universal_sdk
