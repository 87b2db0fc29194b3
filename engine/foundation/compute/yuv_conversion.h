#pragma once

namespace cmp {

// YUV 4:2:0 camera frames to packed 24-bit RGB (pixel (x, r) at rgb[3 (r W + x)]). Per pixel,
// in single precision with every product and sum rounded on its own (u = U - 128, v = V - 128):
//   R = Y + 1.370705 v,  G = (Y - 0.698001 v) - 0.337633 u,  B = Y + 1.732446 u,
// each truncated toward zero and clamped to [0, 255]. Every pixel of every row is converted;
// the SSE path does 16 pixels a step, in an exact 16-bit integer form of the rule (equal on
// every (Y, U, V)), and the scalar rule finishes the row. Bit-identical to the *Scalar forms.
// Stateless; conversions of different frames may run at the same time.

// Chroma interleaved U, V (NV12): U of (x, r) at uv[(r / 2) W + 2 (x / 2)], V the byte after.
// y holds W x H bytes; uv holds ((H + 1) / 2) W bytes, one more when W is odd.
void nv12ToRgb(unsigned char* rgb, const unsigned char* y, const unsigned char* uv, int W, int H);
void nv12ToRgbScalar(unsigned char* rgb, const unsigned char* y, const unsigned char* uv, int W,
                     int H);

// Chroma through separate U and V pointers whose samples sit at every second byte:
// U = u[o], V = v[o] with o = 2 (W / 2) (r / 2) + 2 (x / 2).
void yuvPlanesToRgb(unsigned char* rgb, const unsigned char* y, const unsigned char* u,
                    const unsigned char* v, int W, int H);
void yuvPlanesToRgbScalar(unsigned char* rgb, const unsigned char* y, const unsigned char* u,
                          const unsigned char* v, int W, int H);

}  // namespace cmp
