/*
 * Checks the pose change, the order and refilling of records, and the numeric edge cases of a
 * single record. Expected matrices are composed from Matrix4's own rotations, so the pose tests
 * prove the choice of branch and the order of the factors, not the rotations themselves. Frames
 * are built by hand from `result`, whose fixed numbers the later expectations rely on.
 */
#include "sdk/trackers/result_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace zentavio::universal_sdk {
namespace {

sdk::Matrix4 rotationX(float degrees) { return sdk::Matrix4().rotateX(degrees); }
sdk::Matrix4 rotationY(float degrees) { return sdk::Matrix4().rotateY(degrees); }
sdk::Matrix4 rotationZ(float degrees) { return sdk::Matrix4().rotateZ(degrees); }

// The tolerance absorbs the float rounding of chained products; the index in the message shows
// which element is off.
void expectNear(const sdk::Matrix4& actual, const sdk::Matrix4& expected, float tolerance = 1e-5f) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(actual.elementAt(i), expected.elementAt(i), tolerance) << "element " << i;
  }
}

TEST(ConvertTrackingPoseTest, AnIdentityViewStaysAndTheModelTurns) {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  view.elementAt(5) += 0.9e-4f;  // still the identity
  const sdk::Matrix4 viewBefore = view;
  convertTrackingPose(model, view);
  // The branch leaves the view as it was, small offset included, and does not reset it to the
  // identity.
  EXPECT_EQ(view, viewBefore);
  // Rx(180)·Rx(90) is Rx(270), the same rotation as Rx(-90).
  expectNear(model, rotationX(-90.0f));
  // A model that is not the identity: Rx(180)·M·Rx(90).
  sdk::Matrix4 turned = sdk::Matrix4().rotateZ(30.0f).translate(1.0f, 2.0f, 3.0f);
  sdk::Matrix4 identityView;
  // A turn about Z with a translation does not commute with turns about X, so swapping the left
  // and right factors would change the result.
  const sdk::Matrix4 expected = rotationX(180.0f).multiply(turned).multiply(rotationX(90.0f));
  convertTrackingPose(turned, identityView);
  expectNear(turned, expected);
}

TEST(ConvertTrackingPoseTest, AViewBeyondTheToleranceTakesTheGeneralBranch) {
  sdk::Matrix4 model;
  sdk::Matrix4 view;
  // Twice the tolerance in a single element is enough to leave the identity branch.
  view.elementAt(13) = 2e-4f;
  // Taken before the call, which overwrites the view in place.
  sdk::Matrix4 inverse = view;
  inverse.invert();
  sdk::Matrix4 expectedView =
      rotationX(-90.0f).multiply(rotationZ(-90.0f)).multiply(inverse).multiply(rotationX(180.0f));
  expectedView.invert();
  convertTrackingPose(model, view);
  // Around an identity model Rx(-90) and Rx(90) cancel and Ry(-90) remains. The identity branch
  // would have given Rx(-90), so this also shows which branch ran.
  expectNear(model, rotationY(-90.0f));
  expectNear(view, expectedView);
}

// Only the name and number vary. The width of 300 is the base for the circumferences expected in
// the last test.
velmar::TrackingResult result(const std::string& name, int32_t number) {
  velmar::TrackingResult r;
  r.target.name = name;
  r.trackerNumber = number;
  r.target.width = 300;
  r.target.height = 200;
  r.target.physicalHeight = 120;
  r.pointRatio = 0.75f;
  r.trackingState = 1;
  return r;
}

TEST(ConvertImageResultsTest, RecordsFollowDatasetThenTrackerNameOrder) {
  velmar::FrameResult frame;
  frame.frameId = 17;
  frame.timestamp = 123456789;
  frame.timescale = 1000000000;
  // Entered out of order, with a tracker "a" in both datasets: sorting by tracker name alone would
  // put "third" before "second". The numbers 1 to 4 are the expected positions, which the uniqueId
  // check uses.
  frame.trackingResults[5]["b"] = result("late", 4);
  frame.trackingResults[2]["z"] = result("second", 2);
  frame.trackingResults[2]["a"] = result("first", 1);
  frame.trackingResults[5]["a"] = result("third", 3);
  std::map<std::string, sdk::Rectangle<int>> boxes{{"first", {1, 2, 3, 4}}};

  ConvertedFrameResult<ImageTargetRecord> converted;
  converted.records.resize(9);  // refilled, not appended to
  convertImageResults(converted, frame, boxes);
  EXPECT_EQ(converted.frameId, 17);
  EXPECT_EQ(converted.timestamp, 123456789);
  EXPECT_EQ(converted.timescale, 1000000000);
  ASSERT_EQ(converted.records.size(), 4u);
  const char* names[] = {"first", "second", "third", "late"};
  const int32_t datasets[] = {2, 2, 5, 5};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(converted.records[i].targetName, names[i]);
    EXPECT_EQ(converted.records[i].datasetId, datasets[i]);
    EXPECT_EQ(converted.records[i].uniqueId, i + 1);
  }
  const ImageTargetRecord& first = converted.records[0];
  EXPECT_EQ(first.boundingBox.x, 1);
  EXPECT_EQ(first.boundingBox.height, 4);
  EXPECT_EQ(first.targetImageWidth, 300);
  EXPECT_EQ(first.targetImageHeight, 200);
  EXPECT_EQ(first.physicalTargetHeight.getValue(), 120);
  EXPECT_FLOAT_EQ(first.trackingValue, 0.75f);
  EXPECT_EQ(first.extendedTrackingQuality, 1);
  // No box for the others: all zero.
  const ImageTargetRecord& second = converted.records[1];
  EXPECT_EQ(second.boundingBox.x, 0);
  EXPECT_EQ(second.boundingBox.y, 0);
  EXPECT_EQ(second.boundingBox.width, 0);
  EXPECT_EQ(second.boundingBox.height, 0);

  velmar::FrameResult empty;
  empty.frameId = 18;
  empty.timestamp = 5;
  empty.timescale = 1000;
  // Reuses the filled object: a frame without results must still replace the identity and drop the
  // four old records.
  convertImageResults(converted, empty, {});
  EXPECT_EQ(converted.frameId, 18);
  EXPECT_EQ(converted.timestamp, 5);
  EXPECT_EQ(converted.timescale, 1000);
  EXPECT_TRUE(converted.records.empty());
}

TEST(MakeImageTargetRecordTest, FlagAndMillimetreValues) {
  struct Case {
    int32_t isCylinder;
    double base;
    double top;
    int32_t flag;
    int first;
    int second;
  };
  const double infinity = std::numeric_limits<double>::infinity();
  // Each factor is multiplied by the width of 300: 0.5 gives 150, -0.999 gives -299.7 and so -299,
  // and 1e10 gives 3e12, which no int32 holds, hence -1.
  const Case cases[] = {
      {1, 1.0, 0.5, 1, 300, 150},
      {2, 1.0, 0.5, 0, 300, 150},  // a flag other than 0 or 1 gives 0
      {0, infinity, std::nan(""), 0, -1, -1},
      {0, 1e10, -0.999, 0, -1, -299},  // beyond an int; truncated toward zero
  };
  for (const Case& c : cases) {
    velmar::TrackingResult r = result("t", 1);
    r.target.isCylinder = c.isCylinder;
    r.target.baseCircumference = c.base;
    r.target.topCircumference = c.top;
    const ImageTargetRecord record = makeImageTargetRecord(3, r, {});
    EXPECT_EQ(record.cylinderTarget, c.flag) << c.isCylinder;
    EXPECT_EQ(record.baseCircumference.getValue(), c.first) << c.base;
    EXPECT_EQ(record.topCircumference.getValue(), c.second) << c.top;
  }
}

}  // namespace
}  // namespace zentavio::universal_sdk
