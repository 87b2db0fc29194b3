/*
 * Turns an engine frame result into the records a module keeps. convertImageResults walks the
 * frame's nested maps and has makeImageTargetRecord build one record per result, which passes the
 * two poses through convertTrackingPose and the circumferences through millimetresOrMinusOne.
 * Between calls only the constant rotations stay, so the output object is the only state a caller
 * has to guard.
 */
#include "sdk/trackers/result_conversion.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zentavio::universal_sdk {
namespace {

constexpr float kIdentityTolerance = 1e-4f;

// The fixed rotations, built once.
struct Rotations {
  sdk::Matrix4 x180, x90, xMinus90, yMinus90, zMinus90;
  Rotations() {
    x180.rotateX(180.0f);
    x90.rotateX(90.0f);
    xMinus90.rotateX(-90.0f);
    yMinus90.rotateY(-90.0f);
    zMinus90.rotateZ(-90.0f);
  }
};

const Rotations& rotations() {
  // Built on the first call; the language makes this initialisation thread-safe, and the matrices
  // are only read afterwards.
  static const Rotations instance;
  return instance;
}

bool isIdentity(const sdk::Matrix4& matrix) {
  const sdk::Matrix4 identity;
  for (int i = 0; i < 16; ++i) {
    if (std::fabs(matrix.elementAt(i) - identity.elementAt(i)) > kIdentityTolerance) return false;
  }
  return true;
}

sdk::Matrix4 toMatrix(const std::array<float, 16>& elements) {
  sdk::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.elementAt(i) = elements[static_cast<std::size_t>(i)];
  return matrix;
}

}  // namespace

void convertTrackingPose(sdk::Matrix4& model, sdk::Matrix4& view) {
  const Rotations& r = rotations();
  if (isIdentity(view)) {
    // An identity model becomes Rx(180)·Rx(90) = Rx(270), which is Rx(-90).
    model = r.x180.multiply(model).multiply(r.x90);
    return;
  }
  sdk::Matrix4 inverse = view;
  inverse.invert();
  view = r.xMinus90.multiply(r.zMinus90).multiply(inverse).multiply(r.x180);
  view.invert();
  model = r.yMinus90.multiply(r.xMinus90).multiply(model).multiply(r.x90);
}

int32_t millimetresOrMinusOne(double value) {
  // Both checks come before the cast because converting a NaN, an infinity or an out-of-range
  // double to an integer is undefined behaviour.
  if (!std::isfinite(value)) return -1;
  const double truncated = std::trunc(value);
  // A double holds both int32 limits exactly. 2147483647.9 truncates to the maximum and still
  // fits, while 2147483648.0 gives -1.
  if (truncated < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      truncated > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return -1;
  }
  return static_cast<int32_t>(truncated);
}

ImageTargetRecord makeImageTargetRecord(int32_t datasetId, const velmar::TrackingResult& result,
                                        const sdk::Rectangle<int>& boundingBox) {
  ImageTargetRecord record;
  record.model = toMatrix(result.targetPose);
  record.view = toMatrix(result.cameraPose);
  // Needs both matrices filled: the view picks the branch, and the model is rewritten to match it.
  convertTrackingPose(record.model, record.view);
  const velmar::TargetInfo& target = result.target;
  record.datasetId = datasetId;
  record.targetName = target.name;
  record.trackingValue = result.pointRatio;
  record.extended = target.extended != 0;
  record.extendedTrackingQuality = result.trackingState;
  record.uniqueId = result.trackerNumber;
  record.targetImageWidth = target.width;
  record.targetImageHeight = target.height;
  record.physicalTargetHeight = sdk::Unit<int>::Millimeter(target.physicalHeight);
  record.boundingBox = boundingBox;
  record.cylinderTarget =
      (target.isCylinder == 0 || target.isCylinder == 1) ? target.isCylinder : 0;
  // The circumferences are factors of the target's width: 300 with a factor of 0.5 gives 150. The
  // product is taken in double so that an oversized one reaches the range check intact.
  const double width = static_cast<double>(target.width);
  record.baseCircumference =
      sdk::Unit<int>::Millimeter(millimetresOrMinusOne(width * target.baseCircumference));
  record.topCircumference =
      sdk::Unit<int>::Millimeter(millimetresOrMinusOne(width * target.topCircumference));
  return record;
}

void convertImageResults(ConvertedFrameResult<ImageTargetRecord>& converted,
                         const velmar::FrameResult& frame,
                         std::map<std::string, sdk::Rectangle<int>> boundingBoxes) {
  converted.records.clear();
  converted.frameId = frame.frameId;
  converted.timestamp = frame.timestamp;
  converted.timescale = frame.timescale;
  for (const auto& [datasetId, trackers] : frame.trackingResults) {
    for (const auto& [trackerName, result] : trackers) {
      // A name without a box is entered with an all-zero one.
      const sdk::Rectangle<int>& box = boundingBoxes[result.target.name];
      converted.records.push_back(makeImageTargetRecord(datasetId, result, box));
    }
  }
}

}  // namespace zentavio::universal_sdk
