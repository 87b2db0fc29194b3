/*
 * Compares the two segment-test detectors with slow reference versions written straight from the
 * definition. The references take the ring and arc length as parameters, so one pair of functions
 * covers both the 16-pixel ring with arc 9 and the 8-pixel ring with arc 5. Hand-made images pin
 * down contrast limits, arc wrap-around, borders and ties, while seeded random images compare
 * whole corner lists and scores. Suppression is checked against an independent flood fill over the
 * detected corners.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "engine/features/agast_detector.h"
#include "engine/features/oast_detector.h"
#include "engine/features/segment_test.h"

namespace {

// Ring geometry of the two masks, written out independently of the detectors.
const std::vector<AstCorner> kRing16 = {{-3, 0}, {-3, -1}, {-2, -2}, {-1, -3}, {0, -3}, {1, -3},
                                        {2, -2}, {3, -1},  {3, 0},   {3, 1},   {2, 2},  {1, 3},
                                        {0, 3},  {-1, 3},  {-2, 2},  {-3, 1}};
// Listed in ring order, since the reference test walks consecutive entries as an arc.
const std::vector<AstCorner> kRing8 = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1},
                                       {1, 0},  {1, 1},   {0, 1},  {-1, 1}};

struct Image {
  int width, height;
  std::vector<unsigned char> pixels;
  Image(int w, int h, unsigned char fill = 0) : width(w), height(h), pixels(w * h, fill) {}
  unsigned char& at(int x, int y) { return pixels[y * width + x]; }
  const unsigned char* ptr(int x, int y) const { return pixels.data() + y * width + x; }
};

Image randomBlocks(int w, int h, unsigned seed) {
  // Piecewise-constant noise with a little jitter: plenty of corners of all strengths.
  std::mt19937 rng(seed);
  Image img(w, h);
  // The extra column and row hold the partial blocks at the right and bottom: for w = 7 there are
  // 3 block columns, and x = 6 falls in column 2.
  std::vector<int> block((w / 3 + 1) * (h / 3 + 1));
  for (auto& v : block) v = static_cast<int>(rng() % 256);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The jitter runs from -4 to 4, so the sum can leave the byte range and is clamped before
      // the cast; without that, 258 would wrap to 2.
      const int v = block[(y / 3) * (w / 3 + 1) + x / 3] + static_cast<int>(rng() % 9) - 4;
      img.at(x, y) = static_cast<unsigned char>(std::clamp(v, 0, 255));
    }
  return img;
}

// The segment test by its definition: some arc of `arc` ring pixels all brighter or all darker.
bool referenceIsCorner(const Image& img, int x, int y, int b, const std::vector<AstCorner>& ring,
                       int arc) {
  // Held as int so that c + b may exceed 255 and c - b may go below 0 without wrapping.
  const int c = img.pixels[y * img.width + x];
  const int n = static_cast<int>(ring.size());
  for (int start = 0; start < n; ++start) {
    bool allBright = true, allDark = true;
    for (int k = 0; k < arc; ++k) {
      // The modulo lets an arc run over the end of the ring: start 6 with arc 5 on 8 pixels visits
      // 6, 7, 0, 1, 2.
      const AstCorner& d = ring[(start + k) % n];
      const int p = img.pixels[(y + d.y) * img.width + x + d.x];
      allBright = allBright && p > c + b;
      allDark = allDark && p < c - b;
    }
    if (allBright || allDark) return true;
  }
  return false;
}

// The score by its definition: binary search between the threshold and 255.
int referenceScore(const Image& img, int x, int y, int threshold,
                   const std::vector<AstCorner>& ring, int arc) {
  // low is the starting threshold or a value that passed; high is 255 or a value that failed. No
  // byte can differ from another by more than 255, so 255 itself cannot pass and the best score is
  // 254.
  int low = threshold, high = 255;
  int t = (low + high) / 2;
  for (;;) {
    if (referenceIsCorner(img, x, y, t, ring, arc)) {
      low = t;
    } else {
      high = t;
    }
    // The bounds meet when the only candidate fails: from 254, t is 254, and a failure sets high
    // to 254. Stopping at adjacent bounds also matters because t would then stay at low forever.
    if (low == high - 1 || low == high) return low;
    t = (low + high) / 2;
  }
}

TEST(AstDetectorTest, UniformImageHasNoCornersAndScoresTheThreshold) {
  Image img(20, 20, 100);
  for (int threshold : {0, 10, 40}) {
    OastDetector9_16 oast(20, 20, threshold);
    AgastDetector5_8 agast(20, 20, threshold);
    EXPECT_TRUE(oast.detect(img.pixels.data()).empty());
    EXPECT_TRUE(agast.detect(img.pixels.data()).empty());
    // A flat pixel fails even at threshold 0, so the score falls back to the starting threshold.
    EXPECT_EQ(oast.cornerScore(img.ptr(10, 10)), threshold);
    EXPECT_EQ(agast.cornerScore(img.ptr(10, 10)), threshold);
  }
}

TEST(AstDetectorTest, SinglePixelOfFullContrastIsACornerOfScore254) {
  for (const auto& [background, spot] : {std::pair{0, 255}, std::pair{255, 0}}) {
    Image img(15, 15, static_cast<unsigned char>(background));
    img.at(7, 7) = static_cast<unsigned char>(spot);
    OastDetector9_16 oast(15, 15, 0);
    AgastDetector5_8 agast(15, 15, 0);
    EXPECT_EQ(oast.detect(img.pixels.data()), std::vector<AstCorner>({{7, 7}}));
    EXPECT_EQ(agast.detect(img.pixels.data()), std::vector<AstCorner>({{7, 7}}));
    // The contrast is 255 and the comparison strict: 255 > 0 + 254 holds, 255 > 0 + 255 does not.
    // The dark spot mirrors this.
    EXPECT_EQ(oast.cornerScore(img.ptr(7, 7)), 254);
    EXPECT_EQ(agast.cornerScore(img.ptr(7, 7)), 254);
  }
}

TEST(AstDetectorTest, ArcLengthAndStrictContrastDecide) {
  // Centre 100, threshold 20: ring pixels of value `value` on an arc, the rest 100.
  struct Case {
    bool bigRing;
    int start, length, value;
    bool corner;
  };
  // Arcs one pixel short must fail and full arcs pass, including those that wrap, such as start 12
  // with length 9, which covers 12 to 15 and 0 to 4. The values 120 and 80 lie exactly at the
  // threshold and fail, while 121 and 79 pass.
  const Case cases[] = {
      {true, 0, 8, 200, false},  {true, 0, 9, 200, true},   {true, 12, 8, 200, false},
      {true, 12, 9, 200, true},  {true, 15, 9, 200, true},  {true, 9, 16, 0, true},
      {true, 0, 16, 120, false}, {true, 0, 16, 121, true},  {true, 0, 16, 80, false},
      {true, 0, 16, 79, true},   {false, 0, 4, 200, false}, {false, 0, 5, 200, true},
      {false, 6, 4, 0, false},   {false, 6, 5, 0, true},    {false, 7, 8, 120, false},
  };
  for (const Case& c : cases) {
    const std::vector<AstCorner>& ring = c.bigRing ? kRing16 : kRing8;
    Image img(9, 9, 100);
    // With the centre at (4, 4) in a 9 by 9 image, the ring of radius 3 spans 1 to 7 and the
    // centre is inside the scanned area.
    for (int k = 0; k < c.length; ++k) {
      const AstCorner& d = ring[(c.start + k) % ring.size()];
      img.at(4 + d.x, 4 + d.y) = static_cast<unsigned char>(c.value);
    }
    std::unique_ptr<AstDetector> detector;
    if (c.bigRing) {
      detector = std::make_unique<OastDetector9_16>(9, 9, 20);
    } else {
      detector = std::make_unique<AgastDetector5_8>(9, 9, 20);
    }
    const auto& corners = detector->detect(img.pixels.data());
    // Only the centre is looked up, because the painted arc may turn other scanned pixels into
    // corners too.
    const bool found = std::find(corners.begin(), corners.end(), AstCorner{4, 4}) != corners.end();
    EXPECT_EQ(found, c.corner) << "ring " << ring.size() << " start " << c.start << " length "
                               << c.length << " value " << c.value;
  }
}

TEST(AstDetectorTest, BordersAndSmallImages) {
  // Bright spots on every row; the scan keeps the border.
  for (int height : {3, 6, 7, 9}) {
    Image img(12, height, 0);
    // Even rows get their spot at x = 3 and odd rows at x = 7, so vertically adjacent spots stay
    // apart.
    for (int y = 0; y < height; ++y) img.at(3 + 4 * (y % 2), y) = 255;
    OastDetector9_16 oast(12, height, 10);
    AgastDetector5_8 agast(12, height, 10);
    for (const AstCorner& c : oast.detect(img.pixels.data())) {
      EXPECT_GE(c.y, 3);
      EXPECT_LT(c.y, height - 3);
    }
    // With a border of 3 on each side, a height of 6 or less leaves no row to scan.
    if (height <= 6) {
      EXPECT_TRUE(oast.corners.empty()) << height;
    }
    for (const AstCorner& c : agast.detect(img.pixels.data())) {
      EXPECT_GE(c.y, 1);
      EXPECT_LT(c.y, height - 1);
    }
    // Only row 1 is scanned, and its spot at x = 7 has eight dark neighbours.
    if (height == 3) {
      EXPECT_FALSE(agast.corners.empty());
    }
  }
  EXPECT_EQ(OastDetector9_16(10, 10, 0).borderWidth(), 3);
  EXPECT_EQ(AgastDetector5_8(10, 10, 0).borderWidth(), 1);
}

TEST(AstDetectorTest, DetectAndScoresMatchTheDefinitionOnRandomImages) {
  // A 7 by 7 image leaves exactly one pixel, (3, 3), for the big ring.
  const int sizes[][2] = {{7, 7}, {23, 17}, {37, 29}, {64, 11}, {101, 53}};
  unsigned seed = 1;
  for (const auto& size : sizes) {
    const Image img = randomBlocks(size[0], size[1], seed++);
    for (int threshold : {0, 7, 30, 90}) {
      OastDetector9_16 oast(img.width, img.height, threshold);
      AgastDetector5_8 agast(img.width, img.height, threshold);
      std::vector<AstCorner> expected16, expected8;
      for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
          if (x >= 3 && y >= 3 && x < img.width - 3 && y < img.height - 3 &&
              referenceIsCorner(img, x, y, threshold, kRing16, 9))
            expected16.push_back({x, y});
          if (x >= 1 && y >= 1 && x < img.width - 1 && y < img.height - 1 &&
              referenceIsCorner(img, x, y, threshold, kRing8, 5))
            expected8.push_back({x, y});
        }
      // The vectors are compared element by element, so raster order is checked along with the
      // corner set.
      ASSERT_EQ(oast.detect(img.pixels.data()), expected16);
      ASSERT_EQ(oast.detectScalar(img.pixels.data()), expected16);
      ASSERT_EQ(agast.detect(img.pixels.data()), expected8);
    }
    // Scores, at thresholds including ones BRISK uses (t - 1 with t = 0, 1) and the top.
    for (int threshold : {-1, 0, 5, 40, 254, 255}) {
      OastDetector9_16 oast(img.width, img.height, threshold);
      AgastDetector5_8 agast(img.width, img.height, threshold);
      // A margin of 3 keeps the larger ring inside the image, and the smaller ring then fits as
      // well.
      for (int y = 3; y < img.height - 3; ++y)
        for (int x = 3; x < img.width - 3; ++x) {
          ASSERT_EQ(oast.cornerScore(img.ptr(x, y)),
                    referenceScore(img, x, y, threshold, kRing16, 9))
              << x << "," << y << " t " << threshold;
          ASSERT_EQ(agast.cornerScore(img.ptr(x, y)),
                    referenceScore(img, x, y, threshold, kRing8, 5));
          // The SSE2 scores and their scalar twins agree.
          ASSERT_EQ(oast.cornerScore(img.ptr(x, y)), (segment_test::cornerScoreScalar<16, 9>(
                                                         img.ptr(x, y), oast.offsets, threshold)));
          ASSERT_EQ(
              agast.cornerScore(img.ptr(x, y)),
              (segment_test::cornerScoreScalar<8, 5>(img.ptr(x, y), agast.offsets, threshold)));
        }
    }
  }
}

TEST(AstDetectorTest, EqualNeighboursLeaveOneMaximumTheLaterOne) {
  struct Case {
    std::vector<AstCorner> spots;
    AstCorner survivor;
  };
  const Case cases[] = {
      {{{10, 10}, {11, 10}}, {11, 10}},  // left neighbour
      {{{10, 10}, {10, 11}}, {10, 11}},  // neighbour above
  };
  for (const Case& c : cases) {
    Image img(21, 21, 0);
    for (const AstCorner& s : c.spots) img.at(s.x, s.y) = 255;
    OastDetector9_16 oast(21, 21, 20);
    // No other pixel sees more than two bright ring pixels, so the detector reports just the
    // spots, in raster order.
    ASSERT_EQ(oast.detect(img.pixels.data()), c.spots);
    const auto& maxima = oast.suppressNonMaxima(img.pixels.data());
    // Both scores are 254, so only the tie rule decides: the earlier corner is linked to the later
    // one.
    EXPECT_EQ(oast.scores, std::vector<int>({254, 254}));
    EXPECT_EQ(maxima, std::vector<AstCorner>({c.survivor}));
  }
}

// Every 4-connected region of corners keeps exactly one corner, and it carries the
// region's best score.
TEST(AstDetectorTest, SuppressionKeepsOneBestCornerPerRegion) {
  unsigned seed = 11;
  for (int threshold : {3, 10, 25}) {
    const Image img = randomBlocks(97, 61, seed++);
    OastDetector9_16 oast(img.width, img.height, threshold);
    // Copied by value because detect returns a reference to the detector's own list. The indices
    // still match oast.scores, which holds one score per corner in the same order.
    const std::vector<AstCorner> corners = oast.detect(img.pixels.data());
    // Keeps the test from passing on an image with too few corners to form regions.
    ASSERT_GT(corners.size(), 50u);
    const std::vector<AstCorner> maxima = oast.suppressNonMaxima(img.pixels.data());
    std::map<std::pair<int, int>, int> index;
    for (int k = 0; k < static_cast<int>(corners.size()); ++k)
      index[{corners[k].x, corners[k].y}] = k;
    // Flood fill that numbers the 4-connected regions without using nmsLinks. A corner is marked
    // when it is pushed, not when it is popped, so it enters the stack once.
    std::vector<int> region(corners.size(), -1);
    int regions = 0;
    for (int k = 0; k < static_cast<int>(corners.size()); ++k) {
      if (region[k] != -1) continue;
      std::vector<int> stack = {k};
      region[k] = regions;
      while (!stack.empty()) {
        const AstCorner c = corners[stack.back()];
        stack.pop_back();
        for (const AstCorner d : {AstCorner{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          auto it = index.find({c.x + d.x, c.y + d.y});
          if (it != index.end() && region[it->second] == -1) {
            region[it->second] = regions;
            stack.push_back(it->second);
          }
        }
      }
      ++regions;
    }
    // Scores are at least the threshold, here 3 or more, so -1 loses to the first score of a
    // region.
    std::vector<int> best(regions, -1), kept(regions, 0);
    for (size_t k = 0; k < corners.size(); ++k)
      best[region[k]] = std::max(best[region[k]], oast.scores[k]);
    for (const AstCorner& m : maxima) {
      const int k = index.at({m.x, m.y});
      ++kept[region[k]];
      EXPECT_EQ(oast.scores[k], best[region[k]]);
    }
    // Counting per region catches both a lost region (0) and an incomplete merge (2 or more).
    for (int r = 0; r < regions; ++r) EXPECT_EQ(kept[r], 1) << "region " << r;
  }
}

TEST(AstDetectorTest, CopiesCarryStateAndPattern) {
  Image img = randomBlocks(40, 30, 5);
  OastDetector9_16 source(40, 30, 12);
  source.detect(img.pixels.data());
  OastDetector9_16 copy(source);
  EXPECT_EQ(copy.corners, source.corners);
  EXPECT_EQ(copy.threshold, 12);
  // Ring entry 3 is (-1, -3), so at width 40 its offset is -121.
  EXPECT_EQ(copy.offsets[3], -1 - 3 * 40);
  AgastDetector5_8 agast(40, 30, 3);
  AgastDetector5_8 other(5, 5, 0);
  other = agast;
  EXPECT_EQ(other.width, 40);
  // Assignment must bring over the offsets along with the width: entry 7 is (-1, 1), which gives
  // 39 at width 40 but 4 at the old width 5.
  EXPECT_EQ(other.offsets[7], -1 + 40);
}

}  // namespace
