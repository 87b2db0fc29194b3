#pragma once

#include <mutex>

#include "engine/foundation/image/layer.h"
#include "sdk/core/types/rectangle.h"

namespace velmar {

// The process-wide tracking mask: trackers mark the image areas of the targets they track,
// the engine service resizes and clears it every frame, and the recogniser copies it after
// each update so that recognition skips tracked areas. `region` is the area last marked.
// Writers and copiers hold `mutex` (the image's pixels and `region`). It is recursive because
// the engine service holds it around the trackers' post-processing, in which a tracker's
// descriptor matcher marks the image again on the same thread.
struct SharedTrackingImage {
  Image<unsigned char> image;
  zentavio::sdk::Rectangle<int> region;
  std::recursive_mutex mutex;
};

// Created empty on first use (thread-safe static initialisation).
SharedTrackingImage& sharedTrackingImage();

}  // namespace velmar
