/*
 * Finds corner key points across a pyramid of image layers and refines their position and scale.
 * buildPyramid must run first; detectKeypoints then makes two passes over the layers. The first
 * runs the OAST detector and stores each candidate's score in its layer's score cache. The second
 * keeps candidates that are maxima in their own layer and, when several layers of the octave
 * pyramid are searched, against the neighbouring layers, read through the same caches. Quadratic
 * fits over 3 x 3 patches and a parabola over three scales turn survivors into key points in image
 * pixels.
 */
#include "engine/features/brisk_scale_space.h"

#include <algorithm>
#include <cmath>

namespace briskyBusiness {

namespace {

// A search window in the coordinates of a neighbouring layer.
struct Window {
  float xMin, xMax, yMin, yMax;
};

// When found is false a score beat the candidate and the other fields are only partial. Otherwise
// x, y is a whole pixel of the scanned layer, even if the best score was an interpolated one on
// the border.
struct WindowMaximum {
  bool found;
  int score;
  int x, y;
};

// 2 x the four edge neighbours + the four diagonal neighbours, centre not counted.
int neighbourhoodWeight(BriskLayer& layer, int x, int y) {
  return 2 * (layer.cornerScore(x, y - 1, 1) + layer.cornerScore(x - 1, y, 1) +
              layer.cornerScore(x + 1, y, 1) + layer.cornerScore(x, y + 1, 1)) +
         layer.cornerScore(x - 1, y - 1, 1) + layer.cornerScore(x + 1, y - 1, 1) +
         layer.cornerScore(x - 1, y + 1, 1) + layer.cornerScore(x + 1, y + 1, 1);
}

// Scans a window of a neighbouring layer (scores with threshold 1): interpolated scores on
// its border, integer scores inside. A score above t in the first or middle rows means the
// candidate is not a maximum; the last row only competes for the position.
WindowMaximum scanWindow(BriskLayer& layer, const Window& w, int t, bool breakTies) {
  // The first whole column right of xMin and the last one not beyond xMax. For a window of 19.5 to
  // 20.17 both are 20, so one inner column is scanned between the two interpolated borders.
  const int kFirst = static_cast<int>(w.xMin + 1.0f), kLast = static_cast<int>(w.xMax);
  const int jFirst = static_cast<int>(w.yMin + 1.0f), jLast = static_cast<int>(w.yMax);
  WindowMaximum best{false, layer.interpolatedCornerScore(w.xMin, w.yMin, 1), kFirst, jFirst};
  // Only a strictly larger score rejects, so a neighbour equal to the candidate lets it through.
  if (best.score > t) return best;
  auto consider = [&best](int score, int x, int y) {
    // Strict, so the earliest of equal scores keeps the position. Border samples are passed in
    // with the nearest inner pixel, because the caller centres a 3 x 3 fit on the result.
    if (score > best.score) {
      best.score = score;
      best.x = x;
      best.y = y;
    }
  };
  for (int k = kFirst; k <= kLast; ++k) {
    const int s = layer.interpolatedCornerScore(static_cast<float>(k), w.yMin, 1);
    if (s > t) return best;
    // best.y is still jFirst throughout the first row, since no other row has been visited yet.
    consider(s, k, best.y);
  }
  {
    const int s = layer.interpolatedCornerScore(w.xMax, w.yMin, 1);
    if (s > t) return best;
    consider(s, kLast, best.y);
  }
  for (int j = jFirst; j <= jLast; ++j) {
    int s = layer.interpolatedCornerScore(w.xMin, static_cast<float>(j), 1);
    if (s > t) return best;
    consider(s, kFirst, j);
    for (int k = kFirst; k <= kLast; ++k) {
      s = layer.cornerScore(k, j, 1);
      if (s > t) return best;
      if (s > best.score) {
        consider(s, k, j);
      } else if (breakTies && s == best.score) {
        // On a tie the pixel with the stronger surroundings takes over. Only maxScoreBelow asks
        // for this; maxScoreAbove keeps the first pixel met.
        if (neighbourhoodWeight(layer, k, j) > neighbourhoodWeight(layer, best.x, best.y)) {
          best.x = k;
          best.y = j;
        }
      }
    }
    s = layer.interpolatedCornerScore(w.xMax, static_cast<float>(j), 1);
    if (s > t) return best;
    consider(s, kLast, j);
  }
  // No test against t from here on, so a found maximum can score higher than the candidate. A 254
  // one row below a window ending at y 20.17 interpolates to 42 and passes even with t = 30.
  consider(layer.interpolatedCornerScore(w.xMin, w.yMax, 1), kFirst, jLast);
  for (int k = kFirst; k <= kLast; ++k) {
    consider(layer.interpolatedCornerScore(static_cast<float>(k), w.yMax, 1), k, jLast);
  }
  consider(layer.interpolatedCornerScore(w.xMax, w.yMax, 1), kLast, jLast);
  best.found = true;
  return best;
}

float clampUnit(float v) { return std::min(1.0f, std::max(-1.0f, v)); }

// (c1 dx^2 + c2 dy^2 + c3 dx + c4 dy + c5 dx dy + c6) / 18: polynomial in single precision,
// division in double.
float quadraticValue(int c1, int c2, int c3, int c4, int c5, int c6, float dx, float dy) {
  const float polynomial = static_cast<float>(c1) * dx * dx + static_cast<float>(c2) * dy * dy +
                           static_cast<float>(c3) * dx + static_cast<float>(c4) * dy +
                           static_cast<float>(c5) * dx * dy + static_cast<float>(c6);
  return static_cast<float>(static_cast<double>(polynomial) / 18.0);
}

velmar::InterestPoint makeKeypoint(float x, float y, int level, double size, float response) {
  velmar::InterestPoint kp;
  // Orientation, class and normalised position are not computed here, so these fields get fixed
  // values: -1 for angle and class_id, zeros for the rest.
  kp.coordsNormed = {0.0f, 0.0f};
  kp.coordsPixel = {x, y};
  kp.level = level;
  kp.size = size;
  kp.angle = -1.0;
  kp.response = static_cast<double>(response);
  kp.responses = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  kp.class_id = -1;
  return kp;
}

}  // namespace

// The doubled count wraps at 8 bits: 4 octaves give 8 layers, but 128 give 256, stored as 0.
// buildPyramid then still builds the base layer, while detectKeypoints searches none.
BriskScaleSpace::BriskScaleSpace(uint8_t octaves)
    : layerCount(octaves == 0 ? 1 : static_cast<uint8_t>(octaves * 2)) {}

BriskScaleSpace::~BriskScaleSpace() = default;

void BriskScaleSpace::buildPyramid(const velmar::BaseLayer<unsigned char>& image,
                                   uint8_t newThreshold, float scale) {
  layers.clear();
  threshold = newThreshold;
  // An exact comparison: 0.5, 2 and NaN all select the four halvings. The value has no other use,
  // so it does not set the size of any layer.
  octavePyramid_ = scale == 1.0f;
  // Layers are made from earlier layers: no reallocation while one is being built.
  layers.reserve(octavePyramid_ ? std::max<std::size_t>(layerCount, 1) : 4);
  layers.emplace_back(image, 1.0f, 0.0f);
  if (!octavePyramid_) {
    // Each halving reads the layer just before it, which gives scales 1, 2, 4 and 8.
    for (int i = 0; i < 3; ++i) layers.emplace_back(layers[i], BriskLayer::kHalfSample);
    return;
  }
  if (layerCount > 1) layers.emplace_back(layers[0], BriskLayer::kTwoThirdSample);
  // Even layers halve the previous even layer and odd layers the previous odd one, giving scales
  // 1, 1.5, 2, 3, 4, 6 and so on. Above 1 the count is even, so layers come in full pairs, and it
  // is at most 254, so i cannot wrap.
  for (uint8_t i = 2; i < layerCount; i += 2) {
    layers.emplace_back(layers[i - 2], BriskLayer::kHalfSample);
    layers.emplace_back(layers[i - 1], BriskLayer::kHalfSample);
  }
}

// Fits a quadratic surface in integer arithmetic and looks for its maximum within one pixel of the
// centre. The surface smooths the scores: a lone 10 among zeros gives c6 = 100 and a value of 100
// / 18 = 5.56. The fitted value can therefore lie below the centre score, which is why
// refineScaleAndPosition takes the larger of the two.
BriskScaleSpace::Fit BriskScaleSpace::fitQuadratic2D(const int s[9]) {
  // s[b * 3 + a]: column a, row b; written sab below.
  const int s00 = s[0], s10 = s[1], s20 = s[2];
  const int s01 = s[3], s11 = s[4], s21 = s[5];
  const int s02 = s[6], s12 = s[7], s22 = s[8];
  const int t1 = s00 + s02 + s20 + s22 - 2 * s11;
  const int c1 = 3 * (t1 + s01 + s21 - 2 * (s10 + s12));
  const int c2 = 3 * (t1 + s10 + s12 - 2 * (s01 + s21));
  const int c3 = 3 * (s20 + s21 + s22 - s00 - s01 - s02);
  const int c4 = 3 * (s02 + s12 + s22 - s00 - s10 - s20);
  const int c5 = 4 * (s00 - s02 - s20 + s22);
  const int c6 = 2 * (2 * (s01 + s21 + s10 + s12) + 5 * s11 - s00 - s02 - s20 - s22);
  // Determinant of the second derivatives. With scores of 0 to 255, c1 and c2 stay within 3 * 6 *
  // 255 = 4590 in magnitude, so the products fit in an int.
  const int H = 4 * c1 * c2 - c5 * c5;

  // No single extremum exists, and the division by negH below would be by zero. Nine scores of 37
  // end here: c1, c2 and c5 are 0, c6 is 666, and the value is 666 / 18 = 37 at the centre.
  if (H == 0) return {static_cast<float>(c6 / 18.0), 0.0f, 0.0f};
  if (!(H > 0 && c1 < 0)) {
    // No interior maximum: the best corner of the patch.
    int best = c3 + c4 + c5;
    float dx = 1.0f, dy = 1.0f;
    const int candidates[3][3] = {
        {-c3 + c4 - c5, -1, 1}, {c3 - c4 - c5, 1, -1}, {-c3 - c4 + c5, -1, -1}};
    for (const auto& c : candidates) {
      if (c[0] > best) {
        best = c[0];
        dx = static_cast<float>(c[1]);
        dy = static_cast<float>(c[2]);
      }
    }
    return {static_cast<float>((best + c1 + c2 + c6) / 18.0), dx, dy};
  }
  // Solves for the point where both slopes are zero. With c1 = c2 = -180, c3 = 108, c4 = -72 and
  // c5 = 0, H is 129600, so dx = -38880 / -129600 = 0.3 and dy = 25920 / -129600 = -0.2.
  const float negH = static_cast<float>(-H);
  const float dx = static_cast<float>(2 * c2 * c3 - c4 * c5) / negH;
  const float dy = static_cast<float>(2 * c1 * c4 - c3 * c5) / negH;
  if (dx >= -1.0f && dx <= 1.0f && dy >= -1.0f && dy <= 1.0f) {
    return {quadraticValue(c1, c2, c3, c4, c5, c6, dx, dy), dx, dy};
  }
  // Outside the patch: the better of the two edge maxima it points to.
  float x1 = 0.0f, y1 = 0.0f, x2 = 0.0f, y2 = 0.0f;
  // For each axis that overshoots, that coordinate is fixed at the edge and the other is solved
  // along it, then clamped to the corners. An axis that does not overshoot leaves its pair at (0,
  // 0), so the centre competes instead. The divisors are nonzero: H > 0 with c1 < 0 forces c2 < 0
  // as well.
  if (dx > 1.0f) {
    x1 = 1.0f;
    y1 = clampUnit(static_cast<float>(-(c4 + c5)) / static_cast<float>(2 * c2));
  } else if (dx < -1.0f) {
    x1 = -1.0f;
    y1 = clampUnit(static_cast<float>(-(c4 - c5)) / static_cast<float>(2 * c2));
  }
  if (dy > 1.0f) {
    x2 = clampUnit(static_cast<float>(-(c3 + c5)) / static_cast<float>(2 * c1));
    y2 = 1.0f;
  } else if (dy < -1.0f) {
    x2 = clampUnit(static_cast<float>(-(c3 - c5)) / static_cast<float>(2 * c1));
    y2 = -1.0f;
  }
  const float v1 = quadraticValue(c1, c2, c3, c4, c5, c6, x1, y1);
  const float v2 = quadraticValue(c1, c2, c3, c4, c5, c6, x2, y2);
  if (v1 > v2) return {v1, x1, y1};
  return {v2, x2, y2};
}

BriskScaleSpace::ScaleFit BriskScaleSpace::fitScaleParabola(ParabolaKind kind, float below,
                                                            float here, float above) {
  // Fixed point with 1024 steps per score unit, rounded to nearest for scores that are not
  // negative. This keeps A, B and C exact integers; divisor later removes the factor together with
  // the fractions of the curve through the three samples.
  const int ib = static_cast<int>(1024.0 * below + 0.5);
  const int i0 = static_cast<int>(1024.0 * here + 0.5);
  const int ia = static_cast<int>(1024.0 * above + 0.5);
  int A, B, C, divisor;
  float scaleBelow, scaleAbove;
  switch (kind) {
    // Samples sit at 0.75, 1 and 1.5 times the layer's scale, as for layer 2 (scale 2) between
    // layers of scale 1.5 and 3. Scores 30, 40 and 20 peak at 680 / 640 = 1.0625 with a score of
    // about 40.4.
    case ParabolaKind::kOctave:
      A = 16 * ib - 24 * i0 + 8 * ia;
      B = -40 * ib + 54 * i0 - 14 * ia;
      C = 24 * ib - 27 * i0 + 6 * ia;
      divisor = 3072;
      scaleBelow = 0.75f;
      scaleAbove = 1.5f;
      break;
    // Samples sit at 2/3, 1 and 4/3, as for layer 1 (scale 1.5) between layers of scale 1 and 2.
    case ParabolaKind::kIntraOctave:
      A = 9 * ib - 18 * i0 + 9 * ia;
      B = -21 * ib + 36 * i0 - 15 * ia;
      C = 12 * ib - 16 * i0 + 6 * ia;
      divisor = 2048;
      scaleBelow = 2.0f / 3.0f;
      scaleAbove = 4.0f / 3.0f;
      break;
    // The curve runs through samples at 0.5, 1 and 1.5, but the resulting scale is not allowed
    // below 0.7.
    case ParabolaKind::kLayerZero:
    default:
      A = 2 * ib - 4 * i0 + 2 * ia;
      B = -5 * ib + 8 * i0 - 3 * ia;
      C = 3 * ib - 3 * i0 + ia;
      divisor = 1024;
      scaleBelow = 0.7f;
      scaleAbove = 1.5f;
      break;
  }
  // The curve has no peak, so the largest sample wins, ties going to here, then below, then above.
  // One of the three tests holds for ordinary numbers, so the division by 2 * A only sees a
  // negative A.
  if (A >= 0) {
    if (here >= below && here >= above) return {1.0f, here};
    if (below >= here && below >= above) return {scaleBelow, below};
    if (above >= here && above >= below) return {scaleAbove, above};
  }
  float s = static_cast<float>(-B) / static_cast<float>(2 * A);
  // The score is evaluated at the clamped scale, so it is not the height of the peak when that
  // lies beyond the neighbouring layers.
  s = std::min(scaleAbove, std::max(scaleBelow, s));
  const float fA = static_cast<float>(A), fB = static_cast<float>(B);
  return {s, (static_cast<float>(C) + fA * s * s + fB * s) / static_cast<float>(divisor)};
}

// Needs x and y at least two pixels from every edge, because a tied neighbour's own surroundings
// are read without a bounds check. The candidates' scores must already be stored, as nothing is
// computed here.
bool BriskScaleSpace::isLocalMaximum2D(int layerIndex, int x, int y) const {
  const BriskLayer& layer = layers[layerIndex];
  const int w = layer.width();
  const unsigned char* scores = layer.scores.data;
  auto at = [scores, w](int px, int py) {
    return static_cast<int>(scores[static_cast<std::ptrdiff_t>(py) * w + px]);
  };
  const int centre = at(x, y);
  static constexpr int kOffsets[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0},
                                         {1, 0},   {-1, 1}, {0, 1},  {1, 1}};
  int equal[8][2];
  int equalCount = 0;
  for (const auto& d : kOffsets) {
    const int v = at(x + d[0], y + d[1]);
    if (v > centre) return false;
    if (v == centre) {
      equal[equalCount][0] = x + d[0];
      equal[equalCount][1] = y + d[1];
      ++equalCount;
    }
  }
  if (equalCount == 0) return true;
  // Decides ties by a 3 x 3 sum weighted 4, 2, 1. With 40 at the centre and to its left, and 30
  // one further left, the neighbour sums to 300 against 240 and the centre loses. Equal sums let
  // both pixels pass, so two adjacent maxima can survive.
  auto smoothed = [&at](int px, int py) {
    return 4 * at(px, py) +
           2 * (at(px, py - 1) + at(px - 1, py) + at(px + 1, py) + at(px, py + 1)) +
           at(px - 1, py - 1) + at(px + 1, py - 1) + at(px - 1, py + 1) + at(px + 1, py + 1);
  };
  const int centreWeight = smoothed(x, y);
  for (int e = 0; e < equalCount; ++e) {
    if (smoothed(equal[e][0], equal[e][1]) > centreWeight) return false;
  }
  return true;
}

// Uses threshold 1, so surrounding scores too weak for detection still shape the fit. cornerScore
// stores what it computes, so this also fills the cache.
BriskScaleSpace::Fit BriskScaleSpace::fitPatch(int layerIndex, int x, int y) {
  BriskLayer& layer = layers[layerIndex];
  int patch[9];
  for (int b = 0; b < 3; ++b)
    for (int a = 0; a < 3; ++a) patch[b * 3 + a] = layer.cornerScore(x + a - 1, y + b - 1, 1);
  return fitQuadratic2D(patch);
}

// Requires a layer above layerIndex; t is the candidate's own score. The window is the candidate
// pixel's footprint in the coarser layer, and the result is mapped back to an offset from x, y.
BriskScaleSpace::Maximum BriskScaleSpace::maxScoreAbove(int layerIndex, int x, int y, int t) {
  const bool evenLayer = layerIndex % 2 == 0;
  Window w;
  if (evenLayer) {
    // The layer above is 1.5 times coarser, so pixel x is centred at (4x - 1) / 6 there and
    // reaches 1/3 to either side. For x = 30 the window is 19.5 to 20.17.
    w = {static_cast<float>(static_cast<float>(4 * x - 3) / 6.0),
         static_cast<float>(static_cast<float>(4 * x + 1) / 6.0),
         static_cast<float>(static_cast<float>(4 * y - 3) / 6.0),
         static_cast<float>(static_cast<float>(4 * y + 1) / 6.0)};
  } else {
    // Here the step is 4/3: the centre is (6x - 1) / 8 and the reach 3/8.
    w = {static_cast<float>(6 * x - 4) * 0.125f, static_cast<float>(6 * x + 2) * 0.125f,
         static_cast<float>(6 * y - 4) * 0.125f, static_cast<float>(6 * y + 2) * 0.125f};
  }
  const WindowMaximum best = scanWindow(layers[layerIndex + 1], w, t, false);
  if (!best.found) return {false, 0.0f, 0.0f, 0.0f};
  const Fit fit = fitPatch(layerIndex + 1, best.x, best.y);
  double dx, dy;
  if (evenLayer) {
    // Inverse of the centre mapping. A maximum at column 20 with no fitted shift maps to 121 / 4 =
    // 30.25, an offset of 0.25 from x = 30.
    dx = ((best.x + static_cast<double>(fit.dx)) * 6.0 + 1.0) / 4.0 - x;
    dy = ((best.y + static_cast<double>(fit.dy)) * 6.0 + 1.0) / 4.0 - y;
  } else {
    dx = ((best.x + static_cast<double>(fit.dx)) * 8.0 + 1.0) / 6.0 - x;
    dy = ((best.y + static_cast<double>(fit.dy)) * 8.0 + 1.0) / 6.0 - y;
  }
  // The fitted value competes with the sampled one only if the fitted point lies within one pixel
  // of the candidate. Otherwise the sampled score stands and the offsets are clamped.
  const bool inside = dx >= -1.0 && dx <= 1.0 && dy >= -1.0 && dy <= 1.0;
  const float m = static_cast<float>(best.score);
  return {true, inside ? std::max(m, fit.value) : m, static_cast<float>(std::clamp(dx, -1.0, 1.0)),
          static_cast<float>(std::clamp(dy, -1.0, 1.0))};
}

// Requires layerIndex of at least 1. The finer layer has several pixels under one candidate, so
// equal scores are more carefully separated here by their surroundings.
BriskScaleSpace::Maximum BriskScaleSpace::maxScoreBelow(int layerIndex, int x, int y, int t) {
  const bool oddLayer = layerIndex % 2 == 1;
  Window w;
  if (oddLayer) {
    // The layer below is 1.5 times finer: the centre is (6x + 1) / 4 and the reach 3/4. For x = 30
    // the window is 44.5 to 46.
    w = {static_cast<float>(6 * x - 2) * 0.25f, static_cast<float>(6 * x + 4) * 0.25f,
         static_cast<float>(6 * y - 2) * 0.25f, static_cast<float>(6 * y + 4) * 0.25f};
  } else {
    w = {static_cast<float>(static_cast<float>(8 * x - 3) / 6.0),
         static_cast<float>(static_cast<float>(8 * x + 5) / 6.0),
         static_cast<float>(static_cast<float>(8 * y - 3) / 6.0),
         static_cast<float>(static_cast<float>(8 * y + 5) / 6.0)};
  }
  const WindowMaximum best = scanWindow(layers[layerIndex - 1], w, t, true);
  if (!best.found) return {false, 0.0f, 0.0f, 0.0f};
  const Fit fit = fitPatch(layerIndex - 1, best.x, best.y);
  double dx, dy;
  if (oddLayer) {
    // Back from the finer layer: column 45 with no fitted shift gives 179 / 6 - 30, about -0.17.
    dx = ((best.x + static_cast<double>(fit.dx)) * 4.0 - 1.0) / 6.0 - x;
    dy = ((best.y + static_cast<double>(fit.dy)) * 4.0 - 1.0) / 6.0 - y;
  } else {
    dx = ((best.x + static_cast<double>(fit.dx)) * 6.0 + 1.0) * 0.125 - x;
    dy = ((best.y + static_cast<double>(fit.dy)) * 6.0 + 1.0) * 0.125 - y;
  }
  const bool inside = dx >= -1.0 && dx <= 1.0 && dy >= -1.0 && dy <= 1.0;
  const float m = static_cast<float>(best.score);
  return {true, inside ? std::max(m, fit.value) : m, static_cast<float>(std::clamp(dx, -1.0, 1.0)),
          static_cast<float>(std::clamp(dy, -1.0, 1.0))};
}

// Tests the layer above, then the one below, and gives up at the first that beats the candidate.
// Callers must not pass the top layer, which has nothing above it.
BriskScaleSpace::Refinement BriskScaleSpace::refineScaleAndPosition(int layerIndex, int x, int y) {
  constexpr Refinement kNone{false, 0.0f, 0.0f, 0.0f, 0.0f};
  BriskLayer& layer = layers[layerIndex];
  const int centre = layer.cornerScore(x, y, 1);
  const Maximum above = maxScoreAbove(layerIndex, x, y, centre);
  if (!above.found) return kNone;
  const float fx = static_cast<float>(x), fy = static_cast<float>(y);

  if (layerIndex % 2 == 0) {
    float below = 0.0f, dxb = 0.0f, dyb = 0.0f;
    if (layerIndex == 0) {
      // The virtual layer below the image: AGAST 5_8 scores of layer 0.
      int patch[9];
      int best = 0;
      for (int b = 0; b < 3; ++b)
        for (int a = 0; a < 3; ++a) {
          patch[b * 3 + a] = layer.cornerScore5_8(x + a - 1, y + b - 1, 1);
          best = std::max(best, patch[b * 3 + a]);
        }
      const Fit fit = fitQuadratic2D(patch);
      // The parabola gets the highest raw score, while the fit supplies only the offset. Unlike a
      // real layer below, these scores never reject the candidate.
      below = static_cast<float>(best);
      dxb = fit.dx;
      dyb = fit.dy;
    } else {
      const Maximum m = maxScoreBelow(layerIndex, x, y, centre);
      if (!m.found) return kNone;
      below = m.value;
      dxb = m.dx;
      dyb = m.dy;
    }
    const Fit here = fitPatch(layerIndex, x, y);
    const float s0 = std::max(static_cast<float>(centre), here.value);
    const ScaleFit fit = fitScaleParabola(
        layerIndex == 0 ? ParabolaKind::kLayerZero : ParabolaKind::kOctave, below, s0, above.value);
    Refinement result{true, 0.0f, 0.0f, fit.scale * layer.scale, fit.score};
    // r is the weight of this layer's own offset: 1 at scale 1, falling to 0 at the neighbour's
    // scale. At 1.25 it is 0.5, halfway to the layer above.
    if (fit.scale > 1.0f) {
      const float r = (1.5f - fit.scale) * 2.0f;
      // The offset aligns pixel centres: in layer 2 (scale 2, offset 0.5) pixel 10 lands at 20.5,
      // between image pixels 20 and 21.
      result.x = (r * here.dx + (1.0f - r) * above.dx + fx) * layer.scale + layer.offset;
      result.y = (r * here.dy + (1.0f - r) * above.dy + fy) * layer.scale + layer.offset;
    } else if (layerIndex == 0) {
      // Layer 0 has scale 1 and offset 0, so no conversion is needed. As the scale is at least
      // 0.7, r stays at or above 0.4.
      const float r = (fit.scale - 0.5f) * 2.0f;
      result.x = r * here.dx + (1.0f - r) * dxb + fx;
      result.y = r * here.dy + (1.0f - r) * dyb + fy;
    } else {
      const float r = (fit.scale - 0.75f) * 4.0f;
      result.x = (r * here.dx + (1.0f - r) * dxb + fx) * layer.scale + layer.offset;
      result.y = (r * here.dy + (1.0f - r) * dyb + fy) * layer.scale + layer.offset;
    }
    return result;
  }

  const Maximum below = maxScoreBelow(layerIndex, x, y, centre);
  if (!below.found) return kNone;
  const Fit here = fitPatch(layerIndex, x, y);
  const float s0 = std::max(static_cast<float>(centre), here.value);
  const ScaleFit fit = fitScaleParabola(ParabolaKind::kIntraOctave, below.value, s0, above.value);
  float r, dx, dy;
  // The same blend for the intra-octave spacing: r reaches 0 at 4/3 above and at 2/3 below.
  if (fit.scale > 1.0f) {
    r = 4.0f - 3.0f * fit.scale;
    dx = above.dx;
    dy = above.dy;
  } else {
    r = 3.0f * fit.scale - 2.0f;
    dx = below.dx;
    dy = below.dy;
  }
  return {true, (r * here.dx + (1.0f - r) * dx + fx) * layer.scale + layer.offset,
          (r * here.dy + (1.0f - r) * dy + fy) * layer.scale + layer.offset,
          fit.scale * layer.scale, fit.score};
}

// Emits a key point without a scale fit: the position comes from this layer alone and the size is
// fixed at 10 times the layer's scale, 20 for layer 2. The response is the fitted value, not the
// raw score.
void BriskScaleSpace::emitPlanarMaximum(int layerIndex, int x, int y,
                                        std::vector<velmar::InterestPoint>& keypoints) {
  const BriskLayer& layer = layers[layerIndex];
  const Fit fit = fitPatch(layerIndex, x, y);
  keypoints.push_back(makeKeypoint((static_cast<float>(x) + fit.dx) * layer.scale + layer.offset,
                                   (static_cast<float>(y) + fit.dy) * layer.scale + layer.offset,
                                   layerIndex, static_cast<double>(10.0f * layer.scale),
                                   fit.value));
}

void BriskScaleSpace::detectKeypoints(std::vector<velmar::InterestPoint>& keypoints,
                                      const velmar::BaseLayer<unsigned char>& mask) {
  keypoints.clear();
  if (keypoints.capacity() < 2000) keypoints.reserve(2000);
  // Never more layers than were built (the four-halvings variant holds only four).
  const int searched = std::min<int>(layerCount, static_cast<int>(layers.size()));
  const int T = threshold;

  for (int i = 0; i < searched; ++i) {
    BriskLayer& layer = layers[i];
    // Must be set before both detect and cornerScore below. The corners found stay in
    // oast->corners, which the second pass walks again.
    layer.oast->threshold = T;
    const std::vector<AstCorner>& candidates = layer.oast->detect(layer.image.data);
    for (const AstCorner& c : candidates) {
      const std::ptrdiff_t index = static_cast<std::ptrdiff_t>(c.y) * layer.width() + c.x;
      layer.scores.data[index] =
          static_cast<unsigned char>(layer.oast->cornerScore(layer.image.data + index));
    }
  }

  // A mask counts only when it covers the image; a smaller one would be read out of bounds.
  const int imageWidth = layers.empty() ? 0 : layers[0].width();
  const int imageHeight = layers.empty() ? 0 : layers[0].height();
  const bool useMask =
      velmar::hasPixels(mask) && mask.width >= imageWidth && mask.height >= imageHeight;
  // Maps a layer pixel to the mask by scale alone, truncating: column 11 of layer 1 reads mask
  // column 16. Mask values of 0 and 255 both keep the candidate.
  auto maskedOut = [&](int i, int x, int y) {
    if (!useMask) return false;
    const float s = layers[i].scale;
    const int mx = static_cast<int>(static_cast<float>(x) * s);
    const int my = static_cast<int>(static_cast<float>(y) * s);
    if (mx < 0 || my < 0 || mx >= mask.width || my >= mask.height) return false;
    const unsigned char value = *mask.pixelAddress(mx, my);
    return value >= 32 && value <= 223;
  };

  if (searched == 1 || !octavePyramid_) {
    // Maxima in each layer on its own: the single-layer mode, and the four-halvings
    // pyramid, whose layers are not the octave / intra-octave pairs the 3D search assumes.
    for (int i = 0; i < searched; ++i) {
      for (const AstCorner& c : layers[i].oast->corners) {
        if (maskedOut(i, c.x, c.y) || !isLocalMaximum2D(i, c.x, c.y)) continue;
        emitPlanarMaximum(i, c.x, c.y, keypoints);
      }
    }
    return;
  }

  // Refinement adds scores to the caches, and later tie checks in isLocalMaximum2D sum them, so
  // the order of layers and candidates can affect the result.
  for (int i = 0; i < searched; ++i) {
    BriskLayer& layer = layers[i];
    const bool top = i == searched - 1;
    for (const AstCorner& c : layer.oast->corners) {
      if (maskedOut(i, c.x, c.y) || !isLocalMaximum2D(i, c.x, c.y)) continue;
      if (!top) {
        const Refinement r = refineScaleAndPosition(i, c.x, c.y);
        // A refined score equal to the threshold is dropped.
        if (r.found && static_cast<double>(r.score) > static_cast<double>(T)) {
          keypoints.push_back(
              makeKeypoint(r.x, r.y, i, 10.0 * static_cast<double>(r.scale), r.score));
        }
      } else {
        const int centre = layer.cornerScore(c.x, c.y, T);
        // With no layer above, the top layer is checked only against the one below and gets no
        // continuous scale.
        if (maxScoreBelow(i, c.x, c.y, centre).found) emitPlanarMaximum(i, c.x, c.y, keypoints);
      }
    }
  }
}

}  // namespace briskyBusiness
