#include "engine/foundation/compute/oriented_descriptor.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace cmp {

const int orientationRowExtent[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};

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
constexpr float kEpsilon = 2.220446e-16f;

// Fixed polynomial approximation of atan(t) in degrees for t in [0, 1].
inline float atanDegrees(float t) {
  const float q = t * t;
  return ((q * (q * (8.9140005f - q * 2.5397246f) - 18.667446f)) + 57.283627f) * t;
}

template <int (*Round)(float)>
void describe(const unsigned char* pixels, const float* scores, float* responses,
              const unsigned short* corners, short* scaledPositions, unsigned char* descriptors,
              float* angles, int count, float sx, float sy, int W) {
  const std::ptrdiff_t stride = W;
  for (int k = 0; k < count; ++k) {
    const int x = corners[2 * k];
    const int y = corners[2 * k + 1];
    const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * stride + x;

    const float angle = patchOrientation(pixels, W, x, y);
    const float c = std::cos(angle * kDegreesToRadians);
    const float s = std::sin(angle * kDegreesToRadians);

    unsigned char* descriptor = descriptors + static_cast<std::ptrdiff_t>(32) * k;
    for (int byte = 0; byte < 32; ++byte) {
      unsigned value = 0;
      for (int bit = 0; bit < 8; ++bit) {
        const OrientationPair& pair = orientationPattern[8 * byte + bit];
        const float x1 = pair.x1, y1 = pair.y1, x2 = pair.x2, y2 = pair.y2;
        const int u1 = Round(x1 * c - y1 * s);
        const int v1 = Round(x1 * s + y1 * c);
        const int u2 = Round(x2 * c - y2 * s);
        const int v2 = Round(x2 * s + y2 * c);
        const unsigned char first = centre[static_cast<std::ptrdiff_t>(v1) * stride + u1];
        const unsigned char second = centre[static_cast<std::ptrdiff_t>(v2) * stride + u2];
        if (first < second) value |= 1u << bit;
      }
      descriptor[storedDescriptorByte(byte)] = static_cast<unsigned char>(value);
    }

    scaledPositions[2 * k] = static_cast<short>(static_cast<int>(static_cast<float>(x) * sx));
    scaledPositions[2 * k + 1] = static_cast<short>(static_cast<int>(static_cast<float>(y) * sy));
    responses[k] = scores[static_cast<std::ptrdiff_t>(y) * stride + x];
    angles[k] = angle;
  }
}

}  // namespace

float patchOrientation(const unsigned char* pixels, int W, int x, int y) {
  const std::ptrdiff_t stride = W;
  const unsigned char* centre = pixels + static_cast<std::ptrdiff_t>(y) * stride + x;
  int32_t m10 = 0;
  int32_t m01 = 0;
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
    m01 += v * rowDifference;
  }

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
  if (X < 0.0f) a = 180.0f - a;
  if (Y < 0.0f) a = 360.0f - a;
  return a;
}

// Same result as std::round for the small offsets rotated here (|value| < 2^23, where
// value - trunc(value) is exact), without the library call.
int roundHalfAwayFromZero(float value) {
  const int truncated = static_cast<int>(value);
  const float fraction = value - static_cast<float>(truncated);
  if (fraction >= 0.5f) return truncated + 1;
  if (fraction <= -0.5f) return truncated - 1;
  return truncated;
}

int roundHalfUpTruncated(float value) { return static_cast<int>(value + 0.5f); }

void describeCorners(const unsigned char* pixels, const float* scores, float* responses,
                     const unsigned short* corners, short* scaledPositions,
                     unsigned char* descriptors, float* angles, int count, float sx, float sy,
                     int W) {
  describe<roundHalfAwayFromZero>(pixels, scores, responses, corners, scaledPositions, descriptors,
                                  angles, count, sx, sy, W);
}

void describeCornersHalfUp(const unsigned char* pixels, const float* scores, float* responses,
                           const unsigned short* corners, short* scaledPositions,
                           unsigned char* descriptors, float* angles, int count, float sx, float sy,
                           int W) {
  describe<roundHalfUpTruncated>(pixels, scores, responses, corners, scaledPositions, descriptors,
                                 angles, count, sx, sy, W);
}

}  // namespace cmp
