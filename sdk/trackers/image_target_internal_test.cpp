/*
 * Checks image targets built from small hand-made records, first alone and then inside
 * TargetLists. The single-target tests cover scale, comparisons, unknown distances and the surface
 * box. The list tests feed whole frames through update and look at which list a target is in, its
 * quality pair and its order. Both helpers give each target the same size, height and display
 * context, so a test sets only what it is about.
 */
#include "sdk/trackers/image_target_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <string>

#include "sdk/trackers/target_lists.h"

namespace zentavio::universal_sdk {
namespace {

// The defaults describe a wide target, 200 x 100 pixels and 100 mm high, so one pose unit counts
// as 100 mm in the distances expected below.
ImageTargetRecord record(const std::string& name, int uniqueId, int datasetId = 1) {
  ImageTargetRecord r;
  r.targetName = name;
  r.uniqueId = uniqueId;
  r.datasetId = datasetId;
  r.targetImageWidth = 200;
  r.targetImageHeight = 100;
  r.physicalTargetHeight = sdk::Unit<int>::Millimeter(100);
  r.extended = true;
  r.extendedTrackingQuality = 1;
  return r;
}

// The tracker is null for each target, so in these tests equality depends on name, dataset id and
// unique id alone.
ImageTargetInternal target(const ImageTargetRecord& r) {
  return ImageTargetInternal(nullptr, r, DisplayContext{0.0f, 1});
}

TEST(ImageTargetTest, TheLongerSideHasScaleOne) {
  ImageTargetRecord wide = record("wide", 1);
  EXPECT_FLOAT_EQ(target(wide).getTargetScale().x, 1.0f);
  EXPECT_FLOAT_EQ(target(wide).getTargetScale().y, 0.5f);
  ImageTargetRecord tall = record("tall", 1);
  tall.targetImageWidth = 100;
  tall.targetImageHeight = 200;
  EXPECT_FLOAT_EQ(target(tall).getTargetScale().x, 0.5f);
  EXPECT_FLOAT_EQ(target(tall).getTargetScale().y, 1.0f);
}

TEST(ImageTargetTest, ComparisonsWithItselfAndWithAnEqualTarget) {
  ImageTargetRecord r = record("a", 1);
  // Only this record is moved, so a and b are three units apart while their rotations are the
  // same.
  r.view.translate(0.0f, 0.0f, 3.0f);
  const ImageTargetInternal a = target(r);
  const ImageTargetInternal b = target(record("a", 2));
  EXPECT_EQ(a.getDistanceTo(a), -1);
  EXPECT_EQ(a.getRotationDifferenceTo(a, false).x, 0.0f);
  EXPECT_EQ(a.getRelativeTranslationTo(a, true).z, 0.0f);

  // The twin has the same values at another address, so it gets past the self check and exercises
  // the real calculation: the distance is 0, not -1.
  const ImageTargetInternal twin = target(r);
  EXPECT_EQ(a.getDistanceTo(twin), 0);
  const sdk::Point3D<float> rotation = a.getRotationDifferenceTo(twin, true);
  EXPECT_EQ(rotation.x, 0.0f);
  EXPECT_EQ(rotation.y, 0.0f);
  EXPECT_EQ(rotation.z, 0.0f);
  const sdk::Point3D<float> translation = a.getRelativeTranslationTo(twin, false);
  // The translation goes through a matrix inverse and a product, so a small rounding error is
  // allowed here, unlike for the angles, which subtract equal values.
  EXPECT_NEAR(translation.x, 0.0f, 1e-6f);
  EXPECT_NEAR(translation.y, 0.0f, 1e-6f);
  EXPECT_NEAR(translation.z, 0.0f, 1e-6f);
  // Three units apart at a height of 100 mm.
  EXPECT_EQ(a.getDistanceTo(b), 300);
}

TEST(ImageTargetTest, DistancesThatCannotBeKnownAreMinusOne) {
  ImageTargetRecord flat = record("flat", 1);
  // A zero height acts differently in the two distances: updateDistanceToCamera returns early and
  // leaves -1, while getDistanceTo multiplies by it and gives 0.
  flat.physicalTargetHeight = sdk::Unit<int>::Millimeter(0);
  flat.view.translate(1.0f, 0.0f, 0.0f);
  ImageTargetInternal zero = target(flat);
  zero.updateDistanceToCamera();
  EXPECT_EQ(zero.getDistanceToCamera(), -1);
  EXPECT_EQ(zero.getDistanceTo(target(record("other", 2))), 0);

  ImageTargetRecord broken = record("nan", 3);
  // Element 12 is the x translation, so the NaN spreads through the square root into both
  // distances, and each is reported as -1.
  broken.view.elementAt(12) = std::numeric_limits<float>::quiet_NaN();
  ImageTargetInternal nan = target(broken);
  nan.updateDistanceToCamera();
  EXPECT_EQ(nan.getDistanceToCamera(), -1);
  EXPECT_EQ(nan.getDistanceTo(target(record("other", 2))), -1);

  ImageTargetRecord far = record("far", 4);
  // The value itself is finite, but its square exceeds the range of float and becomes infinity.
  far.view.elementAt(14) = 1e30f;
  ImageTargetInternal distant = target(far);
  distant.updateDistanceToCamera();
  EXPECT_EQ(distant.getDistanceToCamera(), -1);

  // 2^24 + 1 is the smallest positive int that float cannot hold: it becomes 16777216, which no
  // longer equals the input.
  EXPECT_EQ(imageTargetDistance(sdk::Matrix4(), (1 << 24) + 1, sdk::Matrix4(), 1), -1);
  EXPECT_EQ(imageTargetDistance(sdk::Matrix4(), -1, sdk::Matrix4(), 1), -1);
}

TEST(ImageTargetTest, BoundingBoxOnTheSurface) {
  ImageTargetRecord r = record("box", 1);
  // The surface is twice the camera frame in both directions and the angle is 0, so each number of
  // the box doubles.
  r.boundingBox = {100, 50, 200, 100};
  const sdk::Rectangle<int> box =
      target(r).getBoundingBoxOnSurface({640, 480}, {1280, 960}, 0, 0.0f);
  EXPECT_EQ(box.x, 200);
  EXPECT_EQ(box.y, 100);
  EXPECT_EQ(box.width, 400);
  EXPECT_EQ(box.height, 200);
}

TEST(ImageTargetListsTest, DatasetsSeparateTargetsAndTheFirstUpdateShiftsTheQuality) {
  TargetLists<ImageTargetInternal> lists;
  // Name and unique id are the same and only the dataset differs, so two entries show that the
  // dataset id is part of the identity.
  lists.update({target(record("a", 1, 1)), target(record("a", 1, 2))});
  EXPECT_EQ(lists.recognizedTargets.size(), 2u);
  EXPECT_EQ(lists.recognizedTargets.front().previousExtendedTrackingQuality, -2);

  ImageTargetRecord again = record("a", 1, 1);
  again.extendedTrackingQuality = 0;
  // Seeing both targets a second time moves them to trackedTargets, and the quality of 1 from the
  // first frame becomes the previous one.
  lists.update({target(again), target(record("a", 1, 2))});
  ASSERT_EQ(lists.trackedTargets.size(), 2u);
  const ImageTargetInternal& first = lists.trackedTargets.front();
  EXPECT_EQ(first.getDatasetId(), 1);
  EXPECT_EQ(first.previousExtendedTrackingQuality, 1);
  EXPECT_EQ(first.extendedTrackingQuality, 0);
}

TEST(ImageTargetListsTest, OrderIsByNameBytewiseThenUniqueId) {
  TargetLists<ImageTargetInternal> lists;
  // Targets arrive in the reverse of the expected order, one more per update, so the final order
  // cannot come from arrival.
  lists.update({target(record("ab", 1))});
  lists.update({target(record("ab", 1)), target(record("a", 2))});
  lists.update({target(record("ab", 1)), target(record("a", 2)), target(record("a", 1))});
  // The last frame is repeated so that a1, new in the update before, is tracked as well.
  lists.update({target(record("ab", 1)), target(record("a", 2)), target(record("a", 1))});
  std::string order;
  for (const auto& t : lists.trackedTargets)
    order += t.getName() + std::to_string(t.getUniqueId()) + " ";
  // "a" is a prefix of "ab" and sorts first; the two targets named "a" are then ordered by unique
  // id.
  EXPECT_EQ(order, "a1 a2 ab1 ");
}

}  // namespace
}  // namespace zentavio::universal_sdk
