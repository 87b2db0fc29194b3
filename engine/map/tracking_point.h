#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// One point a tracker follows from frame to frame: where it lies in the world, where it
// projects under the current pose, where it was found in the image, and the bookkeeping of
// the trackers that select, weigh and count it. Shared through std::shared_ptr by the lists of
// a tracker (and of an edge model); written by the tracker that owns it, on its thread.
class TrackingPoint : public Serializable {
 public:
  // Points nearer than this (camera-space z) are neither projected nor used as residuals.
  static constexpr float kMinProjectionDepth = 0.001f;

  TrackingPoint();
  ~TrackingPoint() override;

  // The persisted fields under their own names (vectors and matrices as arrays of doubles,
  // the gradient template and the key point as compounds).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key is optional: a present one is read (another kind reads as 0 or false; the two
  // compounds only when they are compounds) and erased. The patch buffer is always dropped.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Projects worldPos with the world-to-camera pose: sets projPt, and pixProjected once the
  // point lies in front of the camera (z >= kMinProjectionDepth) inside the lens model's
  // radius limit. Visible when that pixel lies in [0, width] x [0, height]: then camDerivs
  // holds the lens Jacobian with its rows scaled by fx and fy, and isVisible is set.
  virtual bool project(const TooN::SE3<float>& pose, const CameraModel_<float>& camera);
  // jacobian = d pixProjected / d(translation, rotation) of a pose increment applied on the
  // left, from projPt and camDerivs of the last visible projection.
  void computePoseJacobian();

  TooN::Vector<2, float> pixProjected = TooN::Zeros;  // pixel of worldPos, last projection
  TooN::Vector<2, float> pixFound = TooN::Zeros;      // pixel where the point was found
  TooN::Vector<3, float> projPt = TooN::Zeros;        // worldPos in camera coordinates
  TooN::Vector<3, float> worldPos = TooN::Zeros;
  TooN::Vector<2, float> prevPos = TooN::Zeros;  // pixel in the previous frame
  // Pixel position by the six pose parameters (translations, then rotations), row-major.
  TooN::Matrix<2, 6, float> jacobian = TooN::Zeros;
  // Image-gradient pairs (x, y) of the point's patch: 10 x 10, one channel.
  Layer<std::pair<short, short>> gradientTemplate;
  TooN::Vector<2, float> subPixPos = TooN::makeVector(-1.0f, -1.0f);  // (-1, -1): none
  // Pixel position by the normalised image point, row-major.
  TooN::Matrix<2, 2, float> camDerivs = TooN::Identity;
  TooN::Vector<2, float> covError = TooN::Zeros;
  double normCovError = 0.0;
  bool nearImageBorder = false;
  bool found = false;
  bool lossScale = false;
  int32_t sceneLevel = 0;       // pyramid level the tracker assigned
  int32_t foundLevel = 0;       // pyramid level it was found at
  InterestPoint interestPoint;  // the key point the tracking point came from
  int32_t modelPointIndex = 0;
  bool isVisible = false;
  bool isSelectedForTracking = false;
  bool isInlier = false;
  int32_t inlierCount = 0;
  int32_t outlierCount = 0;
  double scoreStrength = 0.0;
  double scoreCloseToBoundary = 0.0;
  double scoreTrackingCount = 0.0;
  double scoreTracking = 0.0;
  double scoreDistribution = 0.0;
  double scoreReprojError = 0.0;
  int32_t trackingCount = 0;
  int32_t trackingRegressionCount = 0;
  double trackingConfidence = 0.0;
  // Square patch the patch tracker fills on first use; empty until then, never persisted.
  std::vector<unsigned char> patchBuffer;
};

}  // namespace velmar
