#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "engine/configuration/reconstruction_configuration.h"
#include "engine/reconstruction/neighbour_forest.h"
#include "engine/reconstruction/point_cloud.h"

namespace velmar {

// Orientation codes of a plane against gravity.
inline constexpr uint8_t kPlaneTypeNone = 0;            // no gravity known
inline constexpr uint8_t kPlaneTypeHorizontalUp = 1;    // normal against gravity (floor, table)
inline constexpr uint8_t kPlaneTypeHorizontalDown = 2;  // normal along gravity (ceiling)
inline constexpr uint8_t kPlaneTypeVertical = 4;
inline constexpr uint8_t kPlaneTypeOblique = 8;

// Lengths at or below this count as zero (gravity, normals, axes).
inline constexpr double kTinyLength = 2.220446e-14;

// One detected plane as the reconstruction service keeps and publishes it. `next` chains
// alternative records of the same plane (matching tries every link); a copy copies the chain,
// destroying a record frees it.
struct ReconstructedPlane {
  int32_t id = 0;
  int32_t secondaryId = -1;
  std::vector<int32_t> pointIds;
  uint8_t type = kPlaneTypeNone;
  Eigen::Vector3f center = Eigen::Vector3f::Zero();
  Eigen::Vector3f axisX = Eigen::Vector3f::Zero();
  Eigen::Vector3f axisY = Eigen::Vector3f::Zero();
  Eigen::Vector3f axisZ = Eigen::Vector3f::Zero();       // unit normal, toward the camera's side
  Eigen::Vector2f extensionX = Eigen::Vector2f::Zero();  // (min, max) along axisX from center
  Eigen::Vector2f extensionY = Eigen::Vector2f::Zero();
  std::vector<Eigen::Vector3f> hullPoints;     // map coordinates (detection mode 3 only)
  std::vector<Eigen::Vector2f> hullPointsUVs;  // plane coordinates (detection mode 3 only)
  float confidence = 0.0f;
  float inlierDistance = 0.0f;
  float growthRadius = 0.0f;
  int32_t hidden = 0;
  std::unique_ptr<ReconstructedPlane> next;

  ReconstructedPlane() = default;
  ReconstructedPlane(const ReconstructedPlane& other);
  ReconstructedPlane(ReconstructedPlane&&) noexcept = default;
  ReconstructedPlane& operator=(const ReconstructedPlane& other);
  ReconstructedPlane& operator=(ReconstructedPlane&&) noexcept = default;
  ~ReconstructedPlane();

 private:
  void copyFieldsFrom(const ReconstructedPlane& other);
};

// What outlives a detection run: the plane records and the camera and gravity directions the
// next run uses. Held by the reconstruction service, which serialises runs with its readers.
struct PlaneDetectionState {
  std::vector<ReconstructedPlane> planes;
  bool cameraValid = false;  // camera position and axis are set together
  Eigen::Vector3f cameraPosition = Eigen::Vector3f::Zero();
  Eigen::Vector3f cameraAxis = Eigen::Vector3f::Zero();  // optical axis in map coordinates
  bool gravityValid = false;
  Eigen::Vector3f gravity = Eigen::Vector3f::Zero();
};

void setCameraPose(PlaneDetectionState& state, const Eigen::Vector3f& position,
                   const Eigen::Vector3f& axis);
void setGravity(PlaneDetectionState& state, const Eigen::Vector3f& gravity);
void clearGravity(PlaneDetectionState& state);
// Destroys every record with its chain.
void clearPlanes(PlaneDetectionState& state);
// Normalises the gravity when its length exceeds kTinyLength (the start of every run).
void normaliseGravity(PlaneDetectionState& state);

// How the input points fared at intake, in this order.
struct PointIntakeCounts {
  int32_t inGrid = 0;           // working points that landed in grid cells
  int32_t parallaxValid = 0;    // parallax of at least 0
  int32_t parallaxEnough = 0;   // parallax of at least pointsParallaxMin
  int32_t keyFramesEnough = 0;  // at least pointsKeyframesMin observing key frames
  int32_t insideBox = 0;        // valid points strictly inside (-L, L) on every axis
  int32_t total = 0;            // all input points
};

// The point input of a run: positions with the parallel observing key-frame counts and parallax
// values (-1.0 marks a point that must not be used). A list of another length than the
// positions is not applied.
struct PlanePointInput {
  std::span<const Eigen::Vector3f> positions;
  std::span<const int32_t> keyFrameCounts;
  std::span<const float> parallax;
};

// A plane while it is detected; owned by the run's candidate list. A quality of 0 means
// released: only candidates with a non-zero quality take part in any step. The quality inputs
// (meanKeyFrameCount to width) are NaN until computed and reset when the points change.
struct PlaneCandidate {
  static constexpr double kNotComputed = std::numeric_limits<double>::quiet_NaN();
  static constexpr float kNotComputedF = std::numeric_limits<float>::quiet_NaN();

  Eigen::Vector3f center = Eigen::Vector3f::Zero();
  Eigen::Vector3f normal = Eigen::Vector3f::Zero();      // unit
  Eigen::Vector3f hullCenter = Eigen::Vector3f::Zero();  // component-wise median of the hull

  double quality = 0.0;

  std::vector<int32_t> inliers;
  std::vector<int32_t> outliers;                  // first band
  std::vector<int32_t> extendedOutliers;          // second band
  std::vector<Eigen::Vector2f> planeCoordinates;  // of the inliers, relative to center

  double horizontalDistance = 0.0;  // neighbour radius of the hypothesis it came from
  double inlierDistance = 0.0;      // largest accepted plane distance

  int32_t id = -1;
  int32_t index = -1;  // position in the candidate list (the owner value of its points)

  uint8_t existing = 0;  // matched from a previous record
  uint8_t type = kPlaneTypeNone;

  double minX = 0.0;
  double minY = 0.0;
  double maxX = 0.0;
  double maxY = 0.0;

  Eigen::Vector3f axisX = Eigen::Vector3f::Constant(kNotComputedF);
  Eigen::Vector3f axisY = Eigen::Vector3f::Constant(kNotComputedF);
  Eigen::Vector3f axisZ = Eigen::Vector3f::Constant(kNotComputedF);

  double meanKeyFrameCount = kNotComputed;
  double meanParallax = kNotComputed;  // mean capped parallax
  double elongation = kNotComputed;
  double radius = kNotComputed;
  double width = kNotComputed;

  double densityMean = 0.0;
  double densityMax = 0.0;
  double densityMin = 0.0;

  uint8_t reported = 0;  // came from a record that was not hidden

  std::vector<Eigen::Vector3f> hullPoints;
  std::vector<Eigen::Vector2f> hullPointsUVs;

  // Half-space left by a cut at a crossing plane: points below -0.001 of it are ignored.
  Eigen::Vector3f cutPoint = Eigen::Vector3f::Zero();
  Eigen::Vector3f cutNormal = Eigen::Vector3f::Zero();
  uint8_t cutPointValid = 0;
  uint8_t cutNormalValid = 0;

  uint8_t refined = 0;
  uint8_t needsRegrowing = 0;
  uint8_t distanceChanged = 0;
  float normalChangeDegrees = 0.0f;
  float inlierDistanceChange = 0.0f;
  int32_t addedInliers = 0;

  // Ids of the planes already compared with this one by the first and the second merge pass.
  std::vector<int32_t> comparedFirstPass;
  std::vector<int32_t> comparedSecondPass;

  // Copies every field of `other` except the two compared-id lists, which this one keeps.
  void copyPlaneFrom(const PlaneCandidate& other);
  // Sets the five cached quality inputs to NaN.
  void invalidateQualityInputs();
  bool hasCut() const { return cutPointValid != 0 && cutNormalValid != 0; }
};

// Density of a set of working points.
struct DensityStats {
  double min = 0.0;
  double max = 0.0;
  double mean = 0.0;
};

// Everything one detection run works on; on the caller's stack, used by one thread.
struct PlaneDetectionContext {
  // The run's copy of the configuration.
  ReconstructionConfiguration configuration = processReconstructionConfiguration();

  const PlanePointInput* input = nullptr;
  std::vector<float>* used = nullptr;

  bool cameraValid = false;
  Eigen::Vector3f cameraPosition = Eigen::Vector3f::Zero();
  Eigen::Vector3f cameraAxis = Eigen::Vector3f::Zero();
  bool gravityValid = false;
  Eigen::Vector3f gravity = Eigen::Vector3f::Zero();

  std::vector<PlaneCandidate> candidates;
  std::vector<recon::Point3dProps> points;
  NeighbourLists neighbours;  // of the points before clustering
  VoxelGrid grid;

  Eigen::Vector3f boxMin = Eigen::Vector3f::Zero();
  Eigen::Vector3f boxMax = Eigen::Vector3f::Zero();
  float boxLargestSide = 0.0f;

  double densityMax = 0.0;
  double densityMin = 0.0;
  double knnDistMean = 0.0;  // mean density distance of the working points
  double densityScale = 1.0;

  int32_t ownedPointCount = 0;
  double ownedPointFraction = 0.0;
  int32_t occupiedCellCount = 0;
  double coveredCellFraction = 0.0;  // occupied cells holding an inlier

  std::vector<SamplingRegion> regions;
  int64_t regionTotal = 0;  // sum of the region counts
  float regionSize = PlaneCandidate::kNotComputedF;
  int32_t unassignedPoints = 0;

  int64_t searchIterations = 0;
  int64_t searchIterationLimit = 0;
  int64_t runIterations = 0;
  int64_t runIterationBudget = 0;
  int32_t searchAcceptedHypotheses = 0;  // hypotheses the last search accepted

  float thresholdScale = 1.0f;
  std::array<int32_t, 3> debugIntegers{-1, -1, -1};
  PointIntakeCounts* counts = nullptr;
};

// Orientation code of a plane normal against an optional unit gravity: with c = n . g,
// |c| >= cos 20 degrees gives 1 (c <= 0) or 2, |c| <= cos 70 degrees gives 4, else 8.
uint8_t planeType(const Eigen::Vector3f& normal, const Eigen::Vector3f* gravity);
uint8_t planeType(const Eigen::Vector3f& normal, const PlaneDetectionContext& context);

// Whether `point` lies in the triangle fan of `hull` (at least 3 vertices) after moving it
// toward the reference point by the shrink fraction (the vertices' mean without a reference).
bool insideHull(std::span<const Eigen::Vector3f> hull, const Eigen::Vector3f& point, float shrink,
                const Eigen::Vector3f* reference);

// Component-wise median (element floor(n / 2) of each coordinate); (0, 0, 0) when empty.
Eigen::Vector3f medianPoint(std::span<const recon::Point3dProps> points,
                            std::span<const int32_t> indices);
Eigen::Vector3f medianPoint(std::span<const Eigen::Vector3f> positions);
// Smallest, largest and mean density distance of the listed points (zeros when empty).
DensityStats densityStats(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices);
// Mean observing key-frame count; 0 when empty.
double meanKeyframeCount(std::span<const recon::Point3dProps> points,
                         std::span<const int32_t> indices);
// Mean of min(parallax, 10) truncated to an integer per point; 0 when empty.
double meanCappedParallax(std::span<const recon::Point3dProps> points,
                          std::span<const int32_t> indices);
// The point moved along `normal` onto the plane through `planePoint`.
Eigen::Vector3f projectOntoPlane(const Eigen::Vector3f& point, const Eigen::Vector3f& planePoint,
                                 const Eigen::Vector3f& normal);

}  // namespace velmar
