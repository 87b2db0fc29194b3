#pragma once

namespace cmp {

// 4-neighbour Laplacian of a packed 8-bit grey image:
//   L(x, y) = I(x, y-1) + I(x, y+1) + I(x-1, y) + I(x+1, y) - 4 I(x, y),
// written for 1 <= x <= width-4 and 1 <= y <= height-4 only (the right and bottom three
// columns and rows, and the left and top one, keep what they held). Values lie in
// [-1020, 1020]. SSE2 over eight pixels at a time; identical to laplacian4Scalar.
void laplacian4(const unsigned char* pixels, short* laplacian, int width, int height);
void laplacian4Scalar(const unsigned char* pixels, short* laplacian, int width, int height);

// Writes the Laplacian into `laplacian`, then the mean and variance of min(|L|, 255) over
// the written area, (width-4) x (height-4) pixels: a 64-bit integer sum, squares summed in
// single precision row by row, mean = sum * (1/n), variance = squares/n - mean^2 clamped at 0.
// An image without a written area gives mean 0 and variance 0.
void laplacianMeanVariance(const unsigned char* pixels, short* laplacian, float& mean,
                           float& variance, int width, int height);

}  // namespace cmp
