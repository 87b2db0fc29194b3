/*
 * Copies one engine frame into the records the object tracker consumes. Each result becomes one
 * record whose two poses are converted together in place, and results without the valid flag are
 * converted too, since dropping them is left to the tracker.
 */
#include "sdk/trackers/object_result_conversion.h"

namespace zentavio::universal_sdk {
namespace {

sdk::Matrix4 toMatrix(const std::array<float, 16>& elements) {
  sdk::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.elementAt(i) = elements[static_cast<std::size_t>(i)];
  return matrix;
}

}  // namespace

ObjectTargetRecord makeObjectRecord(int32_t datasetId, const velmar::TrackingResult& result) {
  ObjectTargetRecord record;
  record.model = toMatrix(result.targetPose);
  record.view = toMatrix(result.cameraPose);
  // Works on both matrices in place, so model and view must be filled before it.
  convertTrackingPose(record.model, record.view);
  const velmar::TargetInfo& target = result.target;
  record.datasetId = datasetId;
  record.name = target.name;
  record.trackingValue = result.pointRatio;
  record.extended = target.extended != 0;
  record.extendedTrackingQuality = result.trackingState;
  record.uniqueId = result.trackerNumber;
  record.valid = result.valid;
  record.minimumCorner = target.boxMin;
  record.maximumCorner = target.boxMax;
  return record;
}

void convertObjectResults(ConvertedFrameResult<ObjectTargetRecord>& converted,
                          const velmar::FrameResult& frame) {
  converted.records.clear();
  converted.frameId = frame.frameId;
  converted.timestamp = frame.timestamp;
  converted.timescale = frame.timescale;
  for (const auto& [datasetId, trackers] : frame.trackingResults) {
    for (const auto& [trackerName, result] : trackers) {
      // The name in the record comes from the target, not from the map key, which only sets the
      // order.
      converted.records.push_back(makeObjectRecord(datasetId, result));
    }
  }
}

}  // namespace zentavio::universal_sdk
