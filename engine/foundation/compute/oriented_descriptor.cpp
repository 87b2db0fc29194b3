/*
 * Turns corners of a grey image into 256-bit descriptors that follow the local orientation, and
 * gives each corner an angle, a copy of its score and a scaled position. The brightness moments of
 * a round patch yield the angle, the point pattern is rotated by it, and each bit tells whether
 * the first pixel of a pair is darker than the second. A scalar and an SSE2 form share the tables,
 * the angle function and the output step, and both come with two ways of rounding rotated points.
 * Corners must lie far enough inside the image for the rotated pattern, which reaches 18 pixels
 * along an axis.
 */
#include "engine/foundation/compute/oriented_descriptor.h"

#include <emmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace cmp {

// Half-width of the round patch in the rows v above and below the corner, indexed by v: row 0
// spans u = -15..15, rows 15 and -15 span u = -3..3. The scalar loop and the vector weights both
// read it, so a change here alters the angles of both.
const int orientationRowExtent[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};

// Point pairs as x1, y1, x2, y2 relative to the corner, before rotation. The order is part of the
// descriptor format: pair 8 * byte + bit sets that bit of that produced byte, so reordering makes
// new descriptors incomparable with stored ones. Coordinates stay within 13 of the corner, so a
// rotated point lies at most 13 * sqrt(2), about 18.4, away; larger values would widen the border
// that corners need.
const OrientationPair orientationPattern[256] = {
    {8, -3, 9, 5},       {4, 2, 7, -12},      {-11, 9, -8, 2},     {7, -12, 12, -13},
    {2, -13, 2, 12},     {1, -7, 1, 6},       {-2, -10, -2, -4},   {-13, -13, -11, -8},  // byte 0
    {-13, -3, -12, -9},  {10, 4, 11, 9},      {-13, -8, -8, -9},   {-11, 7, -9, 12},
    {7, 7, 12, 6},       {-4, -5, -3, 0},     {-13, 2, -12, -3},   {-9, 0, -7, 5},  // byte 1
    {12, -6, 12, -1},    {-3, 6, -2, 12},     {-6, -13, -4, -8},   {11, -13, 12, -8},
    {4, 7, 5, 1},        {5, -3, 10, -3},     {3, -7, 6, 12},      {-8, -7, -6, -2},  // byte 2
    {-2, 11, -1, -10},   {-13, 12, -8, 10},   {-7, 3, -5, -3},     {-4, 2, -3, 7},
    {-10, -12, -6, 11},  {5, -12, 6, -7},     {5, -6, 7, -1},      {1, 0, 4, -5},  // byte 3
    {9, 11, 11, -13},    {4, 7, 4, 12},       {2, -1, 4, 4},       {-4, -12, -2, 7},
    {-8, -5, -7, -10},   {4, 11, 9, 12},      {0, -8, 1, -13},     {-13, -2, -8, 2},  // byte 4
    {-3, -2, -2, 3},     {-6, 9, -4, -9},     {8, 12, 10, 7},      {0, 9, 1, 3},
    {7, -5, 11, -10},    {-13, -6, -11, 0},   {10, 7, 12, 1},      {-6, -3, -6, 12},  // byte 5
    {10, -9, 12, -4},    {-13, 8, -8, -12},   {-13, 0, -8, -4},    {3, 3, 7, 8},
    {5, 7, 10, -7},      {-1, 7, 1, -12},     {3, -10, 5, 6},      {2, -4, 3, -10},  // byte 6
    {-13, 0, -13, 5},    {-13, -7, -12, 12},  {-13, 3, -11, 8},    {-7, 12, -4, 7},
    {6, -10, 12, 8},     {-9, -1, -7, -6},    {-2, -5, 0, 12},     {-12, 5, -7, 5},  // byte 7
    {3, -10, 8, -13},    {-7, -7, -4, 5},     {-3, -2, -1, -7},    {2, 9, 5, -11},
    {-11, -13, -5, -13}, {-1, 6, 0, -1},      {5, -3, 5, 2},       {-4, -13, -4, 12},  // byte 8
    {-9, -6, -9, 6},     {-12, -10, -8, -4},  {10, 2, 12, -3},     {7, 12, 12, 12},
    {-7, -13, -6, 5},    {-4, 9, -3, 4},      {7, -1, 12, 2},      {-7, 6, -5, 1},  // byte 9
    {-13, 11, -12, 5},   {-3, 7, -2, -6},     {7, -8, 12, -7},     {-13, -7, -11, -12},
    {1, -3, 12, 12},     {2, -6, 3, 0},       {-4, 3, -2, -13},    {-1, -13, 1, 9},  // byte 10
    {7, 1, 8, -6},       {1, -1, 3, 12},      {9, 1, 12, 6},       {-1, -9, -1, 3},
    {-13, -13, -10, 5},  {7, 7, 10, 12},      {12, -5, 12, 9},     {6, 3, 7, 11},  // byte 11
    {5, -13, 6, 10},     {2, -12, 2, 3},      {3, 8, 4, -6},       {2, 6, 12, -13},
    {9, -12, 10, 3},     {-8, 4, -7, 9},      {-11, 12, -4, -6},   {1, 12, 2, -8},  // byte 12
    {6, -9, 7, -4},      {2, 3, 3, -2},       {6, 3, 11, 0},       {3, -3, 8, -8},
    {7, 8, 9, 3},        {-11, -5, -6, -4},   {-10, 11, -5, 10},   {-5, -8, -3, 12},  // byte 13
    {-10, 5, -9, 0},     {8, -1, 12, -6},     {4, -6, 6, -11},     {-10, 12, -8, 7},
    {4, -2, 6, 7},       {-2, 0, -2, 12},     {-5, -8, -5, 2},     {7, -6, 10, 12},  // byte 14
    {-9, -13, -8, -8},   {-5, -13, -5, -2},   {8, -8, 9, -13},     {-9, -11, -9, 0},
    {1, -8, 1, -2},      {7, -4, 9, 1},       {-2, 1, -1, -4},     {11, -6, 12, -11},  // byte 15
    {-12, -9, -6, 4},    {3, 7, 7, 12},       {5, 5, 10, 8},       {0, -4, 2, 8},
    {-9, 12, -5, -13},   {0, 7, 2, 12},       {-1, 2, 1, 7},       {5, 11, 7, -9},  // byte 16
    {3, 5, 6, -8},       {-13, -4, -8, 9},    {-5, 9, -3, -3},     {-4, -7, -3, -12},
    {6, 5, 8, 0},        {-7, 6, -6, 12},     {-13, 6, -5, -2},    {1, -10, 3, 10},  // byte 17
    {4, 1, 8, -4},       {-2, -2, 2, -13},    {2, -12, 12, 12},    {-2, -13, 0, -6},
    {4, 1, 9, 3},        {-6, -10, -3, -5},   {-3, -13, -1, 1},    {7, 5, 12, -11},  // byte 18
    {4, -2, 5, -7},      {-13, 9, -9, -5},    {7, 1, 8, 6},        {7, -8, 7, 6},
    {-7, -4, -7, 1},     {-8, 11, -7, -8},    {-13, 6, -12, -8},   {2, 4, 3, 9},  // byte 19
    {10, -5, 12, 3},     {-6, -5, -6, 7},     {8, -3, 9, -8},      {2, -12, 2, 8},
    {-11, -2, -10, 3},   {-12, -13, -7, -9},  {-11, 0, -10, -5},   {5, -3, 11, 8},  // byte 20
    {-2, -13, -1, 12},   {-1, -8, 0, 9},      {-13, -11, -12, -5}, {-10, -2, -10, 11},
    {-3, 9, -2, -13},    {2, -3, 3, 2},       {-9, -13, -4, 0},    {-4, 6, -3, -10},  // byte 21
    {-4, 12, -2, -7},    {-6, -11, -4, 9},    {6, -3, 6, 11},      {-13, 11, -5, 5},
    {11, 11, 12, 6},     {7, -5, 12, -2},     {-1, 12, 0, 7},      {-4, -8, -3, -2},  // byte 22
    {-7, 1, -6, 7},      {-13, -12, -8, -13}, {-7, -2, -6, -8},    {-8, 5, -6, -9},
    {-5, -1, -4, 5},     {-13, 7, -8, 10},    {1, 5, 5, -13},      {1, 0, 10, -13},  // byte 23
    {9, 12, 10, -1},     {5, -8, 10, -9},     {-1, 11, 1, -13},    {-9, -3, -6, 2},
    {-1, -10, 1, 12},    {-13, 1, -8, -10},   {8, -11, 10, -6},    {2, -13, 3, -6},  // byte 24
    {7, -13, 12, -9},    {-10, -10, -5, -7},  {-10, -8, -8, -13},  {4, -6, 8, 5},
    {3, 12, 8, -13},     {-4, 2, -3, -3},     {5, -13, 10, -12},   {4, -13, 5, -1},  // byte 25
    {-9, 9, -4, 3},      {0, 3, 3, -9},       {-12, 1, -6, 1},     {3, 2, 4, -8},
    {-10, -10, -10, 9},  {8, -13, 12, 12},    {-8, -12, -6, -5},   {2, 2, 3, 7},  // byte 26
    {10, 6, 11, -8},     {6, 8, 8, -12},      {-7, 10, -6, 5},     {-3, -9, -3, 9},
    {-1, -13, -1, 5},    {-3, -7, -3, 4},     {-8, -2, -8, 3},     {4, 2, 12, 12},  // byte 27
    {2, -5, 3, 11},      {6, -9, 11, -13},    {3, -1, 7, 12},      {11, -1, 12, 4},
    {-3, 0, -3, 6},      {4, -11, 4, 12},     {2, -4, 2, 1},       {-10, -6, -8, 1},  // byte 28
    {-13, 7, -11, 1},    {-13, 12, -11, -13}, {6, 0, 11, -13},     {0, -1, 1, 4},
    {-13, 3, -9, -2},    {-9, 8, -6, -3},     {-13, -6, -8, -2},   {5, -9, 8, 10},  // byte 29
    {2, 7, 3, -9},       {-1, -6, -1, -1},    {9, 5, 11, -2},      {11, -3, 12, -8},
    {3, 0, 3, 5},        {-1, 4, 0, 10},      {3, -6, 4, 5},       {-13, 0, -10, 5},  // byte 30
    {5, 8, 12, 11},      {8, 9, 9, -6},       {7, -4, 8, -12},     {-10, 4, -10, 9},
    {7, 3, 12, 4},       {9, -7, 10, -2},     {7, 0, 12, -2},      {-1, -6, 0, -11},  // byte 31
};

namespace {

constexpr float kDegreesToRadians = 0.017453292f;
// Keeps the division defined when both moments are 0, as on a uniform patch, which then gets angle
// 0. Nonzero moments are integers, and adding this to a float of 1 or more changes nothing.
constexpr float kEpsilon = 2.220446e-16f;

// The vector form forms v * W + u with 16-bit products: wider levels take the scalar form.
constexpr int kMaxVectorStride = 32767;

// Fixed polynomial approximation of atan(t) in degrees for t in [0, 1].
inline float atanDegrees(float t) {
  // Evaluated from the inside out in t squared. At t = 1 it gives about 44.99 instead of 45, so
  // the two branches of angleFromMoments meet with a step of roughly 0.02 degrees.
  const float q = t * t;
  return ((q * (q * (8.9140005f - q * 2.5397246f) - 18.667446f)) + 57.283627f) * t;
}

// Direction of (m10, m01) in degrees, from 0 to 360. The smaller magnitude is divided by the
// larger, which keeps the argument of atanDegrees within [0, 1], and the signs then unfold the
// first-quadrant angle. The moments of this patch stay under three million, so their conversion to
// float is exact.
float angleFromMoments(int32_t m10, int32_t m01) {
  const float X = static_cast<float>(m10);
  const float Y = static_cast<float>(m01);
  const float ax = std::fabs(X);
  const float ay = std::fabs(Y);
  float a;
  if (ax >= ay) {
    a = atanDegrees(ay / (ax + kEpsilon));
  } else {
    a = 90.0f - atanDegrees(ax / (ay + kEpsilon));
  }
  // The X mirror has to come before the Y mirror. For (-100, -100) about 45 becomes 135 and then
  // 225; in the other order it would become 315 and then -135, outside the range.
  if (X < 0.0f) a = 180.0f - a;
  if (Y < 0.0f) a = 360.0f - a;
  return a;
}

// The outputs of corner k other than its descriptor.
inline void storeCornerOutputs(const float* scores, float* responses, short* scaledPositions,
                               float* angles, int k, int x, int y, float angle, float sx, float sy,
                               int W) {
  // The scaled coordinate is cut toward zero, not rounded: x = 101 with sx = 1.5 gives 151. The
  // result must fit a short, so scaled positions above 32767 cannot be represented.
  scaledPositions[2 * k] = static_cast<short>(static_cast<int>(static_cast<float>(x) * sx));
  scaledPositions[2 * k + 1] = static_cast<short>(static_cast<int>(static_cast<float>(y) * sy));
  // The score map shares the image's geometry: W floats per row, addressed by the unscaled corner.
  responses[k] = scores[static_cast<std::ptrdiff_t>(y) * W + x];
  angles[k] = angle;
}

// Plain form of the descriptor loop, with the rounding of rotated points passed as a template
// argument. Corner k reads corners[2k] and corners[2k + 1] and fills 32 descriptor bytes, two
// shorts, one response and one angle, so the output arrays must hold count such entries.
template <int (*Round)(float)>
void describeScalar(const unsigned char* pixels, const float* scores, float* responses,
                    const unsigned short* corners, short* scaledPositions,
                    unsigned char* descriptors, float* angles, int count, float sx, float sy,
                    int W) {
  const std::ptrdiff_t stride = W;
  for (int k = 0; k < count; ++k) {
    const int x = corners[2 * k];
    const int y = corners[2 * k + 1];
    // The row offset is formed in ptrdiff_t because y can reach 65535, and y * W could then exceed
    // an int.
    const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * stride + x;

    const float angle = patchOrientationScalar(pixels, W, x, y);
    const float c = std::cos(angle * kDegreesToRadians);
    const float s = std::sin(angle * kDegreesToRadians);

    unsigned char* descriptor = descriptors + static_cast<std::ptrdiff_t>(32) * k;
    for (int byte = 0; byte < 32; ++byte) {
      unsigned value = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const OrientationPair& pair = orientationPattern[8 * byte + bit];
        const float x1 = pair.x1, y1 = pair.y1, x2 = pair.x2, y2 = pair.y2;
        // Pair 0 is (8, -3) and (9, 5). At 0 degrees its first point stays 8 right and 3 up; at 90
        // degrees it moves to u = 3, v = 8, which is 3 right and 8 down, since rows grow
        // downwards.
        const int u1 = Round(x1 * c - y1 * s);
        const int v1 = Round(x1 * s + y1 * c);
        const int u2 = Round(x2 * c - y2 * s);
        const int v2 = Round(x2 * s + y2 * c);
        const unsigned char first = centre[static_cast<std::ptrdiff_t>(v1) * stride + u1];
        const unsigned char second = centre[static_cast<std::ptrdiff_t>(v2) * stride + u2];
        // The comparison is strict: equal pixels leave the bit at 0, and a uniform patch gives an
        // all-zero descriptor.
        if (first < second) value |= 1u << bit;
      }
      // The vector form places its bytes through the same storedDescriptorByte mapping; both must
      // keep using it for their descriptors to be comparable.
      descriptor[storedDescriptorByte(byte)] = static_cast<unsigned char>(value);
    }
    storeCornerOutputs(scores, responses, scaledPositions, angles, k, x, y, angle, sx, sy, W);
  }
}

// ---------------------------------------------------------------------------------------------
// SSE2 forms.

// The 375 distinct points of the pattern as float columns (padded with the corner itself to a
// multiple of eight), so that eight rotate per step and a point shared by several pairs rotates
// once; first[i] and second[i] index the two points of pair i.
struct PatternPoints {
  // Room for two points of each of the 256 pairs, even if none were shared. It is a multiple of 8,
  // so the padding cannot run past it either.
  static constexpr int kCapacity = 512;
  alignas(16) float x[kCapacity];
  alignas(16) float y[kCapacity];
  uint16_t first[256];
  uint16_t second[256];
  int count = 0;  // a multiple of 8
};

// Built on the first call and shared read-only afterwards; initialisation of a function-local
// static is thread-safe in C++. The linear search per point is therefore paid once, not per
// corner.
const PatternPoints& patternPoints() {
  static const PatternPoints points = [] {
    PatternPoints built;
    // Returns the index of a point already stored, or appends it. Comparing floats with == is
    // exact here because the coordinates are small integers.
    auto indexOf = [&built](int8_t px, int8_t py) {
      for (int i = 0; i < built.count; ++i) {
        if (built.x[i] == px && built.y[i] == py) return static_cast<uint16_t>(i);
      }
      built.x[built.count] = px;
      built.y[built.count] = py;
      return static_cast<uint16_t>(built.count++);
    };
    for (int i = 0; i < 256; ++i) {
      built.first[i] = indexOf(orientationPattern[i].x1, orientationPattern[i].y1);
      built.second[i] = indexOf(orientationPattern[i].x2, orientationPattern[i].y2);
    }
    // The rotation loop advances by eight and has no remainder step. Padding entries rotate to
    // offset 0, and no pair refers to them.
    for (; built.count % 8 != 0; ++built.count) {
      built.x[built.count] = 0.0f;
      built.y[built.count] = 0.0f;
    }
    return built;
  }();
  return points;
}

// Per row offset v = 0..15 of the round patch, 16-bit weights for the 32 columns u = -15..16
// loaded from x - 15: u where |u| <= extent (row 0: 15), else 0; and v where |u| <= extent.
struct MomentWeights {
  alignas(16) int16_t column[16][32];
  alignas(16) int16_t row[16][32];
};

const MomentWeights& momentWeights() {
  static const MomentWeights weights = [] {
    MomentWeights built;
    for (int v = 0; v < 16; ++v) {
      const int extent = v == 0 ? 15 : orientationRowExtent[v];
      for (int lane = 0; lane < 32; ++lane) {
        // Lane 0 is u = -15 and lane 30 is u = 15; lane 31 is u = 16, which lies outside every
        // extent and so weighs 0. For v = 15 the extent is 3, leaving lanes 12 to 18 inside.
        const int u = lane - 15;
        const bool inside = u >= -extent && u <= extent;
        built.column[v][lane] = static_cast<int16_t>(inside ? u : 0);
        built.row[v][lane] = static_cast<int16_t>(inside ? v : 0);
      }
    }
    return built;
  }();
  return weights;
}

inline __m128i load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// Adds the swapped 64-bit halves, then the swapped neighbours: lanes (a, b, c, d) become a + c and
// b + d, and then the full total in lane 0.
inline int32_t horizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Sum of the 16 products a * w over four vectors of eight 16-bit lanes each, in 32-bit lanes.
inline __m128i weightedSum(const __m128i (&a)[4], const int16_t* weights) {
  // A madd multiplies eight lanes and adds neighbouring products, giving four 32-bit sums. The 32
  // columns end as four partial sums, which horizontalSum joins after the last row.
  __m128i sum = _mm_madd_epi16(a[0], load128(weights));
  sum = _mm_add_epi32(sum, _mm_madd_epi16(a[1], load128(weights + 8)));
  sum = _mm_add_epi32(sum, _mm_madd_epi16(a[2], load128(weights + 16)));
  return _mm_add_epi32(sum, _mm_madd_epi16(a[3], load128(weights + 24)));
}

// The 32 pixels u = -15..16 of a row as four vectors of 16-bit lanes.
inline void widenRow(const unsigned char* row, __m128i (&out)[4]) {
  const __m128i zero = _mm_setzero_si128();
  // The two loads meet without gap or overlap: low holds u = -15..0 and high holds u = 1..16.
  // Column 16 carries no weight but is still read, so it must be readable memory. Interleaving
  // with zero widens the unsigned bytes.
  const __m128i low = load128(row - 15);
  const __m128i high = load128(row + 1);
  out[0] = _mm_unpacklo_epi8(low, zero);
  out[1] = _mm_unpackhi_epi8(low, zero);
  out[2] = _mm_unpacklo_epi8(high, zero);
  out[3] = _mm_unpackhi_epi8(high, zero);
}

// Round half away from zero, or the truncation of v + 0.5, of four floats: the operations of
// the scalar roundings, lane by lane.
template <bool kHalfUp>
inline __m128i roundOffsets(__m128 value) {
  if constexpr (kHalfUp) {
    // The conversion cuts toward zero, so -1.2 becomes -0.7 and then 0, where the other branch
    // gives -1. The two modes can therefore sample different pixels at negative offsets.
    return _mm_cvttps_epi32(_mm_add_ps(value, _mm_set1_ps(0.5f)));
  } else {
    const __m128i truncated = _mm_cvttps_epi32(value);
    const __m128 fraction = _mm_sub_ps(value, _mm_cvtepi32_ps(truncated));
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));
    const __m128i down = _mm_castps_si128(_mm_cmple_ps(fraction, _mm_set1_ps(-0.5f)));
    // Subtracting a mask of -1 adds one and adding it takes one away. 2.5 truncates to 2 with
    // fraction 0.5 and becomes 3; -2.5 truncates to -2 with fraction -0.5 and becomes -3.
    return _mm_add_epi32(_mm_sub_epi32(truncated, up), down);  // masks are -1
  }
}

// Rounded rotation (u, v) of the four pattern points at x, y.
template <bool kHalfUp>
inline void rotatePoints(const float* x, const float* y, __m128 c, __m128 s, __m128i& u,
                         __m128i& v) {
  // These loads need 16-byte alignment, which holds because the columns are aligned and the
  // callers step through them in multiples of four.
  const __m128 px = _mm_load_ps(x);
  const __m128 py = _mm_load_ps(y);
  u = roundOffsets<kHalfUp>(_mm_sub_ps(_mm_mul_ps(px, c), _mm_mul_ps(py, s)));
  v = roundOffsets<kHalfUp>(_mm_add_ps(_mm_mul_ps(px, s), _mm_mul_ps(py, c)));
}

// Memory offsets v * W + u of the eight rotated pattern points from `first`: |u|, |v| <= 19
// and W <= 32767, so (u, v) pairs of 16-bit lanes times (1, W) give them exactly.
template <bool kHalfUp>
inline void rotatedOffsets(const PatternPoints& pattern, int first, __m128 c, __m128 s,
                           __m128i unitAndStride, int32_t* offsets) {
  __m128i u0, v0, u1, v1;
  rotatePoints<kHalfUp>(pattern.x + first, pattern.y + first, c, s, u0, v0);
  rotatePoints<kHalfUp>(pattern.x + first + 4, pattern.y + first + 4, c, s, u1, v1);
  // Packing saturates to 16 bits, which changes nothing at these magnitudes. Interleaving then
  // sets u beside v, and the madd with (1, W) yields u + v * W: u = 3, v = -2 and W = 640 give
  // -1277. The low half holds points 0 to 3 and the high half 4 to 7, so offsets keep the order of
  // the points. The stores need offsets aligned to 16 bytes.
  const __m128i u = _mm_packs_epi32(u0, u1);
  const __m128i v = _mm_packs_epi32(v0, v1);
  _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                  _mm_madd_epi16(_mm_unpacklo_epi16(u, v), unitAndStride));
  _mm_store_si128(reinterpret_cast<__m128i*>(offsets + 4),
                  _mm_madd_epi16(_mm_unpackhi_epi16(u, v), unitAndStride));
}

// SSE2 counterpart of describeScalar with the same inputs and outputs. It rotates the distinct
// points once per corner, fetches both pixels of all pairs into two arrays and compares those in
// blocks of sixteen. W must not exceed kMaxVectorStride, which the public entry points check
// before calling.
template <bool kHalfUp>
void describeVector(const unsigned char* pixels, const float* scores, float* responses,
                    const unsigned short* corners, short* scaledPositions,
                    unsigned char* descriptors, float* angles, int count, float sx, float sy,
                    int W) {
  const PatternPoints& pattern = patternPoints();
  const __m128i unitAndStride = _mm_set1_epi32(1 | (W << 16));  // 16-bit lanes 1, W, 1, W ..
  // SSE2 compares bytes as signed only. Flipping the top bit maps 0..255 onto -128..127 in the
  // same order: 200 and 100 become 72 and -28, whereas unflipped 200 would count as -56 and seem
  // darker than 100.
  const __m128i bias = _mm_set1_epi8(-128);
  alignas(16) int32_t offsets[PatternPoints::kCapacity];
  alignas(16) unsigned char first[256];
  alignas(16) unsigned char second[256];
  for (int k = 0; k < count; ++k) {
    const int x = corners[2 * k];
    const int y = corners[2 * k + 1];
    const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * W + x;

    const float angle = patchOrientation(pixels, W, x, y);
    const float c = std::cos(angle * kDegreesToRadians);
    const float s = std::sin(angle * kDegreesToRadians);
    const __m128 cosines = _mm_set1_ps(c);
    const __m128 sines = _mm_set1_ps(s);
    for (int i = 0; i < pattern.count; i += 8) {
      rotatedOffsets<kHalfUp>(pattern, i, cosines, sines, unitAndStride, offsets + i);
    }
    // Pixels are fetched one by one, as SSE2 has no gather instruction. Storing them in pair order
    // makes position i match descriptor bit i.
    for (int i = 0; i < 256; ++i) {
      first[i] = centre[offsets[pattern.first[i]]];
      second[i] = centre[offsets[pattern.second[i]]];
    }

    // Sixteen tests per compare: bit i of the mask is pair 16 j + i, so its low byte is
    // produced byte 2 j and its high byte produced byte 2 j + 1.
    unsigned char* descriptor = descriptors + static_cast<std::ptrdiff_t>(32) * k;
    for (int j = 0; j < 16; ++j) {
      const __m128i a = _mm_xor_si128(load128(first + 16 * j), bias);
      const __m128i b = _mm_xor_si128(load128(second + 16 * j), bias);
      // b > a is the scalar test first < second with its sides swapped, so equal pixels give 0
      // here too.
      const auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(b, a)));
      descriptor[storedDescriptorByte(2 * j)] = static_cast<unsigned char>(bits);
      descriptor[storedDescriptorByte(2 * j + 1)] = static_cast<unsigned char>(bits >> 8);
    }
    storeCornerOutputs(scores, responses, scaledPositions, angles, k, x, y, angle, sx, sy, W);
  }
}

}  // namespace

// Angle from the corner towards the brightness centroid of the round patch: m10 sums u times
// brightness and m01 sums v times brightness. A patch lit only to the right gives 0 degrees, one
// lit only below gives 90.
float patchOrientationScalar(const unsigned char* pixels, int W, int x, int y) {
  const std::ptrdiff_t stride = W;
  const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * stride + x;
  int32_t m10 = 0;
  int32_t m01 = 0;
  // The centre row stands apart because it has no mirror row; inside the loop it would count
  // twice. With v = 0 it adds nothing to m01.
  for (int u = -15; u <= 15; ++u) m10 += u * centre[u];
  for (int v = 1; v <= 15; ++v) {
    const int d = orientationRowExtent[v];
    const unsigned char* below = centre + v * stride;
    const unsigned char* above = centre - v * stride;
    int32_t rowDifference = 0;
    for (int u = -d; u <= d; ++u) {
      m10 += u * (below[u] + above[u]);
      rowDifference += below[u] - above[u];
    }
    // Rows v and -v have opposite weights, so v * below - v * above reduces to one product per row
    // pair.
    m01 += v * rowDifference;
  }
  return angleFromMoments(m10, m01);
}

// Reads columns x - 15 .. x + 16 of rows y - 15 .. y + 15 (the weights clear column x + 16);
// sums and differences of two bytes fit 16-bit lanes and every product sum fits 32 bits.
float patchOrientation(const unsigned char* pixels, int W, int x, int y) {
  const MomentWeights& weights = momentWeights();
  const std::ptrdiff_t stride = W;
  const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * stride + x;
  __m128i row[4];
  widenRow(centre, row);
  __m128i m10 = weightedSum(row, weights.column[0]);
  __m128i m01 = _mm_setzero_si128();
  for (int v = 1; v <= 15; ++v) {
    __m128i below[4], above[4], sum[4], difference[4];
    widenRow(centre + v * stride, below);
    widenRow(centre - v * stride, above);
    for (int i = 0; i < 4; ++i) {
      sum[i] = _mm_add_epi16(below[i], above[i]);
      difference[i] = _mm_sub_epi16(below[i], above[i]);
    }
    // Both rows share the weight u, so their sum needs one multiplication, while m01 takes their
    // difference.
    m10 = _mm_add_epi32(m10, weightedSum(sum, weights.column[v]));
    m01 = _mm_add_epi32(m01, weightedSum(difference, weights.row[v]));
  }
  // The moments are integer sums, so the order of addition does not matter and the angle equals
  // that of patchOrientationScalar.
  return angleFromMoments(horizontalSum(m10), horizontalSum(m01));
}

// Same result as std::round for the small offsets rotated here (|value| < 2^23, where
// value - trunc(value) is exact), without the library call.
int roundHalfAwayFromZero(float value) {
  // -1.5 truncates to -1 with fraction -0.5 and ends as -2, mirroring 1.5, which ends as 2.
  const int truncated = static_cast<int>(value);
  const float fraction = value - static_cast<float>(truncated);
  if (fraction >= 0.5f) return truncated + 1;
  if (fraction <= -0.5f) return truncated - 1;
  return truncated;
}

// The cast cuts toward zero after the shift: 1.5 gives 2, -1.5 gives -1 and -1.2 gives 0. It has
// to match the half-up branch of roundOffsets, or the scalar and vector descriptors would diverge.
int roundHalfUpTruncated(float value) { return static_cast<int>(value + 0.5f); }

// Describes count corners with offsets rounded half away from zero; a count of 0 writes nothing.
void describeCorners(const unsigned char* pixels, const float* scores, float* responses,
                     const unsigned short* corners, short* scaledPositions,
                     unsigned char* descriptors, float* angles, int count, float sx, float sy,
                     int W) {
  // The stride has to fit a signed 16-bit lane; from 32768 on it would turn negative there and
  // address the wrong rows.
  if (W > kMaxVectorStride) {
    describeCornersScalar(pixels, scores, responses, corners, scaledPositions, descriptors, angles,
                          count, sx, sy, W);
    return;
  }
  describeVector<false>(pixels, scores, responses, corners, scaledPositions, descriptors, angles,
                        count, sx, sy, W);
}

// Accepts strides beyond the vector limit, which is why describeCorners falls back to it.
void describeCornersScalar(const unsigned char* pixels, const float* scores, float* responses,
                           const unsigned short* corners, short* scaledPositions,
                           unsigned char* descriptors, float* angles, int count, float sx, float sy,
                           int W) {
  describeScalar<roundHalfAwayFromZero>(pixels, scores, responses, corners, scaledPositions,
                                        descriptors, angles, count, sx, sy, W);
}

// Differs from describeCorners in the rounding of rotated points alone. Angles, responses and
// positions are the same, but descriptor bits can differ, so descriptors to be matched should come
// from the same rounding.
void describeCornersHalfUp(const unsigned char* pixels, const float* scores, float* responses,
                           const unsigned short* corners, short* scaledPositions,
                           unsigned char* descriptors, float* angles, int count, float sx, float sy,
                           int W) {
  if (W > kMaxVectorStride) {
    describeCornersHalfUpScalar(pixels, scores, responses, corners, scaledPositions, descriptors,
                                angles, count, sx, sy, W);
    return;
  }
  describeVector<true>(pixels, scores, responses, corners, scaledPositions, descriptors, angles,
                       count, sx, sy, W);
}

// Scalar form of the half-up variant, also used by describeCornersHalfUp for strides above the
// vector limit.
void describeCornersHalfUpScalar(const unsigned char* pixels, const float* scores, float* responses,
                                 const unsigned short* corners, short* scaledPositions,
                                 unsigned char* descriptors, float* angles, int count, float sx,
                                 float sy, int W) {
  describeScalar<roundHalfUpTruncated>(pixels, scores, responses, corners, scaledPositions,
                                       descriptors, angles, count, sx, sy, W);
}

}  // namespace cmp
