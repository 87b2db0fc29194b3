/*
 * Keeps a tracker's enabled flag, reports real changes first to the subclass and then to the
 * handler, and decides whether frames qualify for high-resolution recognition.
 */
#include "sdk/trackers/base_tracker.h"

#include <stdexcept>

namespace zentavio::universal_sdk {

namespace {
constexpr int kHDRecognitionMinimumWidth = 720;  // exclusive
}  // namespace

BaseTracker::BaseTracker(const std::string& cvEngineIdentifier,
                         BaseTrackerConfiguration configuration)
    : cvEngineIdentifier_(cvEngineIdentifier),
      enabled_(configuration.enabled),
      kind_(configuration.kind) {
  if (cvEngineIdentifier_.empty()) {
    throw std::runtime_error("cv engine identifier is empty. This is not allowed!");
  }
}

void BaseTracker::setEnabled(bool enabled) {
  if (enabled == enabled_) return;
  // Stored before both callbacks, so they already read the new value, and it stays changed if one
  // throws.
  enabled_ = enabled;
  onEnabledChanged(enabled);
  enabledChangedHandler_(this, enabled);
}

bool BaseTracker::allowsHDRecognition(int frameWidth, int /*frameHeight*/) const {
  return frameWidth > kHDRecognitionMinimumWidth && (kind_ == 0 || kind_ == 2);
}

}  // namespace zentavio::universal_sdk
