/*
 * Drives an image tracker from loading to its last notification. Registration stores the module's
 * handlers and starts the resource or cloud client; each frame result then becomes target lists,
 * observer calls and checks on every pair of tracked targets. Frame steps, disabling steps and the
 * destructor share runStep, which needs mutex_ held and stepThread_ set, so that a call coming
 * back from an observer is recognised and postponed. Handlers are copied out under their own mutex
 * and called after it is released, so a handler may lead back into the tracker.
 */
#include "sdk/trackers/image_tracker_internal.h"

#include <cmath>
#include <cstdint>
#include <utility>

namespace zentavio::universal_sdk {
namespace {

constexpr float kPi = 3.1415927f;
// A starting capacity for the distance records, not a limit: the vector still grows beyond it.
constexpr std::size_t kReservedPairRecords = 10;

BaseTrackerConfiguration baseConfigurationOf(const ImageTrackerConfigurationInternal& c) {
  // The application's high-definition recognition mode decides `kind`.
  return BaseTrackerConfiguration(c.enabled, c.second, c.third, c.fourth, c.hdRecognitionMode);
}

// s = H · (w / h) for an integer quotient above 1, else H.
float distanceScale(const ImageTargetInternal& target) {
  // The integer division drops the fraction: with H = 120, an image of 650 x 200 gives quotient 3
  // and scale 360, while 300 x 200 gives quotient 1 and stays at 120. A zero image height counts
  // as quotient 0 and also yields H.
  const sdk::Size<int> size = target.getTargetImageSize();
  const float height = static_cast<float>(target.getPhysicalTargetHeight());
  const int quotient = size.height != 0 ? size.width / size.height : 0;
  return quotient > 1 ? height * static_cast<float>(quotient) : height;
}

// L = H · r for a ratio r = w / h above 1, else H.
float longerSide(const ImageTargetInternal& target) {
  const sdk::Size<int> size = target.getTargetImageSize();
  // The ratio keeps its fraction here: an image of 300 x 200 with H = 120 gives 1.5 and a longer
  // side of 180.
  const float ratio = static_cast<float>(size.width) / static_cast<float>(size.height);
  const float height = static_cast<float>(target.getPhysicalTargetHeight());
  return ratio > 1.0f ? height * ratio : height;
}

// B's display pose seen from A's, B's translation scaled to A's physical size when both are
// known. `displayA` and `displayB` are the targets' display matrices.
sdk::Matrix4 relativePose(const ImageTargetInternal& a, const sdk::Matrix4& displayA,
                          const ImageTargetInternal& b, const sdk::Matrix4& displayB) {
  // The matrix is inverted in place, so work on a copy: the caller uses the same display matrix
  // for the target's other pairs.
  sdk::Matrix4 inverse = displayA;
  inverse.invert();
  sdk::Matrix4 other = displayB;
  if (a.getPhysicalTargetHeight() > 0 && b.getPhysicalTargetHeight() > 0) {
    // Elements 12 to 14 hold the translation. If B's longer side is 90 and A's is 180, B's
    // translation is halved before it is brought into A's frame; the rotation is left alone.
    const float scale = longerSide(b) / longerSide(a);
    for (int i = 12; i <= 14; ++i) other.elementAt(i) *= scale;
  }
  return inverse.multiply(other);
}

// The distance in millimetres as a float; -1 when A's physical height is unknown.
float pairDistance(const ImageTargetInternal& a, const ImageTargetInternal& b) {
  const int heightA = a.getPhysicalTargetHeight();
  const int heightB = b.getPhysicalTargetHeight();
  // Without A's height there is no factor to turn pose units into millimetres, so the result is -1
  // rather than a distance.
  if (heightA <= 0) return -1.0f;
  if (a.getName() == b.getName() && a.getUniqueId() == b.getUniqueId()) return 0.0f;
  const sdk::Matrix4 poseA = a.getViewMatrix().multiply(a.getModelMatrix());
  sdk::Matrix4 poseB = b.getViewMatrix().multiply(b.getModelMatrix());
  // An unknown height of B leaves its translation unscaled; the distance is then still computed,
  // from A's height alone.
  if (heightB != 0) {
    const float scale = distanceScale(b) / distanceScale(a);
    for (int i = 12; i <= 14; ++i) poseB.elementAt(i) *= scale;
  }
  const float dx = poseA.elementAt(12) - poseB.elementAt(12);
  const float dy = poseA.elementAt(13) - poseB.elementAt(13);
  const float dz = poseA.elementAt(14) - poseB.elementAt(14);
  // The separation is counted in multiples of A's height: 2.5 with a height of 120 gives 300
  // millimetres.
  return static_cast<float>(heightA) * std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Angle changes wrap around: 179 to -179 degrees is a change of 2.
float angleChange(float stored, float current) {
  // The result lies between 0 and 180. From 180 to -180 the raw difference is 360, which fmod
  // turns into 0, so the same orientation written two ways is no change.
  const float d = std::fmod(std::fabs(stored - current), 360.0f);
  return std::fmin(d, 360.0f - d);
}

// Linear search for the record of an ordered pair; (A, B) and (B, A) are different keys. The ids
// are compared first, as that is cheaper than comparing names. The returned pointer is good only
// until the next push_back on the same vector, which may move the records.
template <typename Record>
Record* findRecord(std::vector<Record>& records, const ImageTargetInternal& a,
                   const ImageTargetInternal& b) {
  for (Record& record : records) {
    const TargetPairKey& key = record.key;
    if (key.firstUniqueId == a.getUniqueId() && key.secondUniqueId == b.getUniqueId() &&
        key.firstName == a.getName() && key.secondName == b.getName()) {
      return &record;
    }
  }
  return nullptr;
}

TargetPairKey keyOf(const ImageTargetInternal& a, const ImageTargetInternal& b) {
  return {a.getName(), b.getName(), a.getUniqueId(), b.getUniqueId()};
}

}  // namespace

// Takes a snapshot of the configuration, which must not be null; thresholds and extended targets
// can be changed later through state_, the other values are fixed from here on. The observer must
// not be null either, since every step calls it unchecked, including the one in the destructor.
ImageTrackerInternal::ImageTrackerInternal(
    std::shared_ptr<TargetCollectionResourceInternal> resource,
    std::shared_ptr<ImageTrackerConfigurationInternal> configuration,
    std::shared_ptr<sdk::ImageTrackerObserver> observer)
    : BaseTracker(kModuleIdentifier, baseConfigurationOf(*configuration)),
      observer_(std::move(observer)),
      state_(configuration->distanceChangedThreshold, configuration->rotationChangedThreshold,
             configuration->translationChangedThreshold),
      resource_(std::move(resource)),
      physicalTargetHeights_(configuration->physicalTargetHeights),
      trackerMode_(configuration->trackerMode),
      maxTrackedTargets_(configuration->maxTrackedTargets) {
  state_.setExtendedTargets(configuration->extendedTargets);
  distanceRecords_.reserve(kReservedPairRecords);
}

ImageTrackerInternal::ImageTrackerInternal(
    std::shared_ptr<CloudRecognitionServiceInterface> service,
    std::shared_ptr<ImageTrackerConfigurationInternal> configuration,
    std::shared_ptr<sdk::ImageTrackerObserver> observer)
    : ImageTrackerInternal(std::shared_ptr<TargetCollectionResourceInternal>(), configuration,
                           std::move(observer)) {
  // A delegating constructor cannot initialise further members, so the client is set in the body.
  // The empty resource passed above is what makes setHandlers and the destructor skip the resource
  // for a cloud tracker.
  cloudService_ = std::move(service);
}

ImageTrackerInternal::~ImageTrackerInternal() {
  // Off the cloud client's list before the tracker's mutex: the client notifies under its list's
  // lock and a cloud result takes the tracker's mutex, so the other order could deadlock. Once
  // removed, the client never calls this tracker again.
  if (cloudService_) cloudService_->removeObserver(this);
  std::lock_guard lock(mutex_);
  stepThread_ = std::this_thread::get_id();
  // An empty frame result leaves no target in view, so those still tracked are reported lost while
  // the observer is still held.
  runStep({}, DisplayContext{0.0f, 1});
  stepThread_ = std::thread::id();
  std::shared_ptr<TargetCollectionResourceInternal> resource;
  {
    // Only the pointer is copied under resourceMutex_. The calls below run without it, because
    // resourceReleased takes the same mutex.
    std::lock_guard resourceLock(resourceMutex_);
    resource = resource_;
  }
  if (resource) {
    if (resource->isLoading()) resource->cancelLoading();
    resource->removeObserver(this);
  }
}

void ImageTrackerInternal::setEnabled(bool enabled) {
  enabledByApplication_ = enabled;
  BaseTracker::setEnabled(enabled);
}

// Both flags must be set: the base state and the application's own last request.
bool ImageTrackerInternal::isEnabled() const { return baseEnabled() && enabledByApplication_; }

// This setter and the threshold setters below go straight to state_ without taking mutex_, so an
// observer may call them from inside a step, where that mutex is already held by its own thread.
// Each check reads its threshold anew, so a new value applies from the next check on.
void ImageTrackerInternal::setExtendedTargets(const std::set<std::string>& names) {
  state_.setExtendedTargets(names);
}

void ImageTrackerInternal::stopExtendedTracking() {
  handler (&ImageTrackerInternalHandlers::stopExtendedTracking)();
}

bool ImageTrackerInternal::hasExtendedTargets() const { return state_.hasExtendedTargets(); }

void ImageTrackerInternal::setDistanceChangedThreshold(int millimetres) {
  state_.setDistanceChangedThreshold(millimetres);
}

void ImageTrackerInternal::setRotationChangedThreshold(float degrees) {
  state_.setRotationChangedThreshold(degrees);
}

void ImageTrackerInternal::setTranslationChangedThreshold(float threshold) {
  state_.setTranslationChangedThreshold(threshold);
}

// Tells the module first, then reports the tracked targets lost when the tracker was disabled.
// From another thread the disabling step waits on mutex_ until a running step is done; from the
// step's own thread that wait would never end, so only pendingStop_ is set and the step's caller
// does the rest.
void ImageTrackerInternal::onEnabledChanged(bool enabled) {
  handler (&ImageTrackerInternalHandlers::trackerEnabledChanged)(*this, enabled);
  if (enabled) return;
  if (insideStep()) {
    // Disabled from a notification: the lists are being iterated; finish the step first.
    pendingStop_ = true;
    return;
  }
  runDisablingStep();
}

void ImageTrackerInternal::runDisablingStep() {
  bool again = true;
  while (again) {
    {
      std::lock_guard lock(mutex_);
      stepThread_ = std::this_thread::get_id();
      runStep({}, DisplayContext{0.0f, 1});
      stepThread_ = std::thread::id();
      // If an observer disables the tracker again during this step, the flag is set and the loop
      // makes another pass, so didStop is sent once per pass.
      again = std::exchange(pendingStop_, false);
    }
    // Sent after mutex_ is released, so the observer may call back into the tracker here without
    // blocking on it.
    observer_->didStop();
  }
}

// The handlers are stored before the tracker joins any observer list, because a client or resource
// that is already done reports at once and those callbacks call the handlers; an empty handler
// would throw std::bad_function_call.
void ImageTrackerInternal::setHandlers(ImageTrackerInternalHandlers handlers) {
  {
    std::lock_guard lock(handlersMutex_);
    handlers_ = std::move(handlers);
  }
  if (cloudService_) {
    // An initialized client replays its outcome at once.
    cloudService_->addObserver(this);
    if (!cloudService_->isInitialized()) cloudService_->initialize({});
    return;
  }
  std::shared_ptr<TargetCollectionResourceInternal> resource;
  {
    std::lock_guard resourceLock(resourceMutex_);
    resource = resource_;
  }
  if (!resource) return;
  resource->addObserver(this);
  const int32_t state = resource->getLoadingState();
  // Loading and Loaded need no second load, and a resource that has already Failed is not retried
  // here. With several trackers on one resource, the first to register starts the load and the
  // others just listen.
  if (state != TargetCollectionResourceInternal::Loading &&
      state != TargetCollectionResourceInternal::Loaded &&
      state != TargetCollectionResourceInternal::Failed) {
    resource->load({});
  }
}

void ImageTrackerInternal::unbindHandlers() {
  // The idle load handler never calls its completion, so a late resourceLoaded reports neither
  // success nor error. The idle conflict handler returns null, which cloudRecognitionRecognized
  // takes as no conflict. Calls that copied a handler before the exchange still run the old one.
  ImageTrackerInternalHandlers idle(
      [](ImageTrackerInternal&, const std::string&, std::function<void(sdk::CallStatus)>) {},
      [](ImageTrackerInternal&) {}, [](ImageTrackerInternal&, bool) {}, [] {},
      [](const CloudRecognitionServiceInterface&, const CloudRecognitionData&) {
        return std::unique_ptr<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict>();
      },
      [] {});
  std::lock_guard lock(handlersMutex_);
  handlers_ = std::move(idle);
}

std::list<ImageTargetInternal> ImageTrackerInternal::processTrackingResults(
    const ConvertedFrameResult<ImageTargetRecord>& results, const sdk::Matrix4& /*cameraPose*/,
    const DisplayContext& context) {
  std::list<ImageTargetInternal> tracked;
  bool stop = false;
  {
    std::lock_guard lock(mutex_);
    // Marks this thread as the one inside the step, which is how onEnabledChanged tells a call
    // made from a notification from one made on another thread. It must be cleared before mutex_
    // is released.
    stepThread_ = std::this_thread::get_id();
    runStep(results, context);
    stepThread_ = std::thread::id();
    // Copied before a postponed stop runs, so the caller still gets this frame's tracked targets
    // even when an observer disabled the tracker during the step.
    tracked = targets_.trackedTargets;
    stop = std::exchange(pendingStop_, false);
  }
  // Must come after the block above, since the disabling step locks mutex_ itself.
  if (stop) runDisablingStep();
  return tracked;
}

// One pass over a frame result: build the targets, sort them into recognised, tracked and lost,
// notify the observer in that order, then check the pairs and the extended tracking quality. An
// empty result is valid and is how the tracker is stopped.
void ImageTrackerInternal::runStep(const ConvertedFrameResult<ImageTargetRecord>& results,
                                   const DisplayContext& context) {
  std::list<ImageTargetInternal> frameTargets;
  for (const ImageTargetRecord& record : results.records) {
    // A height configured for the name replaces the one in the record. It is set before the target
    // is built, so the distance to the camera and the pair checks work with a target that already
    // has it.
    const auto height = physicalTargetHeights_.find(record.targetName);
    if (height == physicalTargetHeights_.end()) {
      frameTargets.emplace_back(this, record, context);
    } else {
      ImageTargetRecord withHeight = record;
      withHeight.physicalTargetHeight = height->second;
      frameTargets.emplace_back(this, withHeight, context);
    }
    frameTargets.back().updateDistanceToCamera();
  }
  targets_.update(std::move(frameTargets));

  observer_->didProcessFrame({results.frameId, results.timestamp, results.timescale});
  for (ImageTargetInternal& target : targets_.recognizedTargets) {
    observer_->didRecognizeTarget(target);
  }
  for (ImageTargetInternal& target : targets_.trackedTargets) observer_->didTrackTarget(target);
  for (ImageTargetInternal& target : targets_.lostTargets) observer_->didLoseTarget(target);

  // Has to follow targets_.update and precede the three checks, which all read pairs_.
  preparePairs();
  checkDistances();
  checkRotations();
  checkTranslations();

  for (ImageTargetInternal& target : targets_.recognizedTargets) {
    if (target.extended &&
        target.extendedTrackingQuality != target.previousExtendedTrackingQuality) {
      observer_->didUpdateExtendedTrackingQuality(target, target.extendedTrackingQuality,
                                                  target.extendedTrackingQuality);
    }
  }
  for (ImageTargetInternal& target : targets_.trackedTargets) {
    if (target.extended &&
        target.previousExtendedTrackingQuality != target.extendedTrackingQuality) {
      observer_->didUpdateExtendedTrackingQuality(target, target.previousExtendedTrackingQuality,
                                                  target.extendedTrackingQuality);
    }
  }
}

// Builds each unordered pair once, so n tracked targets give n(n - 1) / 2 pairs: three give (0,1),
// (0,2) and (1,2). The display matrices are computed once per target beforehand, and the indices i
// and j walk them in step with the list iterators.
void ImageTrackerInternal::preparePairs() {
  pairs_.clear();
  displayMatrices_.clear();
  for (ImageTargetInternal& target : targets_.trackedTargets) {
    displayMatrices_.push_back(target.getMatrix());
  }
  std::size_t i = 0;
  for (auto a = targets_.trackedTargets.begin(); a != targets_.trackedTargets.end(); ++a, ++i) {
    std::size_t j = i + 1;
    for (auto b = std::next(a); b != targets_.trackedTargets.end(); ++b, ++j) {
      // The pairs point into the tracked list. They hold for this step only, as the next update
      // changes the list; pairs_ is cleared before it is filled again.
      pairs_.push_back({&*a, &*b, relativePose(*a, displayMatrices_[i], *b, displayMatrices_[j])});
    }
  }
}

void ImageTrackerInternal::checkDistances() {
  // A negative threshold compares as a very large unsigned one: it never fires.
  const int64_t threshold = static_cast<int64_t>(
      static_cast<uint32_t>(state_.distanceChangedThreshold()));
  for (const TargetPair& pair : pairs_) {
    ImageTargetInternal& a = *pair.first;
    ImageTargetInternal& b = *pair.second;
    const float exact = pairDistance(a, b);
    // The observer gets whole millimetres, cut towards zero (110.9 becomes 110), while the record
    // keeps the exact value for later comparison.
    const int reported = millimetresOrMinusOne(std::trunc(static_cast<double>(exact)));
    // What cannot be known is kept as -1, so that differences stay finite and fit 64 bits.
    const float distance = reported == -1 ? -1.0f : exact;
    if (TargetDistanceRecord* record = findRecord(distanceRecords_, a, b)) {
      const double difference =
          std::trunc(std::fabs(static_cast<double>(record->distance) - distance));
      // The record changes only when something is reported, so slow movement adds up. With
      // threshold 10 and a stored 100, a distance of 106 is passed over and 112 is reported, as it
      // is compared with 100 and not with 106.
      if (static_cast<int64_t>(difference) <= threshold) continue;
      record->distance = distance;
    } else {
      // A pair seen for the first time is reported whatever the threshold.
      distanceRecords_.push_back({keyOf(a, b), distance});
    }
    // Both targets hear of the same value, each with itself as the first of the pair.
    a.notifyDistanceChanged(reported, a, b);
    b.notifyDistanceChanged(reported, b, a);
  }
}

// Derives three angles in degrees from the relative pose and reports them when at least one has
// moved by more than the threshold. As with distances, a new pair is reported at once and the
// record keeps the last reported angles.
void ImageTrackerInternal::checkRotations() {
  const float threshold = state_.rotationChangedThreshold();
  for (const TargetPair& pair : pairs_) {
    ImageTargetInternal& a = *pair.first;
    ImageTargetInternal& b = *pair.second;
    const sdk::Matrix4& r = pair.relativePose;
    const float r0 = r.elementAt(0), r1 = r.elementAt(1), r2 = r.elementAt(2);
    const float r6 = r.elementAt(6), r10 = r.elementAt(10);
    const float x = std::atan2(r6, r10) * -180.0f / kPi;
    // The square root is never negative, so y stays within -90 to 90 degrees, while x and z cover
    // the full circle. The factor -180 / pi also turns the sign: r1 = 1 with r0 = 0 gives z = -90.
    const float y = std::atan2(-r2, std::sqrt(r6 * r6 + r10 * r10)) * -180.0f / kPi;
    const float z = std::atan2(r1, r0) * -180.0f / kPi;
    if (TargetRotationRecord* record = findRecord(rotationRecords_, a, b)) {
      // Strictly greater: with a threshold of 1, a turn of exactly 1 degree is not reported.
      // Written as a negated test so that a NaN angle, for which each comparison is false, counts
      // as no change.
      if (!(angleChange(record->x, x) > threshold || angleChange(record->y, y) > threshold ||
            angleChange(record->z, z) > threshold)) {
        continue;
      }
      record->x = x;
      record->y = y;
      record->z = z;
    } else {
      rotationRecords_.push_back({keyOf(a, b), x, y, z});
    }
    a.notifyRotationChanged(x, y, z, a, b);
    b.notifyRotationChanged(x, y, z, b, a);
  }
}

void ImageTrackerInternal::checkTranslations() {
  const float threshold = state_.translationChangedThreshold();
  for (const TargetPair& pair : pairs_) {
    ImageTargetInternal& a = *pair.first;
    ImageTargetInternal& b = *pair.second;
    const sdk::Matrix4& r = pair.relativePose;
    const float x = r.elementAt(12), y = r.elementAt(13), z = r.elementAt(14);
    if (TargetTranslationRecord* record = findRecord(translationRecords_, a, b)) {
      // Here a change equal to the threshold counts, unlike in the rotation check. A threshold of
      // 0 therefore reports every pair in every step, even at rest.
      if (!(std::fabs(record->x - x) >= threshold || std::fabs(record->y - y) >= threshold ||
            std::fabs(record->z - z) >= threshold)) {
        continue;
      }
      record->x = x;
      record->y = y;
      record->z = z;
    } else {
      translationRecords_.push_back({keyOf(a, b), x, y, z});
    }
    a.notifyTranslationChanged(x, y, z, a, b);
    b.notifyTranslationChanged(x, y, z, b, a);
  }
}

// Hands the loaded collection's local path to the module and reports the outcome from the
// completion. The completion uses this, so the tracker must still exist when it runs. On failure
// the module's error is wrapped as the cause of error 6002.
void ImageTrackerInternal::resourceLoaded(TargetCollectionResourceInternal& resource) {
  const auto load = handler(&ImageTrackerInternalHandlers::loadTargetCollection);
  load(*this, resource.getLocalPath(), [this](sdk::CallStatus status) {
    if (status.succeeded()) {
      observer_->didLoadTargets();
      // A tracker disabled meanwhile stays disabled; enabling it later activates the dataset.
      if (isEnabled()) handler (&ImageTrackerInternalHandlers::trackerEnabledChanged)(*this, true);
      return;
    }
    observer_->didEncounterError(
        sdk::Error(kExtractionFailedCode, kErrorDomain,
                   "The associated image target collection failed extraction",
                   std::make_unique<sdk::Error>(status.error)));
  });
}

// The resource's error arrives by reference, so it is copied into the new error as its cause.
void ImageTrackerInternal::resourceFailed(TargetCollectionResourceInternal& /*resource*/,
                                          const sdk::Error& error) {
  observer_->didEncounterError(sdk::Error(kLoadFailedCode, kErrorDomain,
                                          "The associated image target collection failed to load",
                                          std::make_unique<sdk::Error>(error)));
}

// The module drops its dataset before the tracker gives up the resource.
void ImageTrackerInternal::resourceReleased() {
  handler (&ImageTrackerInternalHandlers::removeDataset)(*this);
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // resource's destructor runs with resourceMutex_ already released.
  std::shared_ptr<TargetCollectionResourceInternal> released;
  std::lock_guard resourceLock(resourceMutex_);
  released = std::move(resource_);
}

void ImageTrackerInternal::cloudRecognitionInitialized(CloudRecognitionServiceInterface&) {
  handler (&ImageTrackerInternalHandlers::emptyOperation)();
}

void ImageTrackerInternal::cloudRecognitionRecognized(const CloudRecognitionServiceInterface& service,
                                                      const CloudRecognitionData& data) {
  {
    // Held while the module takes in the new target, so no step runs in between and the target
    // lists do not change.
    std::lock_guard lock(mutex_);
    const auto conflictHandler =
        handler(&ImageTrackerInternalHandlers::cloudRecognitionTargetConflict);
    std::unique_ptr<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict> conflict =
        conflictHandler ? conflictHandler(service, data) : nullptr;
    if (conflict) {
      const sdk::CloudRecognitionTargetConflictSolver solver =
          cloudService_ ? cloudService_->getTargetConflictSolver()
                        : sdk::CloudRecognitionTargetConflictSolver();
      // The solver receives both targets and the continuation and may call it now or keep it for
      // later. Without a solver the first target is chosen at once, which keeps the one already
      // tracked.
      if (solver) {
        solver(conflict->first, conflict->second, conflict->resolve);
      } else if (conflict->resolve) {
        conflict->resolve(conflict->first);
      }
    }
  }
  // Outside the block, so that the observer can disable the tracker from here: the disabling step
  // needs mutex_.
  observer_->didLoadTargets();
}

void ImageTrackerInternal::cloudRecognitionInitializationFailed(CloudRecognitionServiceInterface&,
                                                                const std::string& message) {
  // The client supplies just a text, so it becomes the message itself and the error has no cause.
  observer_->didEncounterError(sdk::Error(kCloudFailedCode, kErrorDomain, message, nullptr));
}

}  // namespace zentavio::universal_sdk
