/*
 * Checks which records and planes come out of each kind of frame, then the conversion of a single
 * plane. Small builders supply identity poses and axis-aligned planes, so the expected matrices
 * come down to the fixed rotations and the plane's centre. The frame cases run from a table
 * through one shared output object.
 */
#include "sdk/trackers/instant_result_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace zentavio::universal_sdk {
namespace {

// The ones sit at indices 0, 5, 10 and 15, so the array reads the same by rows or by columns.
std::array<float, 16> identity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

velmar::TrackingResult result(bool valid) {
  velmar::TrackingResult r;
  r.targetPose = identity();
  r.cameraPose = identity();
  r.valid = valid;
  return r;
}

// With unit axes the plane's frame is a plain translation by its centre, and each test sets only
// the further fields it checks.
velmar::PlaneResult plane(int32_t id, uint8_t type) {
  velmar::PlaneResult p;
  p.id = id;
  p.type = type;
  p.axisX = {1, 0, 0};
  p.axisY = {0, 1, 0};
  p.axisZ = {0, 0, 1};
  return p;
}

// Which records and planes a frame gives: a device pose alone, then only the first dataset's
// results, with planes only beside exactly one valid record.
TEST(InstantResultConversionTest, RecordsAndPlanesByTheFrameKind) {
  // The list of flags checks the number of records as well as their validity.
  struct Case {
    std::string name;
    velmar::FrameResult frame;
    std::vector<bool> validFlags;
    std::size_t planes;
  };
  velmar::FrameResult device;
  device.devicePoseValid = true;
  device.devicePose = identity();
  // This result and the plane below are there to be ignored: a valid device pose must win over
  // both.
  device.trackingResults[1]["a"] = result(true);
  device.planes = {plane(1, 1)};
  velmar::FrameResult one;
  one.trackingResults[3]["slam"] = result(true);
  one.trackingResults[1]["b"] = result(false);  // the smallest id is the one used
  one.planes = {plane(1, 1)};
  velmar::FrameResult firstValid;
  firstValid.trackingResults[1]["slam"] = result(true);
  firstValid.trackingResults[2]["x"] = result(true);
  firstValid.planes = {plane(1, 1), plane(2, 4)};
  velmar::FrameResult two;
  two.trackingResults[1]["a"] = result(true);
  two.trackingResults[1]["b"] = result(true);
  two.planes = {plane(1, 1)};
  const Case cases[] = {{"device", device, {false}, 0},
                        {"invalid first dataset", one, {false}, 0},
                        {"one valid", firstValid, {true}, 2},
                        {"two results", two, {true, true}, 0},
                        {"empty", velmar::FrameResult(), {}, 0}};
  // Reused on purpose across the cases, so leftovers would show: "two results" expects no planes
  // right after a case that produced two, and "empty" expects no records after a case with two.
  InstantFrameResult converted;
  for (const Case& c : cases) {
    convertInstantResults(converted, c.frame);
    std::vector<bool> flags;
    for (const LocationRecord& record : converted.records) flags.push_back(record.valid);
    EXPECT_EQ(flags, c.validFlags) << c.name;
    EXPECT_EQ(converted.planes.size(), c.planes) << c.name;
  }
  // The device pose: model Rx(90), view Rx(180) · pose.
  convertInstantResults(converted, device);
  // The identity pose leaves the rotation unchanged and the expected values come from the same
  // rotateX calls, so exact comparison works.
  EXPECT_EQ(converted.records[0].model, sdk::Matrix4().rotateX(90.0f));
  EXPECT_EQ(converted.records[0].view, sdk::Matrix4().rotateX(180.0f));
}

TEST(InstantResultConversionTest, PlaneTypeExtentsAndHull) {
  // The last entry, 3, combines bits 1 and 2 and so has to fall back to 0.
  const std::pair<uint8_t, int32_t> types[] = {{1, 0}, {2, 1}, {4, 2}, {8, 3}, {3, 0}};
  LocationRecord location;
  location.valid = true;
  for (const auto& [engine, sdkType] : types) {
    EXPECT_EQ(makePlaneRecord(plane(1, engine), location).planeType, sdkType) << int(engine);
  }
  velmar::PlaneResult p = plane(9, 1);
  p.extensionX = {1.0f, 2.0f};
  p.extensionY = {3.0f, 4.0f};
  p.hullPoints = {{0, 0, 0}};
  p.hullPointsUVs = {{2.0f, 3.0f}};
  p.confidence = 0.75f;
  p.center = {1.0f, 2.0f, 3.0f};
  const PlaneRecord record = makePlaneRecord(p, location);
  EXPECT_EQ(record.planeId, 9);
  EXPECT_EQ(record.confidence, 0.75f);
  // The x pair passes through untouched, while the y pair is negated and swapped; its unequal ends
  // make a missing swap visible.
  EXPECT_EQ(record.extensionX, (std::pair<float, float>{1.0f, 2.0f}));
  EXPECT_EQ(record.extensionY, (std::pair<float, float>{-4.0f, -3.0f}));
  ASSERT_EQ(record.convexHull.size(), 1u);
  EXPECT_EQ(record.convexHull[0], (sdk::Point<float>{2.0f, -3.0f}));
  // model = L · Rx(-90) · P · Rx(90): with L the identity, the centre (1, 2, 3) turned by
  // Rx(-90) is (1, 3, -2).
  EXPECT_NEAR(record.model.at(0, 3), 1.0f, 1e-5f);
  // Compared with a tolerance because the rotations are computed in floating point.
  EXPECT_NEAR(record.model.at(1, 3), 3.0f, 1e-5f);
  EXPECT_NEAR(record.model.at(2, 3), -2.0f, 1e-5f);
}

}  // namespace
}  // namespace zentavio::universal_sdk
