/*
 * Checks computeTextureMask through the size and selected pixels of its result, and
 * textureMaskThreshold directly at and around its cap.
 */
#include "engine/foundation/image/texture_mask.h"

#include <gtest/gtest.h>

namespace velmar {
namespace {

TEST(TextureMask, LargeSourcesAreReducedFirst) {
  struct Case {
    int w, h;
    int maskW, maskH;
  };
  // The limits are exclusive, so 1920x1080 is divided by 3 and one more pixel each way by 4, with
  // 1921 / 4 cut to 480. The mask starts as 9x9 to show that its old size is replaced.
  for (const Case& c : {Case{1920, 1080, 640, 360}, Case{1921, 1081, 480, 270},
                        Case{1280, 960, 640, 480}, Case{640, 480, 640, 480}, Case{2, 2, 2, 2}}) {
    Layer<unsigned char> source(c.w, c.h);
    Layer<unsigned char> mask(9, 9);
    computeTextureMask(source, mask);
    EXPECT_EQ(mask.width, c.maskW) << c.w << "x" << c.h;
    EXPECT_EQ(mask.height, c.maskH) << c.w << "x" << c.h;
  }
}

TEST(TextureMask, ThresholdGrowsWithVariance) {
  EXPECT_EQ(textureMaskThreshold(0.0f), 3);
  EXPECT_EQ(textureMaskThreshold(299.0f), 19);
  EXPECT_EQ(textureMaskThreshold(300.0f), 20);
  EXPECT_EQ(textureMaskThreshold(1e6f), 20);
}

TEST(TextureMask, FlatAreasAreMarkedAndBrightOnesAreNot) {
  // Left half uniform 100 (flat, marked), right half uniform 253 (e = 256 >= 255: unmarked).
  Layer<unsigned char> source(40, 30);
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x) source.row(y)[x] = x < 20 ? 100 : 253;
  }
  Layer<unsigned char> mask;
  computeTextureMask(source, mask);
  ASSERT_EQ(mask.width, 40);
  EXPECT_EQ(mask.row(15)[8], 255);  // deep inside the flat half
  // The threshold is at least 3 for a variance of 0 or more, so 253 + t passes 255 whatever
  // variance the step between the halves produces.
  EXPECT_EQ(mask.row(15)[32], 0);
  EXPECT_EQ(mask.row(0)[8], 0);  // the blur's untouched border
  // Row 1 is tested for flatness and marked before the blur, so a 0 here means the blur leaves out
  // two rows at the edge, not one.
  EXPECT_EQ(mask.row(1)[8], 0);
}

}  // namespace
}  // namespace velmar
