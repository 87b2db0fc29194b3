/*
 * Implements the value semantics of the plane records and candidates, the small setters on the
 * detection state, and the geometric and statistical helpers used to judge planes. A record owns
 * its successors through `next`, so copying and destruction walk that chain in loops. Gravity is
 * stored as given and scaled separately; plane classification compares a dot product with cosines
 * and therefore needs unit vectors. The point helpers take index lists into a shared point array
 * and do not check the indices, while empty lists give defined results.
 */
#include "engine/reconstruction/plane_detection_records.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmar {

namespace {

// cos 20 and cos 70 degrees, compared with the float dot product of normal and gravity.
const float kCos20 = static_cast<float>(std::cos(20.0 * M_PI / 180.0));
const float kCos70 = static_cast<float>(std::cos(70.0 * M_PI / 180.0));

}  // namespace

// Deep copy: each link gets a node of its own, appended at `tail`, so the two chains share
// nothing.
ReconstructedPlane::ReconstructedPlane(const ReconstructedPlane& other) {
  copyFieldsFrom(other);
  ReconstructedPlane* tail = this;
  for (const ReconstructedPlane* link = other.next.get(); link; link = link->next.get()) {
    tail->next = std::make_unique<ReconstructedPlane>();
    tail->next->copyFieldsFrom(*link);
    tail = tail->next.get();
  }
}

ReconstructedPlane& ReconstructedPlane::operator=(const ReconstructedPlane& other) {
  if (this != &other) {
    // The full copy is built before this record changes, so a failed allocation leaves the old
    // chain intact.
    ReconstructedPlane copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Frees the chain link by link, so a long chain never recurses.
ReconstructedPlane::~ReconstructedPlane() {
  // Moving `link->next` out empties it before the old node is deleted, so that node's own
  // destructor finds no chain to walk.
  std::unique_ptr<ReconstructedPlane> link = std::move(next);
  while (link) link = std::move(link->next);
}

// Copies everything except `next`, which the callers handle. A field added to the record must be
// added here too, or copies silently lose it.
void ReconstructedPlane::copyFieldsFrom(const ReconstructedPlane& other) {
  id = other.id;
  secondaryId = other.secondaryId;
  pointIds = other.pointIds;
  type = other.type;
  center = other.center;
  axisX = other.axisX;
  axisY = other.axisY;
  axisZ = other.axisZ;
  extensionX = other.extensionX;
  extensionY = other.extensionY;
  hullPoints = other.hullPoints;
  hullPointsUVs = other.hullPointsUVs;
  confidence = other.confidence;
  inlierDistance = other.inlierDistance;
  growthRadius = other.growthRadius;
  hidden = other.hidden;
}

void setCameraPose(PlaneDetectionState& state, const Eigen::Vector3f& position,
                   const Eigen::Vector3f& axis) {
  state.cameraPosition = position;
  state.cameraAxis = axis;
  state.cameraValid = true;
}

void setGravity(PlaneDetectionState& state, const Eigen::Vector3f& gravity) {
  state.gravity = gravity;
  state.gravityValid = true;
}

// The vector itself stays; only the flag decides whether gravity is used.
void clearGravity(PlaneDetectionState& state) { state.gravityValid = false; }

void clearPlanes(PlaneDetectionState& state) { state.planes.clear(); }

// Leaves a vector of near-zero length unchanged, avoiding a division by zero, and does not touch
// `gravityValid`.
void normaliseGravity(PlaneDetectionState& state) {
  const double length = state.gravity.cast<double>().norm();
  if (length > kTinyLength) state.gravity = (state.gravity.cast<double>() / length).cast<float>();
}

// Takes over the plane but keeps this candidate's own comparison lists, which are moved aside
// because the assignment overwrites them.
void PlaneCandidate::copyPlaneFrom(const PlaneCandidate& other) {
  if (this == &other) return;
  std::vector<int32_t> first = std::move(comparedFirstPass);
  std::vector<int32_t> second = std::move(comparedSecondPass);
  *this = other;
  comparedFirstPass = std::move(first);
  comparedSecondPass = std::move(second);
}

void PlaneCandidate::invalidateQualityInputs() {
  meanKeyFrameCount = kNotComputed;
  meanParallax = kNotComputed;
  elongation = kNotComputed;
  radius = kNotComputed;
  width = kNotComputed;
}

// Both vectors must have unit length. With gravity (0, 0, -1), normal (0, 0, 1) gives c = -1 and
// faces up; (1, 0, 0) gives 0 and is vertical; a 45 degree tilt gives about 0.71, between the
// limits 0.94 and 0.34, and is oblique.
uint8_t planeType(const Eigen::Vector3f& normal, const Eigen::Vector3f* gravity) {
  if (gravity == nullptr) return kPlaneTypeNone;
  const float c = normal.dot(*gravity);
  const float magnitude = std::fabs(c);
  if (magnitude >= kCos20) return c <= 0.0f ? kPlaneTypeHorizontalUp : kPlaneTypeHorizontalDown;
  if (magnitude <= kCos70) return kPlaneTypeVertical;
  return kPlaneTypeOblique;
}

uint8_t planeType(const Eigen::Vector3f& normal, const PlaneDetectionContext& context) {
  return planeType(normal, context.gravityValid ? &context.gravity : nullptr);
}

// Tests the point against the triangle fan around hull[0], so the vertices must be in order around
// a convex outline. Only the components within each triangle's plane count; an offset along the
// normal is ignored.
bool insideHull(std::span<const Eigen::Vector3f> hull, const Eigen::Vector3f& point, float shrink,
                const Eigen::Vector3f* reference) {
  if (hull.size() < 3) return false;
  Eigen::Vector3d p = point.cast<double>();
  if (shrink != 0.0f) {
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    if (reference != nullptr) {
      centre = reference->cast<double>();
    } else {
      for (const Eigen::Vector3f& vertex : hull) centre += vertex.cast<double>();
      centre /= static_cast<double>(hull.size());
    }
    // The point moves towards the centre, not the hull: with shrink 0.1, a point 10.5 away is
    // tested at 9.45 and passes a border at 10. Values of 1 or more collapse it onto the centre.
    p = centre + std::max(1.0 - static_cast<double>(shrink), 0.0) * (p - centre);
  }
  const Eigen::Vector3d first = hull[0].cast<double>();
  const Eigen::Vector3d w = p - first;
  for (std::size_t i = 2; i < hull.size(); ++i) {
    const Eigen::Vector3d e1 = hull[i - 1].cast<double>() - first;
    const Eigen::Vector3d e2 = hull[i].cast<double>() - first;
    const double d11 = e1.dot(e1);
    const double d22 = e2.dot(e2);
    const double d12 = e1.dot(e2);
    const double inverse = 1.0 / (d22 * d11 - d12 * d12);
    const double e1w = e1.dot(w);
    const double e2w = e2.dot(w);
    // Solves w = a * e1 + b * e2 by least squares. For the square (0,0), (2,0), (2,2), (0,2) and
    // point (0.5, 1.5), the first triangle gives a = -0.5 and fails; the second gives a = 0.25, b
    // = 0.5 and contains it.
    const double a = (d22 * e1w - e2w * d12) * inverse;
    const double b = (e2w * d11 - e1w * d12) * inverse;
    if (a >= 0.0 && b >= 0.0 && a + b <= 1.0) return true;
  }
  return false;
}

namespace {

// Takes the median per axis, so the result need not be one of the points. An even count yields the
// upper middle value: 1, 2, 3, 4 gives 3. The input vectors are reordered.
Eigen::Vector3f medianOf(std::vector<float>& x, std::vector<float>& y, std::vector<float>& z) {
  if (x.empty()) return Eigen::Vector3f::Zero();
  const auto middle = static_cast<std::ptrdiff_t>(x.size() / 2);
  std::nth_element(x.begin(), x.begin() + middle, x.end());
  std::nth_element(y.begin(), y.begin() + middle, y.end());
  std::nth_element(z.begin(), z.begin() + middle, z.end());
  return {x[middle], y[middle], z[middle]};
}

}  // namespace

Eigen::Vector3f medianPoint(std::span<const recon::Point3dProps> points,
                            std::span<const int32_t> indices) {
  std::vector<float> x, y, z;
  x.reserve(indices.size());
  y.reserve(indices.size());
  z.reserve(indices.size());
  for (int32_t index : indices) {
    const Eigen::Vector3f& p = points[index].position;
    x.push_back(p.x());
    y.push_back(p.y());
    z.push_back(p.z());
  }
  return medianOf(x, y, z);
}

Eigen::Vector3f medianPoint(std::span<const Eigen::Vector3f> positions) {
  std::vector<float> x, y, z;
  x.reserve(positions.size());
  y.reserve(positions.size());
  z.reserve(positions.size());
  for (const Eigen::Vector3f& p : positions) {
    x.push_back(p.x());
    y.push_back(p.y());
    z.push_back(p.z());
  }
  return medianOf(x, y, z);
}

DensityStats densityStats(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices) {
  DensityStats stats;
  if (indices.empty()) return stats;
  // Set only after the empty check, so these extreme start values never reach a caller.
  stats.min = std::numeric_limits<double>::max();
  stats.max = std::numeric_limits<double>::lowest();
  double sum = 0.0;
  for (int32_t index : indices) {
    const double d = points[index].densityDistance;
    stats.min = std::min(stats.min, d);
    stats.max = std::max(stats.max, d);
    sum += d;
  }
  stats.mean = sum / static_cast<double>(indices.size());
  return stats;
}

double meanKeyframeCount(std::span<const recon::Point3dProps> points,
                         std::span<const int32_t> indices) {
  if (indices.empty()) return 0.0;
  double sum = 0.0;
  for (int32_t index : indices) sum += points[index].keyFrameCount;
  return sum / static_cast<double>(indices.size());
}

// Each parallax is capped at 10 and truncated to a whole number before averaging: 3.9 and 12 count
// as 3 and 10, mean 6.5.
double meanCappedParallax(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices) {
  if (indices.empty()) return 0.0;
  double sum = 0.0;
  // The parallax must stay the first argument of std::min, which then returns a NaN unchanged for
  // the test to catch; swapped, NaN would count as 10.
  for (int32_t index : indices) {
    // A NaN (or hugely negative) parallax counts 0, so the conversion stays defined.
    const float capped = std::min(points[index].parallax, 10.0f);
    sum += capped > -1e9f ? static_cast<int>(capped) : 0;
  }
  return sum / static_cast<double>(indices.size());
}

// Removes the signed distance along `normal`, which must have unit length: (1, 2, 5) with plane
// point (0, 0, 3) and normal (0, 0, 1) has distance 2 and lands on (1, 2, 3).
Eigen::Vector3f projectOntoPlane(const Eigen::Vector3f& point, const Eigen::Vector3f& planePoint,
                                 const Eigen::Vector3f& normal) {
  return point - normal * (point - planePoint).dot(normal);
}

}  // namespace velmar
