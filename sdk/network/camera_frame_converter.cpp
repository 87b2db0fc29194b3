#include "sdk/network/camera_frame_converter.h"

#include <FreeImage.h>
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"

namespace zentavio::common_code {

namespace {

bool withinImageLimits(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= velmar::kMaxDecodedImageSide &&
         height <= velmar::kMaxDecodedImageSide && width * height <= velmar::kMaxDecodedImagePixels;
}

// Bits per pixel of a colour-space code: RGB 24, RGBA 32, everything else one 8-bit channel
// (NV12 by its luma plane).
unsigned bitsPerPixelOf(int32_t colorSpace) {
  if (colorSpace == 5) return 24;
  if (colorSpace == 6) return 32;
  return 8;
}

// The image library's box-filter rescale (FILTER_BOX), computed straight from the frame's rows
// into the small bitmap: the same weights in double precision, the same order of sums and the
// same rounding of each pass to bytes, so the pixels are those of FreeImage_Rescale without its
// full-size bitmap, the copy into it and its per-pixel weight look-ups.
struct BoxWeights {
  std::vector<int> first;      // first source index of each destination index
  std::vector<int> count;      // source indices it takes
  std::vector<double> weights;  // `window` weights per destination index
  int window = 0;
};

BoxWeights boxWeights(int destination, int source) {
  BoxWeights table;
  const double scale = static_cast<double>(destination) / static_cast<double>(source);
  constexpr double kFilterWidth = 0.5;
  const double width = scale < 1.0 ? kFilterWidth / scale : kFilterWidth;
  const double filterScale = scale < 1.0 ? scale : 1.0;
  // Room for every index between the bounds, one to spare for their rounding.
  table.window = 2 * static_cast<int>(std::ceil(width)) + 2;
  table.first.resize(static_cast<std::size_t>(destination));
  table.count.resize(static_cast<std::size_t>(destination));
  table.weights.assign(static_cast<std::size_t>(destination) * table.window, 0.0);
  const double offset = 0.5 / scale;
  for (int u = 0; u < destination; ++u) {
    const double centre = static_cast<double>(u) / scale + offset;
    const int left = std::max(0, static_cast<int>(centre - width + 0.5));
    int right = std::min(static_cast<int>(centre + width + 0.5), source);
    double* weights = &table.weights[static_cast<std::size_t>(u) * table.window];
    double total = 0.0;
    for (int k = left; k < right; ++k) {
      const double at = filterScale * (static_cast<double>(k) + 0.5 - centre);
      const double weight = filterScale * (std::fabs(at) <= kFilterWidth ? 1.0 : 0.0);
      weights[k - left] = weight;
      total += weight;
    }
    if (total > 0.0 && total != 1.0) {
      for (int k = left; k < right; ++k) weights[k - left] /= total;
    }
    // Zero weights at the right end are dropped.
    while (right > left && weights[right - left - 1] == 0.0) --right;
    table.first[static_cast<std::size_t>(u)] = left;
    table.count[static_cast<std::size_t>(u)] = right - left;
  }
  return table;
}

inline unsigned char roundedByte(double value) {
  const int rounded = static_cast<int>(value + 0.5);
  return static_cast<unsigned char>(rounded < 0 ? 0 : (rounded > 255 ? 255 : rounded));
}

// Whether every destination index is the plain mean of its n source values, in which case
// the double-precision sum rounds as floor(sum / n + 0.5) = (2 sum + n) / (2 n) in integers:
// the n weights are equal, and either exactly 1 / n with n a power of two (every step exact)
// or n is odd (the mean is then at least 1 / (2 n) away from a rounding tie, far beyond the
// sum's rounding error).
bool plainMeans(const BoxWeights& table) {
  // Larger reductions keep the double sums: the rounding table grows with the count squared.
  constexpr int kLargestCount = 16;
  for (std::size_t x = 0; x < table.first.size(); ++x) {
    const double* weights = &table.weights[x * table.window];
    const int n = table.count[x];
    if (n < 1 || n > kLargestCount) return false;
    for (int i = 1; i < n; ++i) {
      if (weights[i] != weights[0]) return false;
    }
    const bool powerOfTwo = (n & (n - 1)) == 0;
    if (n % 2 == 0 && !(powerOfTwo && weights[0] == 1.0 / n)) return false;
    if (n % 2 != 0 && std::fabs(weights[0] * n - 1.0) > 1e-9) return false;
  }
  return true;
}

// (2 sum + n) / (2 n) for every count n up to the table's largest and every sum of n bytes,
// looked up instead of divided.
class RoundedMeans {
 public:
  explicit RoundedMeans(const BoxWeights& table) {
    for (const int n : table.count) largest_ = std::max(largest_, n);
    span_ = 255 * largest_ + 1;
    values_.resize(static_cast<std::size_t>(largest_ + 1) * span_);
    for (int n = 1; n <= largest_; ++n) {
      for (int sum = 0; sum <= 255 * n; ++sum) {
        values_[static_cast<std::size_t>(n) * span_ + sum] =
            static_cast<unsigned char>((2 * sum + n) / (2 * n));
      }
    }
  }
  const unsigned char* of(int n) const { return &values_[static_cast<std::size_t>(n) * span_]; }

 private:
  int largest_ = 0;
  int span_ = 0;
  std::vector<unsigned char> values_;
};

// Whether destination index x averages source indices 2x and 2x + 1 throughout (a halving).
bool adjacentPairs(const BoxWeights& table) {
  for (std::size_t x = 0; x < table.first.size(); ++x) {
    if (table.count[x] != 2 || table.first[x] != 2 * static_cast<int>(x)) return false;
  }
  return true;
}

// (a + b + 1) >> 1 of each byte of two rows, sixteen at a time (the rounding of _mm_avg_epu8).
void averageRows(const unsigned char* a, const unsigned char* b, int length,
                 unsigned char* destination) {
  int k = 0;
  for (; k + 16 <= length; k += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + k), _mm_avg_epu8(x, y));
  }
  for (; k < length; ++k) destination[k] = static_cast<unsigned char>((a[k] + b[k] + 1) >> 1);
}

// A grey row halved: each destination byte the rounded mean of two neighbours.
void halveGreyRow(const unsigned char* source, int width, unsigned char* destination) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 2 * x + 16));
    const __m128i even = _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low));
    const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + x), _mm_avg_epu8(even, odd));
  }
  for (; x < width; ++x) {
    destination[x] = static_cast<unsigned char>((source[2 * x] + source[2 * x + 1] + 1) >> 1);
  }
}

// A colour row halved: each destination pixel the rounded mean of two neighbouring pixels
// `sourceStep` bytes apart, three channels.
template <int kSourceStep>
void halveColourRow(const unsigned char* source, int width, unsigned char* destination) {
  for (int x = 0; x < width; ++x, source += 2 * kSourceStep, destination += 3) {
    for (int c = 0; c < 3; ++c) {
      destination[c] =
          static_cast<unsigned char>((source[c] + source[kSourceStep + c] + 1) >> 1);
    }
  }
}

// One row filtered across: kChannels channels of each `sourceStep`-byte source pixel into
// packed destination pixels.
template <int kChannels>
void filterRow(const unsigned char* source, int sourceStep, const BoxWeights& table,
               const RoundedMeans* means, unsigned char* destination) {
  const int width = static_cast<int>(table.first.size());
  if (means != nullptr) {
    for (int x = 0; x < width; ++x, destination += kChannels) {
      const unsigned char* pixel = source + static_cast<std::ptrdiff_t>(table.first[x]) * sourceStep;
      const int n = table.count[x];
      if (n == 2) {
        for (int c = 0; c < kChannels; ++c) {
          destination[c] = static_cast<unsigned char>((pixel[c] + pixel[sourceStep + c] + 1) >> 1);
        }
        continue;
      }
      int sum[kChannels] = {};
      for (int i = 0; i < n; ++i, pixel += sourceStep) {
        for (int c = 0; c < kChannels; ++c) sum[c] += pixel[c];
      }
      const unsigned char* rounded = means->of(n);
      for (int c = 0; c < kChannels; ++c) destination[c] = rounded[sum[c]];
    }
    return;
  }
  for (int x = 0; x < width; ++x, destination += kChannels) {
    const unsigned char* pixel = source + static_cast<std::ptrdiff_t>(table.first[x]) * sourceStep;
    const double* weights = &table.weights[static_cast<std::size_t>(x) * table.window];
    double value[kChannels] = {};
    for (int i = 0; i < table.count[x]; ++i, pixel += sourceStep) {
      for (int c = 0; c < kChannels; ++c) value[c] += weights[i] * static_cast<double>(pixel[c]);
    }
    for (int c = 0; c < kChannels; ++c) destination[c] = roundedByte(value[c]);
  }
}

// One destination row filtered down the rows `rows(k)` (each `length` bytes), accumulated in
// `sums`.
template <typename RowAt>
void filterColumns(RowAt rows, int y, int length, const BoxWeights& table,
                   std::vector<double>& sums, unsigned char* destination) {
  std::fill(sums.begin(), sums.begin() + length, 0.0);
  const double* weights = &table.weights[static_cast<std::size_t>(y) * table.window];
  for (int i = 0; i < table.count[y]; ++i) {
    const unsigned char* row = rows(table.first[y] + i);
    const double weight = weights[i];
    for (int k = 0; k < length; ++k) sums[k] += weight * static_cast<double>(row[k]);
  }
  for (int k = 0; k < length; ++k) destination[k] = roundedByte(sums[k]);
}

// Box-filters `channels` channels of the frame's rows (row r at pixels + r * rowStride, pixels
// `sourceStep` bytes apart) to a targetWidth x targetHeight image whose row y goes to `out(y)`:
// across every row into bytes first, then down, as the library does whatever the sizes.
template <typename RowOut>
void boxRescale(const unsigned char* pixels, int64_t rowStride, int width, int height,
                int sourceStep, int channels, int targetWidth, int targetHeight, RowOut out) {
  const BoxWeights across = boxWeights(targetWidth, width);
  const BoxWeights down = boxWeights(targetHeight, height);
  const int length = targetWidth * channels;
  std::vector<unsigned char> narrow(static_cast<std::size_t>(length) * height);
  std::optional<RoundedMeans> acrossMeans;
  if (plainMeans(across)) acrossMeans.emplace(across);
  const RoundedMeans* acrossTable = acrossMeans ? &*acrossMeans : nullptr;
  const bool halving = acrossMeans && adjacentPairs(across);
  for (int row = 0; row < height; ++row) {
    unsigned char* narrowRow = &narrow[static_cast<std::size_t>(row) * length];
    const unsigned char* sourceRow = pixels + row * rowStride;
    if (halving && sourceStep == 1) {
      halveGreyRow(sourceRow, targetWidth, narrowRow);
    } else if (halving && sourceStep == 3) {
      halveColourRow<3>(sourceRow, targetWidth, narrowRow);
    } else if (halving && sourceStep == 4) {
      halveColourRow<4>(sourceRow, targetWidth, narrowRow);
    } else if (channels == 1) {
      filterRow<1>(sourceRow, sourceStep, across, acrossTable, narrowRow);
    } else {
      filterRow<3>(sourceRow, sourceStep, across, acrossTable, narrowRow);
    }
  }
  std::vector<double> sums(static_cast<std::size_t>(length));
  const auto narrowRow = [&](int row) { return &narrow[static_cast<std::size_t>(row) * length]; };
  std::optional<RoundedMeans> downMeans;
  if (plainMeans(down)) downMeans.emplace(down);
  std::vector<int> sumsDown(downMeans ? static_cast<std::size_t>(length) : 0);
  for (int y = 0; y < targetHeight; ++y) {
    unsigned char* destination = out(y);
    if (!downMeans) {
      filterColumns(narrowRow, y, length, down, sums, destination);
      continue;
    }
    const int n = down.count[y];
    const unsigned char* first = narrowRow(down.first[y]);
    if (n == 2) {
      averageRows(first, narrowRow(down.first[y] + 1), length, destination);
      continue;
    }
    for (int k = 0; k < length; ++k) sumsDown[k] = first[k];
    for (int i = 1; i < n; ++i) {
      const unsigned char* row = narrowRow(down.first[y] + i);
      for (int k = 0; k < length; ++k) sumsDown[k] += row[k];
    }
    const unsigned char* rounded = downMeans->of(n);
    for (int k = 0; k < length; ++k) destination[k] = rounded[sumsDown[k]];
  }
}

}  // namespace

CameraFrameConverter::CameraFrameConverter() {
  acquireFreeImage();
  stream_ = FreeImage_OpenMemory();
}

CameraFrameConverter::~CameraFrameConverter() {
  if (stream_ != nullptr) FreeImage_CloseMemory(stream_);
  releaseFreeImage();
}

unsigned char* CameraFrameConverter::convertToJpeg(sdk::ManagedCameraFrame& frame,
                                                   int32_t* jpegSize, int32_t targetHeight,
                                                   int32_t targetWidth) {
  if (jpegSize != nullptr) *jpegSize = 0;
  const sdk::Size<int> frameSize = frame.getMetadata().getFrameSize();
  const int64_t width = frameSize.width;
  const int64_t height = frameSize.height;
  if (stream_ == nullptr || !withinImageLimits(width, height) ||
      !withinImageLimits(targetWidth, targetHeight)) {
    return nullptr;
  }
  const std::vector<sdk::CameraFramePlane> planes = frame.getPlanes();
  if (planes.empty()) return nullptr;
  const sdk::CameraFramePlane& plane = planes.front();
  const unsigned bitsPerPixel = bitsPerPixelOf(frame.getMetadata().getColorSpace());
  const int64_t rowBytes = width * (bitsPerPixel / 8);
  // Packed rows unless the plane states a longer row.
  const int64_t rowStride = plane.getRowStride() > rowBytes ? plane.getRowStride() : rowBytes;
  const unsigned char* pixels = plane.getData();
  if (pixels == nullptr || plane.getDataSize() < rowStride * (height - 1) + rowBytes) {
    return nullptr;
  }

  // RGBA's alpha is dropped: the channels are filtered apart, and the JPEG has none.
  const int sourceStep = static_cast<int>(bitsPerPixel / 8);
  const int channels = sourceStep == 4 ? 3 : sourceStep;
  velmar::BitmapHandle scaled(FreeImage_Allocate(targetWidth, targetHeight, 8 * channels));
  if (!scaled) return nullptr;
  // Frame row 0 is the top: filtered row y goes to scan line targetHeight - 1 - y, the
  // library's rows running bottom up.
  const auto scanLine = [&](int y) {
    return FreeImage_GetScanLine(scaled.get(), targetHeight - 1 - y);
  };
  boxRescale(pixels, rowStride, static_cast<int>(width), static_cast<int>(height), sourceStep,
             channels, targetWidth, targetHeight, scanLine);
  // The box filter treats channels alike, so the swap into the library's blue-first order
  // runs on the small image.
  if (channels == 3) velmar::swapRedBlue(scaled.get());
  if (!FreeImage_SeekMemory(stream_, 0, SEEK_SET) ||
      !FreeImage_SaveToMemory(FIF_JPEG, scaled.get(), stream_, 0)) {
    return nullptr;
  }
  const long encodedSize = FreeImage_TellMemory(stream_);
  BYTE* data = nullptr;
  DWORD streamSize = 0;
  if (encodedSize <= 0 || !FreeImage_AcquireMemory(stream_, &data, &streamSize)) return nullptr;
  if (jpegSize != nullptr) *jpegSize = static_cast<int32_t>(encodedSize);
  return data;
}

}  // namespace zentavio::common_code
