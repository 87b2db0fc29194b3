/*
 * Carries public calls to the core resource and carries the core's load result back to the
 * application's handler. Load wraps the handler in a callback that turns the core error into a
 * public one and then goes through complete, which also serves the case without a core.
 */
#include "api/target_collection_resource.h"

#include <utility>

#include "api/error.h"
#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk::api {

using component::Ref;

namespace {

// Invokes the handler; its failure stays on this thread as a log line.
void complete(LoadCompletionHandler* handler, bool success, IErrorPublicNonVirtuals* error) {
  const HResult result = handler->Invoke(success, error);
  if (component::failed(result)) {
    velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                       "TargetCollectionResource: the load completion handler failed with 0x%08X",
                       static_cast<uint32_t>(result));
  }
}

}  // namespace

HResult TargetCollectionResource::get_Url(StringHandle* url) {
  return get(url, [this] {
    return core_ ? component::toRuntimeString(core_->getUrl()) : component::String();
  });
}

HResult TargetCollectionResource::get_IsLoading(bool* loading) {
  return get(loading, [this] { return core_ != nullptr && core_->isLoading(); });
}

HResult TargetCollectionResource::Load(LoadCompletionHandler* handler) {
  return invoke([&] {
    // Checked before the core, so a null handler is an error even when there is nothing to load.
    if (handler == nullptr) throw component::NullReferenceError();
    // The load can outlast this call, so the callback captures this reference to keep the handler
    // alive until it has run.
    Ref<LoadCompletionHandler> held(handler);
    if (!core_) {
      // Runs on the caller's thread, before Load returns.
      complete(held.get(), false, nullptr);
      return;
    }
    // An exception leaving a noexcept callback would end the process, so a failure while
    // converting the error is caught and logged below.
    core_->load([held](bool success, std::unique_ptr<sdk::Error> error) noexcept {
      try {
        Ref<IErrorPublicNonVirtuals> publicError;
        if (error) publicError = makeError(*error);
        error.reset();
        complete(held.get(), success, publicError.get());
      } catch (const std::exception& failure) {
        velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime,
                           "TargetCollectionResource: the load completion failed: %s",
                           failure.what());
      }
    });
  });
}

HResult TargetCollectionResource::CancelLoading() {
  return invoke([this] {
    if (core_) core_->cancelLoading();
  });
}

}  // namespace zentavio::sdk::api
