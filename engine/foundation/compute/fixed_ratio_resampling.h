#pragma once

namespace cmp {

// Fixed-ratio reductions of 8-bit one-channel images (1/2, 1/4, 2/3, 3/4, 3/8). They build the
// pyramids of camera frames, key frames and target collections, so every output byte is fixed
// by an integer rule and the SSE2 forms are bit-identical to the scalar ones (named *Scalar).
// Source (x, y) is at src[y * srcStride + x]; output rows are dstStride bytes apart. The
// packed overloads use W and the output width as strides. Source columns and rows past the
// last whole block are not read; a source smaller than one block writes nothing. Stateless and
// thread-safe; source and destination must not overlap.
//
// Output sizes for a W x H source:
//   halfSample            (W / 2) x (H / 2)          avg(avg(a, c), avg(b, d)), avg rounds up
//   quarterSample         (W / 4) x (H / 4)          halfSample applied twice
//   twoThirdsSample       2 (W / 3) x 2 (H / 3)      11-bit weights 1536/512
//   threeQuarterSample    3 (W / 4) x 3 (H / 4)      11-bit weights 1707/341 and 1024/1024
//   threeEighthsSample    3 (W / 8) x 3 (H / 8)      11-bit weights 1707/341 and 1024/1024

void halfSample(const unsigned char* src, unsigned char* dst, int W, int H);
void halfSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride, int W,
                int H);
void halfSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                      int W, int H);

void quarterSample(const unsigned char* src, unsigned char* dst, int W, int H);
void quarterSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                   int W, int H);
void quarterSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                         int W, int H);

void twoThirdsSample(const unsigned char* src, unsigned char* dst, int W, int H);
void twoThirdsSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                     int W, int H);
void twoThirdsSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                           int dstStride, int W, int H);

void threeQuarterSample(const unsigned char* src, unsigned char* dst, int W, int H);
void threeQuarterSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                        int W, int H);
void threeQuarterSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                              int dstStride, int W, int H);

void threeEighthsSample(const unsigned char* src, unsigned char* dst, int W, int H);
void threeEighthsSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                        int W, int H);
void threeEighthsSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                              int dstStride, int W, int H);

}  // namespace cmp
