#pragma once

namespace cmp {

// 5 x 5 binomial blur of an 8-bit one-channel image: column sums with weights 1 4 6 4 1, then
// the same along the row, truncated by >> 8 (no rounding term). Writes only
// 2 <= x <= W - 3, 2 <= y <= H - 3; everything else in dst keeps its content, so an image with
// fewer than 5 rows or columns is left unchanged. Smooths every pyramid level before corners
// are detected. src and dst must be different arrays. Stateless and thread-safe; the vector
// form is bit-identical to binomialBlur5x5Scalar.
void binomialBlur5x5(const unsigned char* src, unsigned char* dst, int W, int H);
void binomialBlur5x5(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                     int W, int H);
void binomialBlur5x5Scalar(const unsigned char* src, int srcStride, unsigned char* dst,
                           int dstStride, int W, int H);

// 3 x 3 Scharr gradients (weights 3 10 3) of an 8-bit image into two 16-bit images, values in
// [-4080, 4080]. The region deliberately stops three columns before the right edge and three
// rows before the bottom: 1 <= x <= W - 4, 1 <= y <= H - 4; other elements keep their content.
// Strides of gx and gy are in elements. Bit-identical to scharr3x3Scalar.
void scharr3x3(const unsigned char* src, short* gx, short* gy, int W, int H);
void scharr3x3(const unsigned char* src, int srcStride, short* gx, int gxStride, short* gy,
               int gyStride, int W, int H);
void scharr3x3Scalar(const unsigned char* src, int srcStride, short* gx, int gxStride, short* gy,
                     int gyStride, int W, int H);

}  // namespace cmp
