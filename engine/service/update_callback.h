#pragma once

#include "engine/tracking/frame_result.h"

namespace velmar {

// Receiver of the engine service's per-frame result. The engine plugin implements it; the
// service calls onUpdate on the update thread once per processed update, holding none of its
// locks.
class UpdateCallback {
 public:
  virtual ~UpdateCallback() = default;
  virtual void onUpdate(const FrameResult& result) = 0;
};

}  // namespace velmar
