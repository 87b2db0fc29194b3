/*
 * Checks the patch search on random images and on a photo, from single correlations up to
 * sub-pixel positions. The vector and scalar correlations are compared exactly with each other,
 * and search scores with an independent double-precision correlation. The position tests cut a
 * patch from a known place and pass a window that starts a few pixels up and left of it, so the
 * expected answer is that offset. `texturedPlaces` and `cornerPlaces` pick spots with enough grey
 * variation for a clear peak. Further tests cover early rejections, masks and the sparse search of
 * `PatchSamples`.
 */
#include "engine/tracking/patch_correlation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/tracking/patch_samples.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using tracking_test::loadGreyPhoto;
using tracking_test::randomImage;
using tracking_test::sampleBilinear;

std::vector<unsigned char> crop(const Layer<unsigned char>& image, int x, int y, int n) {
  std::vector<unsigned char> patch(static_cast<std::size_t>(n * n));
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c)
      patch[static_cast<std::size_t>(r * n + c)] = image.row(y + r)[x + c];
  }
  return patch;
}

// Plain normalised cross-correlation in double precision, for the score.
double referenceNcc(const std::vector<unsigned char>& patch, const unsigned char* window,
                    int stride, int n) {
  double mp = 0, mi = 0;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      mp += patch[static_cast<std::size_t>(r * n + c)];
      mi += window[r * stride + c];
    }
  }
  // Keeps the fractional means, while the searched code truncates them to integers; scores
  // compared with this one therefore need a tolerance.
  mp /= n * n;
  mi /= n * n;
  double s = 0, qp = 0, qi = 0;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      const double dp = patch[static_cast<std::size_t>(r * n + c)] - mp;
      const double di = window[r * stride + c] - mi;
      s += dp * di;
      qp += dp * dp;
      qi += di * di;
    }
  }
  return s / std::sqrt(qp * qi);
}

// Top-left corners of n x n patches whose grey deviation is at least minDeviation, scanned on
// a grid inside a margin: places where a correlation search is well posed.
std::vector<std::array<int, 2>> texturedPlaces(const Layer<unsigned char>& photo, int n,
                                               double minDeviation, std::size_t count) {
  std::vector<std::array<int, 2>> places;
  // The margin of 40 leaves room for search windows that begin up to 7 pixels before a place and
  // span at most 20. Fewer than `count` places may come back, so callers assert the size or use
  // `at`, which throws.
  for (int y = 40; y + 40 < photo.height && places.size() < count; y += 37) {
    for (int x = 40; x + 40 < photo.width && places.size() < count; x += 41) {
      double sum = 0, squares = 0;
      for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) {
          const double v = photo.row(y + r)[x + c];
          sum += v;
          squares += v * v;
        }
      }
      const double mean = sum / (n * n);
      // Variance is the mean square less the squared mean: half the pixels at 100 and half at 160
      // give 17800 - 16900 = 900, a deviation of 30.
      if (std::sqrt(squares / (n * n) - mean * mean) >= minDeviation) places.push_back({x, y});
    }
  }
  return places;
}

// Top-left corners of n x n patches whose structure tensor (central differences) has the
// largest smaller eigenvalue, at least 16 pixels apart: the best-posed places to search.
std::vector<std::array<int, 2>> cornerPlaces(const Layer<unsigned char>& photo, int n,
                                             std::size_t count) {
  std::vector<std::pair<double, std::array<int, 2>>> ranked;
  for (int y = 30; y + 30 < photo.height; y += 16) {
    for (int x = 30; x + 30 < photo.width; x += 16) {
      double a = 0, b = 0, c = 0;
      for (int r = 0; r < n; ++r) {
        for (int k = 0; k < n; ++k) {
          const double gx = photo.row(y + r)[x + k + 1] - photo.row(y + r)[x + k - 1];
          const double gy = photo.row(y + r + 1)[x + k] - photo.row(y + r - 1)[x + k];
          a += gx * gx;
          b += gx * gy;
          c += gy * gy;
        }
      }
      // The smaller eigenvalue of [[a, b], [b, c]] is large only when grey values change in two
      // directions: a straight vertical edge with a = 200, b = c = 0 gives 0, while a = c = 100, b
      // = 0 gives 100.
      ranked.push_back({(a + c - std::sqrt((a - c) * (a - c) + 4 * b * b)) / 2, {x, y}});
    }
  }
  std::sort(ranked.begin(), ranked.end(),
            [](const auto& l, const auto& r) { return l.first > r.first; });
  std::vector<std::array<int, 2>> places;
  for (std::size_t i = 0; i < ranked.size() && places.size() < count; ++i)
    places.push_back(ranked[i].second);
  return places;
}

TEST(CorrelatePatch, VectorPathEqualsGeneralPathOnOddStrides) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> maskBit(0, 3);
  // Stride 8 leaves x = 0 as the single column position; the odd strides make the window rows
  // start at changing alignments.
  const int strides[] = {8, 9, 13, 31, 67};
  for (int stride : strides) {
    const Layer<unsigned char> image = randomImage(stride, 21, static_cast<uint32_t>(stride));
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<unsigned char> patch(64), mask(64);
      for (int i = 0; i < 64; ++i) {
        patch[static_cast<std::size_t>(i)] = static_cast<unsigned char>(byte(rng));
        // Mask bytes other than 1 (0, 2, 255) must all count as masked out.
        const int bit = maskBit(rng);
        mask[static_cast<std::size_t>(i)] = bit == 0 ? 0 : bit == 1 ? 2 : bit == 2 ? 255 : 1;
      }
      if (trial == 0) std::fill(mask.begin(), mask.end(), 0);  // nothing takes part
      // x runs up to stride - 8 and y up to 13, so the lowest window ends on row 20 of the 21 and
      // no window leaves the image.
      const int x = trial % (stride - 7);
      const int y = trial % 14;
      // Drawn at random rather than taken from the patch: the two forms must agree for any mean in
      // 0..255, centred or not.
      const int patchMean = byte(rng);
      for (bool useMask : {false, true}) {
        const float vector = correlatePatch(x, y, patch.data(), image.data, stride, 8, patchMean,
                                            useMask, mask.data());
        const float scalar = correlatePatchScalar(x, y, patch.data(), image.data, stride, 8,
                                                  patchMean, useMask, mask.data());
        // Exact float equality holds because both forms reach the same integer sums and share the
        // final division.
        ASSERT_EQ(vector, scalar) << "stride " << stride << " trial " << trial << " mask "
                                  << useMask;
      }
    }
  }
}

TEST(SearchPatch, RejectsPatchesWithoutStructure) {
  const Layer<unsigned char> image = randomImage(18, 18, 4);
  struct Case {
    std::string what;
    std::vector<unsigned char> patch;
    std::vector<unsigned char> mask;  // empty: no mask
    bool searched;                    // the score is written
  };
  std::vector<unsigned char> varied = crop(image, 3, 3, 8);
  // Index i * 9 moves one row down and one column right through the 8 x 8 mask: 0, 9, 18, up to 63
  // for i = 7.
  auto maskWith = [](int usable) {
    std::vector<unsigned char> mask(64, 0);
    for (int i = 0; i < usable; ++i) mask[static_cast<std::size_t>(i * 9)] = 1;  // a diagonal
    return mask;
  };
  const std::vector<Case> cases = {
      {"uniform patch", std::vector<unsigned char>(64, 90), {}, false},
      {"all-zero patch", std::vector<unsigned char>(64, 0), {}, false},
      {"3 usable pixels", varied, maskWith(3), false},
      {"4 usable pixels", varied, maskWith(4), true},
      {"uniform under the mask",
       [&] {
         std::vector<unsigned char> p = varied;
         // Flattens just the eight pixels the mask lets through; the rest still vary, so only a
         // deviation computed under the mask is 0.
         for (int i = 0; i < 8; ++i) p[static_cast<std::size_t>(i * 9)] = 50;
         return p;
       }(),
       maskWith(8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Scores written by a search are 0 or more, so -1 surviving the call shows that the patch was
    // rejected before any search.
    double score = -1.0;
    const bool useMask = !c.mask.empty();
    const PatchOffset found =
        searchPatch(c.patch.data(), image.data, image.stride, 18, 18, score, 8, 0.0, useMask,
                    useMask ? c.mask.data() : nullptr, false);
    if (c.searched) {
      EXPECT_GE(score, 0.0);
      EXPECT_FALSE(isNoMatch(found));
    } else {
      EXPECT_EQ(score, -1.0);
      EXPECT_TRUE(isNoMatch(found));
    }
  }
}

TEST(SearchPatch, FindsTheCutPositionAndScoresLikeNcc) {
  const Layer<unsigned char> photo = loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  // 18x18 windows around 8x8 patches cut at known places; the patch sits at (5, 6).
  const auto places = texturedPlaces(photo, 8, 25.0, 12);
  ASSERT_EQ(places.size(), 12u);
  for (const auto& place : places) {
    const std::vector<unsigned char> patch = crop(photo, place[0], place[1], 8);
    // Starting 5 pixels left of the patch and 6 above it puts the match at (5, 6). Positions run
    // 0..10 on both axes, so it lies off the border and gets refined.
    const unsigned char* window = photo.row(place[1] - 6) + (place[0] - 5);
    double score = 0.0;
    const PatchOffset found = searchPatch(patch.data(), window, photo.stride, 18, 18, score, 8, 0.9,
                                          false, nullptr, false);
    ASSERT_FALSE(isNoMatch(found)) << place[0] << "," << place[1];
    EXPECT_NEAR(found[0], 5.0f, 0.5f);
    EXPECT_NEAR(found[1], 6.0f, 0.5f);
    // The score belongs to the whole-pixel position, where patch and window are identical, so its
    // correlation equals the patch's deviation and maps to 1.
    EXPECT_NEAR(score, 1.0, 1e-3);
    // A position elsewhere scores as the plain correlation does (integer means aside).
    double elsewhere = 0.0;
    // An 8 x 8 window allows one position, so the search reduces to a single correlation at this
    // spot, 4 pixels left of the patch and 3 above it.
    const unsigned char* other = window + 3 * photo.stride + 1;
    searchPatch(patch.data(), other, photo.stride, 8, 8, elsewhere, 8, 0.0, false, nullptr, false);
    EXPECT_NEAR(elsewhere, (referenceNcc(patch, other, photo.stride, 8) + 1) / 2, 0.02);
  }
}

TEST(SearchPatch, SubPixelShiftsAreRecovered) {
  // Corner-like places of the smoothed photo: the correlation peak is then round and single.
  const Layer<unsigned char> sharp = loadGreyPhoto("astronaut.png");
  ASSERT_GT(sharp.width, 0);
  Layer<unsigned char> photo(sharp.width, sharp.height);
  cmp::binomialBlur5x5(sharp.data, photo.data, sharp.width, sharp.height);
  const auto places = cornerPlaces(photo, 8, 12);
  ASSERT_EQ(places.size(), 12u);
  // Each component stays below half a pixel, so the nearest whole-pixel position remains (5, 5)
  // and the fraction has to come from the refinement.
  const double shifts[][2] = {{0.0, 0.0}, {0.3, -0.2}, {-0.4, 0.25}, {0.15, 0.45}, {-0.25, -0.35}};
  std::vector<double> errors;
  for (const auto& shift : shifts) {
    for (const auto& place : places) {
      const std::vector<unsigned char> patch = crop(photo, place[0], place[1], 8);
      // Window pixel (u, v) shows the photo at (place - 5 + u - dx, place - 5 + v - dy): the
      // patch lies at (5 + dx, 5 + dy).
      Layer<unsigned char> window(18, 18);
      for (int v = 0; v < 18; ++v) {
        for (int u = 0; u < 18; ++u) {
          double value = 0.0;
          sampleBilinear(photo, place[0] - 5 + u - shift[0], place[1] - 5 + v - shift[1], value);
          window.row(v)[u] = static_cast<unsigned char>(std::lround(value));
        }
      }
      double score = 0.0;
      const PatchOffset found = searchPatch(patch.data(), window.data, window.stride, 18, 18, score,
                                            8, 0.8, false, nullptr, false);
      ASSERT_FALSE(isNoMatch(found)) << place[0] << "," << place[1];
      // Errors are kept per axis: 5 shifts at 12 places on 2 axes give 120 values, whose median is
      // read at index 60 after sorting.
      errors.push_back(std::fabs(found[0] - 5.0 - shift[0]));
      errors.push_back(std::fabs(found[1] - 5.0 - shift[1]));
    }
  }
  // Axis-wise parabolas through the scores are biased where the peak is elongated or tilted, so
  // single places may be off by more; the bulk must be well inside a pixel and none may land
  // on a wrong integer position. Without refinement, or with its sign reversed, the median
  // error would exceed 0.2 pixels.
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.12);
  EXPECT_LT(errors.back(), 1.0);
}

TEST(SearchPatch, ScoreOnlyBorderAndSmallWindows) {
  const Layer<unsigned char> photo = loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  const std::array<int, 2> place = texturedPlaces(photo, 8, 25.0, 1).at(0);
  const std::vector<unsigned char> patch = crop(photo, place[0], place[1], 8);
  const unsigned char* window = photo.row(place[1] - 5) + place[0] - 5;
  // Starts at the patch itself, so the best position is (0, 0), which is on the border whatever
  // the window's size; no refinement then disturbs the exact comparison.
  const unsigned char* atPatch = photo.row(place[1]) + place[0];
  const float nan = std::nanf("");
  struct Case {
    std::string what;
    const unsigned char* window;
    int width, height;
    double threshold;
    bool scoreOnly;
    PatchOffset expected;  // NaN pair: no match
    bool scoreWritten;
  };
  // A perfect match scores 1, so threshold 1.01 forces a rejection after a full search. The 7-wide
  // window is rejected without a search yet sets the score to 0, which also counts as written.
  const std::vector<Case> cases = {
      {"score only, accepted", window, 18, 18, 0.9, true, {0.0f, 0.0f}, true},
      {"score only, rejected", window, 18, 18, 1.01, true, {nan, nan}, true},
      {"rejected", window, 18, 18, 1.01, false, {nan, nan}, true},
      // One position, on the border: returned as it is.
      {"window of the patch's size", atPatch, 8, 8, 0.9, false, {0.0f, 0.0f}, true},
      {"best on the window's border", atPatch, 12, 12, 0.9, false, {0.0f, 0.0f}, true},
      {"window narrower than the patch", window, 7, 18, 0.0, false, {nan, nan}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double score = -1.0;
    const PatchOffset found = searchPatch(patch.data(), c.window, photo.stride, c.width, c.height,
                                          score, 8, c.threshold, false, nullptr, c.scoreOnly);
    // NaN compares unequal even to itself, so a no-match result cannot be checked with
    // `EXPECT_EQ`.
    if (std::isnan(c.expected[0])) {
      EXPECT_TRUE(isNoMatch(found));
    } else {
      EXPECT_EQ(found, c.expected);
    }
    EXPECT_EQ(score != -1.0, c.scoreWritten);
  }
}

TEST(SearchPatch, OtherPatchSizesAndMasksFindTheirPlace) {
  const Layer<unsigned char> photo = loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  // Size 8 takes the vector path, 5 and 11 the scalar one. The block masked out below is 2 x 2, 4
  // x 4 and 5 x 5 pixels for the three sizes.
  for (int n : {5, 8, 11}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::array<int, 2> place = texturedPlaces(photo, n, 30.0, 1).at(0);
    std::vector<unsigned char> patch = crop(photo, place[0], place[1], n);
    std::vector<unsigned char> mask(static_cast<std::size_t>(n * n), 1);
    // Mask out a block and scribble over it: only the usable pixels may count.
    for (int r = 0; r < n / 2; ++r) {
      for (int c = 0; c < n / 2; ++c) {
        mask[static_cast<std::size_t>(r * n + c)] = 0;
        patch[static_cast<std::size_t>(r * n + c)] =
            static_cast<unsigned char>((r * 77 + c * 31) % 256);
      }
    }
    double score = 0.0;
    // Puts the match at (7, 4). Even for n = 11 the 20 x 16 window has positions 0..9 by 0..5, so
    // the match stays off the border.
    const unsigned char* window = photo.row(place[1] - 4) + (place[0] - 7);
    const PatchOffset found = searchPatch(patch.data(), window, photo.stride, 20, 16, score, n,
                                          0.95, true, mask.data(), false);
    ASSERT_FALSE(isNoMatch(found));
    EXPECT_NEAR(found[0], 7.0f, 0.5f);
    EXPECT_NEAR(found[1], 4.0f, 0.5f);
  }
}

// Samples of the photo around `place`, at positions relative to that place.
PatchSamples samplesAround(const Layer<unsigned char>& photo, int px, int py, int count,
                           uint32_t seed) {
  std::mt19937 rng(seed);
  // Offsets of -12..12 are stored as 28..52, so even the shifts of 10 used below keep the samples
  // within 18..62 of the 100 x 100 image.
  std::uniform_int_distribution<int> offset(-12, 12);
  PatchSamples samples;
  for (int i = 0; i < count; ++i) {
    const int x = offset(rng), y = offset(rng);
    samples.samples.push_back({photo.row(py + y)[px + x], x + 40, y + 40});
  }
  return samples;
}

TEST(PatchSamples, RecoversTheShiftOfTheSamples) {
  const Layer<unsigned char> photo = loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  struct Case {
    int dx, dy;
  };
  const Case cases[] = {{0, 0}, {3, -7}, {-10, 9}, {9, -10}, {-6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.dx) + "," + std::to_string(c.dy));
    // With dx = 3 the searched image starts at photo column 217, so a sample taken at column 260
    // and stored at x = 40 appears at 43.
    const PatchSamples samples = samplesAround(photo, 260, 200, 60, 5);
    // The searched image shows the photo so that a sample at (x, y) appears at (x + dx, y + dy).
    const unsigned char* origin = photo.row(200 - 40 - c.dy) + (260 - 40 - c.dx);
    double score = 0.0;
    const PatchOffset found = samples.search(origin, photo.stride, 100, 100, score, 0.85, 20);
    ASSERT_FALSE(isNoMatch(found));
    EXPECT_NEAR(found[0], c.dx, 0.5);
    EXPECT_NEAR(found[1], c.dy, 0.5);
    EXPECT_NEAR(score, 1.0, 1e-3);
  }
}

TEST(PatchSamples, RejectsTooFewOrFlatSamplesAndLowScores) {
  const Layer<unsigned char> photo = loadGreyPhoto("astronaut.png");
  ASSERT_GT(photo.width, 0);
  const unsigned char* origin = photo.row(100) + 100;
  // Gives each value its own column, since at most seven are passed: the fifth, i = 4, sits at
  // (24, 21).
  auto samplesWith = [](std::vector<int> values) {
    PatchSamples samples;
    int i = 0;
    for (int value : values) samples.samples.push_back({value, 20 + i % 7, 20 + (i * 3) % 11}), ++i;
    return samples;
  };
  struct Case {
    std::string what;
    PatchSamples samples;
    double threshold;
    bool scoreWritten;
  };
  // Three samples or a single grey value must leave the score untouched; the seven varied values
  // get a score and then fail the threshold.
  const std::vector<Case> cases = {
      {"3 samples", samplesWith({10, 200, 90}), 0.0, false},
      {"one grey value", samplesWith({80, 80, 80, 80, 80}), 0.0, false},
      {"score below the threshold", samplesWith({10, 200, 90, 30, 250, 0, 120}), 1.01, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    double score = -1.0;
    EXPECT_TRUE(isNoMatch(c.samples.search(origin, photo.stride, 60, 60, score, c.threshold, 20)));
    EXPECT_EQ(score != -1.0, c.scoreWritten);
  }
  // Samples that leave the image do not count; none inside gives 0.
  const PatchSamples outside = samplesWith({10, 200, 90, 30});
  EXPECT_EQ(correlateSparse(1000, 0, outside, origin, photo.stride, 60, 60, 82), 0.0f);
}

}  // namespace
}  // namespace velmar
