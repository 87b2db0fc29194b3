/*
 * Checks the two ways a CameraFrameMetadata gets its field of view: passed in directly, or worked
 * out from lens intrinsics. The first test covers the default object and the direct form, where
 * isFieldOfViewOnly() is true and the intrinsics stay empty. The second passes intrinsics, expects
 * a derived angle in degrees, and reads the same intrinsics back unchanged.
 */
#include "sdk/core/types/camera_frame_metadata.h"

#include <gtest/gtest.h>

namespace zentavio::sdk {
namespace {

TEST(CameraFrameMetadataTest, ConstructorsAndDefaults) {
  const CameraFrameMetadata defaults;
  EXPECT_EQ(defaults.getFieldOfView(), 0.0f);
  EXPECT_EQ(defaults.getFrameSize(), (Size<int>{0, 0}));
  EXPECT_EQ(defaults.getCameraPosition(), CameraPosition::Unspecified);
  EXPECT_EQ(defaults.getColorSpace(), 7);
  EXPECT_EQ(defaults.getTimeValue(), 0);
  EXPECT_TRUE(defaults.isFieldOfViewOnly());
  EXPECT_EQ(defaults.getIntrinsics().getDistortionModel(), 0);

  // A field of view given directly is stored as it is, even -1, with no range check or clamping.
  const CameraFrameMetadata fieldOfView(-1.0f, {0, 0}, CameraPosition::Back, 5, 1);
  EXPECT_EQ(fieldOfView.getFieldOfView(), -1.0f);
  EXPECT_TRUE(fieldOfView.isFieldOfViewOnly());
  EXPECT_EQ(fieldOfView.getCameraPosition(), CameraPosition::Back);
  EXPECT_EQ(fieldOfView.getColorSpace(), 5);
  EXPECT_EQ(fieldOfView.getTimeValue(), 1);
  EXPECT_TRUE(fieldOfView.getIntrinsics().getDistortionCoefficients().empty());
}

TEST(CameraFrameMetadataTest, IntrinsicsGiveTheHorizontalFieldOfView) {
  struct Case {
    double cx;
    double fx;
    float expectedDegrees;
  };
  // The angle is twice the arctangent of half the width over fx: 320 / 320 = 1 gives 2 x 45 = 90
  // degrees, and 320 / 554.256 = 0.57735 gives 2 x 30 = 60.
  for (const Case& c : {Case{320.0, 320.0, 90.0f}, Case{320.0, 554.2562584220407, 60.0f}}) {
    const CameraIntrinsics intrinsics(2, {c.cx, 240.0}, {c.fx, c.fx}, {0.1, 0.2, 0.3, 0.4});
    const CameraFrameMetadata metadata(intrinsics, {640, 480}, CameraPosition::Front, 3,
                                       1000000000);
    EXPECT_FLOAT_EQ(metadata.getFieldOfView(), c.expectedDegrees);
    EXPECT_FALSE(metadata.isFieldOfViewOnly());
    EXPECT_EQ(metadata.getFrameSize(), (Size<int>{640, 480}));
    EXPECT_EQ(metadata.getIntrinsics().getDistortionModel(), 2);
    EXPECT_EQ(metadata.getIntrinsics().getPrincipalPoint()[0], c.cx);
    EXPECT_EQ(metadata.getIntrinsics().getFocalLength()[1], c.fx);
    EXPECT_EQ(metadata.getIntrinsics().getDistortionCoefficients(),
              (std::vector<double>{0.1, 0.2, 0.3, 0.4}));
  }
}

}  // namespace
}  // namespace zentavio::sdk
