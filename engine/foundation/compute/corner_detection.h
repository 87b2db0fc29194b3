#pragma once

#include "engine/foundation/image/base_layer.h"

namespace cmp {

// Corner kernels of one blurred pyramid level: FAST-9 segment-test detection, a
// minimum-eigenvalue score of the Sobel gradients at each corner, and a greedy selection that
// keeps the best corners, suppresses their neighbours and stops at a budget. Level pixels are
// 8-bit, rows packed (stride W). Corner lists are pairs of 16-bit values (x, y). Plain
// functions over caller buffers, run on the calling thread; the SSE forms (SSSE3) give exactly
// the corners and scores of the *Scalar forms.

// Scans rows top + 20 .. H - bottom - 21 and, in groups of eight columns, columns from
// 8 floor(left / 8) + 20 while a group starts before W - 8 floor(right / 8) - 27 (negative
// margins count as 0), so every scanned pixel is at least 20 pixels inside the level. A pixel c
// is a corner when at least 9 consecutive pixels of its radius-3 circle (wrapping) are all
// > c + t or all < c - t (strict, on integers). With a mask view (level coordinates), a corner
// is kept when maskKeepsNonZero and its mask byte is non-zero, or when !maskKeepsNonZero and
// the byte is < 32 or > 223. Corners are written in scan order into `corners`, which holds
// W * H 16-bit values; detection stops after W * H / 2 corners. Returns the number written.
// detectFast9 may also overwrite entries past that number (it stores corners eight at a time).
int detectFast9(const unsigned char* pixels, unsigned short* corners, int threshold, int W, int H,
                int left, int right, int top, int bottom,
                const velmar::BaseLayer<unsigned char>* mask, bool maskKeepsNonZero);
int detectFast9Scalar(const unsigned char* pixels, unsigned short* corners, int threshold, int W,
                      int H, int left, int right, int top, int bottom,
                      const velmar::BaseLayer<unsigned char>* mask, bool maskKeepsNonZero);

// For each corner (x, y): sums gx^2, gy^2 and gx gy of the 3 x 3 Sobel derivatives over columns
// x - 3 .. x + 2 (six, not seven) and rows y - 3 .. y + 3 as 32-bit integers, and stores the
// scaled smaller eigenvalue ((a + b) - sqrt((a - b)^2 + 4 c^2)) * 0.5 * 1.9615689e-8 (single
// precision) at scores[y * W + x]. Corners must lie at least 4 pixels inside the level (the
// detector's are 20).
void scoreMinEigen(const unsigned char* pixels, const unsigned short* corners, float* scores,
                   int count, int W);
void scoreMinEigenScalar(const unsigned char* pixels, const unsigned short* corners, float* scores,
                         int count, int W);

// Walks the corners by descending score (equal scores by row, then column, then list order, so
// results are reproducible), keeps a corner whose cell is not suppressed and then suppresses
// every cell within `radius` (Chebyshev; none when radius < 0), until `budget` corners are kept
// (no limit when budget <= 0). Corners outside the W x H map are never kept. Writes the kept
// corners to `selected` (room for `count` pairs) best first and returns their number. The
// occupancy map and sort keys are pooled scratch.
int selectCorners(const unsigned short* corners, const float* scores, unsigned short* selected,
                  int count, int radius, int W, int H, int budget);

}  // namespace cmp
