#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/tracking/frame_result.h"
#include "engine/tracking/tracker_base.h"
#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/rectangle.h"
#include "sdk/trackers/image_target_record.h"

namespace zentavio::universal_sdk {

// What a tracking module keeps of the engine's last frame result: the frame's identity and
// one record per tracked target. Pure data; the modules guard it with their own mutexes.
template <typename Record>
struct ConvertedFrameResult {
  int32_t frameId = -1;
  int64_t timestamp = 0;
  int32_t timescale = 0;
  std::vector<Record> records;
};

// The engine-to-SDK axis change of a (model, view) pose pair, in place. A view within 1e-4 of
// the identity (element by element) stays, and M becomes Rx(180)·M·Rx(90); otherwise V becomes
// (Rx(-90)·Rz(-90)·V⁻¹·Rx(180))⁻¹ and M becomes Ry(-90)·Rx(-90)·M·Rx(90).
void convertTrackingPose(sdk::Matrix4& model, sdk::Matrix4& view);

// (int) of a millimetre value computed in double; -1 when it is not finite or does not fit.
int32_t millimetresOrMinusOne(double value);

ImageTargetRecord makeImageTargetRecord(int32_t datasetId, const velmar::TrackingResult& result,
                                        const sdk::Rectangle<int>& boundingBox);

// Refills `converted` from the frame: its identity, then one record per tracker result in
// ascending dataset id and tracker-name order. A target name without a box gets (0, 0, 0, 0).
// The boxes are taken by value: the module moves in its bounding-box command's answer for this
// frame, which nothing reads afterwards.
void convertImageResults(ConvertedFrameResult<ImageTargetRecord>& converted,
                         const velmar::FrameResult& frame,
                         std::map<std::string, sdk::Rectangle<int>> boundingBoxes);

}  // namespace zentavio::universal_sdk
