#pragma once

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"

namespace velmar {

// Settings of one pyramid level of the Nulvex detector.
struct NulvexLevelParameters {
  double validationThreshold = 100.0;  // maxima at or below it are validated
  double responseThreshold = 50.0;     // least response of a candidate, before and after
  int32_t radius = 3;                  // disc radius R; a point's size is 2R + 1
  double minDistance = 0.0;            // distance thinning; 0 or less: off
  int32_t gridSize = 8;                // selection grid of gridSize x gridSize cells
  int32_t cellQuota = 0;               // first-pass points per cell
  int32_t cellCapacity = INT32_MAX;    // second-pass points per cell
  int32_t maxPoints = INT32_MAX;       // most points the selection returns
};

// One pyramid level of the Nulvex detector. The object is its own corner-response map (a
// Layer<double> of the level's size): the smaller eigenvalue of the gradient structure
// tensor over a disc. `detect` keeps the thresholded 3x3 maxima, validates weak ones with
// four oriented 5x5 filters (rejecting edges and flat texture), sorts them strongest first
// and optionally thins them by distance; `selectKeypoints` spreads them over a grid.
// One thread at a time. The image given to `detect` must stay alive and unchanged while
// `responseAtLevel` is used.
class NulvexKeypointDetectorLayer : public Layer<double> {
 public:
  using Kernel = std::array<float, 25>;  // row-major, row 0 = y - 2, column 0 = x - 2

  NulvexKeypointDetectorLayer();

  // Fills the response map and appends the accepted candidates to `points`, strongest
  // first (equal responses in raster order). Null parameters: the defaults.
  void detect(const Layer<unsigned char>& image, std::vector<InterestPoint>& points,
              const NulvexLevelParameters* parameters);

  // Grid distribution of candidates (strongest first) into `selected` (appended). Null
  // parameters: `defaultParameters`. `selectedFlags` (one byte per candidate) and `fullCells`
  // (gridSize^2 bytes, column-major) are written when given.
  void selectKeypoints(const std::vector<InterestPoint>& candidates,
                       std::vector<InterestPoint>& selected,
                       const NulvexLevelParameters* parameters, unsigned char* selectedFlags,
                       unsigned char* fullCells) const;

  // Response at (x, y) given in the coordinates of level fromLevel, validated like a
  // detection; 0 outside the map's inner area.
  double responseAtLevel(int x, int y, int fromLevel) const;

  double cornerResponse(const BaseLayer<unsigned char>& image, int radius, int x, int y) const;
  double orientedFilterResponse(const BaseLayer<unsigned char>& image, int x, int y,
                                const Kernel& kernel) const;
  // The response unchanged, 0 when the neighbourhood is too weak or out of range, -1 when
  // its strong gradients are nearly parallel.
  double validateCorner(const BaseLayer<unsigned char>& image, double response, int radius, int x,
                        int y) const;
  double checkResponse(double response, int x, int y,
                       const NulvexLevelParameters& levelParameters) const;

  // Removes every point that has a stronger (earlier) point within int(minDistance^2) in
  // squared, truncated pixel distance; 0 or less keeps all.
  static void thinByDistance(std::vector<InterestPoint>& points, double minDistance);

  // Offsets (row i, column j) of the disc of radius R: i^2 + j^2 <= R^2 + R/2, row by row.
  static std::vector<std::array<int, 2>> discOffsets(int radius);

  NulvexLevelParameters defaultParameters;
  NulvexLevelParameters parameters;  // of the last detect
  std::array<Kernel, 4> orientedKernels;
  int32_t level = 0;                            // pyramid level index, set by the owner
  const Layer<unsigned char>* image = nullptr;  // given to the last detect; not owned
  double diagonalWeight;

 private:
  // The response map: cornerResponse at every pixel at least radius + 1 from the border,
  // computed from running disc sums (identical values).
  void fillResponseMap(const BaseLayer<unsigned char>& image, int radius);
  double responseAt(int x, int y) const { return data[static_cast<long>(y) * stride + x]; }
};

}  // namespace velmar
