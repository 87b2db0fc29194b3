#include "engine/foundation/compute/yuv_conversion.h"

#include <emmintrin.h>
#include <tmmintrin.h>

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

// The vector path works in exact integers. Over every (Y, U, V) the float rule equals
//   R = clamp(Y + floor(fl(kR v))), B = clamp(Y + floor(fl(kB u))),
//   G = clamp(Y + floor(-(fl(kG1 v) + fl(kG2 u)))),
// (negative sums clamp to 0 whether truncated or floored), and these offsets equal the fixed-
// point forms below for every u, v in [-128, 127]; a test checks all 2^24 inputs.
//   floor(fl(kR v)) = v + ((v * 24296) >> 16), floor(fl(kB u)) = 2 u + ((u * -17533) >> 16),
//   floor(-(fl(kG1 v) + fl(kG2 u))) = (-2927631 v - 1416135 u + 69) >> 22.
constexpr short kRedFraction = 24296;
constexpr short kBlueFraction = -17533;
constexpr int kGreenV = -2927631, kGreenU = -1416135, kGreenRound = 69, kGreenShift = 22;
// kGreenV and kGreenU split as 128 high + low, so each part fits a 16-bit multiply-add.
constexpr short kGreenVHigh = static_cast<short>(kGreenV >> 7), kGreenVLow = kGreenV & 127;
constexpr short kGreenUHigh = static_cast<short>(kGreenU >> 7), kGreenULow = kGreenU & 127;
static_assert(kGreenVHigh * 128 + kGreenVLow == kGreenV &&
              kGreenUHigh * 128 + kGreenULow == kGreenU);

// Per-pixel 16-bit offsets of eight pixels from their four chroma samples, given as 16-bit
// lanes U0 V0 U1 V1 U2 V2 U3 V3 (each sample serves two neighbouring pixels).
struct ChromaOffsets {
  __m128i red, green, blue;
};

inline ChromaOffsets chromaOffsets(__m128i chroma) {
  const __m128i c = _mm_sub_epi16(chroma, _mm_set1_epi16(128));  // u0 v0 u1 v1 ...
  // Lanes of u: 2 u + ((u * kBlueFraction) >> 16); lanes of v: v + ((v * kRedFraction) >> 16).
  const __m128i blueRed = _mm_add_epi16(
      _mm_mullo_epi16(c, _mm_setr_epi16(2, 1, 2, 1, 2, 1, 2, 1)),
      _mm_mulhi_epi16(c, _mm_setr_epi16(kBlueFraction, kRedFraction, kBlueFraction, kRedFraction,
                                        kBlueFraction, kRedFraction, kBlueFraction, kRedFraction)));
  const __m128i high =
      _mm_madd_epi16(c, _mm_setr_epi16(kGreenUHigh, kGreenVHigh, kGreenUHigh, kGreenVHigh,
                                       kGreenUHigh, kGreenVHigh, kGreenUHigh, kGreenVHigh));
  const __m128i low =
      _mm_madd_epi16(c, _mm_setr_epi16(kGreenULow, kGreenVLow, kGreenULow, kGreenVLow, kGreenULow,
                                       kGreenVLow, kGreenULow, kGreenVLow));
  const __m128i green = _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(_mm_slli_epi32(high, 7), low), _mm_set1_epi32(kGreenRound)),
      kGreenShift);  // one 32-bit lane per sample, in [-134, 134]
  constexpr int kFirst = _MM_SHUFFLE(2, 2, 0, 0), kSecond = _MM_SHUFFLE(3, 3, 1, 1);
  ChromaOffsets offsets;
  offsets.blue = _mm_shufflehi_epi16(_mm_shufflelo_epi16(blueRed, kFirst), kFirst);
  offsets.red = _mm_shufflehi_epi16(_mm_shufflelo_epi16(blueRed, kSecond), kSecond);
  offsets.green = _mm_shufflehi_epi16(_mm_shufflelo_epi16(green, kFirst), kFirst);
  return offsets;
}

// Byte shuffles that interleave 16 red, 16 green and 16 blue bytes into 48 bytes R G B R G B
// ...: output vector o takes byte j of its 16 from channel (16 o + j) % 3, pixel (16 o + j) / 3
// (-128 clears the byte).
struct alignas(16) RgbShuffles {
  signed char lanes[3][3][16];  // [channel][output vector][byte]
};

constexpr RgbShuffles makeRgbShuffles() {
  RgbShuffles shuffles{};
  for (int channel = 0; channel < 3; ++channel) {
    for (int o = 0; o < 3; ++o) {
      for (int j = 0; j < 16; ++j) {
        const int byte = 16 * o + j;
        shuffles.lanes[channel][o][j] =
            static_cast<signed char>(byte % 3 == channel ? byte / 3 : -128);
      }
    }
  }
  return shuffles;
}

constexpr RgbShuffles kRgbShuffles = makeRgbShuffles();

inline __m128i rgbShuffle(int channel, int o) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffles.lanes[channel][o]));
}

// Converts 16 pixels: luma bytes y[0..15]; chroma offsets of pixels 0..7 (lo) and 8..15 (hi).
// Writes 48 bytes.
inline void convert16(unsigned char* rgb, __m128i luma, const ChromaOffsets& lo,
                      const ChromaOffsets& hi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lumaLo = _mm_unpacklo_epi8(luma, zero);
  const __m128i lumaHi = _mm_unpackhi_epi8(luma, zero);
  // Unsigned saturation clamps to [0, 255].
  const __m128i red =
      _mm_packus_epi16(_mm_add_epi16(lumaLo, lo.red), _mm_add_epi16(lumaHi, hi.red));
  const __m128i green =
      _mm_packus_epi16(_mm_add_epi16(lumaLo, lo.green), _mm_add_epi16(lumaHi, hi.green));
  const __m128i blue =
      _mm_packus_epi16(_mm_add_epi16(lumaLo, lo.blue), _mm_add_epi16(lumaHi, hi.blue));
  for (int o = 0; o < 3; ++o) {
    const __m128i packed = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(red, rgbShuffle(0, o)),
                                                     _mm_shuffle_epi8(green, rgbShuffle(1, o))),
                                        _mm_shuffle_epi8(blue, rgbShuffle(2, o)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 16 * o), packed);
  }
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
  // Rows 2 i and 2 i + 1 share their chroma: its offsets are formed once for both.
  for (int r = 0; r < H; r += 2) {
    const int rows = r + 1 < H ? 2 : 1;
    const unsigned char* uvRow = uv + nv12ChromaRow(r, W);
    // Pixels x .. x + 15 read chroma bytes x .. x + 15 of the row, all inside the rule's reach.
    for (int x = 0; x < vectorEnd; x += 16) {
      const __m128i chroma = load16(uvRow + x);
      const ChromaOffsets lo = chromaOffsets(_mm_unpacklo_epi8(chroma, zero));
      const ChromaOffsets hi = chromaOffsets(_mm_unpackhi_epi8(chroma, zero));
      for (int row = r; row < r + rows; ++row) {
        convert16(rgb + 3 * (offset(row, W) + x), load16(y + offset(row, W) + x), lo, hi);
      }
    }
    for (int row = r; row < r + rows; ++row) {
      nv12RowScalar(rgb + 3 * offset(row, W), y + offset(row, W), uvRow, vectorEnd, W);
    }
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
  // Rows 2 i and 2 i + 1 share their chroma: its offsets are formed once for both.
  for (int r = 0; r < H; r += 2) {
    const int rows = r + 1 < H ? 2 : 1;
    const std::ptrdiff_t chromaRow = planeChromaRow(r, W);
    int x = 0;
    for (; x + 16 <= W && chromaRow + x + 15 <= lastChroma; x += 16) {
      const __m128i cb = _mm_and_si128(load16(u + chromaRow + x), lowByte);  // U0..U7
      const __m128i cr = _mm_and_si128(load16(v + chromaRow + x), lowByte);  // V0..V7
      const ChromaOffsets lo = chromaOffsets(_mm_unpacklo_epi16(cb, cr));
      const ChromaOffsets hi = chromaOffsets(_mm_unpackhi_epi16(cb, cr));
      for (int row = r; row < r + rows; ++row) {
        convert16(rgb + 3 * (offset(row, W) + x), load16(y + offset(row, W) + x), lo, hi);
      }
    }
    for (int row = r; row < r + rows; ++row) {
      planesRowScalar(rgb + 3 * offset(row, W), y + offset(row, W), u + chromaRow, v + chromaRow, x,
                      W);
    }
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
