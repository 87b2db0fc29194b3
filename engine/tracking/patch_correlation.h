#pragma once

#include <array>
#include <cstdint>

namespace velmar {

// Exhaustive normalised-cross-correlation search of a square n x n template patch over an
// image window, with a five-point logarithmic sub-pixel refinement. Images are 8-bit, one
// channel, given as the window's top-left pixel and a row stride; sums are integers. Used by
// the patch tracker and the SLAM descriptor tracker on their own threads; no state.

// Result of a search: the best position inside the window, or a NaN pair for no match.
using PatchOffset = std::array<float, 2>;

// True for the NaN pair that means "no match".
bool isNoMatch(const PatchOffset& offset);

// Unnormalised correlation of the patch (row stride n, mean patchMean in 0..255) with the
// image window whose top-left pixel is (x, y): S / sqrt(Q), S = sum (P - patchMean)(I - c),
// Q = sum (I - c)^2, c the integer mean of the window, 0 when Q is 0. With useMask only the
// pixels whose mask byte (n x n, stride n) is exactly 1 take part. The patch's own deviation
// is not divided out. n == 8 runs eight pixels at a time in 16-bit lanes.
float correlatePatch(int32_t x, int32_t y, const unsigned char* patch, const unsigned char* image,
                     int32_t stride, int32_t n, int32_t patchMean, bool useMask,
                     const unsigned char* mask);
// Pixel-by-pixel form of correlatePatch for every n; the 8x8 vector form is tested against it.
float correlatePatchScalar(int32_t x, int32_t y, const unsigned char* patch,
                           const unsigned char* image, int32_t stride, int32_t n, int32_t patchMean,
                           bool useMask, const unsigned char* mask);

// Best position of the patch in the searchWidth x searchHeight window (positions 0 ..
// searchWidth - n by 0 .. searchHeight - n, the first largest correlation wins). `score`
// receives (correlation + 1) / 2 in [0, 1] once the search ran; below `threshold` the result
// is no match. No match without a search for a patch of 3 or fewer usable pixels, a patch
// without deviation, or a window smaller than the patch (score 0). With scoreOnly an accepted
// search returns (0, 0); a best position on the window's border is returned as it is;
// otherwise it is refined by a parabola through the logarithms of the neighbouring scores.
PatchOffset searchPatch(const unsigned char* patch, const unsigned char* image, int32_t stride,
                        int32_t searchWidth, int32_t searchHeight, double& score, int32_t n,
                        double threshold, bool useMask, const unsigned char* mask, bool scoreOnly);

// Sub-pixel step of the five-point refinement from the scores left of, at and right of the
// best position: (l- - l+) / (2 l- - 4 l0 + 2 l+), l = ln(int(score * 100000)). NaN when the
// parabola is flat.
double logParabolaStep(double before, double best, double after);

}  // namespace velmar
