#include "engine/foundation/compute/fixed_ratio_resampling.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/base_layer.h"

namespace cmp {

namespace {

using Row = const unsigned char*;

inline unsigned avg(unsigned a, unsigned b) { return (a + b + 1) >> 1; }

inline Row rowAt(const unsigned char* base, int stride, int y) {
  return base + static_cast<std::ptrdiff_t>(stride) * y;
}
inline unsigned char* rowAt(unsigned char* base, int stride, int y) {
  return base + static_cast<std::ptrdiff_t>(stride) * y;
}

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline __m128i load4(const unsigned char* p) {
  int32_t word;
  std::memcpy(&word, p, sizeof(word));
  return _mm_cvtsi32_si128(word);
}

// ---------------------------------------------------------------------------------------------
// Halving and quarter.

// The halving rule on the 2 x 2 block whose upper-left source pixel is column 2x of `upper`.
inline unsigned halfPixel(Row upper, Row lower, int x) {
  return avg(avg(upper[2 * x], lower[2 * x]), avg(upper[2 * x + 1], lower[2 * x + 1]));
}

void halfRowScalar(Row upper, Row lower, unsigned char* out, int first, int outWidth) {
  for (int x = first; x < outWidth; ++x)
    out[x] = static_cast<unsigned char>(halfPixel(upper, lower, x));
}

// Halves 32 source columns of two rows into 16 bytes. _mm_avg_epu8/_epu16 compute
// (p + q + 1) >> 1 exactly, so this is the scalar rule.
inline __m128i halve32(__m128i upper0, __m128i upper1, __m128i lower0, __m128i lower1) {
  const __m128i lowBytes = _mm_set1_epi16(0x00ff);
  const __m128i v0 = _mm_avg_epu8(upper0, lower0);
  const __m128i v1 = _mm_avg_epu8(upper1, lower1);
  const __m128i h0 = _mm_avg_epu16(_mm_and_si128(v0, lowBytes), _mm_srli_epi16(v0, 8));
  const __m128i h1 = _mm_avg_epu16(_mm_and_si128(v1, lowBytes), _mm_srli_epi16(v1, 8));
  return _mm_packus_epi16(h0, h1);
}

inline unsigned quarterPixel(Row r0, Row r1, Row r2, Row r3, int x) {
  const unsigned topLeft = halfPixel(r0, r1, 2 * x);
  const unsigned topRight = halfPixel(r0, r1, 2 * x + 1);
  const unsigned bottomLeft = halfPixel(r2, r3, 2 * x);
  const unsigned bottomRight = halfPixel(r2, r3, 2 * x + 1);
  return avg(avg(topLeft, bottomLeft), avg(topRight, bottomRight));
}

// ---------------------------------------------------------------------------------------------
// Weighted kernels. A tap names the two source positions of one output position inside a
// block and their 11-bit weights (summing to 2048); rows use the same taps as columns.

struct Tap {
  int a;
  unsigned wa;
  int b;
  unsigned wb;
};

constexpr Tap kTwoThirdsTaps[2] = {{0, 1536, 1, 512}, {2, 1536, 1, 512}};
constexpr Tap kThreeQuarterTaps[3] = {{0, 1707, 1, 341}, {1, 1024, 2, 1024}, {3, 1707, 2, 341}};
constexpr Tap kThreeEighthsTaps[3] = {{1, 1707, 0, 341}, {3, 1024, 4, 1024}, {6, 1707, 7, 341}};

// Horizontal step of one source row at one output column.
inline unsigned weightedH(Row row, int blockColumn, const Tap& tap) {
  return (row[blockColumn + tap.a] * tap.wa + row[blockColumn + tap.b] * tap.wb) >> 4;
}

// Vertical step: each product is shifted on its own before the sum.
inline unsigned char weightedV(unsigned ha, unsigned hb, const Tap& tap) {
  return static_cast<unsigned char>((((ha * tap.wa) >> 16) + ((hb * tap.wb) >> 16) + 2) >> 2);
}

// Scalar rule for output columns [firstBlock * n, blocks * n) of the output rows of block row by.
template <int kIn, int kOut>
void weightedBlockRowScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                            int dstStride, int by, int firstBlock, int blocks,
                            const Tap (&taps)[kOut]) {
  for (int j = 0; j < kOut; ++j) {
    const Tap& rowTap = taps[j];
    const Row rowA = rowAt(src, srcStride, by * kIn + rowTap.a);
    const Row rowB = rowAt(src, srcStride, by * kIn + rowTap.b);
    unsigned char* out = rowAt(dst, dstStride, by * kOut + j);
    for (int bx = firstBlock; bx < blocks; ++bx) {
      const int column = bx * kIn;
      for (int i = 0; i < kOut; ++i) {
        out[bx * kOut + i] =
            weightedV(weightedH(rowA, column, taps[i]), weightedH(rowB, column, taps[i]), rowTap);
      }
    }
  }
}

template <int kIn, int kOut>
void weightedScalar(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                    int W, int H, const Tap (&taps)[kOut]) {
  if (W <= 0 || H <= 0) return;
  const int blocksX = W / kIn;
  const int blocksY = H / kIn;
  for (int by = 0; by < blocksY; ++by) {
    weightedBlockRowScalar<kIn, kOut>(src, srcStride, dst, dstStride, by, 0, blocksX, taps);
  }
}

// The SSE2 driver of a weighted kernel: each block row hands its kIn source and kOut output
// rows to `chunk` for every whole chunk of kChunk blocks whose loads stay inside the row
// (a chunk reads source columns c .. c + kChunk * kIn), then the scalar rule does the rest.
template <int kIn, int kOut, int kChunk, typename Chunk>
void weightedVector(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                    int W, int H, const Tap (&taps)[kOut], Chunk chunk) {
  if (W <= 0 || H <= 0) return;
  const int blocksX = W / kIn;
  const int blocksY = H / kIn;
  int vectorBlocks = 0;
  while ((vectorBlocks + kChunk) * kIn + 1 <= W && vectorBlocks + kChunk <= blocksX) {
    vectorBlocks += kChunk;
  }
  for (int by = 0; by < blocksY; ++by) {
    Row rows[kIn];
    unsigned char* out[kOut];
    for (int k = 0; k < kIn; ++k) rows[k] = rowAt(src, srcStride, kIn * by + k);
    for (int k = 0; k < kOut; ++k) out[k] = rowAt(dst, dstStride, kOut * by + k);
    for (int bx = 0; bx < vectorBlocks; bx += kChunk) chunk(rows, out, bx);
    weightedBlockRowScalar<kIn, kOut>(src, srcStride, dst, dstStride, by, vectorBlocks, blocksX,
                                      taps);
  }
}

// Two output columns of the horizontal step from the four source columns starting at `base`,
// arranged by a 16-bit lane shuffle into the (a, b, a', b') order that _mm_madd_epi16 sums
// with the weights. Shuffle immediates select lanes 0..3 of base..base+3.
template <int kSelLo, int kSelHi>
inline __m128i pairSources(Row row, int baseLo, int baseHi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i bytes = _mm_unpacklo_epi32(load4(row + baseLo), load4(row + baseHi));
  __m128i lanes = _mm_unpacklo_epi8(bytes, zero);
  lanes = _mm_shufflelo_epi16(lanes, kSelLo);
  return _mm_shufflehi_epi16(lanes, kSelHi);
}

// (s_a * wa + s_b * wb) >> 4 for four output columns, as 32-bit lanes.
inline __m128i pairH(__m128i sources, __m128i weights) {
  return _mm_srli_epi32(_mm_madd_epi16(sources, weights), 4);
}

// The vertical step on eight 16-bit H values per row; _mm_mulhi_epu16 is (h * w) >> 16 exactly.
inline __m128i verticalStep(__m128i ha, __m128i hb, unsigned wa, unsigned wb) {
  const __m128i sum = _mm_add_epi16(_mm_mulhi_epu16(ha, _mm_set1_epi16(static_cast<short>(wa))),
                                    _mm_mulhi_epu16(hb, _mm_set1_epi16(static_cast<short>(wb))));
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

inline __m128i weights(short w0, short w1, short w2, short w3) {
  return _mm_setr_epi16(w0, w1, w2, w3, w0, w1, w2, w3);
}

constexpr int sel(int l0, int l1, int l2, int l3) { return l0 | (l1 << 2) | (l2 << 4) | (l3 << 6); }

// Two thirds: eight outputs (four blocks, source columns c..c+12) of one source row.
inline __m128i twoThirdsH8(Row row, int c) {
  constexpr int kSel = sel(0, 1, 2, 1);  // s0, s1, s2, s1
  const __m128i w = weights(1536, 512, 1536, 512);
  const __m128i lo = pairH(pairSources<kSel, kSel>(row, c, c + 3), w);
  const __m128i hi = pairH(pairSources<kSel, kSel>(row, c + 6, c + 9), w);
  return _mm_packs_epi32(lo, hi);  // H <= 32640 fits a signed 16-bit lane
}

// Three quarters: 24 outputs (eight blocks, source columns c..c+32) of one source row, as
// three vectors of eight. Output pairs repeat every two blocks with three lane patterns.
struct H24 {
  __m128i v[3];
};

inline H24 threeQuarterH24(Row row, int c) {
  constexpr int kP0 = sel(0, 1, 1, 2);  // outputs (0, 1) and (1, 2) of base 0
  constexpr int kP1 = sel(1, 0, 2, 3);  // outputs (3, 2) and (4, 5) of base 2
  constexpr int kP2 = sel(0, 1, 2, 1);  // outputs (5, 6) and (7, 6) of base 5
  const __m128i w01 = _mm_setr_epi16(1707, 341, 1024, 1024, 1707, 341, 1707, 341);
  const __m128i w20 = _mm_setr_epi16(1024, 1024, 1707, 341, 1707, 341, 1024, 1024);
  const __m128i w12 = _mm_setr_epi16(1707, 341, 1707, 341, 1024, 1024, 1707, 341);
  H24 h;
  const __m128i m0 = pairH(pairSources<kP0, kP1>(row, c + 0, c + 2), w01);
  const __m128i m1 = pairH(pairSources<kP2, kP0>(row, c + 5, c + 8), w20);
  const __m128i m2 = pairH(pairSources<kP1, kP2>(row, c + 10, c + 13), w12);
  const __m128i m3 = pairH(pairSources<kP0, kP1>(row, c + 16, c + 18), w01);
  const __m128i m4 = pairH(pairSources<kP2, kP0>(row, c + 21, c + 24), w20);
  const __m128i m5 = pairH(pairSources<kP1, kP2>(row, c + 26, c + 29), w12);
  h.v[0] = _mm_packs_epi32(m0, m1);
  h.v[1] = _mm_packs_epi32(m2, m3);
  h.v[2] = _mm_packs_epi32(m4, m5);
  return h;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void halfSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                      int W, int H) {
  if (W <= 0 || H <= 0) return;
  const int outWidth = W / 2;
  const int outHeight = H / 2;
  for (int y = 0; y < outHeight; ++y) {
    halfRowScalar(rowAt(src, srcStride, 2 * y), rowAt(src, srcStride, 2 * y + 1),
                  rowAt(dst, dstStride, y), 0, outWidth);
  }
}

void halfSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride, int W,
                int H) {
  if (W <= 0 || H <= 0) return;
  const int outWidth = W / 2;
  const int outHeight = H / 2;
  const int vectorEnd = outWidth - outWidth % 16;
  for (int y = 0; y < outHeight; ++y) {
    const Row upper = rowAt(src, srcStride, 2 * y);
    const Row lower = rowAt(src, srcStride, 2 * y + 1);
    unsigned char* out = rowAt(dst, dstStride, y);
    for (int x = 0; x < vectorEnd; x += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                       halve32(load16(upper + 2 * x), load16(upper + 2 * x + 16),
                               load16(lower + 2 * x), load16(lower + 2 * x + 16)));
    }
    halfRowScalar(upper, lower, out, vectorEnd, outWidth);
  }
}

void halfSample(const unsigned char* src, unsigned char* dst, int W, int H) {
  halfSample(src, W, dst, W / 2, W, H);
}

void quarterSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                         int W, int H) {
  if (W <= 0 || H <= 0) return;
  const int outWidth = W / 4;
  const int outHeight = H / 4;
  for (int y = 0; y < outHeight; ++y) {
    const Row r0 = rowAt(src, srcStride, 4 * y);
    const Row r1 = rowAt(src, srcStride, 4 * y + 1);
    const Row r2 = rowAt(src, srcStride, 4 * y + 2);
    const Row r3 = rowAt(src, srcStride, 4 * y + 3);
    unsigned char* out = rowAt(dst, dstStride, y);
    for (int x = 0; x < outWidth; ++x) {
      out[x] = static_cast<unsigned char>(quarterPixel(r0, r1, r2, r3, x));
    }
  }
}

void quarterSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                   int W, int H) {
  if (W <= 0 || H <= 0) return;
  const int outWidth = W / 4;
  const int outHeight = H / 4;
  const int vectorEnd = outWidth - outWidth % 16;
  for (int y = 0; y < outHeight; ++y) {
    const Row r0 = rowAt(src, srcStride, 4 * y);
    const Row r1 = rowAt(src, srcStride, 4 * y + 1);
    const Row r2 = rowAt(src, srcStride, 4 * y + 2);
    const Row r3 = rowAt(src, srcStride, 4 * y + 3);
    unsigned char* out = rowAt(dst, dstStride, y);
    for (int x = 0; x < vectorEnd; x += 16) {
      const int c = 4 * x;  // 64 source columns
      const __m128i top0 =
          halve32(load16(r0 + c), load16(r0 + c + 16), load16(r1 + c), load16(r1 + c + 16));
      const __m128i top1 = halve32(load16(r0 + c + 32), load16(r0 + c + 48), load16(r1 + c + 32),
                                   load16(r1 + c + 48));
      const __m128i bottom0 =
          halve32(load16(r2 + c), load16(r2 + c + 16), load16(r3 + c), load16(r3 + c + 16));
      const __m128i bottom1 = halve32(load16(r2 + c + 32), load16(r2 + c + 48), load16(r3 + c + 32),
                                      load16(r3 + c + 48));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), halve32(top0, top1, bottom0, bottom1));
    }
    for (int x = vectorEnd; x < outWidth; ++x) {
      out[x] = static_cast<unsigned char>(quarterPixel(r0, r1, r2, r3, x));
    }
  }
}

void quarterSample(const unsigned char* src, unsigned char* dst, int W, int H) {
  quarterSample(src, W, dst, W / 4, W, H);
}

void twoThirdsSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                           int dstStride, int W, int H) {
  weightedScalar<3, 2>(src, srcStride, dst, dstStride, W, H, kTwoThirdsTaps);
}

void twoThirdsSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                     int W, int H) {
  // Chunks of four blocks: eight outputs in each of the two output rows.
  weightedVector<3, 2, 4>(src, srcStride, dst, dstStride, W, H, kTwoThirdsTaps,
                          [](const Row* rows, unsigned char* const* out, int bx) {
                            const int c = 3 * bx;
                            const __m128i h0 = twoThirdsH8(rows[0], c);
                            const __m128i h1 = twoThirdsH8(rows[1], c);
                            const __m128i h2 = twoThirdsH8(rows[2], c);
                            const __m128i upper = verticalStep(h0, h1, 1536, 512);
                            const __m128i lower = verticalStep(h2, h1, 1536, 512);
                            const __m128i bytes = _mm_packus_epi16(upper, lower);
                            _mm_storel_epi64(reinterpret_cast<__m128i*>(out[0] + 2 * bx), bytes);
                            _mm_storel_epi64(reinterpret_cast<__m128i*>(out[1] + 2 * bx),
                                             _mm_srli_si128(bytes, 8));
                          });
}

void twoThirdsSample(const unsigned char* src, unsigned char* dst, int W, int H) {
  twoThirdsSample(src, W, dst, 2 * (W / 3), W, H);
}

void threeQuarterSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                              int dstStride, int W, int H) {
  weightedScalar<4, 3>(src, srcStride, dst, dstStride, W, H, kThreeQuarterTaps);
}

void threeQuarterSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                        int W, int H) {
  // Chunks of eight blocks: 24 outputs in each of the three output rows.
  weightedVector<4, 3, 8>(
      src, srcStride, dst, dstStride, W, H, kThreeQuarterTaps,
      [](const Row* rows, unsigned char* const* out, int bx) {
        const int c = 4 * bx;
        H24 h[4];
        for (int k = 0; k < 4; ++k) h[k] = threeQuarterH24(rows[k], c);
        for (int j = 0; j < 3; ++j) {
          const Tap& tap = kThreeQuarterTaps[j];
          const __m128i v0 = verticalStep(h[tap.a].v[0], h[tap.b].v[0], tap.wa, tap.wb);
          const __m128i v1 = verticalStep(h[tap.a].v[1], h[tap.b].v[1], tap.wa, tap.wb);
          const __m128i v2 = verticalStep(h[tap.a].v[2], h[tap.b].v[2], tap.wa, tap.wb);
          unsigned char* o = out[j] + 3 * bx;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_packus_epi16(v0, v1));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm_packus_epi16(v2, v2));
        }
      });
}

void threeQuarterSample(const unsigned char* src, unsigned char* dst, int W, int H) {
  threeQuarterSample(src, W, dst, 3 * (W / 4), W, H);
}

void threeEighthsSampleScalar(const unsigned char* src, int srcStride, unsigned char* dst,
                              int dstStride, int W, int H) {
  weightedScalar<8, 3>(src, srcStride, dst, dstStride, W, H, kThreeEighthsTaps);
}

// Three eighths reads six of every eight source columns; it serves layer resizing rather than
// per-frame pyramids, so it keeps the scalar rule.
void threeEighthsSample(const unsigned char* src, int srcStride, unsigned char* dst, int dstStride,
                        int W, int H) {
  threeEighthsSampleScalar(src, srcStride, dst, dstStride, W, H);
}

void threeEighthsSample(const unsigned char* src, unsigned char* dst, int W, int H) {
  threeEighthsSample(src, W, dst, 3 * (W / 8), W, H);
}

// ---------------------------------------------------------------------------------------------
// Compute tasks 0 to 4.

namespace {

using velmar::BaseLayer;
using Kernel = void (*)(const unsigned char*, int, unsigned char*, int, int, int);

// Runs a kernel on two grey layers through their strides, so views whose stride differs from
// their width are read and written row by row. dst must hold the output size; a layer of
// another channel count or a dst too small for the output is refused (false) before
// anything is written.
template <int kIn, int kOut>
bool runOnLayers(Kernel kernel, const BaseLayer<unsigned char>& src,
                 BaseLayer<unsigned char>& dst) {
  if (src.channels != 1 || dst.channels != 1) return false;
  if (src.width <= 0 || src.height <= 0) return true;
  const int outWidth = (src.width / kIn) * kOut;
  const int outHeight = (src.height / kIn) * kOut;
  if (outWidth == 0 || outHeight == 0) return true;
  if (src.data == nullptr || src.stride < src.width) return false;
  if (dst.data == nullptr || dst.width < outWidth || dst.height < outHeight ||
      dst.stride < outWidth) {
    return false;
  }
  kernel(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
  return true;
}

using ResamplingTask =
    std::function<bool(const BaseLayer<unsigned char>&, BaseLayer<unsigned char>&)>;

template <int kIn, int kOut>
ResamplingTask resamplingTask(Kernel kernel) {
  return [kernel](const BaseLayer<unsigned char>& src, BaseLayer<unsigned char>& dst) {
    return runOnLayers<kIn, kOut>(kernel, src, dst);
  };
}

bool runResampling(int id, const BaseLayer<unsigned char>& src, BaseLayer<unsigned char>& dst) {
  return ComputeEngine::instance()
      ->runTask<const BaseLayer<unsigned char>&, BaseLayer<unsigned char>&>(
          id, ComputeEngine::kDefaultImplementation, src, dst);
}

}  // namespace

void registerResamplingTasks(ComputeEngine& engine) {
  using velmar::BaseLayer;
  const auto add = [&engine](int id, ResamplingTask task) {
    engine.registerTask<const BaseLayer<unsigned char>&, BaseLayer<unsigned char>&>(
        id, ComputeEngine::kDefaultImplementation, std::move(task));
  };
  const Kernel half = &halfSample;
  const Kernel quarter = &quarterSample;
  const Kernel twoThirds = &twoThirdsSample;
  const Kernel threeQuarter = &threeQuarterSample;
  const Kernel threeEighths = &threeEighthsSample;
  add(TaskId::HalfSample, resamplingTask<2, 1>(half));
  add(TaskId::QuarterSample, resamplingTask<4, 1>(quarter));
  add(TaskId::TwoThirdsSample, resamplingTask<3, 2>(twoThirds));
  add(TaskId::ThreeQuarterSample, resamplingTask<4, 3>(threeQuarter));
  add(TaskId::ThreeEighthsSample, resamplingTask<8, 3>(threeEighths));
}

bool ComputeEngine::downsampleQuarter(const velmar::BaseLayer<unsigned char>& src,
                                      velmar::BaseLayer<unsigned char>& dst) {
  return runResampling(TaskId::QuarterSample, src, dst);
}

bool ComputeEngine::downsampleTwoThirds(const velmar::BaseLayer<unsigned char>& src,
                                        velmar::BaseLayer<unsigned char>& dst) {
  return runResampling(TaskId::TwoThirdsSample, src, dst);
}

}  // namespace cmp
