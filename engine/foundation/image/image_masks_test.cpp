/*
 * Checks the corner mask and its flood fill on small pictures written as text. `picture` turns
 * rows of characters into a layer, the code under test clears part of a mask, and `maskRows` turns
 * that mask back into text, so a mismatch prints as readable rows. The fill is exercised through
 * the corner function and also by direct calls that must leave the mask alone.
 */
#include "engine/foundation/image/image_masks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/sub_image.h"

namespace velmar {
namespace {

// Pictures as rows of characters: '#' white (255), '.' black (0).
Layer<unsigned char> picture(const std::vector<std::string>& rows) {
  // The first row sets the width, so there must be at least one row and no later row may be
  // shorter.
  const int W = static_cast<int>(rows[0].size()), H = static_cast<int>(rows.size());
  Layer<unsigned char> layer(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) layer.row(y)[x] = rows[y][x] == '#' ? 255 : 0;
  }
  return layer;
}

// The mask as rows: '0' cleared, 'x' kept (255).
std::vector<std::string> maskRows(const Layer<unsigned char>& mask) {
  std::vector<std::string> rows;
  for (int y = 0; y < mask.height; ++y) {
    std::string row;
    for (int x = 0; x < mask.width; ++x) row += mask.row(y)[x] == 0 ? '0' : 'x';
    rows.push_back(row);
  }
  return rows;
}

TEST(MaskCornerConnectedWhite, ClearsWhiteReachableFromTheCornersOnly) {
  struct Case {
    std::string what;
    std::vector<std::string> source, expected;
  };
  // In the last picture the fill from (0, 0) goes down column 0, along row 2 to column 2, up to
  // row 0 and right to (5, 0). The white pixel at (3, 3) meets the corridor only diagonally, at
  // (2, 2) and (4, 2), so it keeps 255.
  const std::vector<Case> cases = {
      {"all white", {"####", "####", "####"}, {"0000", "0000", "0000"}},
      {"white frame around a black square",
       {"######", "#....#", "#....#", "######"},
       {"000000", "0xxxx0", "0xxxx0", "000000"}},
      {"white island touching no corner",
       {"......", ".##...", ".##...", "......"},
       {"xxxxxx", "xxxxxx", "xxxxxx", "xxxxxx"}},
      {"diagonal steps do not connect",
       {"#.....", ".#....", "......", ".....#"},
       {"0xxxxx", "xxxxxx", "xxxxxx", "xxxxx0"}},
      {"a winding corridor is followed",
       {"#.####", "#.#..#", "###.##", "...#.."},
       {"0x0000", "0x0xx0", "000x00", "xxxxxx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Layer<unsigned char> mask;
    maskCornerConnectedWhite(picture(c.source), mask);
    EXPECT_EQ(mask.bufferType, BufferType::Grey);
    EXPECT_EQ(maskRows(mask), c.expected);
  }
}

TEST(MaskCornerConnectedWhite, ReadsViewsAndEmptyImages) {
  // A view into a larger picture: only the view's corners seed the fill.
  const Layer<unsigned char> parent = picture({"......", ".####.", ".#..#.", ".####.", "......"});
  // The view covers columns 1 to 4 and rows 1 to 3, a white ring around two black pixels. The
  // parent's own corners are black and would clear nothing.
  const SubImage<unsigned char> view(1, 1, 4, 3, parent);
  Layer<unsigned char> mask;
  maskCornerConnectedWhite(view, mask);
  EXPECT_EQ(maskRows(mask), (std::vector<std::string>{"0000", "0xx0", "0000"}));

  Layer<unsigned char> empty, emptyMask;
  maskCornerConnectedWhite(empty, emptyMask);
  EXPECT_EQ(emptyMask.width, 0);
}

TEST(ClearConnectedWhite, IgnoresSeedsOutsideBlackOrDoneAndSmallMasks) {
  const Layer<unsigned char> source = picture({"##.", "#..", "..."});
  Layer<unsigned char> mask(3, 3);
  std::fill(mask.data, mask.data + 9, 255);
  clearConnectedWhite(-1, 0, source, mask);
  clearConnectedWhite(3, 0, source, mask);
  clearConnectedWhite(2, 2, source, mask);  // black
  EXPECT_EQ(maskRows(mask), (std::vector<std::string>{"xxx", "xxx", "xxx"}));
  mask.row(0)[0] = 0;  // already cleared: the fill does not start
  clearConnectedWhite(0, 0, source, mask);
  EXPECT_EQ(maskRows(mask), (std::vector<std::string>{"0xx", "xxx", "xxx"}));
  Layer<unsigned char> small(2, 2);
  std::fill(small.data, small.data + 4, 255);
  // The seed lies inside both layers, but a 2 x 2 mask cannot cover the 3 x 3 source, so the call
  // returns before writing.
  clearConnectedWhite(0, 0, source, small);
  EXPECT_EQ(maskRows(small), (std::vector<std::string>{"xx", "xx"}));
}

}  // namespace
}  // namespace velmar
