/*
 * Checks the corner kernels against hand-computed cases, against their scalar forms and against a
 * plain reference walk, then runs them end to end on a drawn image. The helpers detect, scores and
 * select own the raw buffers each kernel expects and turn its output back into coordinate pairs or
 * floats, so the tests compare plain vectors. Detection and scoring cases run through both the
 * vector and the scalar form. Random inputs come from fixed seeds, so a failure repeats. The last
 * test chains the kernels in their working order: blur, detect, score, select.
 */
#include "engine/foundation/compute/corner_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/compute/blur_gradient_kernels.h"
#include "engine/foundation/compute/kernel_test_support.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace cmp {
namespace {

using Corner = std::pair<int, int>;
using Corners = std::vector<Corner>;
using Detector = decltype(&detectFast9);

// Offsets (dx, dy) of the radius-3 circle in ring order, so neighbouring indices are neighbouring
// pixels and index 15 is followed by index 0. The run tests rely on that order; positions p and p
// + 8 lie opposite each other.
constexpr int kCircle[16][2] = {{3, 0},   {3, -1},  {2, -2}, {1, -3}, {0, -3}, {-1, -3},
                                {-2, -2}, {-3, -1}, {-3, 0}, {-3, 1}, {-2, 2}, {-1, 3},
                                {0, 3},   {1, 3},   {2, 2},  {3, 1}};

// A packed test image with stride equal to width, which is the layout the kernels take. The second
// constructor takes the pixels as given, so the vector must hold w * h bytes.
struct Level {
  int width, height;
  std::vector<unsigned char> pixels;

  Level(int w, int h, unsigned char value) : width(w), height(h), pixels(w * h, value) {}
  Level(int w, int h, std::vector<unsigned char> p) : width(w), height(h), pixels(std::move(p)) {}
  unsigned char& at(int x, int y) { return pixels[y * width + x]; }
};

// Margins in the order left, right, top, bottom, which is also the order of the brace lists in the
// tests below.
struct Margins {
  int left = 0, right = 0, top = 0, bottom = 0;
};

Corners detect(Detector detector, const Level& level, int threshold, Margins m = {},
               const velmar::BaseLayer<unsigned char>* mask = nullptr, bool keepsNonZero = false) {
  // W * H 16-bit values is the capacity the detector's contract asks for. It holds W * H / 2
  // corners, the count at which detection stops, and leaves room for the entries the vector form
  // may write past its result.
  std::vector<unsigned short> buffer(static_cast<size_t>(level.width) * level.height);
  const int count = detector(level.pixels.data(), buffer.data(), threshold, level.width,
                             level.height, m.left, m.right, m.top, m.bottom, mask, keepsNonZero);
  Corners corners;
  for (int i = 0; i < count; ++i) corners.emplace_back(buffer[2 * i], buffer[2 * i + 1]);
  return corners;
}

// Keeps the order of its input, so comparing its result with a detector run also checks that a
// narrower window yields the same corners in the same sequence.
Corners filtered(const Corners& corners, bool (*keep)(const Corner&)) {
  Corners result;
  std::copy_if(corners.begin(), corners.end(), std::back_inserter(result), keep);
  return result;
}

bool contains(const Corners& corners, Corner c) {
  return std::find(corners.begin(), corners.end(), c) != corners.end();
}

// The segment test on one pixel: circle values set at listed positions around a flat 100.
TEST(DetectFast9, SegmentTestNeedsNineStrictlyBrighterOrDarkerInARow) {
  struct Case {
    std::string what;
    std::vector<std::pair<int, int>> circle;  // (position, value)
    bool corner;
  };
  // Gives one value to a list of circle positions. With the flat level at 100 and threshold 20,
  // the limits are 120 and 80: 121 and 79 pass the strict test, while 120 and 80 do not.
  const auto run = [](std::initializer_list<int> positions, int value) {
    std::vector<std::pair<int, int>> circle;
    for (int p : positions) circle.emplace_back(p, value);
    return circle;
  };
  std::vector<Case> cases = {
      {"nine brighter across the wrap", run({13, 14, 15, 0, 1, 2, 3, 4, 5}, 121), true},
      {"eight brighter across the wrap", run({13, 14, 15, 0, 1, 2, 3, 4}, 121), false},
      {"nine equal to c + t", run({13, 14, 15, 0, 1, 2, 3, 4, 5}, 120), false},
      {"nine darker", run({4, 5, 6, 7, 8, 9, 10, 11, 12}, 79), true},
      {"nine equal to c - t", run({4, 5, 6, 7, 8, 9, 10, 11, 12}, 80), false},
      {"all sixteen brighter", run({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 255),
       true},
  };
  Case broken{"nine brighter but one equal to c + t", run({2, 3, 4, 5, 6, 7, 8, 9, 10}, 121),
              false};
  // Entry 4 of the run 2..10 is position 6. Lowering it to the limit leaves two runs of four, 2..5
  // and 7..10, so the pixel must fail although eight circle pixels are still brighter.
  broken.circle[4].second = 120;
  cases.push_back(broken);
  Case mixed{"five brighter then four darker", run({0, 1, 2, 3, 4}, 121), false};
  // Positions 0..8 now all differ enough from the centre, but five are brighter and four darker.
  // The pixel must fail because a run has to be of one kind.
  for (int p : {5, 6, 7, 8}) mixed.circle.emplace_back(p, 79);
  cases.push_back(mixed);

  // The only scanned row of a 41-high level is 20; x = 27 keeps position 0 out of the scan.
  const Corner centre{27, 20};
  // A fresh level for each case keeps circle pixels of an earlier case from leaking in. Only the
  // centre is looked up, since the altered circle pixels may make other scanned pixels corners
  // too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Level level(48, 41, 100);
    for (const auto& [position, value] : c.circle) {
      level.at(centre.first + kCircle[position][0], centre.second + kCircle[position][1]) =
          static_cast<unsigned char>(value);
    }
    for (Detector detector : {&detectFast9, &detectFast9Scalar}) {
      EXPECT_EQ(contains(detect(detector, level, 20), centre), c.corner);
    }
  }
}

// Only pixels at least 20 inside the level are scanned; left and right margins snap down to
// multiples of 8, top and bottom are exact, negative margins count as 0.
TEST(DetectFast9, ScanWindowFollowsTheMarginsAndTheTwentyPixelBorder) {
  for (Detector detector : {&detectFast9, &detectFast9Scalar}) {
    // 48 x 41 is the smallest level with anything to scan. A group must start before 48 - 27 = 21,
    // so only columns 20..27 remain, and rows run from 20 to 41 - 21 = 20.
    const Level smallest(48, 41, testing::randomBytes(48 * 41, 1));
    const Corners few = detect(detector, smallest, 0);
    ASSERT_FALSE(few.empty());
    for (const Corner& c : few) {
      EXPECT_EQ(c.second, 20);
      EXPECT_GE(c.first, 20);
      EXPECT_LE(c.first, 27);
    }
    // One column less moves the group limit to 47 - 27 = 20, which a group starting at 20 does not
    // get under. One row less makes the last row 19, above the first row 20. Both leave nothing to
    // scan.
    EXPECT_TRUE(detect(detector, Level(47, 41, testing::randomBytes(47 * 41, 2)), 0).empty());
    EXPECT_TRUE(detect(detector, Level(48, 40, testing::randomBytes(48 * 40, 3)), 0).empty());

    const Level level(120, 90, testing::randomBytes(120 * 90, 4));
    const Corners all = detect(detector, level, 2);
    ASSERT_GT(all.size(), 100u);
    EXPECT_EQ(detect(detector, level, 2, {-4, -9, -1, -30}), all);
    // A left margin of 5 snaps down to 0 and changes nothing, while 8 in the next check moves the
    // first group from column 20 to 28.
    EXPECT_EQ(detect(detector, level, 2, {5, 0, 0, 0}), all);
    EXPECT_EQ(detect(detector, level, 2, {8, 0, 0, 0}),
              filtered(all, [](const Corner& c) { return c.first >= 28; }));
    EXPECT_EQ(detect(detector, level, 2, {0, 0, 3, 0}),
              filtered(all, [](const Corner& c) { return c.second >= 23; }));
    // With a bottom margin of 3 the last scanned row is 90 - 3 - 21 = 66, which is the 90 - 24 of
    // the filter.
    EXPECT_EQ(detect(detector, level, 2, {0, 0, 0, 3}),
              filtered(all, [](const Corner& c) { return c.second <= 90 - 24; }));
    // Groups start at 20, 28, ... while s < 120 - 27: the last group is 92..99. A right
    // margin of 15 counts as 8 and drops it.
    EXPECT_EQ(detect(detector, level, 2, {0, 15, 0, 0}),
              filtered(all, [](const Corner& c) { return c.first < 92; }));
    // Guards the check before it: without corners in the last group, dropping that group would go
    // unnoticed.
    EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const Corner& c) { return c.first >= 92; }));
    for (const Corner& c : all) {
      EXPECT_TRUE(c.first >= 20 && c.first <= 99 && c.second >= 20 && c.second <= 69);
    }
    // Scan order means rows first, then columns. The comparison with filtered lists above depends
    // on it.
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const Corner& a, const Corner& b) {
      return std::make_pair(a.second, a.first) < std::make_pair(b.second, b.first);
    }));
  }
}

TEST(DetectFast9, MaskKeepsCornersByItsRule) {
  struct Case {
    bool keepsNonZero;
    unsigned char maskValue;
    bool kept;
  };
  const Case cases[] = {{false, 0, true},    {false, 31, true},   {false, 32, false},
                        {false, 128, false}, {false, 223, false}, {false, 224, true},
                        {true, 0, false},    {true, 1, true},     {true, 255, true}};
  Level level(48, 41, 100);
  // All sixteen circle pixels are 100 above the centre, so (27, 20) passes the segment test at
  // threshold 20 and the mask alone decides whether it is kept.
  for (int p = 0; p < 16; ++p) level.at(27 + kCircle[p][0], 20 + kCircle[p][1]) = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.keepsNonZero) + " " + std::to_string(c.maskValue));
    // The mask is read through its view at level coordinates: a view of scale 2 reads the
    // parent at (54, 40); every other parent pixel says the opposite.
    velmar::Layer<unsigned char> parent(96, 82);
    // Fillers that give the opposite verdict under each rule: 1 keeps and 0 drops when non-zero is
    // kept, while 0 keeps and 128 drops under the other rule, because 128 lies within 32..223. A
    // detector reading any other mask pixel therefore gets the wrong answer.
    const unsigned char keeping = c.keepsNonZero ? 1 : 0, dropping = c.keepsNonZero ? 0 : 128;
    std::fill(parent.data, parent.data + parent.elementCount(), c.kept ? dropping : keeping);
    *parent.pixelAddress(54, 40) = c.maskValue;
    const velmar::ScaledSubImage<unsigned char> view(0, 0, 48, 41, parent, 2.0f);
    for (Detector detector : {&detectFast9, &detectFast9Scalar}) {
      EXPECT_EQ(contains(detect(detector, level, 20, {}, &view, c.keepsNonZero), {27, 20}), c.kept);
    }
  }
}

TEST(DetectFast9, VectorFormFindsExactlyTheCornersOfTheRule) {
  uint32_t seed = 11;
  // The list goes beyond what 8-bit pixels can differ by. At 255 and 300 no pixel can be a corner,
  // and at -3 even circle pixels slightly on the wrong side of the centre count, so arithmetic
  // that saturates or wraps at 8 bits would show up against the integer rule.
  const int thresholds[] = {-3, 0, 6, 20, 100, 255, 300};
  // 4133 columns span two chunks of the row sweep.
  const std::vector<testing::ImageSize> sizes = {{48, 41}, {55, 47},  {63, 41},   {71, 59},
                                                 {97, 83}, {131, 61}, {321, 241}, {4133, 43}};
  for (const testing::ImageSize size : sizes) {
    Level level(size.width, size.height, testing::randomBytes(size.width * size.height, seed++));
    // Smooth half the image so both noisy and structured neighbourhoods occur.
    std::vector<unsigned char> smooth = level.pixels;
    // The output starts as a copy of the input because the blur leaves a two-pixel border
    // unwritten.
    binomialBlur5x5(level.pixels.data(), smooth.data(), size.width, size.height);
    std::copy(smooth.begin(), smooth.begin() + smooth.size() / 2, level.pixels.begin());
    velmar::Layer<unsigned char> maskLayer(
        size.width, size.height, testing::randomBytes(size.width * size.height, seed++).data());
    for (const int t : thresholds) {
      // The margins mix values that snap and values that do not: 9 and 3 count as 8 and 0 on the
      // left and right, and 17 and 23 both count as 16, while top and bottom apply as given.
      for (const Margins m : {Margins{}, Margins{9, 3, 2, 5}, Margins{17, 23, 0, 1}}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) +
                     " t=" + std::to_string(t));
        ASSERT_EQ(detect(&detectFast9, level, t, m), detect(&detectFast9Scalar, level, t, m));
        ASSERT_EQ(detect(&detectFast9, level, t, m, &maskLayer, true),
                  detect(&detectFast9Scalar, level, t, m, &maskLayer, true));
      }
    }
  }
}

std::vector<float> scores(bool vector, const Level& level, const Corners& corners) {
  std::vector<unsigned short> list;
  for (const Corner& c : corners) {
    list.push_back(static_cast<unsigned short>(c.first));
    list.push_back(static_cast<unsigned short>(c.second));
  }
  // The smaller eigenvalue of a gradient sum is not negative beyond rounding, so a cell still at
  // -1 shows that the kernel did not write that corner's score.
  std::vector<float> map(level.pixels.size(), -1.0f);
  (vector ? &scoreMinEigen : &scoreMinEigenScalar)(level.pixels.data(), list.data(), map.data(),
                                                   static_cast<int>(corners.size()), level.width);
  std::vector<float> result;
  for (const Corner& c : corners) result.push_back(map[c.second * level.width + c.first]);
  return result;
}

// I = (u - x)^2 + (v - y)^2 + 10 has Sobel gradients 16 (u - x) and 16 (v - y): over six
// columns (-3..2) and seven rows (-3..3) the sums are 256 * 7 * 19 and 256 * 6 * 28 with no
// cross term, so the smaller eigenvalue is 34048. A seven-column window would give 43008.
TEST(ScoreMinEigen, ParaboloidScoresItsKnownSmallerEigenvalue) {
  Level level(40, 40, 0);
  const int cx = 20, cy = 20;
  for (int v = 0; v < 40; ++v) {
    for (int u = 0; u < 40; ++u) {
      // The clamp to 255 does not touch the result. The Sobel window around (20, 20) reads at most
      // 4 pixels away, where the value is no more than 16 + 16 + 10 = 42.
      level.at(u, v) =
          static_cast<unsigned char>(std::min(255, (u - cx) * (u - cx) + (v - cy) * (v - cy) + 10));
    }
  }
  for (bool vector : {true, false}) {
    EXPECT_FLOAT_EQ(scores(vector, level, {{cx, cy}})[0], 34048.0f * 1.9615689e-8f);
  }
}

TEST(ScoreMinEigen, FlatEdgeAndCornerWindows) {
  Level flat(40, 40, 77);
  Level edge(40, 40, 0), corner(40, 40, 0);
  for (int v = 0; v < 40; ++v) {
    for (int u = 0; u < 40; ++u) {
      // A vertical edge has no vertical gradient, so one of the two squared sums and the cross sum
      // are 0, and so is the smaller eigenvalue. Only the filled quadrant has gradients in both
      // directions.
      edge.at(u, v) = u >= 20 ? 200 : 0;
      corner.at(u, v) = (u >= 20 && v >= 20) ? 200 : 0;
    }
  }
  for (bool vector : {true, false}) {
    EXPECT_EQ(scores(vector, flat, {{20, 20}})[0], 0.0f);
    EXPECT_NEAR(scores(vector, edge, {{20, 20}})[0], 0.0f, 1e-6f);
    // Sums 4640000, 3360000 and 640000 give 0.0607087.
    EXPECT_NEAR(scores(vector, corner, {{20, 20}})[0], 0.0607087f, 1e-6f);
  }
}

TEST(ScoreMinEigen, VectorFormIsBitIdenticalToTheScalarRule) {
  uint32_t seed = 21;
  for (const testing::ImageSize size : {testing::ImageSize{41, 37}, {97, 53}, {201, 77}}) {
    const Level level(size.width, size.height,
                      testing::randomBytes(size.width * size.height, seed++));
    Corners corners;
    for (int y = 4; y < size.height - 4; y += 3) {
      // The right bound is one column looser than the left one. The window covers x - 3 .. x + 2
      // and the Sobel derivative adds one pixel on each side, so x = W - 4 still reads no further
      // than column W - 1.
      for (int x = 4; x < size.width - 3; x += 2) corners.emplace_back(x, y);
    }
    // Lists of every length modulo the vector form's batch of four, short ones included.
    for (const size_t count : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, corners.size()}) {
      const Corners prefix(corners.begin(), corners.begin() + count);
      const std::vector<float> vector = scores(true, level, prefix);
      const std::vector<float> scalar = scores(false, level, prefix);
      // Comparing bytes is stricter than comparing floats: a 0 against a -0 or a difference in the
      // last bit fails here.
      ASSERT_EQ(0, std::memcmp(vector.data(), scalar.data(), vector.size() * sizeof(float)))
          << count;
    }
  }
}

struct Scored {
  int x, y;
  float score;
};

// Runs the selection on a 64 x 48 map unless told otherwise. The map has one score per cell, so
// when two entries share a cell the later score holds for both; inputs with duplicates must repeat
// the same score.
Corners select(const std::vector<Scored>& input, int radius, int budget, int W = 64, int H = 48) {
  std::vector<unsigned short> list;
  std::vector<float> map(static_cast<size_t>(W) * H, 0.0f);
  for (const Scored& s : input) {
    list.push_back(static_cast<unsigned short>(s.x));
    list.push_back(static_cast<unsigned short>(s.y));
    // Corners to the right of or below the map have no cell to write. They still go into the list,
    // so the selection has to reject them by position.
    if (s.x < W && s.y < H) map[s.y * W + s.x] = s.score;
  }
  // The filler 0xffff makes a pair that was counted but never written appear as (65535, 65535).
  // The two extra values keep the buffer non-empty for an empty input.
  std::vector<unsigned short> out(list.size() + 2, 0xffff);
  const int kept = selectCorners(list.data(), map.data(), out.data(),
                                 static_cast<int>(input.size()), radius, W, H, budget);
  Corners corners;
  for (int i = 0; i < kept; ++i) corners.emplace_back(out[2 * i], out[2 * i + 1]);
  return corners;
}

TEST(SelectCorners, KeepsTheBestAndSuppressesTheirNeighbours) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string what;
    std::vector<Scored> input;
    int radius, budget;
    Corners expected;
  };
  // Four corners far enough apart that radius 3 never links them, so these cases show only the
  // score order 4, 3, 2, 1 and where the budget cuts it.
  const std::vector<Scored> spread = {{5, 5, 1}, {50, 5, 4}, {5, 40, 3}, {50, 40, 2}};
  const std::vector<Case> cases = {
      {"3 apart, radius 4", {{30, 30, 1}, {33, 30, 2}}, 4, 0, {{33, 30}}},
      {"3 apart, radius 2", {{30, 30, 1}, {33, 30, 2}}, 2, 0, {{33, 30}, {30, 30}}},
      {"radius 0 drops only duplicates",
       {{30, 30, 5}, {30, 30, 5}, {31, 30, 3}},
       0,
       0,
       {{30, 30}, {31, 30}}},
      {"negative radius keeps duplicates",
       {{30, 30, 5}, {30, 30, 5}, {31, 30, 3}},
       -1,
       0,
       {{30, 30}, {30, 30}, {31, 30}}},
      {"budget 2", spread, 3, 2, {{50, 5}, {5, 40}}},
      {"budget 0 keeps all", spread, 3, 0, {{50, 5}, {5, 40}, {50, 40}, {5, 5}}},
      {"negative budget keeps all", spread, 3, -5, {{50, 5}, {5, 40}, {50, 40}, {5, 5}}},
      {"equal scores go by row, then column",
       {{40, 12, 1}, {10, 12, 1}, {5, 30, 1}, {20, 3, 1}},
       1,
       0,
       {{20, 3}, {10, 12}, {40, 12}, {5, 30}}},
      {"suppression is clipped at the map edge",
       {{0, 0, 9}, {63, 47, 8}, {2, 2, 1}},
       100,
       0,
       {{0, 0}}},
      {"corners outside the map are never kept",
       {{64, 3, 9}, {3, 48, 9}, {3, 3, 1}},
       1,
       0,
       {{3, 3}}},
      {"unscored (NaN) corners come last",
       {{10, 10, nan}, {20, 20, 1}, {30, 30, nan}},
       1,
       0,
       {{20, 20}, {10, 10}, {30, 30}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(select(c.input, c.radius, c.budget), c.expected);
    // The same corners in reverse must give the same result, since score, row and column decide
    // the order. Entries equal in all three are the same coordinates, so their list order cannot
    // be seen.
    std::vector<Scored> reversed(c.input.rbegin(), c.input.rend());
    EXPECT_EQ(select(reversed, c.radius, c.budget), c.expected) << "input order matters";
  }
}

// Thousands of corners with many equal scores, against a plain full-sort walk of the rule:
// the selection orders its keys in chunks, which must not change what it keeps.
// The selection against a plain stable sort and walk over a boolean map.
void checkAgainstPlainWalk(const std::vector<Scored>& input, int W, int H) {
  // The rule written out with no shortcuts. It expects corners inside the map and scores that are
  // not NaN, because a NaN would break the ordering that the sort needs.
  const auto reference = [&](int radius, int budget) {
    std::vector<Scored> order = input;
    std::stable_sort(order.begin(), order.end(), [](const Scored& a, const Scored& b) {
      if (a.score != b.score) return a.score > b.score;
      return std::make_pair(a.y, a.x) < std::make_pair(b.y, b.x);
    });
    std::vector<bool> suppressed(W * H, false);
    Corners kept;
    // Without a budget the limit is the input size, which the kept list can reach only when
    // nothing was suppressed.
    const size_t limit = budget > 0 ? budget : order.size();
    for (const Scored& c : order) {
      if (suppressed[c.y * W + c.x]) continue;
      kept.emplace_back(c.x, c.y);
      if (kept.size() >= limit) break;
      for (int v = std::max(0, c.y - radius); v <= std::min(H - 1, c.y + radius); ++v) {
        for (int u = std::max(0, c.x - radius); u <= std::min(W - 1, c.x + radius); ++u) {
          suppressed[v * W + u] = true;
        }
      }
    }
    return kept;
  };
  struct Case {
    int radius, budget;
  };
  for (const Case c : {Case{0, 0}, Case{2, 0}, Case{1, 50}, Case{0, 700}, Case{3, 300}}) {
    SCOPED_TRACE(std::to_string(c.radius) + " " + std::to_string(c.budget));
    const Corners expected = reference(c.radius, c.budget);
    // Guards against an input so thin that both sides would agree on next to nothing.
    ASSERT_GT(expected.size(), 20u);
    EXPECT_EQ(select(input, c.radius, c.budget, W, H), expected);
  }
}

// Scores of 41 levels make many ties; continuous scores (of both signs) make nearly none. The
// corners come in random order with repeats.
TEST(SelectCorners, MatchesAPlainWalkOnManyCorners) {
  for (const bool continuous : {false, true}) {
    SCOPED_TRACE(continuous ? "continuous scores" : "41 score levels");
    const int W = 160, H = 120;
    std::mt19937 engine(42);
    std::uniform_int_distribution<int> column(0, W - 1), row(0, H - 1), level(0, 40);
    std::uniform_real_distribution<float> value(-0.01f, 1.0f);
    std::vector<Scored> input;
    std::vector<float> map(W * H, 0.0f);
    for (int i = 0; i < 6000; ++i) {
      const int x = column(engine), y = row(engine);
      // A cell at 0 has not been scored yet. The stepped scores start at 1 so that they never look
      // like an unscored cell, and a later hit on the same cell reuses the first score.
      if (map[y * W + x] == 0.0f) {
        map[y * W + x] = continuous ? value(engine) : static_cast<float>(level(engine)) + 1.0f;
      }
      input.push_back({x, y, map[y * W + x]});  // repeats keep their cell's score
    }
    checkAgainstPlainWalk(input, W, H);
    // A short list (sorted whole, in one bucket) whose scores span both signs.
    checkAgainstPlainWalk(std::vector<Scored>(input.begin(), input.begin() + 200), W, H);
  }
}

// End to end on a synthetic level: dark squares on a bright ground, blurred, detected, scored
// and selected. Every kept corner lies at a square's corner and every square corner is found.
TEST(CornerPipeline, FindsTheCornersOfSyntheticSquares) {
  // With side 18 a square's corner pixels are its origin plus 0 or 17 in each direction. The
  // squares stay more than 20 pixels from the level's edge, so the detector's border hides none of
  // them.
  const int W = 200, H = 160, side = 18;
  Level level(W, H, 220);
  std::vector<Corner> truth;
  for (const Corner& origin : {Corner{40, 40}, Corner{110, 45}, Corner{60, 100}, Corner{130, 95}}) {
    for (int y = origin.second; y < origin.second + side; ++y) {
      for (int x = origin.first; x < origin.first + side; ++x) level.at(x, y) = 30;
    }
    for (int dy : {0, side - 1}) {
      for (int dx : {0, side - 1}) truth.emplace_back(origin.first + dx, origin.second + dy);
    }
  }
  std::vector<unsigned char> blurred = level.pixels;
  binomialBlur5x5(level.pixels.data(), blurred.data(), W, H);
  std::vector<unsigned short> corners(W * H), selected(W * H);
  const int found =
      detectFast9(blurred.data(), corners.data(), 20, W, H, 0, 0, 0, 0, nullptr, false);
  ASSERT_GT(found, 0);
  std::vector<float> scoreMap(W * H);
  scoreMinEigen(blurred.data(), corners.data(), scoreMap.data(), found, W);
  const int kept =
      selectCorners(corners.data(), scoreMap.data(), selected.data(), found, 4, W, H, 0);

  // The tolerance of 3 pixels allows for the blur rounding off the squares and for detection
  // firing beside the exact corner pixel.
  const auto near = [](Corner a, Corner b) {
    return std::abs(a.first - b.first) <= 3 && std::abs(a.second - b.second) <= 3;
  };
  Corners keptCorners;
  for (int i = 0; i < kept; ++i) keptCorners.emplace_back(selected[2 * i], selected[2 * i + 1]);
  // The two loops check opposite errors: this one finds kept corners that belong to no square, and
  // the next one finds square corners that nothing was kept for.
  for (const Corner& c : keptCorners) {
    EXPECT_TRUE(std::any_of(truth.begin(), truth.end(), [&](Corner t) { return near(c, t); }))
        << c.first << "," << c.second;
  }
  for (const Corner& t : truth) {
    EXPECT_TRUE(
        std::any_of(keptCorners.begin(), keptCorners.end(), [&](Corner c) { return near(c, t); }))
        << t.first << "," << t.second;
  }
}

}  // namespace
}  // namespace cmp
