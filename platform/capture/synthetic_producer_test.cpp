/*
 * Checks the renderer against its own ground truth and against independent arithmetic. The tests
 * build a producer from a common scene, vary one or a few options, prepare it at a fixed size and
 * compare NV12 bytes, RGB pixels or truth values. Between them they cover geometry, noise, blur,
 * gain, trajectories, reuse of still frames and the refusal of bad options.
 */
#include "platform/capture/synthetic_producer.h"

#include <gtest/gtest.h>

#include "platform/capture/synthetic_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace synthetic_producer_test;

// The bilinear sample at pixel-centre coordinates, edges clamped: the test's own reference.
void bilinear(const RgbImage& image, double x, double y, double* rgb) {
  // Works in double precision with unrounded weights, so it does not share the 1/256 weight steps
  // of the renderer it checks.
  x = std::clamp(x, 0.0, image.width - 1.0);
  y = std::clamp(y, 0.0, image.height - 1.0);
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const int x1 = std::min(x0 + 1, image.width - 1);
  const int y1 = std::min(y0 + 1, image.height - 1);
  const double fx = x - x0;
  const double fy = y - y0;
  for (int k = 0; k < 3; ++k) {
    rgb[k] = (1 - fy) * ((1 - fx) * image.pixel(x0, y0)[k] + fx * image.pixel(x1, y0)[k]) +
             fy * ((1 - fx) * image.pixel(x0, y1)[k] + fx * image.pixel(x1, y1)[k]);
  }
}

// Picks random frame pixels, maps each back into the photograph through the frame's truth and
// compares the luma found there. An error in the pose, the intrinsics or the render would pull the
// two apart.
TEST(SyntheticProducerTest, LumaInsideTheTargetIsThePhotographSeenThroughTheGroundTruth) {
  auto producer = make(chelseaScene());
  ASSERT_TRUE(producer->prepare(kWidth, kHeight));
  const RgbImage& target = producer->target();
  ASSERT_EQ(target.width, 451);
  // A fixed seed makes a failure repeatable.
  std::mt19937 random(5);
  for (int64_t index : {0, 17, 45, 90}) {
    SCOPED_TRACE(index);
    ProducedFrame frame;
    const std::vector<uint8_t> nv12 = produceFrame(*producer, index, &frame);
    ASSERT_TRUE(frame.truth);
    const TruthMapping mapping(*frame.truth, target);
    int checked = 0;
    // The attempt limit ends the loop if the target is hardly in view, and the count checked after
    // it turns that case into a failure.
    for (int attempt = 0; attempt < 200000 && checked < 200; ++attempt) {
      const int i = static_cast<int>(random() % kWidth);
      const int j = static_cast<int>(random() % kHeight);
      const Eigen::Vector2d uv = mapping.photoAt(i, j);
      // Away from the edge, where a rounding could pick the background.
      if (uv.x() < 1 || uv.y() < 1 || uv.x() > target.width - 1 || uv.y() > target.height - 1) {
        continue;
      }
      double rgb[3];
      // photoAt measures from the photograph's edge, while the sampler counts from pixel centres,
      // hence the half pixel.
      bilinear(target, uv.x() - 0.5, uv.y() - 0.5, rgb);
      const int expected = videoLuma(static_cast<int>(std::lround(rgb[0])),
                                     static_cast<int>(std::lround(rgb[1])),
                                     static_cast<int>(std::lround(rgb[2])));
      // The first width * height bytes are luma, one per pixel. The tolerance of 2 absorbs the
      // rounding of weights, channels and luma.
      EXPECT_NEAR(nv12[static_cast<std::size_t>(j) * kWidth + i], expected, 2)
          << "pixel " << i << "," << j;
      ++checked;
    }
    EXPECT_EQ(checked, 200);
  }
}

// Uses a plain magenta target so that a pixel's colour tells whether it belongs to the quad, then
// probes just inside and just outside each corner.
TEST(SyntheticProducerTest, GroundTruthCornersAreTheCornersOfTheRenderedQuad) {
  SyntheticSceneOptions options = chelseaScene();
  options.targetPath.clear();
  options.targetImage.width = 64;
  options.targetImage.height = 40;
  // Fills all 2560 pixels, 7680 bytes, because create refuses a buffer that does not match the
  // stated size.
  for (int k = 0; k < 64 * 40; ++k) options.targetImage.pixels.insert(options.targetImage.pixels.end(), {255, 0, 255});
  auto producer = make(options);
  ASSERT_TRUE(producer->prepare(kWidth, kHeight));
  for (int64_t index : {0, 20, 50, 100}) {
    SCOPED_TRACE(index);
    const FrameTruth truth = producer->truthAt(index);
    ASSERT_TRUE(truth.visible);
    const RgbImage& rgb = producer->renderRgb(index);
    Eigen::Vector2d centroid = Eigen::Vector2d::Zero();
    for (const auto& corner : truth.corners) centroid += Eigen::Vector2d(corner[0], corner[1]) / 4;
    const auto isTarget = [&rgb](const Eigen::Vector2d& p) {
      const uint8_t* pixel = rgb.pixel(static_cast<int>(std::lround(p.x())),
                                       static_cast<int>(std::lround(p.y())));
      return pixel[0] == 255 && pixel[1] == 0 && pixel[2] == 255;
    };
    for (const auto& corner : truth.corners) {
      const Eigen::Vector2d c(corner[0], corner[1]);
      const Eigen::Vector2d towardsCentre = (centroid - c).normalized();
      // Three pixels along the line to the centroid leave room for rounding the probe to a whole
      // pixel, yet would reveal a corner that is misplaced by more than a few.
      EXPECT_TRUE(isTarget(c + 3.0 * towardsCentre)) << c.transpose();
      EXPECT_FALSE(isTarget(c - 3.0 * towardsCentre)) << c.transpose();
    }
  }
}

TEST(SyntheticProducerTest, OneSeedGivesIdenticalBytesAnotherChangesOnlyTheNoise) {
  const auto frameWith = [](uint64_t seed, double sigma) {
    SyntheticSceneOptions options = chelseaScene();
    options.seed = seed;
    options.noiseSigma = sigma;
    auto producer = make(options);
    EXPECT_TRUE(producer->prepare(kWidth, kHeight));
    return produceFrame(*producer, 30);
  };
  const std::vector<uint8_t> first = frameWith(7, 4.0);
  EXPECT_EQ(first, frameWith(7, 4.0));
  const std::vector<uint8_t> other = frameWith(8, 4.0);
  EXPECT_NE(first, other);
  // With sigma 0 no noise is applied, so this is the common base that both noisy frames are
  // measured against.
  const std::vector<uint8_t> clean = frameWith(7, 0.0);
  const std::size_t luma = static_cast<std::size_t>(kWidth) * kHeight;
  for (const auto* noisy : {&first, &other}) {
    double sum = 0.0;
    double squares = 0.0;
    for (std::size_t k = 0; k < luma; ++k) {
      const double difference = double((*noisy)[k]) - clean[k];
      sum += difference;
      squares += difference * difference;
    }
    const double mean = sum / luma;
    const double deviation = std::sqrt(squares / luma - mean * mean);
    // Noise must not shift the brightness, so the mean difference has to stay near zero.
    EXPECT_NEAR(mean, 0.0, 0.3);
    // Grain of 4 RGB levels shrinks by 219 / 255 in video-range luma, to about 3.44.
    EXPECT_NEAR(deviation, 4.0 * 219.0 / 255.0, 0.6);  // luminance grain in video range
    std::size_t chromaOff = 0;
    for (std::size_t k = luma; k < clean.size(); ++k) {
      // An equal offset on all three channels cancels out in chroma, apart from a rounding step of
      // 1. For 640 x 480 there are 153600 chroma bytes, so fewer than 1536 may differ by more.
      if (std::abs(int((*noisy)[k]) - clean[k]) > 1) ++chromaOff;
    }
    EXPECT_LT(chromaOff, (clean.size() - luma) / 100);  // only where a channel clipped
  }
}

TEST(SyntheticProducerTest, TourHoldsStillLeavesTheViewForTwentyFramesAndEndsVisible) {
  SyntheticSceneOptions options = chelseaScene(TrajectoryPreset::Tour);
  options.frames = 160;
  auto producer = make(options);
  ASSERT_TRUE(producer->prepare(kWidth, kHeight));
  const FrameTruth first = producer->truthAt(0);
  int longestOut = 0;
  int run = 0;
  for (int64_t k = 0; k < options.frames; ++k) {
    const FrameTruth truth = producer->truthAt(k);
    // The first 40 of the 160 frames must hold exactly the same pose, not merely a similar one.
    if (k < options.frames / 4) {
      EXPECT_TRUE(truth.visible) << k;
      EXPECT_EQ(truth.pose, first.pose) << k;
    }
    // The quad counts as gone only when all four corners lie beyond the same side. A cleared
    // `visible` flag would be too weak, as one corner outside is enough for that.
    bool allLeft = true;
    bool allRight = true;
    bool allAbove = true;
    bool allBelow = true;
    for (const auto& corner : truth.corners) {
      allLeft &= corner[0] < 0;
      allRight &= corner[0] >= kWidth;
      allAbove &= corner[1] < 0;
      allBelow &= corner[1] >= kHeight;
    }
    // Counts consecutive frames and starts over when the target returns, so separate short
    // absences do not add up to 20.
    run = (allLeft || allRight || allAbove || allBelow) ? run + 1 : 0;
    longestOut = std::max(longestOut, run);
  }
  EXPECT_GE(longestOut, 20);
  EXPECT_TRUE(producer->truthAt(options.frames - 1).visible);
  // The turns reach their stated extent.
  EXPECT_NE(producer->truthAt(options.frames / 2).pose, first.pose);

  // Forty frames are too few for the tour, and create itself must say so, before any prepare.
  SyntheticSceneOptions tooShort = chelseaScene(TrajectoryPreset::Tour);
  tooShort.frames = 40;
  std::string reason;
  EXPECT_EQ(SyntheticProducer::create(tooShort, &reason), nullptr);
  EXPECT_FALSE(reason.empty());
}

// With still frames reused, whatever came before, a frame's bytes are those a new producer
// that reuses nothing gives for it, also with noise (which changes every frame) and with
// motion blur (whose samples share one render when the camera is still).
TEST(SyntheticProducerTest, AFramesBytesDoNotDependOnTheFramesBeforeIt) {
  struct Case {
    double sigma;
    int blurSamples;
  };
  // The cases cover the plain render, noise that changes on every frame over a reused render, and
  // noise together with averaged samples.
  for (const Case& scene : {Case{0.0, 1}, Case{4.0, 1}, Case{2.0, 3}}) {
    SCOPED_TRACE(testing::Message() << "noise " << scene.sigma << ", blur " << scene.blurSamples);
    SyntheticSceneOptions options = chelseaScene(TrajectoryPreset::Tour);
    options.frames = 160;
    options.noiseSigma = scene.sigma;
    options.blurSamples = scene.blurSamples;
    options.reuseStillFrames = true;
    auto producer = make(options);
    ASSERT_TRUE(producer->prepare(kWidth, kHeight));
    SyntheticSceneOptions plain = options;
    plain.reuseStillFrames = false;
    // Still, still, moving, back to still, still again.
    for (const int64_t index : {0, 5, 80, 5, 3, 80, 81}) {
      SCOPED_TRACE(index);
      // A new producer for each index has no earlier frames, so its bytes cannot depend on any.
      // The repeated indices make the reusing producer return to poses whose render has since been
      // replaced.
      auto fresh = make(plain);
      ASSERT_TRUE(fresh->prepare(kWidth, kHeight));
      EXPECT_EQ(produceFrame(*producer, index), produceFrame(*fresh, index));
    }
  }
}

// Compares two scenes that differ only in whether the target is drawn. Pixels clearly outside the
// photograph must match exactly, and those inside must mostly come from the photograph.
TEST(SyntheticProducerTest, WithoutTheTargetFramesEqualTheBackgroundRender) {
  auto withTarget = make(chelseaScene());
  SyntheticSceneOptions bare = chelseaScene();
  bare.renderTarget = false;
  auto withoutTarget = make(bare);
  ASSERT_TRUE(withTarget->prepare(kWidth, kHeight));
  ASSERT_TRUE(withoutTarget->prepare(kWidth, kHeight));
  for (int64_t index : {0, 60}) {
    const FrameTruth truth = withTarget->truthAt(index);
    EXPECT_EQ(truth.pose, withoutTarget->truthAt(index).pose);
    const TruthMapping mapping(truth, withTarget->target());
    const std::vector<uint8_t> a(withTarget->renderRgb(index).pixels);
    const std::vector<uint8_t> b(withoutTarget->renderRgb(index).pixels);
    int outside = 0;
    int insideDifferent = 0;
    for (int j = 0; j < kHeight; ++j) {
      for (int i = 0; i < kWidth; ++i) {
        const Eigen::Vector2d uv = mapping.photoAt(i, j);
        const std::size_t at = 3 * (static_cast<std::size_t>(j) * kWidth + i);
        // The limits are the 451 x 300 photograph with one pixel added on each side. The band
        // around the edge is left unchecked, since rounding may put those pixels on either plane.
        const bool clearOutside = uv.x() < -1 || uv.y() < -1 || uv.x() > 452 || uv.y() > 301;
        if (clearOutside) {
          ++outside;
          ASSERT_TRUE(a[at] == b[at] && a[at + 1] == b[at + 1] && a[at + 2] == b[at + 2])
              << i << "," << j;
        } else if (uv.x() > 1 && uv.y() > 1 && uv.x() < 450 && uv.y() < 299) {
          insideDifferent += a[at] != b[at] || a[at + 1] != b[at + 1] || a[at + 2] != b[at + 2];
        }
      }
    }
    // These counts keep the test from passing on empty sets: at 640 x 480 at least 76800 pixels
    // must have been compared outside the target.
    EXPECT_GT(outside, kWidth * kHeight / 4);
    EXPECT_GT(insideDifferent, 1000);
  }
}

TEST(SyntheticProducerTest, BlurAveragesSubFramesAndDriftChangesBrightness) {
  SyntheticSceneOptions still = chelseaScene(TrajectoryPreset::Static);
  auto sharp = make(still);
  still.blurSamples = 4;
  auto blurredStill = make(still);
  SyntheticSceneOptions moving = chelseaScene();
  moving.blurSamples = 4;
  // An exposure of 1 spreads the four samples over a full frame period, which makes the blur easy
  // to tell from the sharp frame.
  moving.exposure = 1.0;
  auto blurredMoving = make(moving);
  auto sharpMoving = make(chelseaScene());
  SyntheticSceneOptions drifting = chelseaScene(TrajectoryPreset::Static);
  drifting.gainDrift = 0.2;
  auto brighter = make(drifting);
  for (auto* producer : {&sharp, &blurredStill, &blurredMoving, &sharpMoving, &brighter}) {
    ASSERT_TRUE((*producer)->prepare(kWidth, kHeight));
  }
  // Sub-frames of a still camera are one picture.
  EXPECT_EQ(produceFrame(*sharp, 10), produceFrame(*blurredStill, 10));
  EXPECT_NE(produceFrame(*sharpMoving, 10), produceFrame(*blurredMoving, 10));
  // A quarter into the sequence the gain is 1.2.
  const auto meanLuma = [](const std::vector<uint8_t>& nv12) {
    double sum = 0;
    for (int k = 0; k < kWidth * kHeight; ++k) sum += nv12[k];
    return sum / (kWidth * kHeight);
  };
  EXPECT_GT(meanLuma(produceFrame(*brighter, 30)), meanLuma(produceFrame(*sharp, 30)) + 10);
  // At frame 0 the sine is zero and the gain exactly 1, so drift must leave the brightness as it
  // was.
  EXPECT_NEAR(meanLuma(produceFrame(*brighter, 0)), meanLuma(produceFrame(*sharp, 0)), 0.01);
}

TEST(SyntheticProducerTest, FocalLengthAndRefusedOptions) {
  EXPECT_EQ(SyntheticProducer::focalLength35mm(60.0), 31u);  // 18 / tan(30) = 31.18
  EXPECT_EQ(SyntheticProducer::focalLength35mm(90.0), 18u);
  // Half of 67.38 degrees has a tangent of about 2/3, and 18 divided by that is 27.
  EXPECT_EQ(SyntheticProducer::focalLength35mm(67.38), 27u);

  struct Case {
    const char* name;
    std::function<void(SyntheticSceneOptions&)> spoil;
  };
  // Each case spoils one option of an otherwise valid scene, so the refusal can only come from
  // that option. Clearing the target path leaves an empty `targetImage`, which create also
  // refuses.
  const std::vector<Case> cases = {
      {"no frames", [](auto& o) { o.frames = 0; }},
      {"no rate", [](auto& o) { o.rate = 0.0; }},
      {"no blur samples", [](auto& o) { o.blurSamples = 0; }},
      {"negative noise", [](auto& o) { o.noiseSigma = -1.0; }},
      {"flat field of view", [](auto& o) { o.fieldOfViewDegrees = 180.0; }},
      {"missing target", [](auto& o) { o.targetPath = photo("no_such_photo.png"); }},
      {"missing background", [](auto& o) { o.backgroundPath = photo("no_such_photo.png"); }},
      {"no target at all", [](auto& o) { o.targetPath.clear(); }},
      {"keys out of order",
       [](auto& o) {
         // The times run backwards, from 1 to 0. The trajectory throws on this, and create has to
         // turn the exception into a null result with a reason.
         o.keys = {KeyPose{1.0, Eigen::Quaterniond::Identity(), {0, 0, -2}},
                   KeyPose{0.0, Eigen::Quaterniond::Identity(), {0, 0, -2}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyntheticSceneOptions options = chelseaScene();
    c.spoil(options);
    std::string reason;
    EXPECT_EQ(SyntheticProducer::create(options, &reason), nullptr);
    EXPECT_FALSE(reason.empty());
  }
  auto producer = make(chelseaScene());
  // An odd width cannot be halved for NV12 chroma, and an empty frame has nothing to render.
  EXPECT_FALSE(producer->prepare(641, 480));
  EXPECT_FALSE(producer->prepare(0, 0));
}

// Moves the camera sideways while it rolls by 30 degrees, between keys at 0 and 2 seconds. Frames
// 0, 30 and 60 fall on the start, the middle and the end.
TEST(SyntheticProducerTest, KeyPosesAndAGivenBackgroundPhotograph) {
  SyntheticSceneOptions options = chelseaScene();
  options.backgroundPath = photo("grass.png");
  options.keys = {Trajectory::lookAt(0.0, {0, 0, -2}, Eigen::Vector3d::Zero(), 0.0),
                  Trajectory::lookAt(2.0, {1, 0, -2}, Eigen::Vector3d::Zero(), 30.0)};
  auto producer = make(options);
  ASSERT_TRUE(producer->prepare(kWidth, kHeight));
  EXPECT_GT(producer->background().width, 0);
  // Half-way in time, half-way in angle: the eased parameter is 1/2 at the middle.
  const FrameTruth start = producer->truthAt(0);
  const FrameTruth middle = producer->truthAt(30);
  const FrameTruth end = producer->truthAt(60);
  // Entries 0 and 1 are the first column of the column-major rotation, so their arc tangent gives
  // the turn about the viewing axis.
  const auto roll = [](const FrameTruth& t) { return std::atan2(t.pose[1], t.pose[0]); };
  EXPECT_NEAR(roll(start), 0.0, 1e-5);
  // Absolute values leave the direction of the roll open. The tolerance, in radians, allows for
  // the sideways move, which also turns the camera.
  EXPECT_NEAR(std::abs(roll(end)), std::abs(2 * roll(middle)), 0.05);
  EXPECT_EQ(producer->truthAt(90).pose, end.pose);  // holds after the last key
  EXPECT_TRUE(start.visible);
}

}  // namespace
}  // namespace zentavio::platform::host
