#pragma once

#include <array>
#include <cstdint>

namespace velmar {

// Image extents passed to warpPatch, each its own type so that widths and heights of the two
// images cannot be exchanged at a call: warpPatch(..., SourceWidth(w), SourceHeight(h),
// DestinationHeight(dh), DestinationWidth(dw), ...).
template <typename Tag>
struct PatchWarpExtent {
  constexpr explicit PatchWarpExtent(int32_t pixels) : value(pixels) {}
  int32_t value;
};
using SourceWidth = PatchWarpExtent<struct SourceWidthTag>;
using SourceHeight = PatchWarpExtent<struct SourceHeightTag>;
using DestinationWidth = PatchWarpExtent<struct DestinationWidthTag>;
using DestinationHeight = PatchWarpExtent<struct DestinationHeightTag>;

// Cuts the n x n appearance of a target image (the source, packed rows) around a position of a
// camera level (the destination) through the homography that maps source positions to
// destination positions (9 floats, row-major). The window is the n x n square whose top-left
// pixel is floor(centre - n / 2), clipped to the destination; each of its pixels is mapped
// back through the inverse homography and, when it lands in the source, sampled (nearest:
// truncated coordinates; bilinear: the four neighbours, masked-out ones counting as 0) and
// marked valid in `validity` (1) unless its source pixel is masked out (mask byte 0).
// `patch` and `validity` (n x n bytes each) are cleared first. `incomplete` says whether fewer
// than n x n pixels are valid. Returns true for more than 8 valid pixels; false, with patch and
// validity all 0, for a window outside the destination or a singular homography. Used by the
// patch tracker and the SLAM descriptor tracker on their own threads; no state.
bool warpPatch(unsigned char* patch, int32_t n, const unsigned char* source,
               SourceWidth sourceWidth, SourceHeight sourceHeight,
               DestinationHeight destinationHeight, DestinationWidth destinationWidth,
               const std::array<float, 9>& homography, bool bilinear, float centreX, float centreY,
               unsigned char* validity, bool& incomplete, const unsigned char* sourceMask);

}  // namespace velmar
