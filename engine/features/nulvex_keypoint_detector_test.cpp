#include "engine/features/nulvex_keypoint_detector.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <string>

namespace velmar {
namespace {

// Bright squares on a dark, lightly textured background: strong corners at every square.
Layer<unsigned char> squaresImage(int w, int h, unsigned seed) {
  std::mt19937 random(seed);
  Layer<unsigned char> image(w, h);
  for (std::size_t i = 0; i < image.elementCount(); ++i) {
    image.data[i] = static_cast<unsigned char>(20 + random() % 8);
  }
  for (int k = 0; k < 40; ++k) {
    const int x0 = 8 + static_cast<int>(random() % (w - 40));
    const int y0 = 8 + static_cast<int>(random() % (h - 40));
    const int size = 10 + static_cast<int>(random() % 20);
    const unsigned char value = static_cast<unsigned char>(120 + random() % 130);
    for (int y = y0; y < y0 + size; ++y) {
      for (int x = x0; x < x0 + size; ++x) image.row(y)[x] = value;
    }
  }
  return image;
}

TEST(NulvexLayer, DiscSizes) {
  EXPECT_EQ(NulvexKeypointDetectorLayer::discOffsets(1).size(), 5u);
  EXPECT_EQ(NulvexKeypointDetectorLayer::discOffsets(2).size(), 21u);
  EXPECT_EQ(NulvexKeypointDetectorLayer::discOffsets(3).size(), 37u);
}

TEST(NulvexLayer, ResponseMapBorderAndCorners) {
  const Layer<unsigned char> image = squaresImage(160, 120, 1);
  NulvexKeypointDetectorLayer layer;
  std::vector<InterestPoint> points;
  layer.detect(image, points, nullptr);
  ASSERT_EQ(layer.width, 160);
  for (int x = 0; x < 160; ++x) {
    for (int y : {0, 1, 2, 3, 116, 117, 118, 119}) ASSERT_EQ(layer.data[y * 160 + x], 0.0);
  }
  ASSERT_FALSE(points.empty());
  for (std::size_t i = 1; i < points.size(); ++i) {
    ASSERT_GE(points[i - 1].response, points[i].response);
  }
  EXPECT_EQ(points[0].size, 7.0);
  EXPECT_EQ(points[0].class_id, -1);
  EXPECT_GE(points.back().response, 50.0);
}

// Random grey levels over random squares: every gradient size, flat patches and strong
// corners, in a layer of `channels` interleaved channels (the detector reads the first).
Layer<unsigned char> noisySquares(int w, int h, int channels, unsigned seed) {
  std::mt19937 random(seed);
  const int32_t type = channels == 3 ? BufferType::Rgb : BufferType::Grey;
  Layer<unsigned char> image(w, h, nullptr, type);
  for (std::size_t i = 0; i < image.elementCount(); ++i) {
    image.data[i] = static_cast<unsigned char>(random() % 256);
  }
  for (int k = 0; k < 30 && w > 12 && h > 12; ++k) {
    const int size = 3 + static_cast<int>(random() % 10);
    const int x0 = static_cast<int>(random() % (w - size));
    const int y0 = static_cast<int>(random() % (h - size));
    const unsigned char value = static_cast<unsigned char>(random() % 256);
    for (int y = y0; y < y0 + size; ++y) {
      for (int x = x0; x < x0 + size; ++x) image.row(y)[x * channels] = value;
    }
  }
  return image;
}

struct ResponseMapCase {
  int width;
  int height;
  int channels;
  int radius;
};

void PrintTo(const ResponseMapCase& c, std::ostream* os) {
  *os << c.width << "x" << c.height << "x" << c.channels << " radius " << c.radius;
}

class NulvexResponseMap : public ::testing::TestWithParam<ResponseMapCase> {};

// The map detect fills from running disc sums holds, at every pixel, exactly the value of the
// per-pixel rule cornerResponse (and zero on the border it leaves).
TEST_P(NulvexResponseMap, EqualsThePerPixelRuleEverywhere) {
  const ResponseMapCase& c = GetParam();
  const Layer<unsigned char> image = noisySquares(c.width, c.height, c.channels, 11u + c.radius);
  NulvexKeypointDetectorLayer layer;
  NulvexLevelParameters parameters;
  parameters.radius = c.radius;
  std::vector<InterestPoint> points;
  layer.detect(image, points, &parameters);
  ASSERT_EQ(layer.width, c.width);
  ASSERT_EQ(layer.height, c.height);
  const int first = c.radius + 1;
  int differing = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const bool inside = x >= first && x < c.width - first && y >= first && y < c.height - first;
      const double expected = inside ? layer.cornerResponse(image, c.radius, x, y) : 0.0;
      const double actual = layer.data[static_cast<std::size_t>(y) * layer.stride + x];
      if (std::memcmp(&expected, &actual, sizeof(double)) != 0 && ++differing <= 5) {
        ADD_FAILURE() << "at (" << x << ", " << y << "): " << actual << " instead of " << expected;
      }
    }
  }
  EXPECT_EQ(differing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    RadiiAndSizes, NulvexResponseMap,
    ::testing::Values(ResponseMapCase{97, 61, 1, 0}, ResponseMapCase{97, 61, 1, 1},
                      ResponseMapCase{97, 61, 1, 2}, ResponseMapCase{131, 77, 1, 3},
                      ResponseMapCase{64, 48, 1, 5}, ResponseMapCase{40, 33, 1, 9},
                      ResponseMapCase{9, 9, 1, 3}, ResponseMapCase{10, 11, 1, 3},
                      ResponseMapCase{8, 50, 1, 3}, ResponseMapCase{53, 41, 3, 3}),
    [](const ::testing::TestParamInfo<ResponseMapCase>& info) {
      const ResponseMapCase& c = info.param;
      return std::to_string(c.width) + "x" + std::to_string(c.height) + "x" +
             std::to_string(c.channels) + "_radius" + std::to_string(c.radius);
    });

// Validation sums the built-in (small integer) kernels in integers; kernels scaled by 32 give
// the same filter values (a power of two scales both sums exactly) but take the per-tap
// floating-point rule, orientedFilterResponse. Both must agree at every position, whatever
// the verdict.
TEST(NulvexLayer, ValidationMatchesTheFloatingPointFilterRule) {
  NulvexKeypointDetectorLayer integral;
  NulvexKeypointDetectorLayer scaled;
  for (auto& kernel : scaled.orientedKernels) {
    for (float& weight : kernel) weight *= 32.0f;
  }
  int verdicts[3] = {0, 0, 0};  // rejected as flat, rejected as an edge, kept
  for (int radius : {1, 3, 5}) {
    const Layer<unsigned char> image = noisySquares(48, 40, 1, 100u + radius);
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) {
        const double expected = scaled.validateCorner(image, 77.0, radius, x, y);
        ASSERT_EQ(integral.validateCorner(image, 77.0, radius, x, y), expected)
            << "radius " << radius << " at (" << x << ", " << y << ")";
        ++verdicts[expected == 0.0 ? 0 : (expected < 0.0 ? 1 : 2)];
      }
    }
  }
  // The images reach every verdict, so each branch was compared.
  EXPECT_GT(verdicts[0], 0);
  EXPECT_GT(verdicts[1], 0);
  EXPECT_GT(verdicts[2], 0);
}

TEST(NulvexLayer, ValidationOnlyAtOrBelowTheBound) {
  NulvexKeypointDetectorLayer layer;
  const Layer<unsigned char> flat(40, 40);
  layer.image = &flat;
  NulvexLevelParameters p;
  // A flat neighbourhood has no gradient energy: validation gives 0.
  EXPECT_EQ(layer.checkResponse(100.0, 20, 20, p), 0.0);
  EXPECT_EQ(layer.checkResponse(100.0001, 20, 20, p), 100.0001);
  // Out of the validation bounds (top margin one row more than the left).
  EXPECT_EQ(layer.validateCorner(flat, 77.0, 3, 20, 5), 0.0);
}

TEST(NulvexLayer, ValidationRejectsEdgesAndKeepsCorners) {
  Layer<unsigned char> edge(40, 40);
  Layer<unsigned char> corner(40, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      edge.row(y)[x] = x >= 20 ? 200 : 10;
      corner.row(y)[x] = (x >= 20 && y >= 20) ? 200 : 10;
    }
  }
  NulvexKeypointDetectorLayer layer;
  EXPECT_EQ(layer.validateCorner(edge, 60.0, 3, 20, 20), -1.0);
  EXPECT_EQ(layer.validateCorner(corner, 60.0, 3, 20, 20), 60.0);
}

TEST(NulvexLayer, DistanceThinning) {
  const auto at = [](float x, float y, double response) {
    InterestPoint p;
    p.coordsPixel = {x, y};
    p.response = response;
    return p;
  };
  // minDistance 2.5 gives w = 6: (2, 1) away is removed (5 <= 6), (2, 2) away is kept (8 > 6).
  std::vector<InterestPoint> points = {at(10, 10, 9), at(8, 9, 8), at(12, 12, 7)};
  NulvexKeypointDetectorLayer::thinByDistance(points, 2.5);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1].response, 7);
  // A point near a removed stronger point still goes.
  points = {at(0, 0, 9), at(2, 0, 8), at(4, 0, 7)};
  NulvexKeypointDetectorLayer::thinByDistance(points, 2.0);
  EXPECT_EQ(points.size(), 1u);
  points = {at(0, 0, 9), at(1, 0, 8)};
  NulvexKeypointDetectorLayer::thinByDistance(points, 0.0);
  EXPECT_EQ(points.size(), 2u);
}

TEST(NulvexLayer, SelectionQuotasAndDefaults) {
  NulvexKeypointDetectorLayer layer;
  layer.assign(80, 80, nullptr, 0, BufferType::Grey);
  std::vector<InterestPoint> candidates;
  for (int k = 0; k < 200; ++k) {
    InterestPoint p;
    p.coordsPixel = {static_cast<float>((k * 7) % 80), static_cast<float>((k * 13) % 80)};
    p.response = 1000 - k;
    candidates.push_back(p);
  }
  std::vector<InterestPoint> all;
  layer.selectKeypoints(candidates, all, nullptr, nullptr, nullptr);
  EXPECT_EQ(all.size(), candidates.size());

  NulvexLevelParameters p;
  p.cellQuota = 1;
  p.cellCapacity = 1;
  std::vector<InterestPoint> selected;
  std::vector<unsigned char> flags(candidates.size());
  std::vector<unsigned char> full(64);
  layer.selectKeypoints(candidates, selected, &p, flags.data(), full.data());
  EXPECT_LE(selected.size(), 64u);
  std::vector<int> perCell(64, 0);
  for (const InterestPoint& point : selected) {
    ++perCell[static_cast<int>(point.coordsPixel[0] / 10) * 8 +
              static_cast<int>(point.coordsPixel[1] / 10)];
  }
  for (int cell = 0; cell < 64; ++cell) {
    EXPECT_LE(perCell[cell], 1);
    EXPECT_EQ(full[cell], perCell[cell] >= 1 ? 1 : 0);
  }
}

TEST(NulvexLayer, ResponseAtLevelScalesPositions) {
  NulvexKeypointDetectorLayer layer;
  layer.level = 1;
  layer.assign(20, 20, nullptr, 0, BufferType::Grey);
  layer.data[5 * 20 + 4] = 500.0;  // above the validation bound: returned as stored
  EXPECT_EQ(layer.responseAtLevel(9, 11, 0), 500.0);  // halved and truncated
  EXPECT_EQ(layer.responseAtLevel(2, 2, 2), 0.0);     // doubled to (4, 4)
  layer.data[4 * 20 + 4] = 700.0;
  EXPECT_EQ(layer.responseAtLevel(2, 2, 2), 700.0);
  EXPECT_EQ(layer.responseAtLevel(0, 5, 1), 0.0);  // outermost column
}

TEST(KeypointDetectorSettings, PyramidLevelScales) {
  KeypointDetectorSettings settings;
  settings.levelCount = 4;
  settings.pointBudget = 1900;
  NulvexLevelParameters levelTemplate;
  levelTemplate.minDistance = 3.8;
  settings.addPyramidLevelScales(levelTemplate);
  ASSERT_EQ(settings.levels.size(), 4u);
  // Weights 12, 4, 2, 1 over 19: 400, 200, 100 above level 0, which takes the rest.
  EXPECT_EQ(settings.levels[1].maxPoints, 400);
  EXPECT_EQ(settings.levels[2].maxPoints, 200);
  EXPECT_EQ(settings.levels[3].maxPoints, 100);
  EXPECT_EQ(settings.levels[0].maxPoints, 1200);
  EXPECT_EQ(settings.levels[1].gridSize, 4);
  EXPECT_EQ(settings.levels[2].gridSize, 3);
  EXPECT_EQ(settings.levels[3].gridSize, 2);
  EXPECT_DOUBLE_EQ(settings.levels[1].minDistance, 3.8);
  EXPECT_DOUBLE_EQ(settings.levels[2].minDistance, 3.8 * 0.75);
  EXPECT_EQ(settings.levels[1].cellQuota, (2 * 400 / 3) / 16);
  EXPECT_EQ(settings.levels[1].cellCapacity, 50);
  EXPECT_EQ(settings.levels[0].cellQuota, (2 * 1200 / 3) / 64);
  EXPECT_EQ(settings.levels[0].cellCapacity, 38);  // round(37.5)
  EXPECT_EQ(levelTemplate.maxPoints, 1200);
}

TEST(NulvexDetector, DefaultsShareTheBudgetTwelveFourTwoOne) {
  NulvexKeypointDetector detector;
  ASSERT_EQ(detector.defaultSettings.levels.size(), 4u);
  EXPECT_EQ(detector.defaultSettings.levels[1].maxPoints, 2073600 * 4 / 19);
  EXPECT_EQ(detector.defaultSettings.levels[3].maxPoints, 2073600 / 19);
  EXPECT_EQ(detector.activeSettings.levelCount, 4);
  EXPECT_TRUE(detector.activeSettings.levels.empty());
}

TEST(NulvexDetector, MergesLevelsIntoImagePixels) {
  const Layer<unsigned char> image = squaresImage(320, 240, 3);
  NulvexKeypointDetector detector;
  std::vector<InterestPoint> points;
  detector.detect(image, points, nullptr, true);
  ASSERT_EQ(detector.layers.size(), 4u);
  ASSERT_FALSE(points.empty());
  bool coarse = false;
  for (const InterestPoint& point : points) {
    const float scale = std::ldexp(1.0f, point.level);
    EXPECT_EQ(point.size, 7.0 * scale);
    EXPECT_EQ(std::fmod(point.coordsPixel[0], scale), 0.0f);
    EXPECT_EQ(point.responses[point.level], static_cast<float>(point.response));
    coarse = coarse || point.level > 0;
  }
  EXPECT_TRUE(coarse);
  for (std::size_t a = 0; a < points.size(); ++a) {
    for (std::size_t b = a + 1; b < points.size(); ++b) {
      ASSERT_FALSE(points[a].coordsPixel == points[b].coordsPixel);
    }
  }
  // A second detection gives what a fresh detector gives.
  std::vector<InterestPoint> again;
  detector.detect(image, again, nullptr, true);
  NulvexKeypointDetector fresh;
  std::vector<InterestPoint> freshPoints;
  fresh.detect(image, freshPoints, nullptr, true);
  ASSERT_EQ(again.size(), freshPoints.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].coordsPixel, freshPoints[i].coordsPixel);
    EXPECT_EQ(again[i].responses, freshPoints[i].responses);
  }
}

// Squares whose sides lie on multiples of four pixels keep their corners on the same image
// pixels at levels 0 and 1, so coarse points land exactly on fine ones. The merge keeps the
// fine point (listed first), which then carries the coarse point's response as its level-1
// response; every other coarse point follows, in image pixels, with its own response.
TEST(NulvexDetector, FinestLevelWinsAndTakesResponsesFromTheOtherLevels) {
  // A checkerboard of 8-pixel squares on a flat background: the junction between pixels
  // 8k - 1 and 8k gives four equal maxima there on level 0, and four around pixels 4k - 1
  // and 4k on level 1, of which (4k, 4k) maps exactly onto the fine (8k, 8k).
  Layer<unsigned char> image(192, 160);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const bool board = x >= 32 && x < 96 && y >= 32 && y < 96;
      image.row(y)[x] = board && ((x / 8 + y / 8) % 2 == 0) ? 200 : 40;
    }
  }
  KeypointDetectorSettings settings;
  settings.levelCount = 2;
  settings.pointBudget = 4000;
  NulvexLevelParameters levelTemplate;
  settings.addPyramidLevelScales(levelTemplate);
  NulvexKeypointDetector detector;
  std::vector<InterestPoint> points;
  detector.detect(image, points, &settings, false);
  ASSERT_EQ(detector.levelPoints.size(), 2u);
  const std::vector<InterestPoint>& fine = detector.levelPoints[0];
  const std::vector<InterestPoint>& coarse = detector.levelPoints[1];
  ASSERT_FALSE(fine.empty());
  ASSERT_FALSE(coarse.empty());

  // The fine points come first, unchanged apart from their responses.
  ASSERT_GE(points.size(), fine.size());
  for (std::size_t i = 0; i < fine.size(); ++i) {
    EXPECT_EQ(points[i].coordsPixel, fine[i].coordsPixel);
    EXPECT_EQ(points[i].level, 0);
    EXPECT_EQ(points[i].responses[0], static_cast<float>(fine[i].response));
  }
  const auto fineAt = [&](float x, float y) -> const InterestPoint* {
    for (std::size_t i = 0; i < fine.size(); ++i) {
      if (points[i].coordsPixel[0] == x && points[i].coordsPixel[1] == y) return &points[i];
    }
    return nullptr;
  };
  std::size_t next = fine.size();
  int collisions = 0;
  for (const InterestPoint& point : coarse) {
    const float x = 2.0f * point.coordsPixel[0];
    const float y = 2.0f * point.coordsPixel[1];
    if (const InterestPoint* winner = fineAt(x, y)) {
      ++collisions;
      // The same corner seen on level 1: the kept fine point reports its coarse response.
      EXPECT_EQ(winner->responses[1], static_cast<float>(point.response)) << x << "," << y;
      continue;
    }
    ASSERT_LT(next, points.size());
    const InterestPoint& merged = points[next++];
    EXPECT_EQ(merged.coordsPixel, (std::array<float, 2>{x, y}));
    EXPECT_EQ(merged.level, 1);
    EXPECT_EQ(merged.size, 2.0 * point.size);
    EXPECT_EQ(merged.responses[1], static_cast<float>(point.response));
    // Its level-0 response is read from the fine map where the point lies in image pixels.
    EXPECT_EQ(merged.responses[0], static_cast<float>(detector.layers[0]->responseAtLevel(
                                       static_cast<int>(x), static_cast<int>(y), 0)));
  }
  EXPECT_EQ(next, points.size());
  EXPECT_GT(collisions, 0) << "the scene must put coarse corners on fine ones";
}

TEST(NulvexDetector, SingleLevelKeepsCoordinatesAndShortSettingsAreSafe) {
  const Layer<unsigned char> image = squaresImage(161, 121, 5);
  KeypointDetectorSettings one;
  one.levelCount = 1;
  one.pointBudget = 1000;
  NulvexLevelParameters levelTemplate;
  one.addPyramidLevelScales(levelTemplate);
  NulvexKeypointDetector detector;
  std::vector<InterestPoint> points;
  detector.detect(image, points, &one, false);
  ASSERT_EQ(detector.layers.size(), 1u);
  ASSERT_EQ(points.size(), detector.levelPoints[0].size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].coordsPixel, detector.levelPoints[0][i].coordsPixel);
  }
  KeypointDetectorSettings shortList = one;
  shortList.levelCount = 3;  // only one level entry
  detector.detect(image, points, &shortList, false);
  EXPECT_EQ(detector.layers.size(), 1u);
}

}  // namespace
}  // namespace velmar
