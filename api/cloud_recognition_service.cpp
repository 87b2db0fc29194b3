/*
 * Forwards the application's calls to the core client and turns its handler objects into the
 * callables the core expects. Each callable holds a reference to its handler, so the handler lives
 * until the core drops the callable. When the core answers, the callable wraps the core response
 * or error in a public object, invokes the handler and logs a failed result. Exceptions met while
 * an answer is being delivered are logged too, because the callables are noexcept and an escaping
 * one would end the process.
 */
#include "api/cloud_recognition_service.h"

#include <chrono>
#include <exception>
#include <utility>

#include "api/cloud_recognition_service_response.h"
#include "api/error.h"
#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;

namespace {

// A handler's failure stays on the core's thread as a log line.
void logFailure(const char* what, HResult result) {
  // Success codes leave no trace; for a failure, what names the kind of handler in the log line.
  if (!component::failed(result)) return;
  velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::CloudRecognition,
                     "CloudRecognitionService: the %s handler failed with 0x%08X", what,
                     static_cast<uint32_t>(result));
}

// The core's response callable over an application handler (none when the handler is null).
sdk::CloudRecognitionService::ResponseCallable responseCallable(RecognitionHandler* handler) {
  // An empty callable tells the core that nobody is listening; the recognition itself is still
  // requested.
  if (handler == nullptr) return {};
  // The reference is captured by value, so the application may release its handler straight after
  // the call. Continuous recognition can invoke the same callable many times.
  return [held = Ref<RecognitionHandler>(handler)](
             std::unique_ptr<sdk::CloudRecognitionServiceResponse> response,
             std::unique_ptr<sdk::Error> error) noexcept {
    try {
      Ref<ICloudRecognitionServiceResponsePublicNonVirtuals> publicResponse;
      // A missing response stays a null public pointer, and likewise a missing error below, so the
      // handler can tell the outcomes apart by which argument is null.
      if (response) {
        publicResponse = Ref<ICloudRecognitionServiceResponsePublicNonVirtuals>(
            makeObject<CloudRecognitionServiceResponse>(*response));
      }
      Ref<IErrorPublicNonVirtuals> publicError;
      if (error) publicError = makeError(*error);
      logFailure("recognition", held->Invoke(publicResponse.get(), publicError.get()));
    } catch (const std::exception& failure) {
      velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::CloudRecognition,
                         "CloudRecognitionService: a response could not be delivered: %s",
                         failure.what());
    }
  };
}

}  // namespace

HResult CloudRecognitionService::get_ClientToken(StringHandle* token) {
  return get(token, [this] {
    return core_ ? component::toRuntimeString(core_->getClientToken()) : component::String();
  });
}

HResult CloudRecognitionService::get_GroupId(StringHandle* group) {
  return get(group, [this] {
    return core_ ? component::toRuntimeString(core_->getGroupId()) : component::String();
  });
}

HResult CloudRecognitionService::get_TargetCollectionId(StringHandle* collection) {
  return get(collection, [this] {
    return core_ ? component::toRuntimeString(core_->getTargetCollectionId())
                 : component::String();
  });
}

HResult CloudRecognitionService::get_IsInitialized(bool* initialized) {
  // The null test comes first, so a service without a core client reads as not initialised.
  return get(initialized, [this] { return core_ != nullptr && core_->isInitialized(); });
}

HResult CloudRecognitionService::Initialize(LoadCompletionHandler* handler) {
  return invoke([&] {
    // Without a core client the handler is not even wrapped, so it never gets a completion call.
    if (!core_) return;
    sdk::CloudRecognitionService::InitializationCallable completion;
    if (handler != nullptr) {
      completion = [held = Ref<LoadCompletionHandler>(handler)](
                       bool success, std::unique_ptr<sdk::Error> error) noexcept {
        try {
          Ref<IErrorPublicNonVirtuals> publicError;
          if (error) publicError = makeError(*error);
          // The core error is freed before the application's code runs, which may take long; the
          // handler sees only the public error made from it.
          error.reset();
          logFailure("initialization", held->Invoke(success, publicError.get()));
        } catch (const std::exception& failure) {
          velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::CloudRecognition,
                             "CloudRecognitionService: the initialization could not be "
                             "delivered: %s",
                             failure.what());
        }
      };
    }
    // Still empty when the handler was null: the core initialises all the same, but nobody is
    // told.
    core_->initialize(std::move(completion));
  });
}

HResult CloudRecognitionService::Recognize(RecognitionHandler* handler) {
  return invoke([&] {
    if (core_) core_->recognize(responseCallable(handler));
  });
}

HResult CloudRecognitionService::StartContinuousRecognition(
    int32_t intervalMilliseconds, InterruptionHandler* interruptionHandler,
    RecognitionHandler* responseHandler) {
  return invoke([&] {
    if (!core_) return;
    sdk::CloudRecognitionService::InterruptionCallable interruption;
    if (interruptionHandler != nullptr) {
      // The pause reaches the application as a plain count of milliseconds, so one second arrives
      // as 1000. No public objects are built here, so there is no try block as in the other
      // callables.
      interruption = [held = Ref<InterruptionHandler>(interruptionHandler)](
                         std::chrono::milliseconds pause) noexcept {
        logFailure("interruption", held->Invoke(static_cast<int32_t>(pause.count())));
      };
    }
    // The two handlers are independent: either may be null, and its callable is then empty while
    // the other still works.
    core_->startContinuousRecognition(std::chrono::milliseconds(intervalMilliseconds),
                                      std::move(interruption), responseCallable(responseHandler));
  });
}

HResult CloudRecognitionService::StopContinuousRecognition() {
  return invoke([this] {
    if (core_) core_->stopContinuousRecognition();
  });
}

}  // namespace zentavio::sdk::api
