/*
 * Smooths 8-bit images with a 5x5 binomial filter and computes their horizontal and vertical 3x3
 * Scharr gradients, then offers both operations as tasks of the compute engine. Each filter has a
 * plain scalar form and an SSE2 form that produces the same integers and finishes each row with
 * scalar arithmetic. A call on the engine's static entry points goes through its task table to a
 * layer function, which checks the layers and hands their pointers and strides to the SSE2 kernel.
 * The kernels leave a border of the output unwritten, so those pixels keep whatever the caller had
 * there.
 */
#include "engine/foundation/compute/blur_gradient_kernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/base_layer.h"

namespace cmp {

namespace {

inline const unsigned char* rowAt(const unsigned char* base, int stride, int y) {
  // The stride counts elements of the pointed-to type, not bytes, and is widened before the
  // multiplication so that a large image cannot overflow int.
  return base + static_cast<std::ptrdiff_t>(stride) * y;
}
template <typename T>
inline T* rowAt(T* base, int stride, int y) {
  return base + static_cast<std::ptrdiff_t>(stride) * y;
}

inline __m128i load8(const unsigned char* p) {
  // Interleaving with zero widens eight unsigned bytes to 16-bit lanes, leaving room for signed
  // differences and weighted sums.
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The Scharr responses on eight 16-bit lanes, as scharrX and scharrY below.
inline __m128i scharrXLanes(__m128i upLeft, __m128i upRight, __m128i midLeft, __m128i midRight,
                            __m128i downLeft, __m128i downRight, __m128i ten, __m128i three) {
  // The weights 3, 10, 3 add up to 16, so a response lies within -4080 to 4080 and neither the
  // products nor their sums overflow a signed 16-bit lane.
  return _mm_add_epi16(
      _mm_mullo_epi16(_mm_sub_epi16(midRight, midLeft), ten),
      _mm_mullo_epi16(
          _mm_add_epi16(_mm_sub_epi16(upRight, upLeft), _mm_sub_epi16(downRight, downLeft)),
          three));
}
inline __m128i scharrYLanes(__m128i upLeft, __m128i upCentre, __m128i upRight,
                            __m128i downLeft, __m128i downCentre, __m128i downRight,
                            __m128i ten, __m128i three) {
  return _mm_add_epi16(
      _mm_mullo_epi16(_mm_sub_epi16(downCentre, upCentre), ten),
      _mm_mullo_epi16(
          _mm_add_epi16(_mm_sub_epi16(downLeft, upLeft), _mm_sub_epi16(downRight, upRight)),
          three));
}

inline unsigned columnSum(const unsigned char* const rows[5], int x) {
  // Vertical half of the filter with weights 1, 4, 6, 4, 1. They add up to 16, so a column sum is
  // at most 16 * 255 = 4080.
  return rows[0][x] + 4u * rows[1][x] + 6u * rows[2][x] + 4u * rows[3][x] + rows[4][x];
}

inline unsigned char blurPixel(const unsigned char* const rows[5], int x) {
  // Applying the same five weights across the column sums gives a total weight of 256, which the
  // shift by 8 divides out, rounding down. A flat area of value 100 has column sums of 1600 and a
  // total of 25600, which gives 100 again.
  const unsigned sum = columnSum(rows, x - 2) + 4u * columnSum(rows, x - 1) +
                       6u * columnSum(rows, x) + 4u * columnSum(rows, x + 1) +
                       columnSum(rows, x + 2);
  return static_cast<unsigned char>(sum >> 8);
}

// a + 4 b + 6 c + 4 d + e on 16-bit lanes. Every term is non-negative and the blur's sums are
// at most 65280, so no partial sum wraps.
inline __m128i binomial5(__m128i a, __m128i b, __m128i c, __m128i d, __m128i e) {
  const __m128i outer = _mm_add_epi16(a, e);
  const __m128i inner = _mm_slli_epi16(_mm_add_epi16(b, d), 2);
  // 6 c is built as 4 c + 2 c, so the whole sum needs only shifts and additions.
  const __m128i centre = _mm_add_epi16(_mm_slli_epi16(c, 2), _mm_slli_epi16(c, 1));
  return _mm_add_epi16(_mm_add_epi16(outer, inner), centre);
}

// Output columns per tile of column sums kept on the stack.
constexpr int kBlurTile = 512;

inline short scharrX(const unsigned char* up, const unsigned char* mid, const unsigned char* down,
                     int x) {
  // On a vertical edge with 0 to the left and 255 to the right, this gives 2550 + 765 + 765 =
  // 4080, the largest value; the sign is positive when brightness grows towards larger x.
  return static_cast<short>(10 * (mid[x + 1] - mid[x - 1]) + 3 * (up[x + 1] - up[x - 1]) +
                            3 * (down[x + 1] - down[x - 1]));
}
inline short scharrY(const unsigned char* up, const unsigned char* down, int x) {
  return static_cast<short>(10 * (down[x] - up[x]) + 3 * (down[x - 1] - up[x - 1]) +
                            3 * (down[x + 1] - up[x + 1]));
}

}  // namespace

void binomialBlur5x5Scalar(const unsigned char* src, int srcStride, unsigned char* dst,
                           int dstStride, int W, int H) {
  // Smaller images have no pixel with two neighbours on every side, so nothing is written.
  if (W < 5 || H < 5) return;
  // The two outermost rows and columns on each side are left unwritten; a 5 x 5 image gets just
  // the pixel (2, 2).
  for (int y = 2; y <= H - 3; ++y) {
    const unsigned char* rows[5];
    for (int k = 0; k < 5; ++k) rows[k] = rowAt(src, srcStride, y - 2 + k);
    unsigned char* out = rowAt(dst, dstStride, y);
    for (int x = 2; x <= W - 3; ++x) out[x] = blurPixel(rows, x);
  }
}

void binomialBlur5x5(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                     int W, int H) {
  if (W < 5 || H < 5) return;
  // Column sums of tile columns x0 - 2 .. x1 + 1; sums[i] belongs to column x0 - 2 + i.
  alignas(16) uint16_t sums[kBlurTile + 4 + 8];
  const __m128i zero = _mm_setzero_si128();
  for (int y = 2; y <= H - 3; ++y) {
    const unsigned char* rows[5];
    for (int k = 0; k < 5; ++k) rows[k] = rowAt(src, srcStride, y - 2 + k);
    unsigned char* out = rowAt(dst, dstStride, y);
    // For W = 1000 the tiles output columns 2 to 513 and 514 to 997. The first needs column sums 0
    // to 515 and the second 512 to 999, so the four shared sums are computed again instead of
    // being carried over.
    for (int x0 = 2; x0 <= W - 3; x0 += kBlurTile) {
      const int x1 = std::min(x0 + kBlurTile, W - 2);  // outputs x0 .. x1 - 1
      const int first = x0 - 2;
      const int count = x1 - x0 + 4;
      int i = 0;
      // Whole blocks only, so a load never runs past column x1 + 1, which is at most W - 1. A full
      // tile's 516 sums take 32 blocks, and the scalar loop adds the last four.
      for (; i + 16 <= count; i += 16) {
        __m128i lo[5], hi[5];
        for (int k = 0; k < 5; ++k) {
          const __m128i bytes =
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + first + i));
          lo[k] = _mm_unpacklo_epi8(bytes, zero);
          hi[k] = _mm_unpackhi_epi8(bytes, zero);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + i),
                        binomial5(lo[0], lo[1], lo[2], lo[3], lo[4]));
        _mm_store_si128(reinterpret_cast<__m128i*>(sums + i + 8),
                        binomial5(hi[0], hi[1], hi[2], hi[3], hi[4]));
      }
      for (; i < count; ++i) sums[i] = static_cast<uint16_t>(columnSum(rows, first + i));

      int x = x0;
      // The furthest load, t + 4 in the second half, ends at s[19], the column x + 17. As x + 16
      // <= x1, that is at most the last sum filled in for this tile.
      for (; x + 16 <= x1; x += 16) {
        const uint16_t* s = sums + (x - x0);  // s[k] is column x - 2 + k
        __m128i blurred[2];
        for (int half = 0; half < 2; ++half) {
          const uint16_t* t = s + 8 * half;
          const __m128i sum = binomial5(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 1)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 2)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 3)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 4)));
          // The shift must be logical: sums can reach 65280, and an arithmetic shift would treat
          // those above 32767 as negative.
          blurred[half] = _mm_srli_epi16(sum, 8);
        }
        // After the shift each lane is at most 255, so the saturating pack changes no value.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(blurred[0], blurred[1]));
      }
      for (; x < x1; ++x) {
        const uint16_t* s = sums + (x - x0);
        const unsigned sum = s[0] + 4u * s[1] + 6u * s[2] + 4u * s[3] + s[4];
        out[x] = static_cast<unsigned char>(sum >> 8);
      }
    }
  }
}

void binomialBlur5x5(const unsigned char* src, unsigned char* dst, int W, int H) {
  // Packed images: the stride of both source and destination is the width.
  binomialBlur5x5(src, W, dst, W, W, H);
}

void scharr3x3Scalar(const unsigned char* src, int srcStride, short* gx, int gxStride, short* gy,
                     int gyStride, int W, int H) {
  if (W < 5 || H < 5) return;
  // Rows 1 to H - 4 and columns 1 to W - 4 are written, so the margin is one pixel at the top and
  // left but three at the bottom and right. The SSE2 form keeps the same bounds.
  for (int y = 1; y <= H - 4; ++y) {
    const unsigned char* up = rowAt(src, srcStride, y - 1);
    const unsigned char* mid = rowAt(src, srcStride, y);
    const unsigned char* down = rowAt(src, srcStride, y + 1);
    short* outX = rowAt(gx, gxStride, y);
    short* outY = rowAt(gy, gyStride, y);
    for (int x = 1; x <= W - 4; ++x) {
      outX[x] = scharrX(up, mid, down, x);
      outY[x] = scharrY(up, down, x);
    }
  }
}

void scharr3x3(const unsigned char* src, int srcStride, short* gx, int gxStride, short* gy,
               int gyStride, int W, int H) {
  // With W = 5 the column range is just x = 1; anything smaller has no output column or row.
  if (W < 5 || H < 5) return;
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i three = _mm_set1_epi16(3);
  const __m128i zero = _mm_setzero_si128();
  for (int y = 1; y <= H - 4; ++y) {
    const unsigned char* up = rowAt(src, srcStride, y - 1);
    const unsigned char* mid = rowAt(src, srcStride, y);
    const unsigned char* down = rowAt(src, srcStride, y + 1);
    short* outX = rowAt(gx, gxStride, y);
    short* outY = rowAt(gy, gyStride, y);
    int x = 1;
    // Sixteen outputs x .. x + 15 read source columns x - 1 .. x + 16: eight 16-byte loads
    // where eight-wide steps take sixteen 8-byte ones (fewer accesses, which instrumented
    // builds pay for one by one).
    for (; x + 15 <= W - 4; x += 16) {
      // Rows up, mid, down; columns x - 1, x, x + 1 (mid's centre is not used).
      const unsigned char* const rowsOf[3] = {up, mid, down};
      // The centre entry [1][1] stays uninitialised because neither kernel has a weight there; the
      // calls below must not pass it.
      __m128i lo[3][3], hi[3][3];
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
          if (r == 1 && c == 1) continue;
          // The three loads per row start at x - 1, x and x + 1. The last ends at column x + 16,
          // which the loop condition keeps at or below W - 3.
          const __m128i bytes = load16(rowsOf[r] + x - 1 + c);
          lo[r][c] = _mm_unpacklo_epi8(bytes, zero);
          hi[r][c] = _mm_unpackhi_epi8(bytes, zero);
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + x),
                       scharrXLanes(lo[0][0], lo[0][2], lo[1][0], lo[1][2], lo[2][0], lo[2][2],
                                    ten, three));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + x + 8),
                       scharrXLanes(hi[0][0], hi[0][2], hi[1][0], hi[1][2], hi[2][0], hi[2][2],
                                    ten, three));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + x),
                       scharrYLanes(lo[0][0], lo[0][1], lo[0][2], lo[2][0], lo[2][1], lo[2][2],
                                    ten, three));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + x + 8),
                       scharrYLanes(hi[0][0], hi[0][1], hi[0][2], hi[2][0], hi[2][1], hi[2][2],
                                    ten, three));
    }
    // Eight outputs x .. x + 7 read source columns x - 1 .. x + 8.
    for (; x + 7 <= W - 4; x += 8) {
      const __m128i upLeft = load8(up + x - 1), upCentre = load8(up + x),
                    upRight = load8(up + x + 1);
      const __m128i midLeft = load8(mid + x - 1), midRight = load8(mid + x + 1);
      const __m128i downLeft = load8(down + x - 1), downCentre = load8(down + x),
                    downRight = load8(down + x + 1);
      const __m128i dx =
          scharrXLanes(upLeft, upRight, midLeft, midRight, downLeft, downRight, ten, three);
      const __m128i dy =
          scharrYLanes(upLeft, upCentre, upRight, downLeft, downCentre, downRight, ten, three);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outX + x), dx);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(outY + x), dy);
    }
    // Handles the last zero to seven columns. With W = 30 the outputs are 1 to 26: sixteen, then
    // eight, then columns 25 and 26 here.
    for (; x <= W - 4; ++x) {
      outX[x] = scharrX(up, mid, down, x);
      outY[x] = scharrY(up, down, x);
    }
  }
}

void scharr3x3(const unsigned char* src, short* gx, short* gy, int W, int H) {
  scharr3x3(src, W, gx, W, gy, W, W, H);
}

// ---------------------------------------------------------------------------------------------
// Compute tasks 5 and 6. Layers are read and written through their strides; a layer that is
// not one-channel, an output smaller than the source, or a blur into its own source is
// refused (false) before anything is written.

namespace {

using velmar::BaseLayer;

template <typename T>
bool holds(const BaseLayer<T>& layer, int width, int height) {
  // The stride must cover the requested width, or consecutive rows would overlap in memory.
  return layer.channels == 1 && layer.data != nullptr && layer.width >= width &&
         layer.height >= height && layer.stride >= width;
}

bool blurLayers(BaseLayer<unsigned char>& src, BaseLayer<unsigned char>& dst) {
  if (src.channels != 1 || dst.channels != 1) return false;
  // An empty source counts as success with nothing to do, whatever the size or data pointer of the
  // output; the channel check comes first, so a wrong channel count is refused even then.
  if (src.width <= 0 || src.height <= 0) return true;
  if (!holds(src, src.width, src.height) || !holds(dst, src.width, src.height)) return false;
  // Rows are written from the top down while row y still needs source rows y - 2 and y - 1, so
  // blurring in place would feed already blurred rows back in.
  if (src.data == dst.data) return false;
  // A source narrower or lower than 5 pixels also reports true, although the kernel then writes
  // nothing.
  binomialBlur5x5(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
  return true;
}

bool gradientLayers(const BaseLayer<unsigned char>& src, BaseLayer<short>& gx,
                    BaseLayer<short>& gy) {
  if (src.channels != 1 || gx.channels != 1 || gy.channels != 1) return false;
  if (src.width <= 0 || src.height <= 0) return true;
  // Both outputs are checked before the kernel starts because it fills gx and gy together, row by
  // row.
  if (!holds(src, src.width, src.height) || !holds(gx, src.width, src.height) ||
      !holds(gy, src.width, src.height)) {
    return false;
  }
  scharr3x3(src.data, src.stride, gx.data, gx.stride, gy.data, gy.stride, src.width, src.height);
  return true;
}

}  // namespace

void registerBlurTask(ComputeEngine& engine) {
  // The argument types, including the reference and const qualifiers, are spelled out the same way
  // here and in the runTask call of gaussianBlur; change them together.
  engine.registerTask<BaseLayer<unsigned char>&, BaseLayer<unsigned char>&>(
      TaskId::GaussianBlur, ComputeEngine::kDefaultImplementation,
      std::function<bool(BaseLayer<unsigned char>&, BaseLayer<unsigned char>&)>(&blurLayers));
}

void registerGradientTask(ComputeEngine& engine) {
  // Only the source is const here, unlike in the blur task; scharrGradients repeats this type
  // list.
  engine.registerTask<const BaseLayer<unsigned char>&, BaseLayer<short>&, BaseLayer<short>&>(
      TaskId::ScharrGradients, ComputeEngine::kDefaultImplementation,
      std::function<bool(const BaseLayer<unsigned char>&, BaseLayer<short>&, BaseLayer<short>&)>(
          &gradientLayers));
}

bool ComputeEngine::gaussianBlur(velmar::BaseLayer<unsigned char>& src,
                                 velmar::BaseLayer<unsigned char>& dst) {
  // Runs on instance(), while registerBlurTask fills the engine it is given, so the task has to be
  // registered on that instance for this call to reach blurLayers.
  return instance()->runTask<BaseLayer<unsigned char>&, BaseLayer<unsigned char>&>(
      TaskId::GaussianBlur, kRunAll, src, dst);
}

bool ComputeEngine::scharrGradients(const velmar::BaseLayer<unsigned char>& src,
                                    velmar::BaseLayer<short>& gx, velmar::BaseLayer<short>& gy) {
  // Asks for kDefaultImplementation, the key under which registerGradientTask stores
  // gradientLayers, whereas gaussianBlur passes kRunAll.
  return instance()->runTask<const BaseLayer<unsigned char>&, BaseLayer<short>&, BaseLayer<short>&>(
      TaskId::ScharrGradients, kDefaultImplementation, src, gx, gy);
}

}  // namespace cmp
