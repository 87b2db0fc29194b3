#pragma once

#include <cstdint>

#include "engine/tracking/frame_result.h"
#include "engine/tracking/tracker_base.h"
#include "sdk/trackers/object_target_record.h"
#include "sdk/trackers/result_conversion.h"

namespace zentavio::universal_sdk {

// The record of one engine result: the pose pair in the SDK's axes, the target's name,
// extended flag and box, the result's value, quality, number and validity.
ObjectTargetRecord makeObjectRecord(int32_t datasetId, const velmar::TrackingResult& result);

// Refills `converted` from the frame: its identity, then one record per tracker result in
// ascending dataset id and tracker-name order.
void convertObjectResults(ConvertedFrameResult<ObjectTargetRecord>& converted,
                          const velmar::FrameResult& frame);

}  // namespace zentavio::universal_sdk
