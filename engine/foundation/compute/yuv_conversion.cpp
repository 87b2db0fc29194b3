#include "engine/foundation/compute/yuv_conversion.h"

#include <emmintrin.h>

#include <cstddef>
#include <functional>

#include "engine/foundation/compute/compute_engine.h"

namespace cmp {

namespace {

constexpr float kR = 1.370705f;
constexpr float kG1 = 0.698001f;
constexpr float kG2 = 0.337633f;
constexpr float kB = 1.732446f;

inline unsigned char toByte(float value) {
  const int truncated = static_cast<int>(value);  // toward zero
  return static_cast<unsigned char>(truncated < 0 ? 0 : (truncated > 255 ? 255 : truncated));
}

inline void convertPixel(unsigned char* out, unsigned luma, unsigned cb, unsigned cr) {
  const float y = static_cast<float>(luma);
  const float u = static_cast<float>(static_cast<int>(cb) - 128);
  const float v = static_cast<float>(static_cast<int>(cr) - 128);
  const float r = y + kR * v;
  const float g = (y - kG1 * v) - kG2 * u;
  const float b = y + kB * u;
  out[0] = toByte(r);
  out[1] = toByte(g);
  out[2] = toByte(b);
}

inline std::ptrdiff_t offset(int a, int b) {
  return static_cast<std::ptrdiff_t>(a) * static_cast<std::ptrdiff_t>(b);
}

// Chroma byte offsets of row r: NV12 pairs start at uvRow + 2 (x / 2); the split planes' samples
// at planeRow + 2 (x / 2).
inline std::ptrdiff_t nv12ChromaRow(int r, int W) { return offset(r / 2, W); }
inline std::ptrdiff_t planeChromaRow(int r, int W) { return offset(2 * (W / 2), r / 2); }

void nv12RowScalar(unsigned char* rgbRow, const unsigned char* yRow, const unsigned char* uvRow,
                   int first, int W) {
  for (int x = first; x < W; ++x) {
    const int c = 2 * (x / 2);
    convertPixel(rgbRow + 3 * x, yRow[x], uvRow[c], uvRow[c + 1]);
  }
}

void planesRowScalar(unsigned char* rgbRow, const unsigned char* yRow, const unsigned char* uRow,
                     const unsigned char* vRow, int first, int W) {
  for (int x = first; x < W; ++x) {
    const int c = 2 * (x / 2);
    convertPixel(rgbRow + 3 * x, yRow[x], uRow[c], vRow[c]);
  }
}

inline __m128i toInt(__m128 value) { return _mm_cvttps_epi32(value); }  // toward zero

// Gathers the bytes 0..2 of each 32-bit lane into the low 12 bytes (byte 3 of each lane is 0).
inline __m128i compactRgb0(__m128i pixels) {
  const __m128i lane0 = _mm_setr_epi32(0x00ffffff, 0, 0, 0);
  const __m128i lane1 = _mm_setr_epi32(0, 0x00ffffff, 0, 0);
  const __m128i lane2 = _mm_setr_epi32(0, 0, 0x00ffffff, 0);
  const __m128i lane3 = _mm_setr_epi32(0, 0, 0, 0x00ffffff);
  return _mm_or_si128(
      _mm_or_si128(_mm_and_si128(pixels, lane0), _mm_srli_si128(_mm_and_si128(pixels, lane1), 1)),
      _mm_or_si128(_mm_srli_si128(_mm_and_si128(pixels, lane2), 2),
                   _mm_srli_si128(_mm_and_si128(pixels, lane3), 3)));
}

// Converts 16 pixels: luma bytes y[0..15]; chroma as 16-bit lanes U0 V0 U1 V1 ... for pixels
// 0..7 (chromaLo) and 8..15 (chromaHi), one pair per two pixels. Writes 48 bytes.
inline void convert16(unsigned char* rgb, __m128i luma, __m128i chromaLo, __m128i chromaHi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lowWord = _mm_set1_epi32(0xffff);
  const __m128i bias = _mm_set1_epi32(128);
  const __m128 cR = _mm_set1_ps(kR), cG1 = _mm_set1_ps(kG1), cG2 = _mm_set1_ps(kG2),
               cB = _mm_set1_ps(kB);
  const __m128i lumaLo = _mm_unpacklo_epi8(luma, zero);
  const __m128i lumaHi = _mm_unpackhi_epi8(luma, zero);
  const __m128i lumaWords[4] = {_mm_unpacklo_epi16(lumaLo, zero), _mm_unpackhi_epi16(lumaLo, zero),
                                _mm_unpacklo_epi16(lumaHi, zero), _mm_unpackhi_epi16(lumaHi, zero)};
  __m128i r[4], g[4], b[4];
  for (int half = 0; half < 2; ++half) {
    const __m128i chroma = half == 0 ? chromaLo : chromaHi;
    const __m128i cb = _mm_sub_epi32(_mm_and_si128(chroma, lowWord), bias);  // U0..U3
    const __m128i cr = _mm_sub_epi32(_mm_srli_epi32(chroma, 16), bias);      // V0..V3
    for (int quarter = 0; quarter < 2; ++quarter) {
      const int k = 2 * half + quarter;
      // Each chroma sample serves two neighbouring pixels.
      const __m128i uPixels =
          quarter == 0 ? _mm_unpacklo_epi32(cb, cb) : _mm_unpackhi_epi32(cb, cb);
      const __m128i vPixels =
          quarter == 0 ? _mm_unpacklo_epi32(cr, cr) : _mm_unpackhi_epi32(cr, cr);
      const __m128 y = _mm_cvtepi32_ps(lumaWords[k]);
      const __m128 u = _mm_cvtepi32_ps(uPixels);
      const __m128 v = _mm_cvtepi32_ps(vPixels);
      r[k] = toInt(_mm_add_ps(y, _mm_mul_ps(cR, v)));
      g[k] = toInt(_mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(cG1, v)), _mm_mul_ps(cG2, u)));
      b[k] = toInt(_mm_add_ps(y, _mm_mul_ps(cB, u)));
    }
  }
  // Signed saturation to 16 bits keeps the sign, so the unsigned saturation clamps to [0, 255].
  const __m128i red = _mm_packus_epi16(_mm_packs_epi32(r[0], r[1]), _mm_packs_epi32(r[2], r[3]));
  const __m128i green = _mm_packus_epi16(_mm_packs_epi32(g[0], g[1]), _mm_packs_epi32(g[2], g[3]));
  const __m128i blue = _mm_packus_epi16(_mm_packs_epi32(b[0], b[1]), _mm_packs_epi32(b[2], b[3]));

  const __m128i redGreenLo = _mm_unpacklo_epi8(red, green);
  const __m128i redGreenHi = _mm_unpackhi_epi8(red, green);
  const __m128i blueLo = _mm_unpacklo_epi8(blue, zero);
  const __m128i blueHi = _mm_unpackhi_epi8(blue, zero);
  const __m128i p0 = compactRgb0(_mm_unpacklo_epi16(redGreenLo, blueLo));  // pixels 0..3
  const __m128i p1 = compactRgb0(_mm_unpackhi_epi16(redGreenLo, blueLo));  // 4..7
  const __m128i p2 = compactRgb0(_mm_unpacklo_epi16(redGreenHi, blueHi));  // 8..11
  const __m128i p3 = compactRgb0(_mm_unpackhi_epi16(redGreenHi, blueHi));  // 12..15
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb), _mm_or_si128(p0, _mm_slli_si128(p1, 12)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 16),
                   _mm_or_si128(_mm_srli_si128(p1, 4), _mm_slli_si128(p2, 8)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 32),
                   _mm_or_si128(_mm_srli_si128(p2, 8), _mm_slli_si128(p3, 4)));
}

inline __m128i load16(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

void nv12ToRgbScalar(unsigned char* rgb, const unsigned char* y, const unsigned char* uv, int W,
                     int H) {
  if (W <= 0 || H <= 0) return;
  for (int r = 0; r < H; ++r) {
    nv12RowScalar(rgb + 3 * offset(r, W), y + offset(r, W), uv + nv12ChromaRow(r, W), 0, W);
  }
}

void nv12ToRgb(unsigned char* rgb, const unsigned char* y, const unsigned char* uv, int W, int H) {
  if (W <= 0 || H <= 0) return;
  const __m128i zero = _mm_setzero_si128();
  const int vectorEnd = W - W % 16;
  for (int r = 0; r < H; ++r) {
    unsigned char* rgbRow = rgb + 3 * offset(r, W);
    const unsigned char* yRow = y + offset(r, W);
    const unsigned char* uvRow = uv + nv12ChromaRow(r, W);
    // Pixels x .. x + 15 read chroma bytes x .. x + 15 of the row, all inside the rule's reach.
    for (int x = 0; x < vectorEnd; x += 16) {
      const __m128i chroma = load16(uvRow + x);
      convert16(rgbRow + 3 * x, load16(yRow + x), _mm_unpacklo_epi8(chroma, zero),
                _mm_unpackhi_epi8(chroma, zero));
    }
    nv12RowScalar(rgbRow, yRow, uvRow, vectorEnd, W);
  }
}

void yuvPlanesToRgbScalar(unsigned char* rgb, const unsigned char* y, const unsigned char* u,
                          const unsigned char* v, int W, int H) {
  if (W <= 0 || H <= 0) return;
  for (int r = 0; r < H; ++r) {
    const std::ptrdiff_t chromaRow = planeChromaRow(r, W);
    planesRowScalar(rgb + 3 * offset(r, W), y + offset(r, W), u + chromaRow, v + chromaRow, 0, W);
  }
}

void yuvPlanesToRgb(unsigned char* rgb, const unsigned char* y, const unsigned char* u,
                    const unsigned char* v, int W, int H) {
  if (W <= 0 || H <= 0) return;
  const __m128i lowByte = _mm_set1_epi16(0x00ff);
  // The rule reads chroma up to this offset; a 16-byte load past it could leave the planes
  // (the last V sample when u points one byte after v, say), so such steps go scalar.
  const std::ptrdiff_t lastChroma = planeChromaRow(H - 1, W) + 2 * ((W - 1) / 2);
  for (int r = 0; r < H; ++r) {
    unsigned char* rgbRow = rgb + 3 * offset(r, W);
    const unsigned char* yRow = y + offset(r, W);
    const std::ptrdiff_t chromaRow = planeChromaRow(r, W);
    int x = 0;
    for (; x + 16 <= W && chromaRow + x + 15 <= lastChroma; x += 16) {
      const __m128i cb = _mm_and_si128(load16(u + chromaRow + x), lowByte);  // U0..U7
      const __m128i cr = _mm_and_si128(load16(v + chromaRow + x), lowByte);  // V0..V7
      convert16(rgbRow + 3 * x, load16(yRow + x), _mm_unpacklo_epi16(cb, cr),
                _mm_unpackhi_epi16(cb, cr));
    }
    planesRowScalar(rgbRow, yRow, u + chromaRow, v + chromaRow, x, W);
  }
}

// ---------------------------------------------------------------------------------------------
// Compute tasks 15 and 16. A frame with a missing plane is refused (false); an empty frame
// converts nothing.

namespace {

bool nv12Task(unsigned char* rgb, const unsigned char* y, const unsigned char* uv, int W, int H) {
  if (W <= 0 || H <= 0) return true;
  if (rgb == nullptr || y == nullptr || uv == nullptr) return false;
  nv12ToRgb(rgb, y, uv, W, H);
  return true;
}

bool planesTask(unsigned char* rgb, const unsigned char* y, const unsigned char* u,
                const unsigned char* v, int W, int H) {
  if (W <= 0 || H <= 0) return true;
  if (rgb == nullptr || y == nullptr || u == nullptr || v == nullptr) return false;
  yuvPlanesToRgb(rgb, y, u, v, W, H);
  return true;
}

}  // namespace

void registerColourConversionTasks(ComputeEngine& engine) {
  engine.registerTask<unsigned char*, const unsigned char*, const unsigned char*, int, int>(
      TaskId::Nv12ToRgb, ComputeEngine::kDefaultImplementation,
      std::function<bool(unsigned char*, const unsigned char*, const unsigned char*, int, int)>(
          &nv12Task));
  engine.registerTask<unsigned char*, const unsigned char*, const unsigned char*,
                      const unsigned char*, int, int>(
      TaskId::YuvPlanesToRgb, ComputeEngine::kDefaultImplementation,
      std::function<bool(unsigned char*, const unsigned char*, const unsigned char*,
                         const unsigned char*, int, int)>(&planesTask));
}

bool ComputeEngine::convertNv12ToRgb(unsigned char* rgb, const unsigned char* y,
                                     const unsigned char* uv, int width, int height) {
  return instance()->runTask<unsigned char*, const unsigned char*, const unsigned char*, int, int>(
      TaskId::Nv12ToRgb, kDefaultImplementation, rgb, y, uv, width, height);
}

bool ComputeEngine::convertYuvPlanesToRgb(unsigned char* rgb, const unsigned char* y,
                                          const unsigned char* u, const unsigned char* v, int width,
                                          int height) {
  return instance()
      ->runTask<unsigned char*, const unsigned char*, const unsigned char*, const unsigned char*,
                int, int>(TaskId::YuvPlanesToRgb, kDefaultImplementation, rgb, y, u, v, width,
                          height);
}

}  // namespace cmp
