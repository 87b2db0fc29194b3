/*
 * Checks the H.264 encode and decode round trip on small synthetic pictures. One test encodes
 * twelve moving pictures, compares each decoded luma plane with its source and with the source
 * after it to catch lost or swapped frames, then repeats the call to show that the output is
 * identical. The other feeds pictures that must be refused with a reason, and an empty list, which
 * must succeed.
 */
#include "tools/tracking_accuracy/h264_round_trip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace tracking_accuracy {
namespace {

// A textured picture whose content moves with `shift`, so that frames differ and stay in order.
PhonePicture picture(int width, int height, int shift) {
  PhonePicture p;
  p.luma = velmar::Layer<unsigned char>(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The two waves add at most 60 + 30 to the base of 128, so values stay within 38 to 218 and
      // the cast to unsigned char cannot wrap.
      const double v = 128.0 + 60.0 * std::sin(0.21 * (x + shift)) * std::cos(0.17 * y) +
                       30.0 * std::sin(0.05 * (x + y + 3 * shift));
      p.luma.row(y)[x] = static_cast<unsigned char>(std::lround(v));
    }
  }
  return p;
}

// Loops over the size of a, so b must be at least as large. Pixels are promoted to int before the
// subtraction, so 10 and 250 differ by 240 without wrapping.
double meanAbsoluteDifference(const velmar::Layer<unsigned char>& a,
                              const velmar::Layer<unsigned char>& b) {
  double sum = 0.0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) sum += std::abs(a.row(y)[x] - b.row(y)[x]);
  }
  return sum / (static_cast<double>(a.width) * a.height);
}

TEST(H264RoundTrip, DecodesEveryFrameInOrderWithTheCodecsLoss) {
  std::vector<PhonePicture> pictures;
  for (int i = 0; i < 12; ++i) pictures.push_back(picture(160, 120, 4 * i));
  pictures[5].castU = 20;  // a colour cast leaves the luma alone
  std::vector<velmar::Layer<unsigned char>> decoded;
  std::string reason;
  H264Settings settings;
  settings.bitRate = 300'000;
  ASSERT_TRUE(h264RoundTrip(pictures, settings, decoded, reason)) << reason;
  ASSERT_EQ(decoded.size(), pictures.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    ASSERT_EQ(decoded[i].width, 160);
    ASSERT_EQ(decoded[i].height, 120);
    const double own = meanAbsoluteDifference(decoded[i], pictures[i].luma);
    // Lossy but close to its own picture, and closer to it than to its neighbours.
    EXPECT_GT(own, 0.0) << "frame " << i;
    EXPECT_LT(own, 8.0) << "frame " << i;
    // The last frame has no following picture to compare with.
    if (i + 1 < decoded.size()) {
      EXPECT_LT(own, meanAbsoluteDifference(decoded[i], pictures[i + 1].luma)) << "frame " << i;
    }
  }
  // One thread each way: the same stream on every run.
  std::vector<velmar::Layer<unsigned char>> again;
  ASSERT_TRUE(h264RoundTrip(pictures, settings, again, reason)) << reason;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    EXPECT_EQ(meanAbsoluteDifference(decoded[i], again[i]), 0.0) << "frame " << i;
  }
}

TEST(H264RoundTrip, RefusesPicturesItCannotEncode) {
  struct Case {
    const char* name;
    std::vector<PhonePicture> pictures;
  };
  const Case cases[] = {
      {"odd width", {picture(161, 120, 0)}},
      {"too small", {picture(8, 8, 0)}},
      {"sizes differ", {picture(160, 120, 0), picture(96, 64, 0)}},
  };
  for (const Case& c : cases) {
    std::vector<velmar::Layer<unsigned char>> decoded;
    std::string reason;
    EXPECT_FALSE(h264RoundTrip(c.pictures, H264Settings(), decoded, reason)) << c.name;
    EXPECT_FALSE(reason.empty()) << c.name;
  }
  // Three stale layers go in, so an empty result proves that the call clears its output even with
  // nothing to encode.
  std::vector<velmar::Layer<unsigned char>> decoded(3);
  std::string reason;
  EXPECT_TRUE(h264RoundTrip({}, H264Settings(), decoded, reason));
  EXPECT_TRUE(decoded.empty());
}

}  // namespace
}  // namespace tracking_accuracy
