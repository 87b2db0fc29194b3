/*
 * Covers three independent calculations that keep no state: mapping target pixels to centred
 * coordinates, testing whether a four-cornered outline still looks roughly rectangular, and
 * turning a candidate into a result.
 */
#include "engine/recognition/recognition_result.h"

#include <cmath>
#include <limits>

namespace velmar {

std::array<float, 2> normalizedTargetCoordinates(float x, float y, int32_t width, int32_t height) {
  const double w = width;
  const double h = height;
  const double m = std::max(w, h);
  float ox = 0.5f;
  float oy = 0.5f;
  if (width > height) {
    // For 640 x 480 the divisor is 640 and oy is 0.375, so x runs from -0.5 to 0.5 and y from
    // -0.375 to 0.375.
    oy = static_cast<float>(h / w * 0.5);
  } else {
    // A square also lands here and gets 0.5 on both axes. The two sizes must not both be zero,
    // since the ratio would be 0 / 0.
    ox = static_cast<float>(w / h * 0.5);
  }
  return {static_cast<float>(x / m) - ox, static_cast<float>(y / m) - oy};
}

bool isPlausibleQuad(const std::array<float, 2>& a, const std::array<float, 2>& b,
                     const std::array<float, 2>& c, const std::array<float, 2>& d) {
  // Corner p with neighbours next and previous: the vectors next - p and previous - p.
  struct Corner {
    const std::array<float, 2>* at;
    const std::array<float, 2>* next;
    const std::array<float, 2>* previous;
  };
  const Corner corners[4] = {{&b, &c, &a}, {&c, &d, &b}, {&d, &a, &c}, {&a, &b, &d}};
  double cross[4];
  double dot[4];
  int positive = 0;
  for (int i = 0; i < 4; ++i) {
    const double ux = (*corners[i].next)[0] - (*corners[i].at)[0];
    const double uy = (*corners[i].next)[1] - (*corners[i].at)[1];
    const double vx = (*corners[i].previous)[0] - (*corners[i].at)[0];
    const double vy = (*corners[i].previous)[1] - (*corners[i].at)[1];
    // Cross and dot carry the same length factor, so atan2 yields the angle without normalising.
    // In the outline (0,0), (1,0), (1,1), (0,1) corner b has cross 1 and dot 0, which is 90
    // degrees.
    cross[i] = ux * vy - uy * vx;
    dot[i] = ux * vx + uy * vy;
    if (cross[i] > 0.0) ++positive;
  }
  // Mixed turns mean a dented or crossing outline. Four non-positive values get past this test,
  // but their angles come out negative, 0 or 180 and fail the range below.
  if (positive != 0 && positive != 4) return false;
  for (int i = 0; i < 4; ++i) {
    const double radians = std::atan2(static_cast<float>(cross[i]), static_cast<float>(dot[i]));
    // Rounds to the nearest whole degree, so a corner of 59.6 degrees counts as 60 and passes.
    const auto degrees = static_cast<float>(std::floor(radians * 180.0 / 3.141592 + 0.5));
    if (degrees < 60.0f || degrees > 120.0f) return false;
  }
  return true;
}

RecognitionResult resultFromCandidate(const RecognitionCandidate& candidate) {
  RecognitionResult result;
  result.pose = candidate.pose;
  result.valid = true;
  result.recoRunTime = 0.0;
  result.matches = candidate.matches;
  result.inlierRatio = candidate.matches == 0 ? 0.0f
                                              : static_cast<float>(candidate.inliers) /
                                                    static_cast<float>(candidate.matches);
  // Paths that do not record the camera point count leave the ratio unknown.
  result.matchesRatio = candidate.framePoints == 0 ? std::numeric_limits<float>::quiet_NaN()
                                                   : static_cast<float>(candidate.matches) /
                                                         static_cast<float>(candidate.framePoints);
  return result;
}

}  // namespace velmar
