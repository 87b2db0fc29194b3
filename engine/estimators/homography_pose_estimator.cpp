/*
 * Recovers the pose of a planar target from point matches by fitting a homography and decomposing
 * it. Matches are first brought into a common normalised frame, while errors stay in camera pixels
 * through the focal scale. A direct linear fit serves small sets, and random sampling, guided by
 * priors if wanted, serves larger ones. The resulting hypothesis selects inliers, is refined on
 * them by weighted least squares, gets its sign fixed and is split into eight candidate poses.
 * Successive scoring then narrows these to one. The order matters, because each stage relies on
 * the inlier set, sign or sorting left by the one before.
 */
#include "engine/estimators/homography_pose_estimator.h"

#include <TooN/Cholesky.h>
#include <TooN/wls.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/solvers/dense_matrix.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/estimators/m_estimator.h"

namespace velmar {

namespace {

using Matrix3x3f = std::array<float, 9>;
using Points = std::vector<Point2d_<float>>;

// Passed to both the scale estimate and the weight function in refineHomography; the two must name
// the same loss for the weights to match the scale.
constexpr int kTukeyLoss = 3;
constexpr int kRefinementSteps = 5;
constexpr int kProsacScoredRecords = 50;
constexpr int kProsacAttemptLimit = 300;
constexpr float kProsacRefitThreshold = 3.5f;
// Has to exceed any reachable cost, so that the first usable sample replaces the identity. With 10
// points and a squared threshold of 25 the worst cost is 250.
constexpr double kRansacInitialCost = 1e18;

const Matrix3x3f kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The focal scale diag(fx, fy) of the camera (row-major 2x2): turns a residual in
// normalised camera coordinates into pixels.
using ResidualScale = std::array<float, 4>;

// Normalised points of one estimation with their common residual scale.
struct NormalizedCorrespondences {
  // Entry i of target and entry i of camera form one match; inlier lists index both arrays.
  Points target;
  Points camera;
  ResidualScale scale{};
};

// Returned row by row, the layout in which correspondenceError and refineHomography multiply it
// with a residual.
ResidualScale focalScale(const CameraModel_<float>& camera) {
  const DistortionModel::FocalMatrix focal = camera.activeDistortionModel().focalMatrix();
  return {focal(0, 0), focal(0, 1), focal(1, 0), focal(1, 1)};
}

// Target pixels -> unit frame centred on the target (larger side spans 1); camera pixels ->
// normalised undistorted camera coordinates.
void normalizeCorrespondences(const CameraModel_<float>& camera,
                              const HomographyPoseEstimator::FrameDescription& description,
                              const Points& targetPixels, const Points& cameraPixels,
                              NormalizedCorrespondences& out) {
  // Both axes are divided by the same side, which keeps the aspect ratio. For a 640x480 target,
  // side is 640 and the offsets are 0.5 and 0.375, so pixel (320, 240) maps to (0, 0) and (640,
  // 480) to (0.5, 0.375). The larger side must not be zero.
  double side;
  double offsetX;
  double offsetY;
  if (description.targetWidth > description.targetHeight) {
    side = description.targetWidth;
    offsetX = 0.5;
    // Starting the product with 0.5 keeps the arithmetic in double; a bare height / width could
    // truncate if the sizes are integers.
    offsetY = 0.5 * description.targetHeight / description.targetWidth;
  } else {
    side = description.targetHeight;
    offsetX = 0.5 * description.targetWidth / description.targetHeight;
    offsetY = 0.5;
  }
  out.target.resize(targetPixels.size());
  for (std::size_t i = 0; i < targetPixels.size(); ++i) {
    out.target[i].x = static_cast<float>(targetPixels[i].x / side - offsetX);
    out.target[i].y = static_cast<float>(targetPixels[i].y / side - offsetY);
  }

  const float cx = camera.projCenter(0);
  const float cy = camera.projCenter(1);
  const float fx = camera.focalLength(0);
  const float fy = camera.focalLength(1);
  out.camera.resize(cameraPixels.size());
  for (std::size_t i = 0; i < cameraPixels.size(); ++i) {
    float x = (cameraPixels[i].x - cx) / fx;
    float y = (cameraPixels[i].y - cy) / fy;
    // (x, y) undistorted in place by one of the iterative models (convergence not checked).
    const auto undistortWith = [&x, &y](const auto& model) {
      // The outputs start at the distorted point and are copied back afterwards, so the model does
      // not write to x and y while it still reads them.
      float ux = x;
      float uy = y;
      model.undistort(x, y, ux, uy);
      x = ux;
      y = uy;
    };
    switch (camera.distortionMode) {
      case 1:
        undistortWith(camera.equidistantModel);
        break;
      case 2:
        undistortWith(camera.radialTangentialModel);
        break;
      case 3: {
        const float r = std::sqrt(x * x + y * y);
        // This model corrects the radius alone, so both coordinates are scaled by the ratio of new
        // to old radius and the direction is kept. At a radius of 0.01 or less the factor stays 1,
        // which avoids dividing by a value near zero.
        const float factor = r > 0.01f ? camera.atanModel.undistortRadius(r) / r : 1.0f;
        x *= factor;
        y *= factor;
        break;
      }
      // Any other mode keeps the plain pinhole coordinates.
      default:
        break;
    }
    out.camera[i] = Point2d_<float>(x, y);
  }
  out.scale = focalScale(camera);
}

// Squared transfer error in camera pixels, single precision.
float correspondenceError(const Point2d_<float>& target, const Point2d_<float>& camera,
                          const ResidualScale& scale, const Matrix3x3f& h) {
  // With H the identity, target (0.1, 0), camera (0.104, 0) and a focal scale of 500 on both axes,
  // e0 is 0.004, r0 is 2 pixels and the result is 4. When h2 is zero the result is infinite or
  // NaN; callers compare with "<", which is false for both, so such a match never counts as an
  // inlier.
  const float h0 = h[0] * target.x + h[1] * target.y + h[2];
  const float h1 = h[3] * target.x + h[4] * target.y + h[5];
  const float h2 = h[6] * target.x + h[7] * target.y + h[8];
  const float e0 = camera.x - h0 / h2;
  const float e1 = camera.y - h1 / h2;
  const float r0 = scale[0] * e0 + scale[1] * e1;
  const float r1 = scale[2] * e0 + scale[3] * e1;
  return r0 * r0 + r1 * r1;
}

// RANSAC over four-point samples with the truncated cost sum(min(error, threshold)).
// Samples whose transform is degenerate are skipped; with no usable sample the identity
// comes out and goes through the inlier gate like any hypothesis.
bool estimateHomographyRansac(const NormalizedCorrespondences& data, double squaredThreshold,
                              int32_t iterations, Matrix3x3f& best, EngineRandomEngine& random) {
  const std::size_t n = data.target.size();
  if (n < 4) return false;
  best = kIdentity;
  double bestCost = kRansacInitialCost;
  Points targetSample(4);
  Points cameraSample(4);
  for (int32_t iteration = 0; iteration < iterations; ++iteration) {
    std::size_t indices[4];
    for (int j = 0; j < 4; ++j) {
      bool repeated;
      do {
        // Redrawing until the index is new can end only because n is at least 4, as checked at the
        // top.
        indices[j] = random.drawModulo(n);
        repeated = std::find(indices, indices + j, indices[j]) != indices + j;
      } while (repeated);
      targetSample[j] = data.target[indices[j]];
      cameraSample[j] = data.camera[indices[j]];
    }
    Matrix3x3f h;
    // A failed fit still uses up an iteration, so the loop is bounded by the iteration count
    // whatever the data.
    if (!HomographyPoseEstimator::estimateHomographyDlt(targetSample, cameraSample, h)) continue;
    double cost = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double error = correspondenceError(data.target[i], data.camera[i], data.scale, h);
      // Capped at the threshold; a non-finite error (a correspondence at infinity or NaN)
      // costs the cap instead of poisoning the sum.
      cost += error < squaredThreshold ? error : squaredThreshold;
    }
    // The strict comparison keeps the earlier hypothesis when costs are equal, which makes the
    // result depend on the draw order alone.
    if (cost < bestCost) {
      bestCost = cost;
      best = h;
    }
  }
  return true;
}

struct ProsacCorrespondence {
  Point2d_<float> cameraPoint;
  Point2d_<float> targetPoint;
  float prior = 0.0f;  // smaller is more promising
  bool isInlier = false;
};

// Draws sampleSize distinct records of the first poolSize, redrawing a position whose
// point is collinear with two earlier ones in either view (at most attemptLimit times).
bool drawProsacSample(Points& cameraSample, Points& targetSample,
                      const std::vector<ProsacCorrespondence>& records, int32_t poolSize,
                      int32_t attemptLimit, int32_t sampleSize, EngineRandomEngine& random) {
  // Sizing the buffers here lets the caller reuse them between draws, even after it has appended a
  // fourth point.
  cameraSample.resize(static_cast<std::size_t>(sampleSize));
  targetSample.resize(static_cast<std::size_t>(sampleSize));
  // With fewer records than positions the search for an unused index below would not end.
  if (poolSize < sampleSize) return false;
  // Four slots, so sampleSize must not exceed 4.
  std::size_t drawn[4] = {0, 0, 0, 0};
  int32_t j = 0;
  // Counts rejections over the whole sample, not per position.
  int32_t failedAttempts = 0;
  while (j < sampleSize && failedAttempts < attemptLimit) {
    std::size_t index;
    do {
      index = random.drawModulo(static_cast<std::size_t>(poolSize));
    } while (std::find(drawn, drawn + j, index) != drawn + j);
    // A rejected index is overwritten on the next try and may be drawn again, because the search
    // covers accepted positions only.
    drawn[j] = index;
    cameraSample[static_cast<std::size_t>(j)] = records[index].cameraPoint;
    targetSample[static_cast<std::size_t>(j)] = records[index].targetPoint;
    // Accepted points have already been tested among themselves, so checking the newest one
    // against their pairs is enough. Both views are checked because collinear points in either one
    // leave the homography undetermined.
    if (HomographyPoseEstimator::isSampleNonDegenerate(cameraSample, j + 1) &&
        HomographyPoseEstimator::isSampleNonDegenerate(targetSample, j + 1)) {
      ++j;
    } else {
      ++failedAttempts;
    }
  }
  return j == sampleSize && failedAttempts < attemptLimit;
}

// PROSAC: hypotheses from progressively larger pools of the most promising correspondences
// (smallest priors first), each scored on the 50 most promising, then a refit on the records
// within 3.5 px^2 of the best hypothesis. Fails unless a hypothesis was actually produced.
bool estimateHomographyProsac(const NormalizedCorrespondences& data,
                              const std::vector<float>& priors, double squaredThreshold,
                              int32_t maxIterations, Matrix3x3f& result,
                              EngineRandomEngine& random) {
  const int32_t n = static_cast<int32_t>(data.target.size());
  if (n < 4) return false;
  // Matches are copied together with their priors so that sorting keeps each pair intact; data
  // keeps its original order, to which the inlier indices refer.
  std::vector<ProsacCorrespondence> records(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].cameraPoint = data.camera[i];
    records[i].targetPoint = data.target[i];
    // An unusable prior ranks last rather than breaking the ordering of the sort.
    records[i].prior = std::isnan(priors[i]) ? std::numeric_limits<float>::infinity() : priors[i];
  }
  // Stable sorting keeps matches with equal priors in input order, so the pools are reproducible
  // for the same random draws.
  std::stable_sort(records.begin(), records.end(),
                   [](const ProsacCorrespondence& left, const ProsacCorrespondence& right) {
                     return left.prior < right.prior;
                   });
  const int32_t m = std::min(n, kProsacScoredRecords);
  const float confidence = 0.999f;
  // Starts from the pessimistic assumption that just four of the m scored records are inliers. For
  // m = 10 the outlier ratio is 0.6, which would need about 266 iterations, so a limit of 20
  // applies.
  int32_t k = HomographyPoseEstimator::ransacIterationCount(
      confidence, static_cast<double>(m - 4) / m, 4, maxIterations);
  if (k <= 1) return false;  // no iteration would run: nothing to return

  int32_t poolSize = 4;
  // The cast to double comes first so that the four-factor product cannot overflow an integer. At
  // n = 10 and 20 iterations it gives 480 / 5040, about 0.095. The factor n - 3 is at least 1
  // here.
  double ts = static_cast<double>(maxIterations) * 24.0 /
              (static_cast<double>(n) * (n - 1) * (n - 2) * (n - 3));
  int32_t tsPrime = 1;
  int32_t bestCount = 0;
  Points cameraSample;
  Points targetSample;
  for (int32_t t = 1; t < k; ++t) {
    // Grows the pool by one record once t has passed tsPrime. With n = 10 and 20 iterations, ts
    // goes 0.095, 0.476, 1.43, 3.33 while the pool goes 4, 5, 6, 7 at t = 2, 3, 4. The steps round
    // up to 1, 1 and 2, so tsPrime becomes 2, 3 and then 5.
    if (poolSize < n && t > tsPrime) {
      const double tsNext = ts * (poolSize + 1) / (poolSize + 1 - 4);
      tsPrime += static_cast<int32_t>(std::ceil(tsNext - ts));
      ts = tsNext;
      ++poolSize;
    }
    // Once t reaches tsPrime, all four points come from the whole pool. Below it, the newest
    // record is forced in with three from the records before it. In the example above, t = 4 is
    // below 5 and forces record 6, while t = 5 draws freely from seven.
    if (t >= tsPrime) {
      if (!drawProsacSample(cameraSample, targetSample, records, poolSize, kProsacAttemptLimit,
                            4, random)) {
        continue;
      }
    } else {
      drawProsacSample(cameraSample, targetSample, records, poolSize - 1, kProsacAttemptLimit, 3,
                       random);
      const ProsacCorrespondence& newest = records[static_cast<std::size_t>(poolSize - 1)];
      cameraSample.push_back(newest.cameraPoint);
      targetSample.push_back(newest.targetPoint);
      // The newest record joined after the draw, so it still has to be tested against the pairs of
      // the other three in both views.
      if (!HomographyPoseEstimator::isSampleNonDegenerate(cameraSample, 4) ||
          !HomographyPoseEstimator::isSampleNonDegenerate(targetSample, 4)) {
        continue;
      }
    }
    Matrix3x3f h;
    if (!HomographyPoseEstimator::estimateHomographyDlt(targetSample, cameraSample, h)) continue;
    int32_t count = 0;
    for (int32_t i = 0; i < m; ++i) {
      const ProsacCorrespondence& record = records[static_cast<std::size_t>(i)];
      if (correspondenceError(record.targetPoint, record.cameraPoint, data.scale, h) <
          squaredThreshold) {
        ++count;
      }
    }
    if (count > bestCount) {
      bestCount = count;
      result = h;
      // More inliers mean fewer iterations are needed, so the loop bound shrinks as the best
      // hypothesis improves. With 40 of 50 records inside the threshold, 0.8^4 is 0.41 and k drops
      // to 13; with all of them inside it drops to 0 and the loop ends.
      k = HomographyPoseEstimator::ransacIterationCount(
          confidence, static_cast<double>(m - bestCount) / m, 4, maxIterations);
    }
  }
  if (bestCount == 0) return false;  // no hypothesis was ever accepted
  // Fewer than four supporters cannot feed a linear fit, so the sampled hypothesis is returned as
  // it is.
  if (bestCount < 4) return true;

  Points refitTarget;
  Points refitCamera;
  // Looks at the m scored records only, and uses its own fixed threshold instead of the caller's.
  for (int32_t i = 0; i < m; ++i) {
    ProsacCorrespondence& record = records[static_cast<std::size_t>(i)];
    if (correspondenceError(record.targetPoint, record.cameraPoint, data.scale, result) <
        kProsacRefitThreshold) {
      record.isInlier = true;
      refitTarget.push_back(record.targetPoint);
      refitCamera.push_back(record.cameraPoint);
    }
  }
  if (refitTarget.size() < 4) return false;
  return HomographyPoseEstimator::estimateHomographyDlt(refitTarget, refitCamera, result);
}

// One Tukey-weighted Gauss-Newton step on the nine entries of H over the inliers, with a
// unit prior on every entry. Leaves H unchanged when every residual is exactly zero.
void refineHomography(const NormalizedCorrespondences& data, const std::vector<int>& inliers,
                      Matrix3x3f& h) {
  const std::size_t count = inliers.size();
  std::vector<std::array<float, 2>> residuals(count);
  std::vector<TooN::Matrix<2, 9, float>> jacobians(count);
  std::vector<double> squaredResiduals(count);
  double sum = 0.0;
  const ResidualScale& s = data.scale;
  for (std::size_t i = 0; i < count; ++i) {
    const Point2d_<float>& target = data.target[static_cast<std::size_t>(inliers[i])];
    const Point2d_<float>& camera = data.camera[static_cast<std::size_t>(inliers[i])];
    const float x = target.x;
    const float y = target.y;
    const float h0 = h[0] * x + h[1] * y + h[2];
    const float h1 = h[3] * x + h[4] * y + h[5];
    const float h2 = h[6] * x + h[7] * y + h[8];
    const float e0 = camera.x - h0 / h2;
    const float e1 = camera.y - h1 / h2;
    const float r0 = s[0] * e0 + s[1] * e1;
    const float r1 = s[2] * e0 + s[3] * e1;
    // The residual is measured minus predicted, which is why the Jacobian below is that of the
    // prediction and the solved step is added to H.
    residuals[i] = {r0, r1};
    const float q = r0 * r0 + r1 * r1;
    squaredResiduals[i] = q;
    sum += q;

    // d(pi)/dH in double from the float inputs, stored as float.
    const double dh2 = h2;
    const double dh0 = h0;
    const double dh1 = h1;
    const double h2Squared = dh2 * dh2;
    // Zero initialisation matters: the first image coordinate does not depend on the second row of
    // H, nor the second coordinate on the first row, and those entries are not written below.
    float d[2][9] = {};
    d[0][0] = static_cast<float>(x / dh2);
    d[0][1] = static_cast<float>(y / dh2);
    d[0][2] = static_cast<float>(1.0 / dh2);
    // Derivative of h0 / h2 by the third row of H. For x = 0.5, h0 = 0.5 and h2 = 2, d[0][0] is
    // 0.25, d[0][6] is -0.0625 and d[0][8] is -0.125.
    d[0][6] = static_cast<float>(-x * dh0 / h2Squared);
    d[0][7] = static_cast<float>(-y * dh0 / h2Squared);
    d[0][8] = static_cast<float>(-dh0 / h2Squared);
    d[1][3] = d[0][0];
    d[1][4] = d[0][1];
    d[1][5] = d[0][2];
    d[1][6] = static_cast<float>(-x * dh1 / h2Squared);
    d[1][7] = static_cast<float>(-y * dh1 / h2Squared);
    d[1][8] = static_cast<float>(-dh1 / h2Squared);
    // Applies the focal scale to the derivatives exactly as it was applied to r0 and r1; residual
    // and Jacobian must stay in the same pixel units.
    for (int c = 0; c < 9; ++c) {
      jacobians[i][0][c] = s[0] * d[0][c] + s[1] * d[1][c];
      jacobians[i][1][c] = s[2] * d[0][c] + s[3] * d[1][c];
    }
  }
  std::vector<double> scaleInput = squaredResiduals;  // the scale estimate sorts its input
  const double squaredScale = MEstimator::robustSquaredScale(scaleInput, kTukeyLoss);
  if (sum == 0.0) return;

  TooN::WLS<9, float> wls;
  // Scaling H does not change its projections, so the measurements alone leave one direction of
  // the nine unknowns free and the normal matrix singular. The prior makes it solvable and pulls
  // the step towards zero.
  wls.add_prior(1.0f);
  for (std::size_t i = 0; i < count; ++i) {
    // The weight comes from the squared length of the whole 2D residual, so both coordinates of a
    // match are trusted equally.
    const float weight =
        static_cast<float>(MEstimator::robustWeight(squaredResiduals[i], squaredScale, kTukeyLoss));
    wls.add_mJ(residuals[i][0], jacobians[i][0], weight);
    wls.add_mJ(residuals[i][1], jacobians[i][1], weight);
  }
  wls.compute();
  const TooN::Vector<9, float>& delta = wls.get_mu();
  for (int i = 0; i < 9; ++i) h[i] += delta[i];
}

// Indices, ascending, of the correspondences within the threshold of h (strictly below).
void selectInliers(const NormalizedCorrespondences& data, const Matrix3x3f& h,
                   double squaredThreshold, std::vector<int>& inliers) {
  inliers.clear();
  for (std::size_t i = 0; i < data.target.size(); ++i) {
    // The same test serves every estimation path, so the inliers do not depend on how the
    // hypothesis was found.
    if (correspondenceError(data.target[i], data.camera[i], data.scale, h) < squaredThreshold) {
      inliers.push_back(static_cast<int>(i));
    }
  }
}

// The null vector of the linear transform fixes H only up to sign, while the plane-side
// test with the candidates' normals needs the scale under which the target lies in front of
// the camera: negate H when most inliers get a negative third coordinate.
void orientTowardsCamera(const Points& target, const std::vector<int>& inliers, Matrix3x3f& h) {
  // Points with zero depth do not vote, and a tie leaves H as it is.
  int balance = 0;
  for (int index : inliers) {
    const Point2d_<float>& point = target[static_cast<std::size_t>(index)];
    const float depth = h[6] * point.x + h[7] * point.y + h[8];
    balance += depth > 0.0f ? 1 : (depth < 0.0f ? -1 : 0);
  }
  if (balance < 0) {
    // Negating all nine entries cancels in h0 / h2, so the errors and the inlier set stay valid.
    for (float& entry : h) entry = -entry;
  }
}

bool allFinite(const Matrix3x3f& m) {
  return std::all_of(m.begin(), m.end(), [](float value) { return std::isfinite(value); });
}

}  // namespace

// The inlier threshold is a distance in camera pixels and is squared before use, so the default of
// 5 accepts errors below 25. Zero reselections turn off the second inlier selection.
HomographyPoseEstimator::FrameDescription::FrameDescription()
    : ransacIterations(20),
      targetWidth(320),
      targetHeight(320),
      cameraWidth(640),
      cameraHeight(480),
      inlierThreshold(5.0),
      fieldOfView(50.0),
      usePriors(false),
      cameraMetadata(-1.0f, zentavio::sdk::Size<int>(0, 0), zentavio::sdk::CameraPosition::Back, 5,
                     1),
      inlierReselections(0) {}

// Initial state until the first estimation; squaredThreshold is then replaced by the square of the
// threshold in the frame description.
HomographyPoseEstimator::HomographyPoseEstimator()
    : squaredThreshold(5.0), homography(kIdentity), cameraHomography(kIdentity) {}

// Converts the points and forwards them; the third component of each is not read.
bool HomographyPoseEstimator::estimatePose(const std::vector<std::array<float, 3>>& targetPoints,
                                           const std::vector<std::array<float, 3>>& cameraPoints,
                                           const std::vector<float>& priors,
                                           std::vector<int32_t>& inlierFlags,
                                           TooN::SE3<float>& pose, bool pointsNormalized,
                                           const FrameDescription& description,
                                           EngineRandomEngine* random) {
  Points target;
  Points camera;
  target.reserve(targetPoints.size());
  camera.reserve(cameraPoints.size());
  for (const auto& point : targetPoints) target.emplace_back(point[0], point[1]);
  for (const auto& point : cameraPoints) camera.emplace_back(point[0], point[1]);
  return estimatePoseFromPoints(target, camera, priors, inlierFlags, pose, pointsNormalized,
                                description, random);
}

bool HomographyPoseEstimator::estimatePoseFromPoints(const Points& targetPoints,
                                                     const Points& cameraPoints,
                                                     const std::vector<float>& priors,
                                                     std::vector<int32_t>& inlierFlags,
                                                     TooN::SE3<float>& pose, bool pointsNormalized,
                                                     const FrameDescription& description,
                                                     EngineRandomEngine* random) {
  // Passing a generator puts the random draws under the caller's control; null falls back to the
  // engine's own.
  EngineRandomEngine& generator = random != nullptr ? *random : engineRandomEngine();
  frameDescription = description;
  squaredThreshold = description.inlierThreshold * description.inlierThreshold;
  // Sized and cleared before the first exit, so the caller finds one zero flag per target point
  // even when estimation fails.
  inlierFlags.assign(targetPoints.size(), 0);
  if (cameraPoints.size() != targetPoints.size()) return false;
  const std::size_t n = targetPoints.size();

  CameraModel_<float> camera;
  camera.setFromFrameMetadata(description.cameraWidth, description.cameraHeight,
                              description.cameraMetadata);
  NormalizedCorrespondences data;
  if (pointsNormalized) {
    data.target = targetPoints;
    data.camera = cameraPoints;
    // Points that are already normalised still need the focal scale, because the thresholds are in
    // pixels. They must follow the conventions of normalizeCorrespondences, undistortion included.
    data.scale = focalScale(camera);
  } else {
    normalizeCorrespondences(camera, description, targetPoints, cameraPoints, data);
  }

  Matrix3x3f h = kIdentity;
  bool estimated;
  // Below ten matches all of them enter one linear fit without outlier rejection, and fewer than
  // four fail there. Priors whose count does not match the points are ignored in favour of plain
  // RANSAC.
  if (n < 10) {
    estimated = estimateHomographyDlt(data.target, data.camera, h);
  } else if (description.usePriors && priors.size() == n) {
    estimated =
        estimateHomographyProsac(data, priors, squaredThreshold, description.ransacIterations, h,
                                 generator);
  } else {
    estimated = estimateHomographyRansac(data, squaredThreshold, description.ransacIterations, h,
                                         generator);
  }
  if (!estimated) return false;

  std::vector<int> inliers;
  selectInliers(data, h, squaredThreshold, inliers);
  if (inliers.empty()) return false;

  // The inlier set is fixed during these steps, but residuals and weights are recomputed from the
  // current H each time.
  for (int step = 0; step < kRefinementSteps; ++step) refineHomography(data, inliers, h);
  if (!allFinite(h)) return false;
  // Optional: the hypothesis was only a four-point fit, so the refined homography separates
  // inliers from outliers more sharply; select them again and refine on the new set.
  std::vector<int> reselected;
  for (int32_t round = 0; round < description.inlierReselections; ++round) {
    selectInliers(data, h, squaredThreshold, reselected);
    // An unchanged set means another round would bring no new matches, and fewer than four cannot
    // determine H. In both cases inliers remains the set on which h was last refined, since the
    // swap comes after this test.
    if (reselected.size() < 4 || reselected == inliers) break;
    inliers.swap(reselected);
    for (int step = 0; step < kRefinementSteps; ++step) refineHomography(data, inliers, h);
    if (!allFinite(h)) return false;
  }
  // Has to follow the last refinement and precede the decomposition, because the scoring below
  // works with the sign chosen here.
  orientTowardsCamera(data.target, inliers, h);

  for (int index : inliers) inlierFlags[static_cast<std::size_t>(index)] = 1;
  composeCameraHomography(camera, description.targetWidth, description.targetHeight, h,
                          cameraHomography);
  // Stored before the decomposition, so if that fails the homography members belong to this run
  // while bestSolution and pose keep their earlier values.
  homography = h;

  decomposeHomography(h, solutions);
  // A multiple of a rotation yields a single candidate and also ends here. Requiring eight also
  // guarantees that the resizes below only shrink the list and never append default candidates.
  if (solutions.size() != 8) {
    // No pose: the flags must not report inliers of an estimation that failed.
    std::fill(inlierFlags.begin(), inlierFlags.end(), 0);
    return false;
  }
  scoreSolutionsByPlaneSide(data.target, solutions, inliers, h, true);
  // Cutting the tail keeps the best candidates because the scoring has just sorted them in
  // ascending order. The calls must stay in this sequence, 8 to 4 to 2 to 1.
  solutions.resize(4);
  scoreSolutionsByPlaneSide(data.target, solutions, inliers, h, false);
  solutions.resize(2);
  selectSolutionByReprojection(data.target, data.camera, solutions, inliers);
  solutions.resize(1);
  bestSolution = solutions.front();
  pose = bestSolution.pose;
  return true;
}

// Linear fit of H by singular value decomposition, with each match giving two equations. The
// argument is written only on success, so a caller keeps its earlier homography after a failure.
// The points are weighted equally, and the sign of the result is arbitrary.
bool HomographyPoseEstimator::estimateHomographyDlt(const Points& targetPoints,
                                                    const Points& cameraPoints,
                                                    Matrix3x3f& homography) {
  const std::size_t n = targetPoints.size();
  if (n < 4 || cameraPoints.size() != n) return false;
  // Four points give just 8 equations, so the system is padded to 9 rows to have as many rows as
  // unknowns; five points already give 10.
  const int32_t rows = std::max<int32_t>(static_cast<int32_t>(2 * n), 9);
  DenseMatrix system(rows, 9);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = targetPoints[i].x;
    const double y = targetPoints[i].y;
    const double u = cameraPoints[i].x;
    const double v = cameraPoints[i].y;
    double* first = &system.data[2 * i * 9];
    double* second = first + 9;
    // Comes from u * (h6 x + h7 y + h8) = h0 x + h1 y + h2, with everything moved to one side; the
    // second row does the same for v. Multiplying out the division makes the equations linear in
    // H.
    const double firstRow[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, -u};
    const double secondRow[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, -v};
    std::copy(firstRow, firstRow + 9, first);
    std::copy(secondRow, secondRow + 9, second);
  }
  const DenseSvd svd(system);
  if (!svd.succeeded()) return false;
  const double* nullVector = svd.rightSingularVector(8);
  Matrix3x3f h;
  for (int i = 0; i < 9; ++i) h[i] = static_cast<float>(nullVector[i]);
  if (!allFinite(h)) return false;
  homography = h;
  return true;
}

// Number of samples needed to draw at least one free of outliers with the given confidence: log(1
// - confidence) / log(1 - inliers^sampleSize), capped at maxIterations. For 0.999, half outliers
// and samples of four, this is 6.908 / 0.0645, or 107.
int32_t HomographyPoseEstimator::ransacIterationCount(double confidence, double outlierRatio,
                                                      int32_t sampleSize, int32_t maxIterations) {
  const double p = std::clamp(confidence, 0.0, 1.0);
  const double epsilon = std::clamp(outlierRatio, 0.0, 1.0);
  // The lower bound keeps the logarithm finite when the confidence is 1.
  const double numerator = std::max(1.0 - p, DBL_MIN);
  const double inlierFraction = 1.0 - epsilon;
  const double q = sampleSize == 2 ? inlierFraction * inlierFraction
                                   : std::pow(inlierFraction, static_cast<double>(sampleSize));
  const double denominator = std::log(1.0 - q);
  // Comparing before dividing avoids a zero divisor when there are no inliers, and a quotient too
  // large for the integer cast. With no outliers the denominator is minus infinity and the count
  // becomes 0.
  if (denominator >= 0.0 ||
      -std::log(numerator) >= -static_cast<double>(maxIterations) * denominator) {
    return maxIterations;
  }
  return static_cast<int32_t>(std::nearbyint(std::log(numerator) / denominator));
}

// Tests only the point at count - 1 against each pair of earlier ones, so a sample must be checked
// after every added point. For count = 4 that is three pairs.
bool HomographyPoseEstimator::isSampleNonDegenerate(const Points& points, int32_t count) {
  if (count <= 2) return true;
  if (static_cast<std::size_t>(count) > points.size()) return false;
  const Point2d_<float>& newest = points[static_cast<std::size_t>(count - 1)];
  for (int32_t j = 1; j < count - 1; ++j) {
    const float d1x = points[static_cast<std::size_t>(j)].x - newest.x;
    const float d1y = points[static_cast<std::size_t>(j)].y - newest.y;
    for (int32_t k = 0; k < j; ++k) {
      const float d2x = points[static_cast<std::size_t>(k)].x - newest.x;
      const float d2y = points[static_cast<std::size_t>(k)].y - newest.y;
      // The cross product is twice the triangle's area. For (0, 0), (1, 1) and newest (2, 2) it is
      // 2 - 2 = 0, so the sample is rejected. Coincident points also give 0, and "<=" rejects them
      // even where the tolerance is zero.
      if (std::fabs(d2x * d1y - d2y * d1x) <=
          FLT_EPSILON * (std::fabs(d1x) + std::fabs(d1y) + std::fabs(d2x) + std::fabs(d2y))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace velmar
