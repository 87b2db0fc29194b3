/*
 * Turns one engine frame result into location and plane records in the SDK's axes. The output
 * object is cleared first, so it can be reused from frame to frame, and the frame's identity is
 * copied even when no record follows. Locations are made before planes because each plane's model
 * matrix is built on the model of the single location found.
 */
#include "sdk/trackers/instant_result_conversion.h"

#include <cstddef>

namespace zentavio::universal_sdk {
namespace {

struct Rotations {
  sdk::Matrix4 x90, x180, xMinus90;
  Rotations() {
    x90.rotateX(90.0f);
    x180.rotateX(180.0f);
    xMinus90.rotateX(-90.0f);
  }
};

// Built on the first call and only read afterwards; C++ makes the initialization of a local static
// thread-safe.
const Rotations& rotations() {
  static const Rotations instance;
  return instance;
}

sdk::Matrix4 toMatrix(const std::array<float, 16>& elements) {
  sdk::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.elementAt(i) = elements[static_cast<std::size_t>(i)];
  return matrix;
}

// Expects a single bit. A combination such as 3 matches no case and gives 0, the same result as
// type 1.
int32_t sdkPlaneType(uint8_t type) {
  switch (type) {
    case 2:
      return 1;
    case 4:
      return 2;
    case 8:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

PlaneRecord makePlaneRecord(const velmar::PlaneResult& plane, const LocationRecord& location) {
  const Rotations& r = rotations();
  sdk::Matrix4 frame;
  // The three axes and the centre become the columns of an affine matrix. The bottom row 0, 0, 0,
  // 1 makes the centre act as a translation and the axes as pure directions.
  const std::array<float, 3>* columns[4] = {&plane.axisX, &plane.axisY, &plane.axisZ,
                                            &plane.center};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 3; ++row) {
      frame.at(row, column) = (*columns[column])[static_cast<std::size_t>(row)];
    }
    frame.at(3, column) = column == 3 ? 1.0f : 0.0f;
  }
  PlaneRecord record;
  // Rx(-90) on the left takes (x, y, z) to (x, z, -y). Rx(90) on the right turns only the plane's
  // own axes and leaves its centre where it is.
  record.model = location.model.multiply(r.xMinus90).multiply(frame).multiply(r.x90);
  record.view = location.view;
  record.planeId = plane.id;
  record.planeType = sdkPlaneType(plane.type);
  record.confidence = plane.confidence;
  record.extensionX = {plane.extensionX[0], plane.extensionX[1]};
  // Negation reverses the order of the two ends, so they are swapped as well: (3, 4) becomes (-4,
  // -3), still with the smaller value first.
  record.extensionY = {-plane.extensionY[1], -plane.extensionY[0]};
  record.convexHull.reserve(plane.hullPoints.size());
  for (const std::array<float, 2>& uv : plane.hullPointsUVs) {
    record.convexHull.push_back(sdk::Point<float>{uv[0], -uv[1]});
  }
  return record;
}

void convertInstantResults(InstantFrameResult& converted, const velmar::FrameResult& frame) {
  const Rotations& r = rotations();
  converted.records.clear();
  converted.planes.clear();
  converted.frameId = frame.frameId;
  converted.timestamp = frame.timestamp;
  converted.timescale = frame.timescale;
  if (frame.devicePoseValid) {
    LocationRecord pose;
    pose.model = r.x90;
    pose.view = r.x180.multiply(toMatrix(frame.devicePose));
    pose.valid = false;
    converted.records.push_back(pose);
    return;
  }
  // Must come before begin() is dereferenced below, which an empty map does not allow.
  if (frame.trackingResults.empty()) return;
  // Only the first dataset: the map the instant tracker runs.
  for (const auto& [trackerName, result] : frame.trackingResults.begin()->second) {
    LocationRecord record;
    record.model = toMatrix(result.targetPose);
    record.view = toMatrix(result.cameraPose);
    convertTrackingPose(record.model, record.view);
    record.valid = result.valid;
    converted.records.push_back(record);
  }
  // The size test comes first, so front() is reached only when a record exists.
  if (converted.records.size() != 1 || !converted.records.front().valid) return;
  converted.planes.reserve(frame.planes.size());
  for (const velmar::PlaneResult& plane : frame.planes) {
    converted.planes.push_back(makePlaneRecord(plane, converted.records.front()));
  }
}

}  // namespace zentavio::universal_sdk
