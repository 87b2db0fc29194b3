/*
 * Checks how camera deliveries become key frames, by building synthetic frames with the Delivery
 * helper and running them through addFrames, prepare and buildPyramid. Tests that read pixels end
 * the delivery before buildPyramid, so the pyramid has to come from retained bytes. Expected
 * images are computed with the same resize, convertToGrey and computeTextureMask functions the
 * engine uses, so these tests cover how the steps are joined and not the image operations
 * themselves. The last test calls readFrameGrey directly.
 */
#include "engine/frame/multi_frame.h"

#include <gtest/gtest.h>

#include <TooN/TooN.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/configuration/cv_config.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/image/texture_mask.h"
#include "engine/frame/camera_frame_test_support.h"
#include "engine/frame/frame_grey_image.h"

namespace velmar {
namespace {

using camera_frame_test::Delivery;
using camera_frame_test::encode;
using camera_frame_test::kGrey;
using camera_frame_test::kNv12;
using camera_frame_test::kRgb;
using camera_frame_test::kRgba;
using camera_frame_test::metadataFor;
using zentavio::sdk::CameraPosition;

// A smooth pattern with texture, different at every pixel pair.
Layer<unsigned char> pattern(int width, int height) {
  Layer<unsigned char> image(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Sums above 255 wrap: pixel (9, 7) is 63 + 91 + 60 + 40 = 254, and its right neighbour
      // reaches 261 and becomes 5. The stripes of 9 columns and bands of 7 rows add edges to the
      // ramp.
      image.row(y)[x] = static_cast<unsigned char>(
          (x * 7 + y * 13 + ((x / 9) % 2) * 60 + ((y / 7) % 3) * 40) & 0xff);
    }
  }
  return image;
}

bool sameImage(const Layer<unsigned char>& a, const Layer<unsigned char>& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return false;
  for (int y = 0; y < a.height; ++y) {
    // Compared row by row over the visible width, so padding between rows cannot make equal images
    // differ.
    if (std::memcmp(a.row(y), b.row(y), static_cast<std::size_t>(a.width) * a.channels) != 0) {
      return false;
    }
  }
  return true;
}

// One grey frame of the size through clear, addFrames, prepare and buildPyramid.
struct Prepared {
  // All the work happens in the constructor; a test then reads the finished key frames from
  // `frame` and the sizes from the settings it passed in.
  Prepared(int width, int height, ServiceSettings& settings) {
    Delivery delivery;
    delivery.add(1, 1, metadataFor(width, height, kGrey), encode(pattern(width, height), kGrey));
    frame.addFrames(delivery.frames);
    frame.prepare(settings);
    // Ended between the two stages, so buildPyramid depends on what addFrames retained.
    delivery.end();
    frame.buildPyramid(settings);
  }
  MultiFrame frame;
};

TEST(MultiFrameTest, WorkingSizeFollowsTheDivisorTable) {
  struct Case {
    int width, height;
    bool highResolution, lowPower;
    int divisor, level0Width, level0Height;
    unsigned shift;
  };
  // The sizes sit on or one pixel past the limits. 1920x1080 is not above the first limit and gets
  // 3, 1921x1081 gets 4 and truncates to 480x270. In low power mode 1279x720 is still below 1280
  // and gets 2, giving 639x360, while 1280x720 gets 4.
  const Case cases[] = {
      {1920, 1080, false, false, 3, 640, 360, 0}, {1921, 1081, false, false, 4, 480, 270, 0},
      {1280, 960, false, false, 2, 640, 480, 0},  {640, 480, false, false, 1, 640, 480, 0},
      {1280, 720, true, false, 1, 1280, 720, 1},  {1280, 720, false, true, 4, 320, 180, 0},
      {1279, 720, false, true, 2, 639, 360, 0},   {1281, 961, false, false, 3, 427, 320, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    ServiceSettings settings;
    settings.highResolution = c.highResolution;
    settings.lowPowerMode = c.lowPower;
    EXPECT_EQ(downscaleDivisor(c.width, c.height, settings), c.divisor);
    Prepared prepared(c.width, c.height, settings);
    const KeyFrame& keyFrame = prepared.frame.levels.front();
    EXPECT_EQ(keyFrame.level(0).im.width, c.level0Width);
    EXPECT_EQ(keyFrame.level(0).im.height, c.level0Height);
    EXPECT_EQ(keyFrame->cameraModel.cameraWidth, c.level0Width);
    // Only the high resolution case has a shift: level 0 stays at 1280x720 while the working size
    // is 640x360.
    EXPECT_EQ(settings.workingWidth, c.level0Width >> c.shift);
    EXPECT_EQ(settings.workingHeight, c.level0Height >> c.shift);
    // The low power 1280x720 case follows one that set the exponent to 1 and expects 0, so prepare
    // must lower the value as well as raise it.
    EXPECT_EQ(CVConfig().MASKING_SCALE_EXP, c.shift);
    EXPECT_FLOAT_EQ(keyFrame->imageScale, static_cast<float>(c.level0Width) / c.width);
    // The 1280 wide level gives 2; the narrower ones, such as 480, are held at 1.
    EXPECT_FLOAT_EQ(keyFrame->workingSizeFactor, std::max(1.0f, c.level0Width / 640.0f));
  }
}

TEST(MultiFrameTest, KeepsFramesWithWidthAndPicksTheCurrentFrameByKind) {
  struct Case {
    std::vector<int> kinds;
    int currentIndex;  // into kinds; -1: none
  };
  // Kind 1 wins wherever it stands in the delivery, as in {2, 1}. Kinds 3 and 7 are never chosen,
  // even when nothing else was delivered.
  const Case cases[] = {
      {{0, 2, 1, 3}, 2}, {{3, 0, 2}, 2}, {{0, 3}, 0}, {{3}, -1}, {{3, 3, 7}, -1}, {{2, 1}, 1},
  };
  for (const Case& c : cases) {
    MultiFrame frame;
    Delivery delivery;
    for (std::size_t i = 0; i < c.kinds.size(); ++i) {
      // Ids start at 10, so the id of the chosen frame minus 10 is its index in `kinds`.
      delivery.add(static_cast<int>(i) + 10, c.kinds[i], metadataFor(64, 48, kGrey),
                   encode(pattern(64, 48), kGrey));
    }
    frame.addFrames(delivery.frames);
    const zentavio::sdk::ManagedCameraFrame* current = frame.currentFrame();
    if (c.currentIndex < 0) {
      EXPECT_EQ(current, nullptr);
    } else {
      ASSERT_NE(current, nullptr);
      EXPECT_EQ(current->getFrameId(), c.currentIndex + 10);
    }
  }

  MultiFrame frame;
  Delivery delivery;
  // A frame without width is dropped by addFrames; its single plane byte is there only to complete
  // the frame.
  delivery.add(1, 1, metadataFor(0, 48, kGrey), encode(pattern(1, 1), kGrey));
  frame.addFrames(delivery.frames);
  EXPECT_FALSE(frame.hasFrames);
  EXPECT_TRUE(frame.frames.empty());
  EXPECT_EQ(frame.maxFrameWidth, 0);
  delivery.add(2, 2, metadataFor(320, 240, kGrey), encode(pattern(320, 240), kGrey));
  delivery.add(3, 0, metadataFor(0, 900, kGrey), encode(pattern(1, 1), kGrey));
  // The delivery still holds frame 1, so three frames are offered here and only the 320 wide one
  // is kept. Frame 3 shows that a height of 900 does not make up for a width of 0.
  frame.addFrames(delivery.frames);
  EXPECT_TRUE(frame.hasFrames);
  EXPECT_EQ(frame.frames.size(), 1u);
  EXPECT_EQ(frame.maxFrameWidth, 320);
  frame.clear();
  EXPECT_FALSE(frame.hasFrames);
  EXPECT_EQ(frame.maxFrameWidth, 0);
  EXPECT_TRUE(frame.levels.empty());
}

TEST(MultiFrameTest, KeyFramesAreOrderedByKindThenPositionAndDepthOnlyFramesGetLevelZeroOnly) {
  struct Entry {
    int kind;
    int position;
  };
  // The two kind 1 entries arrive with position 6 ahead of position 1, which separates list order
  // (by position) from the choice of current frame (by delivery).
  const Entry entries[] = {{3, 4}, {0, 3}, {1, 6}, {2, 2}, {7, 5}, {1, 1}};
  MultiFrame frame;
  ServiceSettings settings;
  Delivery delivery;
  int id = 0;
  for (const Entry& entry : entries) {
    delivery.add(++id, entry.kind,
                 metadataFor(160, 120, kGrey, static_cast<CameraPosition>(entry.position)),
                 encode(pattern(160, 120), kGrey));
  }
  frame.addFrames(delivery.frames);
  frame.prepare(settings);
  std::vector<std::pair<int, int>> order;
  for (const KeyFrame& keyFrame : frame.levels) {
    order.emplace_back(keyFrame->frameKind, keyFrame->cameraPosition);
  }
  // Five entries, since the kind 3 frame has no key frame yet. Kind 7 ranks before the known
  // kinds, and the two of kind 1 are ordered by position.
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{7, 5}, {1, 1}, {1, 6}, {2, 2}, {0, 3}}));
  EXPECT_EQ(frame.cameraPosition, 6);  // of the first kind-1 frame delivered
  // Position 4 belongs to the kind 3 frame, for which prepare records no working size.
  EXPECT_EQ(settings.workingSizes.count(4), 0u);
  delivery.end();
  frame.buildPyramid(settings);
  // The sixth key frame was appended by buildPyramid, which does not sort again, so it must be the
  // last one.
  ASSERT_EQ(frame.levels.size(), 6u);
  const KeyFrame& depthOnly = frame.levels.back();
  EXPECT_EQ(depthOnly->cameraPosition, 4);
  // Camera models are set in prepare alone, so this one still has width 0 although its level 0 was
  // filled.
  EXPECT_EQ(depthOnly->cameraModel.cameraWidth, 0);
  EXPECT_EQ(depthOnly.level(0).im.width, 160);
  // The id of the last frame delivered, not of the current frame, which has id 3.
  EXPECT_EQ(frame.currentFrameId, 6);
  EXPECT_TRUE(frame.pyramidBuilt);
}

TEST(MultiFrameTest, WorkingSizeChangesOnTheFirstDeliveryOfAPositionAndOnEverySizeChange) {
  struct Step {
    int position, width, height;
    bool changed;
  };
  // Reduced sizes decide the outcome. 1280x720 and 1920x1080 both become 640x360, so that step
  // reports no change, while 1920x1200 becomes 640x400 and does. Going back to position 1 after
  // position 2 is no change either, because sizes are remembered per position.
  const Step steps[] = {{1, 1280, 720, true},  {1, 1280, 720, false},  {2, 640, 480, true},
                        {1, 1280, 720, false}, {1, 1920, 1080, false}, {1, 1920, 1200, true},
                        {2, 640, 480, false}};
  // Lives across all steps: the remembered sizes are in the settings, so clearing the MultiFrame
  // does not lose them.
  ServiceSettings settings;
  MultiFrame frame;
  // Holding the old key frames keeps their memory in use, so a new one cannot land on an old
  // address and upset the pointer comparison.
  std::vector<KeyFrame> previous;
  for (const Step& step : steps) {
    frame.clear();
    Delivery delivery;
    // Sixteen bytes are far too few for these sizes, which does no harm because this test stops
    // after prepare and reads no pixels.
    delivery.add(
        1, 1,
        metadataFor(step.width, step.height, kGrey, static_cast<CameraPosition>(step.position)),
        std::vector<unsigned char>(16, 0));
    frame.addFrames(delivery.frames);
    frame.prepare(settings);
    EXPECT_EQ(settings.workingSizeChanged, step.changed) << step.position << " " << step.width;
    // Every delivery gets a key frame of its own.
    for (const KeyFrame& old : previous) {
      EXPECT_NE(old.get(), frame.levels.front().get());
      EXPECT_NE(old.index(), frame.levels.front().index());
    }
    previous.push_back(frame.levels.front());
  }
  frame.reset();
  EXPECT_EQ(frame.currentFrameId, -1);
  EXPECT_FALSE(frame.hasFrames);
}

// One image delivered as grey, packed NV12, NV12 with padded rows and RGB/RGBA: the level 0 of
// the grey forms is the same, the colour forms give their grey conversion. The delivered
// memory is freed right after the delivery, before the pyramid is built.
TEST(MultiFrameTest, LevelZeroIsTheSameForEveryLayoutOfOneImage) {
  const Layer<unsigned char> image = pattern(1280, 720);
  struct Case {
    const char* name;
    int32_t colorSpace;
    int32_t rowStride;  // -1 packed
  };
  // The padded strides leave 64 and 20 unused bytes per row. 3841 is 1280 * 3 + 1, so an RGB row
  // is not a whole number of pixels and rows begin at uneven offsets.
  const Case cases[] = {{"grey", kGrey, -1},
                        {"nv12", kNv12, -1},
                        {"nv12 padded", kNv12, 1344},
                        {"grey padded", kGrey, 1300},
                        {"rgba", kRgba, -1},
                        {"rgb", kRgb, -1},
                        {"rgb uneven rows", kRgb, 3841}};
  Layer<unsigned char> expected;
  // 1280x720 is above 640x480 but not above 1280x960, so the divisor is 2.
  resize(image, expected, 640, 360);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSettings settings;
    MultiFrame frame;
    Delivery delivery;
    // The helpers mark packed rows differently: encode takes 0 and add takes -1.
    delivery.add(5, 1, metadataFor(1280, 720, c.colorSpace),
                 encode(image, c.colorSpace, c.rowStride > 0 ? c.rowStride : 0), c.rowStride);
    frame.addFrames(delivery.frames);
    frame.prepare(settings);
    delivery.end();
    frame.buildPyramid(settings);
    const KeyFrame& keyFrame = frame.levels.front();
    EXPECT_TRUE(sameImage(keyFrame.level(0).im, expected));
    EXPECT_FLOAT_EQ(keyFrame->imageScale, 0.5f);
    EXPECT_FLOAT_EQ(keyFrame->workingSizeFactor, 1.0f);
    EXPECT_EQ(keyFrame->timestamp, 1005);
    EXPECT_EQ(keyFrame->timestampUnit, 1000000000);
    // Levels 1 to 3 halve level 0.
    ASSERT_EQ(keyFrame->levels.size(), 4u);
    EXPECT_EQ(keyFrame.level(1).im.width, 320);
    EXPECT_EQ(keyFrame.level(3).im.width, 80);
  }
  // A colour image whose channels differ converts by the luma weights.
  Layer<unsigned char> rgba(1280, 720, nullptr, BufferType::Rgba);
  for (int y = 0; y < 720; ++y) {
    // The loop counts bytes, not pixels, so the channels of one pixel differ: in row 0, pixel 1
    // holds 12, 15, 18, 21.
    for (int x = 0; x < 1280 * 4; ++x) rgba.row(y)[x] = static_cast<unsigned char>(x * 3 + y);
  }
  Layer<unsigned char> grey;
  // Converted at full size and reduced afterwards, the same order as buildPyramid; the other order
  // could round differently.
  convertToGrey(rgba, grey);
  Layer<unsigned char> colourExpected;
  resize(grey, colourExpected, 640, 360);
  ServiceSettings settings;
  MultiFrame frame;
  Delivery delivery;
  delivery.add(6, 1, metadataFor(1280, 720, kRgba),
               std::vector<unsigned char>(rgba.data, rgba.data + rgba.elementCount()));
  frame.addFrames(delivery.frames);
  frame.prepare(settings);
  delivery.end();
  frame.buildPyramid(settings);
  EXPECT_TRUE(sameImage(frame.levels.front().level(0).im, colourExpected));
}

TEST(MultiFrameTest, ShortPlanesAndDepthBuffersGiveNothingInsteadOfAReadPastTheirEnd) {
  const Layer<unsigned char> image = pattern(640, 480);
  struct Case {
    const char* name;
    int32_t colorSpace;
    int32_t rowStride;
    int32_t dataSize;  // stated plane size; -1 real
    int32_t depthBytes;
    bool level0;
    bool depthLayer;
  };
  const int32_t depthSize = 160 * 120 * 4;
  // Each case after the first breaks one thing. The grey plane states 307199 of 307200 bytes, the
  // row step of 600 is below the 640 bytes of a row, the RGBA plane states 921600 of the 1228800
  // it needs, and the depth buffer states 76799 of 76800. A bad plane must not cost the depth
  // layer, nor the reverse.
  const Case cases[] = {
      {"whole", kGrey, -1, -1, depthSize, true, true},
      {"plane one byte short", kGrey, -1, 640 * 480 - 1, depthSize, false, true},
      {"row step below a row", kGrey, 600, -1, depthSize, false, true},
      {"rgba plane short", kRgba, -1, 640 * 480 * 3, depthSize, false, true},
      {"depth one byte short", kGrey, -1, -1, depthSize - 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSettings settings;
    MultiFrame frame;
    Delivery delivery;
    delivery.depth.assign(160 * 120, 0.0f);
    for (std::size_t i = 0; i < delivery.depth.size(); ++i) {
      // A ramp in row order, so the last pixel, index 19199, holds 9599.5. Finding it at row 119,
      // column 159 shows that the whole buffer was copied in the right layout.
      delivery.depth[i] = static_cast<float>(i) * 0.5f;
    }
    delivery.depthSize = {160, 120};
    delivery.depthBytes = c.depthBytes;
    std::vector<unsigned char> bytes = encode(image, c.colorSpace);
    delivery.add(1, 1, metadataFor(640, 480, c.colorSpace), bytes, c.rowStride, c.dataSize);
    frame.addFrames(delivery.frames);
    frame.prepare(settings);
    delivery.end();
    frame.buildPyramid(settings);
    // The key frame itself exists in every case; a refused plane only leaves its level 0 empty.
    EXPECT_EQ(frame.levels.front().level(0).im.width > 0, c.level0);
    EXPECT_EQ(frame.depthLayers.count(1) == 1, c.depthLayer);
    if (c.depthLayer) {
      const Layer<float>& depth = frame.depthLayers.at(1);
      ASSERT_EQ(depth.width, 160);
      EXPECT_FLOAT_EQ(depth.row(119)[159], (160.0f * 120.0f - 1.0f) * 0.5f);
    }
  }
}

TEST(MultiFrameTest, TextureMaskWhenThePyramidIsRequired) {
  for (bool required : {false, true}) {
    ServiceSettings settings;
    settings.pyramidRequired = required;
    Prepared prepared(1280, 720, settings);
    const KeyFrame& keyFrame = prepared.frame.levels.front();
    // Without pyramidRequired the tracking level is left untouched and therefore empty.
    if (!required) {
      EXPECT_EQ(keyFrame.trackingLevel(0).im.width, 0);
      continue;
    }
    Layer<unsigned char> mask;
    computeTextureMask(keyFrame.level(0).im, mask);
    EXPECT_TRUE(sameImage(keyFrame.trackingLevel(0).im, mask));
    // Two empty images also count as the same, so the comparison above means something only if the
    // mask has pixels.
    EXPECT_GT(mask.width, 0);
  }
}

TEST(MultiFrameTest, CameraTransformBecomesTheInverseOfItsOrthonormalisedRigidMotion) {
  const TooN::SO3<double> truth(TooN::makeVector(0.3, -0.2, 0.5));
  const TooN::Matrix<3, 3, double> r = truth.get_matrix();
  const TooN::Vector<3, double> t = TooN::makeVector(0.4, -1.5, 2.25);
  // Rows a little off unit length and off orthogonal, as a sensor pipeline delivers them; the
  // first row keeps its direction, so Gram-Schmidt recovers the rotation.
  TooN::Matrix<3, 3, double> noisy = r;
  // Each row is disturbed only in length and along the rows before it, which is what Gram-Schmidt
  // removes: row 0 is scaled, row 1 leans towards row 0, and row 2 towards both. The true rotation
  // therefore comes back up to float rounding, and the tolerance can be as tight as 1e-5.
  noisy[0] *= 1.01;
  noisy[1] = 0.98 * r[1] + 0.004 * r[0];
  noisy[2] = 1.02 * r[2] + 0.003 * r[0] - 0.005 * r[1];
  zentavio::sdk::Matrix4 m;
  // Starts from the identity to give the bottom row its usual 0, 0, 0, 1; the conversion reads
  // only the top three rows.
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) m.at(row, col) = (row == col) ? 1.0f : 0.0f;
  }
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) m.at(row, col) = static_cast<float>(noisy[row][col]);
    m.at(row, 3) = static_cast<float>(t[row]);
  }
  const TooN::SE3<float> pose = MultiFrame::cameraTransformToPose(m);
  const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
  // Computed from the undisturbed rotation in double precision, so the check does not lean on the
  // code under test.
  const TooN::Vector<3, double> expectedTranslation = -(r.T() * t);
  for (int row = 0; row < 3; ++row) {
    // The indices of r are swapped because the pose holds the inverse, which for a rotation is the
    // transpose.
    for (int col = 0; col < 3; ++col) EXPECT_NEAR(rotation[row][col], r[col][row], 1e-5);
    EXPECT_NEAR(pose.get_translation()[row], expectedTranslation[row], 1e-5);
  }

  ServiceSettings settings;
  MultiFrame frame;
  Delivery delivery;
  delivery.transform = &m;
  delivery.add(1, 1, metadataFor(64, 48, kGrey), encode(pattern(64, 48), kGrey));
  frame.addFrames(delivery.frames);
  frame.prepare(settings);
  delivery.end();
  // prepare leaves the transform alone; the pose and the flag appear only with buildPyramid.
  EXPECT_FALSE(frame.hasExternalPose);
  frame.buildPyramid(settings);
  EXPECT_TRUE(frame.hasExternalPose);
  EXPECT_TRUE(frame.levels.front().hasExternalPose());
}

TEST(FrameGreyImageTest, ReadsOneByteLayoutsInPlaceAndRefusesImpossibleSizes) {
  const Layer<unsigned char> image = pattern(100, 50);
  // Rows of 100 pixels are stored 104 bytes apart, so a reader that ignored the stride would drift
  // by 4 bytes per row.
  const std::vector<unsigned char> bytes = encode(image, kNv12, 104);
  FrameGreyImage grey;
  std::vector<zentavio::sdk::CameraFramePlane> planes{
      zentavio::sdk::CameraFramePlane(bytes.data(), static_cast<int32_t>(bytes.size()), -1, 104)};
  ASSERT_EQ(readFrameGrey(planes, metadataFor(100, 50, kNv12), grey), FrameGreyStatus::Ok);
  // The same address means nothing was copied, so `bytes` has to outlive the grey view.
  EXPECT_EQ(grey.grey.data, bytes.data());
  EXPECT_EQ(grey.grey.stride, 104);
  // The last pixel lies at byte 49 * 104 + 99 = 5195.
  EXPECT_EQ(*grey.grey.pixelAddress(99, 49), image.row(49)[99]);
  EXPECT_EQ(readFrameGrey({}, metadataFor(100, 50, kNv12), grey), FrameGreyStatus::NoImage);
  EXPECT_EQ(readFrameGrey(planes, metadataFor(100, 0, kNv12), grey), FrameGreyStatus::NoImage);
  // One pixel past the largest allowed side is refused as no image, before the plane's length
  // becomes the reason.
  EXPECT_EQ(readFrameGrey(planes, metadataFor(kMaxFrameSide + 1, 1, kNv12), grey),
            FrameGreyStatus::NoImage);
  // 100 rows at a stride of 104 need at least 99 * 104 + 100 = 10396 bytes, but the buffer was
  // encoded for 50 rows.
  EXPECT_EQ(readFrameGrey(planes, metadataFor(100, 100, kNv12), grey),
            FrameGreyStatus::PlaneTooShort);
  // A refused read also drops the view left by the earlier successful one, so a caller cannot go
  // on using old pixels.
  EXPECT_EQ(grey.grey.data, nullptr);
}

}  // namespace
}  // namespace velmar
