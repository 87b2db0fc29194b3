/*
 * Loads one URL through the resource manager and reports the outcome to the observers and to a
 * stored completion. loadingState_ settles races: a delivery, a failure or a cancel has to move it
 * out of Loading by compare-exchange before it may report to the completion. loadMutex_ guards the
 * tag, the completion and the kept outcome; the observer mutex covers the path, the error message
 * and the delivery's state change. An answer that arrives inside load's own request is kept and
 * handed over by load once it has unlocked.
 */
#include "sdk/trackers/target_collection_resource_internal.h"

namespace zentavio::universal_sdk {

TargetCollectionResourceInternal::TargetCollectionResourceInternal(ResourceManager* resourceManager,
                                                                   const std::string& url, bool,
                                                                   bool, bool)
    : TargetCollectionResourceInternal(std::make_shared<ResourceManagerLink>(resourceManager), url) {}

TargetCollectionResourceInternal::TargetCollectionResourceInternal(
    std::shared_ptr<ResourceManagerLink> link, const std::string& url)
    : resourceManager_(std::move(link)), url_(url) {}

TargetCollectionResourceInternal::~TargetCollectionResourceInternal() {
  // A delivery that comes after this loses its exchange and leaves the completion alone. The
  // destructor does not call the completion either.
  int32_t expected = Loading;
  loadingState_.compare_exchange_strong(expected, Cancelled);
  uint64_t tag = 0;
  {
    // Released before the cancel below: that waits for a running delivery, which may itself need
    // loadMutex_ to fetch the completion, so holding it would deadlock.
    std::lock_guard lock(loadMutex_);
    tag = tag_;
  }
  // Always, not only while loading: a delivery may have begun just before the state changed,
  // and the cancel waits for it, so nothing reaches this object once it is gone.
  if (tag != 0) {
    resourceManager_->with([&](ResourceManager& manager) { manager.cancelRequest(url_, tag); });
  }
  forEachObserver(
      [](TargetCollectionResourceInternalObservable* observer) { observer->resourceReleased(); });
}

// The underlying error is copied because the caller only lends it; with null the result has no
// cause.
std::unique_ptr<sdk::Error> TargetCollectionResourceInternal::notAccessibleError(
    const sdk::Error* underlying) const {
  return std::make_unique<sdk::Error>(
      kErrorCode, kErrorDomain,
      "The target collection resouce is not accessible from the given URL '" + url_ + "'",
      underlying != nullptr ? std::make_unique<sdk::Error>(*underlying) : nullptr);
}

// Returns a copy so that the completion runs without loadMutex_ held.
TargetCollectionResourceInternal::Completion TargetCollectionResourceInternal::storedCompletion()
    const {
  std::lock_guard lock(loadMutex_);
  return completion_;
}

// Starts a request only from Idle or Cancelled, and only then stores the given completion. On a
// Loaded or Failed resource the stored completion is called again with the known outcome, without
// a new request.
void TargetCollectionResourceInternal::load(Completion completion) {
  std::unique_lock lock(loadMutex_);
  int32_t state = loadingState_.load();
  for (;;) {
    if (state == Idle || state == Cancelled) {
      // A failed exchange writes the current state into `state`, and the loop judges that value
      // afresh.
      if (!loadingState_.compare_exchange_strong(state, Loading)) continue;
      completion_ = std::move(completion);
      tag_ = ResourceManager::newRequestTag();
      const uint64_t tag = tag_;
      // Held across the request: a cancel that races with it waits for the tag. An answer
      // known at once arrives on this thread and takes the (recursive) mutex again.
      requestingThread_ = std::this_thread::get_id();
      const bool requested = resourceManager_->with(
          [this](ResourceManager& manager) { manager.request(url_, tag_, this, 4); });
      // Must be reset before the closed-SDK path below: didFailLoading then finds no requesting
      // thread and calls the completion itself, rather than keeping an outcome that nobody would
      // collect.
      requestingThread_ = std::thread::id();
      const bool answered = keptOutcome_.has_value();
      const bool succeeded = answered && keptOutcome_->success;
      std::unique_ptr<sdk::Error> error = answered ? std::move(keptOutcome_->error) : nullptr;
      // Emptied so that a later load does not take this answer for its own.
      keptOutcome_.reset();
      Completion stored = completion_;
      lock.unlock();
      if (!requested) {
        didFailLoading(tag, sdk::Error(kErrorCode, kErrorDomain,
                                       "The SDK that made this resource is closed", nullptr));
      } else if (answered && stored) {
        stored(succeeded, std::move(error));
      }
      return;
    }
    break;
  }
  Completion stored = completion_;
  lock.unlock();
  if (!stored) return;
  if (state == Loaded) {
    stored(true, nullptr);
  } else if (state == Failed) {
    // No cause is given here, since only the message of the first failure is kept.
    stored(false, notAccessibleError(nullptr));
  }
}

// True when the answer came on the thread that is inside load's request, which then delivers it. A
// delivery on another thread waits here for loadMutex_ until load has cleared the id, gets false
// and keeps its error, as nothing was moved.
bool TargetCollectionResourceInternal::keepForTheRequest(bool success,
                                                         std::unique_ptr<sdk::Error>& error) {
  std::lock_guard lock(loadMutex_);
  if (requestingThread_ != std::this_thread::get_id()) return false;
  keptOutcome_ = Outcome{success, std::move(error)};
  return true;
}

void TargetCollectionResourceInternal::cancelLoading() {
  int32_t expected = Loading;
  // Outside Loading this does nothing, so a second cancel, or one after the outcome, does not call
  // the completion again.
  if (!loadingState_.compare_exchange_strong(expected, Cancelled)) return;
  uint64_t tag = 0;
  Completion completion;
  {
    std::lock_guard lock(loadMutex_);
    tag = tag_;
    completion = completion_;
  }
  resourceManager_->with([&](ResourceManager& manager) { manager.cancelRequest(url_, tag); });
  if (completion) completion(false, nullptr);
}

std::string TargetCollectionResourceInternal::getLocalPath() const {
  std::lock_guard lock(observerMutex());
  return localPath_;
}

void TargetCollectionResourceInternal::didLoadData(uint64_t, std::shared_ptr<std::vector<char>>,
                                                   int64_t) {
  // A file was asked for; the bytes are simply let go.
}

void TargetCollectionResourceInternal::didLoadFile(uint64_t, const std::string& path, int64_t) {
  bool won = false;
  {
    std::lock_guard lock(observerMutex());
    // Set before the state turns to Loaded, so code that sees Loaded under this mutex finds the
    // path in place.
    localPath_ = path;
    int32_t expected = Loading;
    won = loadingState_.compare_exchange_strong(expected, Loaded);
    forEachObserver([this](TargetCollectionResourceInternalObservable* observer) {
      observer->resourceLoaded(*this);
    });
  }
  if (!won) return;  // cancelled meanwhile: observers know, the completion was told already
  std::unique_ptr<sdk::Error> none;
  if (keepForTheRequest(true, none)) return;
  if (Completion completion = storedCompletion()) completion(true, nullptr);
}

void TargetCollectionResourceInternal::didFailLoading(uint64_t, const sdk::Error& error) {
  bool won = false;
  {
    std::lock_guard lock(observerMutex());
    int32_t expected = Loading;
    won = loadingState_.compare_exchange_strong(expected, Failed);
    // Kept for observers added later, to whom didAddObserver reports the failure with this
    // message.
    if (won) errorMessage_ = error.getMessage();
    forEachObserver([this, &error](TargetCollectionResourceInternalObservable* observer) {
      observer->resourceFailed(*this, error);
    });
  }
  if (!won) return;
  // The completion gets an error naming the URL, with the original as its cause, while the
  // observers above received the original itself.
  std::unique_ptr<sdk::Error> failure = notAccessibleError(&error);
  if (keepForTheRequest(false, failure)) return;
  if (Completion completion = storedCompletion()) completion(false, std::move(failure));
}

void TargetCollectionResourceInternal::didAddObserver(
    TargetCollectionResourceInternalObservable* observer) {
  // Under the observer mutex, like the state changes: told here or by the delivery, once.
  const int32_t state = loadingState_.load();
  if (state == Loaded) {
    observer->resourceLoaded(*this);
  } else if (state == Failed) {
    // A late observer gets this class's code and domain with the saved message, not the original
    // error object.
    const sdk::Error error(kErrorCode, kErrorDomain, errorMessage_);
    observer->resourceFailed(*this, error);
  }
}

}  // namespace zentavio::universal_sdk
