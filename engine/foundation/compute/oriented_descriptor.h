#pragma once

#include <cstdint>

namespace cmp {

// Oriented 256-bit binary descriptor of the corners of one blurred pyramid level. The angle is
// the direction of the intensity centroid of a radius-15 round patch; 256 point-pair tests,
// rotated by that angle, give one bit each. Descriptors computed here are matched against
// those stored in target collections, so the pattern, the single-precision rotation (no
// fused multiply-add) and the byte order are fixed bit for bit. Plain functions over caller
// buffers; any number of calls may run at once.

// One test: the pixel at (x1, y1) is compared with the pixel at (x2, y2), offsets from the
// corner before rotation.
struct OrientationPair {
  int8_t x1;
  int8_t y1;
  int8_t x2;
  int8_t y2;
};

// Half-widths of the rows of the round patch for row offsets 0..15.
extern const int orientationRowExtent[16];
// Pairs 8k .. 8k + 7 make produced byte k; pair 8k + i gives its bit i.
extern const OrientationPair orientationPattern[256];

// Angle in degrees, in [0, 360], of the patch centroid around (x, y) on a level of row stride
// W: atan2 of the moments m01 and m10 by a fixed single-precision polynomial. A uniform patch
// gives 0. The moments are exact integer sums, so the SSE2 form equals the scalar one.
float patchOrientation(const unsigned char* pixels, int W, int x, int y);
float patchOrientationScalar(const unsigned char* pixels, int W, int x, int y);

// The two roundings of rotated offsets: half away from zero (-2.5 -> -3), and the truncation
// of v + 0.5 (-2.5 -> -2, -3.0 -> -2).
int roundHalfAwayFromZero(float value);
int roundHalfUpTruncated(float value);

// Memory position of produced descriptor byte k: bytes are packed four at a time into a
// big-endian word that is stored little-endian, so produced bytes 0..3 land at 3..0.
constexpr int storedDescriptorByte(int producedByte) {
  return 4 * (producedByte / 4) + 3 - producedByte % 4;
}

// For each of the first `count` corners (x, y pairs, at least 20 pixels inside the level):
// angle (degrees) into angles[k], the 32 descriptor bytes in stored order into
// descriptors[32 k ..], the level-0 position (trunc(x * sx), trunc(y * sy)) into
// scaledPositions[2 k], [2 k + 1], and scores[y * W + x] into responses[k]. The SSE2 form
// rotates each distinct pattern point once, four per register, with the same single-precision
// products and roundings, and packs sixteen tests per movemask; it is bit-identical to
// describeCornersScalar, which it hands levels wider than 32767 pixels.
void describeCorners(const unsigned char* pixels, const float* scores, float* responses,
                     const unsigned short* corners, short* scaledPositions,
                     unsigned char* descriptors, float* angles, int count, float sx, float sy,
                     int W);
void describeCornersScalar(const unsigned char* pixels, const float* scores, float* responses,
                           const unsigned short* corners, short* scaledPositions,
                           unsigned char* descriptors, float* angles, int count, float sx, float sy,
                           int W);
// The same with roundHalfUpTruncated for the rotated offsets.
void describeCornersHalfUp(const unsigned char* pixels, const float* scores, float* responses,
                           const unsigned short* corners, short* scaledPositions,
                           unsigned char* descriptors, float* angles, int count, float sx, float sy,
                           int W);
void describeCornersHalfUpScalar(const unsigned char* pixels, const float* scores, float* responses,
                                 const unsigned short* corners, short* scaledPositions,
                                 unsigned char* descriptors, float* angles, int count, float sx,
                                 float sy, int W);

}  // namespace cmp
