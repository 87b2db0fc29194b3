#pragma once

#include <vector>

#include "engine/frame/plane_result.h"
#include "engine/tracking/frame_result.h"
#include "sdk/trackers/instant_target_internal.h"
#include "sdk/trackers/result_conversion.h"

namespace zentavio::universal_sdk {

// What the instant-tracking module keeps of the engine's last frame result: the frame's
// identity, the location records (the instant target or the initialization pose first) and
// the planes.
struct InstantFrameResult : ConvertedFrameResult<LocationRecord> {
  std::vector<PlaneRecord> planes;
};

// A plane in the SDK's axes: model = location.model · Rx(-90) · P · Rx(90), P the plane's
// frame; type bits 1, 2, 4, 8 become 0 to 3 (anything else 0); the y extension and the hull's
// y coordinates mirrored.
PlaneRecord makePlaneRecord(const velmar::PlaneResult& plane, const LocationRecord& location);

// Refills `converted` from the frame. A valid device pose gives one record that is not valid
// (the initialization pose) and nothing else; otherwise the results of the smallest dataset id,
// one record each in tracker-name order, and, when that is exactly one valid record, the
// frame's planes relative to it.
void convertInstantResults(InstantFrameResult& converted, const velmar::FrameResult& frame);

}  // namespace zentavio::universal_sdk
