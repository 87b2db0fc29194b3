/*
 * Finds the corners of one pyramid level: the response is the smaller eigenvalue of the gradient
 * matrix summed over a disc. detect fills the response map, which is the layer's own pixel data,
 * takes local maxima, has the weaker ones checked by validateCorner, then sorts and thins them.
 * selectKeypoints afterwards picks from the sorted list on a grid that spreads the points. detect
 * also stores the image pointer and the parameters for later calls of responseAtLevel, so the
 * image must outlive those calls. The integer paths for the map and the filters must keep giving
 * the values of their scalar twins, cornerResponse and orientedFilterResponse.
 */
#include "engine/features/nulvex_keypoint_detector_layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <emmintrin.h>

namespace velmar {
namespace {

// K0 and its turns by 45, 90 and 135 degrees counter-clockwise (y grows downward).
constexpr std::array<NulvexKeypointDetectorLayer::Kernel, 4> kOrientedKernels = {{
    {0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, 0, -1, -1, -1, 0},
    {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1},
    {0, 0, 0, 0, 0, 1, 1, 0, -1, -1, 1, 1, 0, -1, -1, 1, 1, 0, -1, -1, 0, 0, 0, 0, 0},
    {0, 0, 0, -1, -1, 0, 0, -1, -1, -1, 0, 1, 0, -1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0},
}};

// Reads the first channel without a bounds check; the stride counts pixels, not array elements, so
// it is scaled by the channel count too.
inline int pixel(const BaseLayer<unsigned char>& image, int x, int y) {
  return image.data[(static_cast<long>(y) * image.stride + x) * image.channels];
}

// Half-width of each disc row, rows -R..R: row i holds the columns -hw..hw, the same offsets
// that discOffsets lists.
std::vector<int> discRowHalfWidths(int radius) {
  // The extra radius / 2 rounds the disc out. For radius 3 the limit is 10, and the rows -3..3 get
  // the half-widths 1, 2, 3, 3, 3, 2, 1, which is 37 pixels.
  const int limit = radius * radius + radius / 2;
  std::vector<int> halfWidths;
  for (int i = -radius; i <= radius; ++i) {
    int halfWidth = 0;
    while (halfWidth < radius && i * i + (halfWidth + 1) * (halfWidth + 1) <= limit) ++halfWidth;
    halfWidths.push_back(halfWidth);
  }
  return halfWidths;
}

// The disc sums of the three gradient products fit in 32 bits up to this radius: every
// product lies in [-255^2, 255^2] and the disc holds at most (2R + 1)^2 of them.
constexpr int kIntegerSumRadius = 90;

}  // namespace

NulvexKeypointDetectorLayer::NulvexKeypointDetectorLayer()
    : orientedKernels(kOrientedKernels), diagonalWeight(1.0 / std::sqrt(2.0)) {}

// Lists the disc in raster order as {row, column} pairs, not {x, y}.
std::vector<std::array<int, 2>> NulvexKeypointDetectorLayer::discOffsets(int radius) {
  std::vector<std::array<int, 2>> offsets;
  const int limit = radius * radius + radius / 2;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j <= limit) offsets.push_back({i, j});
    }
  }
  return offsets;
}

// The gradients reach one pixel beyond the disc, so (x, y) must lie at least radius + 1 pixels
// inside the image.
double NulvexKeypointDetectorLayer::cornerResponse(const BaseLayer<unsigned char>& image,
                                                   int radius, int x, int y) const {
  const int limit = radius * radius + radius / 2;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  int n = 0;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j > limit) continue;
      const int px = x + j;
      const int py = y + i;
      const double gx = pixel(image, px + 1, py) - pixel(image, px - 1, py);
      const double gy = pixel(image, px, py + 1) - pixel(image, px, py - 1);
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
      ++n;
    }
  }
  // Dividing by the pixel count keeps the response from growing with the disc; radius 3 gives e =
  // 74.
  const float e = static_cast<float>(2 * n);
  const double a = syy / e;
  const double c = sxx / e;
  const double b = sxy / e;
  const double trace = a + c;
  // The smaller eigenvalue is large only when the gradients vary in two directions. On a straight
  // vertical edge syy and sxy are 0, so the result is 0.5 * (c - c) = 0.
  return 0.5 * (trace - std::sqrt(trace * trace - 4.0 * (a * c - b * b)));
}

void NulvexKeypointDetectorLayer::fillResponseMap(const BaseLayer<unsigned char>& image,
                                                  int radius) {
  const int w = image.width;
  const int h = image.height;
  const int first = radius + 1;
  // No pixel has room for the disc and its gradients, and the map is left as it is. For radius 3 a
  // width of 8 returns here, while 9 leaves the single column 4.
  if (w - first <= first || h - first <= first) return;
  // By the bound of (2R + 1)^2 products, radius 90 reaches 32761 * 65025 = 2130284025, just below
  // the 32-bit maximum; radius 91 would pass it. Larger discs are summed in doubles.
  if (radius > kIntegerSumRadius) {
    for (int y = first; y < h - first; ++y) {
      double* row = data + static_cast<long>(y) * stride;
      for (int x = first; x < w - first; ++x) row[x] = cornerResponse(image, radius, x, y);
    }
    return;
  }
  // The sums of cornerResponse, in integers (exact, so the doubles they turn into equal the
  // scalar sums). The disc's row i spans columns -hw(i)..hw(i), and hw shrinks as |i| grows,
  // so the rows reaching column offset k form the band |i| <= reach[k]. Column sums of the
  // gradient products over each band, C_k, give the disc sum at x as the sum over k = -R..R of
  // C_|k|(x + k). The products of the last 2R + 1 image rows are kept in a ring.
  const std::vector<int> halfWidths = discRowHalfWidths(radius);
  const int rows = 2 * radius + 1;
  int n = 0;
  for (int halfWidth : halfWidths) n += 2 * halfWidth + 1;
  // For radius 3 this becomes {3, 3, 2, 1}: column offset 3 is covered only by the rows -1..1,
  // offset 0 by all seven.
  std::vector<int> reach(static_cast<std::size_t>(radius) + 1, -1);
  for (int i = -radius; i <= radius; ++i) {
    const int halfWidth = halfWidths[static_cast<std::size_t>(i + radius)];
    for (int k = 0; k <= halfWidth; ++k) {
      reach[static_cast<std::size_t>(k)] =
          std::max(reach[static_cast<std::size_t>(k)], std::abs(i));
    }
  }

  const std::size_t columns = static_cast<std::size_t>(w);
  std::vector<int32_t> products(3 * columns * static_cast<std::size_t>(rows), 0);
  // bands[k][product][x], k = 0..R.
  std::vector<int32_t> bands(3 * columns * (static_cast<std::size_t>(radius) + 1), 0);
  // An image row lives in slot row % rows. With radius 3, row 8 replaces row 1, which the window
  // 2..8 around y = 5 no longer needs.
  const auto productRow = [&](int imageRow, int product) {
    return products.data() + ((static_cast<std::size_t>(imageRow % rows) * 3 + product) * columns);
  };
  const auto band = [&](int k, int product) {
    return bands.data() + (static_cast<std::size_t>(k) * 3 + product) * columns;
  };
  // Needs a row above and below, so py must lie in 1..h - 2. The first and last columns have no
  // central difference and stay 0.
  const auto gradientProducts = [&](int py) {
    int32_t* xx = productRow(py, 0);
    int32_t* yy = productRow(py, 1);
    int32_t* xy = productRow(py, 2);
    for (int px = 1; px < w - 1; ++px) {
      const int32_t gx = pixel(image, px + 1, py) - pixel(image, px - 1, py);
      const int32_t gy = pixel(image, px, py + 1) - pixel(image, px, py - 1);
      xx[px] = gx * gx;
      yy[px] = gy * gy;
      xy[px] = gx * gy;
    }
  };
  // Loads rows 1..2R. The first pass of the main loop adds row 2R + 1, which completes the window
  // around y = R + 1.
  for (int py = 1; py < 2 * radius + 1; ++py) gradientProducts(py);

  const float e = static_cast<float>(2 * n);
  const __m128d divisor = _mm_set1_pd(static_cast<double>(e));
  const __m128d four = _mm_set1_pd(4.0);
  const __m128d half = _mm_set1_pd(0.5);
  const int last = w - first;  // columns [first, last) get a response
  std::array<int32_t, 3> sum{};
  for (int y = first; y < h - first; ++y) {
    // Must come before the band sums: it brings in the lowest row of this window, the one row not
    // yet in the ring.
    gradientProducts(y + radius);
    // Widest band first: C_R, then each wider band adds its outer rows to the narrower one.
    for (int product = 0; product < 3; ++product) {
      int previousReach = -1;
      const int32_t* narrower = nullptr;
      // With radius 3, C_3 sums rows -1..1, C_2 copies it and adds rows -2 and 2, C_1 adds -3 and
      // 3, and C_0 is a plain copy of C_1 because its reach is the same.
      for (int k = radius; k >= 0; --k) {
        int32_t* c = band(k, product);
        const int bandReach = reach[static_cast<std::size_t>(k)];
        if (narrower == nullptr) {
          std::fill(c + 1, c + w - 1, 0);
        } else {
          std::copy(narrower + 1, narrower + w - 1, c + 1);
        }
        for (int i = previousReach + 1; i <= bandReach; ++i) {
          const int32_t* above = productRow(y - i, product);
          const int32_t* below = productRow(y + i, product);
          // The centre row is its own mirror image and must be counted once.
          if (i == 0) {
            for (int px = 1; px < w - 1; ++px) c[px] += above[px];
          } else {
            for (int px = 1; px < w - 1; ++px) c[px] += above[px] + below[px];
          }
        }
        previousReach = bandReach;
        narrower = c;
      }
    }
    const int32_t* xx = band(0, 0);
    const int32_t* yy = band(0, 1);
    const int32_t* xy = band(0, 2);
    double* out = data + static_cast<long>(y) * stride;
    int x = first;
    // Four pixels at a time: the disc sums in 32-bit lanes, then the scalar rule's arithmetic
    // in two pairs of doubles.
    for (; x + 4 <= last; x += 4) {
      __m128i sxx = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xx + x));
      __m128i syy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yy + x));
      __m128i sxy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(xy + x));
      // The loads stay inside the band columns 1..w - 2: x - k is at least first - R = 1, and x +
      // 3 + k is at most last - 1 + R = w - 2.
      for (int k = 1; k <= radius; ++k) {
        const int32_t* bxx = band(k, 0);
        const int32_t* byy = band(k, 1);
        const int32_t* bxy = band(k, 2);
        sxx = _mm_add_epi32(
            sxx, _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bxx + x - k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(bxx + x + k))));
        syy = _mm_add_epi32(
            syy, _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(byy + x - k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(byy + x + k))));
        sxy = _mm_add_epi32(
            sxy, _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bxy + x - k)),
                               _mm_loadu_si128(reinterpret_cast<const __m128i*>(bxy + x + k))));
      }
      // Keeps the order of operations of the scalar rule, so a pixel gets the same value here as
      // in the tail loop.
      for (int pair = 0; pair < 2; ++pair) {
        const __m128d a = _mm_div_pd(_mm_cvtepi32_pd(syy), divisor);
        const __m128d c = _mm_div_pd(_mm_cvtepi32_pd(sxx), divisor);
        const __m128d b = _mm_div_pd(_mm_cvtepi32_pd(sxy), divisor);
        const __m128d trace = _mm_add_pd(a, c);
        const __m128d determinant = _mm_sub_pd(_mm_mul_pd(a, c), _mm_mul_pd(b, b));
        const __m128d root =
            _mm_sqrt_pd(_mm_sub_pd(_mm_mul_pd(trace, trace), _mm_mul_pd(four, determinant)));
        _mm_storeu_pd(out + x + 2 * pair, _mm_mul_pd(half, _mm_sub_pd(trace, root)));
        // The conversion to double reads only the two low lanes, so the shift by 8 bytes brings
        // pixels 2 and 3 down for the second round.
        sxx = _mm_srli_si128(sxx, 8);
        syy = _mm_srli_si128(syy, 8);
        sxy = _mm_srli_si128(sxy, 8);
      }
    }
    // Handles the last 0 to 3 columns, or the whole row when fewer than four columns get a
    // response.
    for (; x < last; ++x) {
      for (int product = 0; product < 3; ++product) {
        sum[static_cast<std::size_t>(product)] = band(0, product)[x];
        for (int k = 1; k <= radius; ++k) {
          sum[static_cast<std::size_t>(product)] +=
              band(k, product)[x - k] + band(k, product)[x + k];
        }
      }
      const double a = static_cast<double>(sum[1]) / e;
      const double c = static_cast<double>(sum[0]) / e;
      const double b = static_cast<double>(sum[2]) / e;
      const double trace = a + c;
      out[x] = 0.5 * (trace - std::sqrt(trace * trace - 4.0 * (a * c - b * b)));
    }
  }
}

// Reads two pixels to each side of (x, y), with no bounds check.
double NulvexKeypointDetectorLayer::orientedFilterResponse(const BaseLayer<unsigned char>& image,
                                                           int x, int y,
                                                           const Kernel& kernel) const {
  double sum = 0.0;
  float absoluteSum = 0.0f;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      const float weight = kernel[r * 5 + c];
      const float product = weight * static_cast<float>(pixel(image, x - 2 + c, y - 2 + r));
      sum += product;
      absoluteSum += std::fabs(weight);
    }
  }
  // Scaled so that a clean step gives its height: with 200 above and 100 below, the first kernel
  // sums to 6 * 200 - 6 * 100 = 600, and 2 * 600 / 12 = 100.
  return 2.0 * sum / absoluteSum;
}

// Tests whether the strong gradients in the disc point in clearly different directions. Returns
// the response unchanged on success, 0 near the border or when the gradients are too weak, and -1
// when they are nearly parallel.
double NulvexKeypointDetectorLayer::validateCorner(const BaseLayer<unsigned char>& image,
                                                   double response, int radius, int x,
                                                   int y) const {
  // The disc plus the 5x5 kernels reaches radius + 2 pixels from the centre, and the reads below
  // are unchecked.
  if (!(x >= radius + 2 && x + radius + 2 < image.width && y >= radius + 3 &&
        y + radius + 2 < image.height)) {
    return 0.0;
  }
  // b grows with brightness to the left and c with brightness above; magnitude is the squared
  // length b * b + c * c.
  struct Direction {
    double b;
    double c;
    double magnitude;
  };
  // Small integer weights (the built-in kernels) make every product and both sums of
  // orientedFilterResponse exact integers: the filter is summed in integers over its non-zero
  // taps and divided as the scalar rule divides, which gives the same value.
  struct Tap {
    long offset;
    int weight;
  };
  std::array<std::array<Tap, 25>, 4> taps;
  std::array<int, 4> tapCounts{};
  std::array<double, 4> absoluteSums{};
  bool integral = true;
  const long rowStep = static_cast<long>(image.stride) * image.channels;
  // orientedKernels is a member, so its weights are examined on each call rather than assumed. One
  // unsuitable weight sends all four kernels to the scalar filter.
  for (int k = 0; k < 4 && integral; ++k) {
    float absoluteSum = 0.0f;
    for (int r = 0; r < 5; ++r) {
      for (int c = 0; c < 5; ++c) {
        const float weight = orientedKernels[k][r * 5 + c];
        absoluteSum += std::fabs(weight);
        // Weights up to 16 bound the sum by 25 * 16 * 255 = 102000, exact in int and float alike.
        // The negated comparison also turns a NaN weight down.
        if (!(std::fabs(weight) <= 16.0f) || weight != std::trunc(weight)) integral = false;
        if (weight != 0.0f) {
          taps[k][tapCounts[k]++] = {(r - 2) * rowStep + (c - 2) * image.channels,
                                     static_cast<int>(weight)};
        }
      }
    }
    absoluteSums[k] = absoluteSum;
  }
  const auto filter = [&](int px, int py, int k) {
    if (!integral) return orientedFilterResponse(image, px, py, orientedKernels[k]);
    const unsigned char* centre =
        image.data + (static_cast<long>(py) * image.stride + px) * image.channels;
    int sum = 0;
    for (int t = 0; t < tapCounts[k]; ++t) sum += taps[k][t].weight * centre[taps[k][t].offset];
    return 2.0 * static_cast<double>(sum) / absoluteSums[k];
  };

  const int limit = radius * radius + radius / 2;
  constexpr std::size_t kStackDirections = 64;  // discs up to radius 4
  std::size_t discSize = 0;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) discSize += i * i + j * j <= limit ? 1 : 0;
  }
  std::array<Direction, kStackDirections> stackDirections;
  // The heap is used only for large discs: radius 4 has 61 pixels and fits the stack array, radius
  // 5 has 89.
  std::vector<Direction> heapDirections(discSize > kStackDirections ? discSize : 0);
  Direction* directions =
      discSize > kStackDirections ? heapDirections.data() : stackDirections.data();
  std::size_t count = 0;
  double total = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j > limit) continue;
      const int px = x + j;
      const int py = y + i;
      const double f0 = filter(px, py, 0);
      const double f1 = filter(px, py, 1);
      const double f2 = filter(px, py, 2);
      const double f3 = filter(px, py, 3);
      // The two diagonal filters are projected on both axes and added to the straight ones, so all
      // four orientations contribute to one direction vector.
      const double c = f0 + f1 * diagonalWeight - f3 * diagonalWeight;
      const double b = f2 + f1 * diagonalWeight + f3 * diagonalWeight;
      const double m = c * c + b * b;
      directions[count++] = {b, c, m};
      total += m;
    }
  }
  const double n = static_cast<double>(count);
  const double mean = total / n;
  double deviation = 0.0;
  for (std::size_t k = 0; k < count; ++k) deviation += std::fabs(directions[k].magnitude - mean);
  // Keeps only directions well above the average. Magnitudes 100, 100 and 400 have mean 200 and
  // mean deviation 133.3, so the limit is 253.3 and only 400 passes. When all are equal the strict
  // comparison below keeps none, and the energy test returns 0.
  const double strongLimit = mean + 0.4 * (deviation / n);

  std::array<std::array<float, 2>, kStackDirections> stackUnits;
  std::vector<std::array<float, 2>> heapUnits(discSize > kStackDirections ? discSize : 0);
  std::array<float, 2>* units = discSize > kStackDirections ? heapUnits.data() : stackUnits.data();
  std::size_t unitCount = 0;
  double energy = 0.0;
  for (std::size_t k = 0; k < count; ++k) {
    const Direction& direction = directions[k];
    if (!(direction.magnitude > strongLimit)) continue;
    // The length cannot be 0: the limit is never negative, and only magnitudes above it get here.
    const float length =
        static_cast<float>(std::sqrt(direction.b * direction.b + direction.c * direction.c));
    units[unitCount++] = {static_cast<float>(direction.b) / length,
                          static_cast<float>(direction.c) / length};
    energy += direction.magnitude;
  }
  if (energy < 14800.0) return 0.0;
  double smallest = DBL_MAX;
  double secondSmallest = DBL_MAX;
  for (std::size_t a = 0; a < unitCount; ++a) {
    for (std::size_t b = a + 1; b < unitCount; ++b) {
      const float product = units[a][0] * units[b][0];
      // The absolute value treats opposite gradients as parallel, so the two sides of a thin line
      // do not count as different directions.
      const float cosine = std::fabs(product + units[a][1] * units[b][1]);
      if (cosine < smallest) {
        // The old minimum moves down a place first, otherwise the second smallest value would be
        // lost.
        secondSmallest = smallest;
        smallest = cosine;
      } else if (cosine < secondSmallest) {
        secondSmallest = cosine;
      }
    }
  }
  // At least two pairs must differ by about 37 degrees or more (cosine 0.8), so a single odd pair
  // is not enough. With fewer than three strong directions there is at most one pair, the value
  // stays DBL_MAX and the corner is refused.
  if (secondSmallest > 0.8) return -1.0;
  return response;
}

double NulvexKeypointDetectorLayer::checkResponse(
    double response, int x, int y, const NulvexLevelParameters& levelParameters) const {
  // Strong responses skip the costly direction test, and without an image there is nothing to test
  // against.
  if (response > levelParameters.validationThreshold || image == nullptr) return response;
  return validateCorner(*image, response, levelParameters.radius, x, y);
}

// Appends to `points`, then sorts and thins the whole list, so entries already in it take part.
// Null parameters select the layer's defaults.
void NulvexKeypointDetectorLayer::detect(const Layer<unsigned char>& levelImage,
                                         std::vector<InterestPoint>& points,
                                         const NulvexLevelParameters* levelParameters) {
  const NulvexLevelParameters p = levelParameters != nullptr ? *levelParameters : defaultParameters;
  parameters = p;
  // Only the pointer is kept; checkResponse below and later responseAtLevel calls read the image
  // through it.
  image = &levelImage;
  const int w = levelImage.width;
  const int h = levelImage.height;
  const int r = p.radius;
  if (r < 0 || r > kIntegerSumRadius || width != w || stride != w || height != h ||
      bufferType != BufferType::Grey) {
    assign(w, h, nullptr, 0, BufferType::Grey);  // zero-filled response map
  } else {
    // The map of the last detection, of the same size: only the border the responses leave
    // is cleared, the rest is written below.
    const int border = std::min(r + 1, (h + 1) / 2);
    const std::size_t rowBytes = static_cast<std::size_t>(w) * sizeof(double);
    for (int y = 0; y < h; ++y) {
      double* row = data + static_cast<long>(y) * stride;
      // The width test matches the early return of fillResponseMap: in such a narrow map no
      // response is written, so whole rows must be cleared or old values would remain. Low images
      // are covered by `border`, which then spans all rows: height 5 with radius 3 gives 3, and
      // rows 0..2 and 2..4 are cleared.
      if (y < border || y >= h - border || w <= 2 * (r + 1)) {
        std::memset(static_cast<void*>(row), 0, rowBytes);
      } else {
        std::fill(row, row + r + 1, 0.0);
        std::fill(row + w - (r + 1), row + w, 0.0);
      }
    }
  }
  // A negative radius leaves an all-zero map and adds no points.
  if (r < 0) return;

  fillResponseMap(levelImage, r);

  // The 3x3 neighbourhood must lie inside the map, also for a radius of 0.
  const int border = std::max(r, 1);
  for (int y = border; y < h - border; ++y) {
    for (int x = border; x < w - border; ++x) {
      const double a = responseAt(x, y);
      // Written as a negation so that a NaN response is skipped as well.
      if (!(a >= p.responseThreshold)) continue;
      bool maximum = true;
      for (int dy = -1; dy <= 1 && maximum; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // Only a strictly larger neighbour suppresses a pixel, so two equal adjacent maxima both
          // survive; thinByDistance may remove one of them later.
          if ((dx != 0 || dy != 0) && responseAt(x + dx, y + dy) > a) {
            maximum = false;
            break;
          }
        }
      }
      if (!maximum) continue;
      // Checked only now, because the direction test costs far more than the comparisons above.
      const double q = checkResponse(a, x, y, p);
      // With a positive threshold this drops the 0 and -1 by which validateCorner refuses a
      // corner.
      if (!(q >= p.responseThreshold)) continue;
      InterestPoint point;
      point.coordsPixel = {static_cast<float>(x), static_cast<float>(y)};
      point.level = level;
      point.size = 2 * r + 1;
      point.angle = 0.0;
      point.response = q;
      points.push_back(point);
    }
  }

  // Strongest first; equal responses keep their raster order, so detection is reproducible.
  std::stable_sort(
      points.begin(), points.end(),
      [](const InterestPoint& a, const InterestPoint& b) { return a.response > b.response; });
  thinByDistance(points, p.minDistance);
}

// Expects the points strongest first, since position in the list stands for strength. Compares
// pairs, so the cost can grow with the square of the count.
void NulvexKeypointDetectorLayer::thinByDistance(std::vector<InterestPoint>& points,
                                                 double minDistance) {
  if (!(minDistance > 0.0)) return;
  // The limit is inclusive and rounded down: 2.5 gives 6, so an offset of (2, 1) with 5 is too
  // close and (2, 2) with 8 is not. Whole pixel offsets lose nothing by the rounding.
  const long within = static_cast<long>(minDistance * minDistance);
  const std::size_t count = points.size();
  std::vector<char> removed(count, 0);
  // A point goes when any stronger (earlier) point lies within the distance, even one that
  // is itself removed.
  for (std::size_t i = count; i-- > 0;) {
    for (std::size_t j = i; j-- > 0;) {
      const long dx = static_cast<long>(points[j].coordsPixel[0] - points[i].coordsPixel[0]);
      const long dy = static_cast<long>(points[j].coordsPixel[1] - points[i].coordsPixel[1]);
      if (dx * dx + dy * dy <= within) {
        removed[i] = 1;
        break;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Compacts in place; kept never passes i, so no unread point is overwritten.
    if (!removed[i]) points[kept++] = points[i];
  }
  points.resize(kept);
}

// Walks the candidates in order twice, so they should come strongest first. The first pass gives
// each cell a small quota, the second fills up from what was left over. Points are appended to
// `selected`, and those of the second pass follow all of the first, so the result is not sorted by
// strength as a whole.
void NulvexKeypointDetectorLayer::selectKeypoints(const std::vector<InterestPoint>& candidates,
                                                  std::vector<InterestPoint>& selected,
                                                  const NulvexLevelParameters* levelParameters,
                                                  unsigned char* selectedFlags,
                                                  unsigned char* fullCells) const {
  const NulvexLevelParameters& p =
      levelParameters != nullptr ? *levelParameters : defaultParameters;
  const int g = std::max(p.gridSize, 1);
  std::vector<int> counters(static_cast<std::size_t>(g) * g, 0);
  std::vector<unsigned char> flags(candidates.size(), 0);
  // The grid spans the response map, so detect must have set the layer's size; with a size of 0
  // all points share one cell.
  const double columnScale = width > 0 ? static_cast<double>(g) / width : 0.0;
  const double rowScale = height > 0 ? static_cast<double>(g) / height : 0.0;
  const auto cellOf = [&](const InterestPoint& point) {
    const int column =
        std::clamp(static_cast<int>(std::floor(point.coordsPixel[0] * columnScale)), 0, g - 1);
    const int row =
        std::clamp(static_cast<int>(std::floor(point.coordsPixel[1] * rowScale)), 0, g - 1);
    // Cells are numbered column by column, and fullCells uses the same order. In a 640 x 480 map
    // with 8 cells a side, the point (200, 479) falls in column 2, row 7, which is cell 23.
    return static_cast<std::size_t>(column) * g + row;
  };

  // Computed in 64 bits, since quota times cells can exceed an int. Once every cell has its quota,
  // the rest of the list need not be scanned.
  const long long passOneLimit = static_cast<long long>(p.cellQuota) * g * g;
  long long taken = 0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    int& counter = counters[cellOf(candidates[k])];
    if (counter >= p.cellQuota) continue;
    ++counter;
    flags[k] = 1;
    selected.push_back(candidates[k]);
    ++taken;
    if (taken >= passOneLimit || taken >= p.maxPoints) break;
  }

  // Counts the whole output list, including points that were in it before the call.
  const auto enough = [&] { return static_cast<long long>(selected.size()) >= p.maxPoints; };
  if (!enough()) {
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (flags[k]) continue;
      int& counter = counters[cellOf(candidates[k])];
      // The counters carry on from the first pass, so cellCapacity limits both passes together:
      // after a quota of 2, a capacity of 6 admits four more.
      if (counter < p.cellCapacity) {
        ++counter;
        flags[k] = 1;
        selected.push_back(candidates[k]);
      }
      if (enough()) break;
    }
  }

  // The caller's arrays must hold one byte per candidate and one per grid cell (g * g).
  if (selectedFlags != nullptr) std::copy(flags.begin(), flags.end(), selectedFlags);
  if (fullCells != nullptr) {
    for (std::size_t cell = 0; cell < counters.size(); ++cell) {
      fullCells[cell] = counters[cell] >= p.cellCapacity ? 1 : 0;
    }
  }
}

// Reads the map and image of the last detect call, and can return the 0 or -1 of validateCorner
// instead of the stored response.
double NulvexKeypointDetectorLayer::responseAtLevel(int x, int y, int fromLevel) const {
  if (fromLevel != level) {
    // Each level halves the size: x = 101 from level 0 becomes 25 on level 2, and 25 from level 2
    // becomes 100 on level 0.
    const double factor = level < fromLevel ? std::ldexp(1.0, fromLevel - level)
                                            : 1.0 / std::ldexp(1.0, level - fromLevel);
    x = static_cast<int>(x * factor);
    y = static_cast<int>(y * factor);
  }
  if (!(x >= 1 && x < width - 1 && y >= 1 && y < height - 1)) return 0.0;
  const double d = responseAt(x, y);
  // The same threshold rule as in checkResponse, so a weak response is validated here as it was
  // during detection.
  if (d <= parameters.validationThreshold && image != nullptr) {
    return validateCorner(*image, d, parameters.radius, x, y);
  }
  return d;
}

}  // namespace velmar
