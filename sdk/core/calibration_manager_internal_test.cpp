#include "sdk/core/calibration_manager_internal.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace zentavio::universal_sdk {
namespace {

using Sample = velmar::CalibrationCalculcator::AlignmentSample;

constexpr int kEyeWidth = 1280;
constexpr int kHeight = 720;
constexpr float kFieldOfView = 30.0f;

// Tracking camera to eye: the two eyes of a display 6 cm apart, slightly turned.
Eigen::Matrix4d eyePose(double side) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.05 * side, Eigen::Vector3d(0.3, -0.9, 0.2).normalized())
          .toRotationMatrix();
  pose.topRightCorner<3, 1>() = Eigen::Vector3d(0.03 * side, -0.02, 0.01);
  return pose;
}

// The sample matrix an eye at `pose` records while a rectangle of `height` pixels, drawn at
// the display centre, covers the 1.0 x 0.75 target exactly.
sdk::Matrix4 sampleMatrix(const Eigen::Matrix4d& pose, int height) {
  const double f = 0.5 * std::hypot(double(kEyeWidth), double(kHeight)) /
                   std::tan(kFieldOfView / 2.0 * M_PI / 180.0);
  Eigen::Matrix4d targetInEye = Eigen::Matrix4d::Identity();
  targetInEye(2, 3) = f / (height / 0.75);
  const Eigen::Matrix4d transform = pose.inverse() * targetInEye;
  sdk::Matrix4 matrix;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      matrix.at(row, column) = static_cast<float>(transform(row, column));
    }
  }
  return matrix;
}

Eigen::Matrix4d toEigen(const sdk::Matrix4& m) {
  Eigen::Matrix4d result;
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) result(row, column) = m.at(row, column);
  }
  return result;
}

// Four samples: slots 0 and 2 from the left eye, 1 and 3 from the right.
struct Samples {
  static constexpr int kHeights[4] = {300, 300, 150, 150};
  sdk::Matrix4 matrices[4] = {sampleMatrix(eyePose(-1), 300), sampleMatrix(eyePose(1), 300),
                              sampleMatrix(eyePose(-1), 150), sampleMatrix(eyePose(1), 150)};

  void feed(CalibrationManagerInternal& manager) const {
    for (int slot = 0; slot < 4; ++slot) {
      manager.beginSample(slot, kHeights[slot]);
      EXPECT_TRUE(manager.isCollecting());
      manager.setSampleMatrix(matrices[slot]);
      manager.addSample();
      EXPECT_FALSE(manager.isCollecting());
    }
  }
  // What the engine's calculator gives for one eye on the records the manager keeps.
  bool calculate(int first, int second, float* view, float* projection) const {
    Sample records[2];
    const int slots[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
      for (int k = 0; k < 16; ++k) {
        records[i].transform[k] = matrices[slots[i]].at(k / 4, k % 4);
      }
      records[i].rectangleHeight = kHeights[slots[i]];
    }
    const Sample* a = &records[0];
    const Sample* b = &records[1];
    return velmar::CalibrationCalculcator(kFieldOfView, kEyeWidth, kHeight, -1)
        .calculate(&a, &b, view, projection);
  }
};

class CalibrationManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "calibration_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    path_ = directory_ + "/display_calibration.json";
  }
  void TearDown() override {
    common_code::removePath(path_);
    common_code::removePath(path_ + ".tmp");
    common_code::removePath(directory_ + "/sub");
    common_code::removePath(directory_);
  }
  void write(const std::string& text) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::string read() const {
    std::ifstream file(path_, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // A manager calibrated from the four samples on a side-by-side surface.
  void calibrate(CalibrationManagerInternal& manager) const {
    manager.setFieldOfView(kFieldOfView);
    manager.setSurfaceSize(2 * kEyeWidth, kHeight);
    samples_.feed(manager);
    const sdk::CallStatus status = manager.calibrate(1);
    ASSERT_TRUE(status.succeeded()) << status.error.toString();
  }
  static std::vector<sdk::Matrix4> allMatrices(const CalibrationManagerInternal& manager) {
    std::vector<sdk::Matrix4> all(manager.getMonoMatrices(), manager.getMonoMatrices() + 2);
    all.insert(all.end(), manager.getStereoMatrices(), manager.getStereoMatrices() + 4);
    return all;
  }

  std::string directory_;
  std::string path_;
  Samples samples_;
};

TEST_F(CalibrationManagerTest, FourSamplesGiveTheCalculatorsMatricesPerEye) {
  CalibrationManagerInternal manager;
  calibrate(manager);
  EXPECT_TRUE(manager.isCalibrated());
  EXPECT_EQ(manager.surfaceWidth(), kEyeWidth);

  float view[2][16];
  float camera[2][16];
  ASSERT_TRUE(samples_.calculate(0, 2, view[0], camera[0]));
  ASSERT_TRUE(samples_.calculate(1, 3, view[1], camera[1]));
  const sdk::Matrix4* stereo = manager.getStereoMatrices();
  const sdk::Matrix4* mono = manager.getMonoMatrices();
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye == 0 ? "left" : "right");
    for (int i = 0; i < 16; ++i) EXPECT_EQ(stereo[eye].elementAt(i), view[eye][i]);
    // The eye's projection, flipped about x and squeezed into its half of the image (float
    // rounding of the 180-degree turn: elements near 4 differ by a few ulp).
    const Eigen::Map<const Eigen::Matrix4f> p(camera[eye]);
    Eigen::Matrix4d half = Eigen::Matrix4d::Identity();
    half(0, 0) = 0.5;
    half(0, 3) = eye == 0 ? -0.5 : 0.5;
    const Eigen::Matrix4d expected =
        half * p.cast<double>() * Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
    EXPECT_LT((toEigen(stereo[2 + eye]) - expected).cwiseAbs().maxCoeff(), 1e-5);
    // End to end: the view is the eye's pose that recorded the samples.
    EXPECT_LT((toEigen(stereo[eye]) - eyePose(eye == 0 ? -1 : 1)).cwiseAbs().maxCoeff(), 2e-3);
  }
  // A point straight ahead of the left eye lands in the middle of the left half of the image.
  const Eigen::Vector4d ahead = toEigen(stereo[2]) * Eigen::Vector4d(0, 0, -5, 1);
  EXPECT_NEAR(ahead.x() / ahead.w(), -0.5, 0.05);
  EXPECT_EQ(mono[0], stereo[1]);
  EXPECT_LT((toEigen(mono[1]) - toEigen(stereo[3]) * Eigen::Vector4d(2, 1, 1, 1).asDiagonal())
                .cwiseAbs()
                .maxCoeff(),
            1e-6);

  // Mode 1 halves the width it finds: again without a new surface size, again halved.
  ASSERT_TRUE(manager.calibrate(1).succeeded());
  EXPECT_EQ(manager.surfaceWidth(), kEyeWidth / 2);
}

TEST_F(CalibrationManagerTest, SamplesFollowTheirSlots) {
  CalibrationManagerInternal manager;
  manager.setFieldOfView(kFieldOfView);
  manager.setSurfaceSize(kEyeWidth, kHeight);
  // Out-of-range slots and an add without a begun sample do nothing.
  manager.beginSample(4, 300);
  manager.beginSample(-1, 300);
  EXPECT_FALSE(manager.isCollecting());
  manager.addSample();
  EXPECT_FALSE(manager.isCollecting());
  // Three of four slots: no calibration, nothing changes.
  for (int slot = 0; slot < 3; ++slot) {
    manager.beginSample(slot, 300);
    manager.setSampleMatrix(samples_.matrices[slot]);
    manager.addSample();
  }
  const sdk::CallStatus missing = manager.calibrate(0);
  EXPECT_FALSE(missing.succeeded());
  EXPECT_EQ(missing.error.getCode(), CalibrationManagerInternal::kCalculationFailed);
  EXPECT_FALSE(manager.isCalibrated());
  EXPECT_EQ(allMatrices(manager), std::vector<sdk::Matrix4>(6));

  // A sample the calculator cannot use (no rectangle shown): the failure is reported and no
  // matrix changes.
  manager.beginSample(3, 0);
  manager.setSampleMatrix(samples_.matrices[3]);
  manager.addSample();
  const sdk::CallStatus unusable = manager.calibrate(0);
  EXPECT_EQ(unusable.error.getCode(), CalibrationManagerInternal::kCalculationFailed);
  EXPECT_FALSE(manager.isCalibrated());
  EXPECT_EQ(allMatrices(manager), std::vector<sdk::Matrix4>(6));

  calibrate(manager);
  EXPECT_TRUE(manager.isCalibrated());
  // A new sample makes the calibration stale until the next calibrate.
  manager.beginSample(0, 300);
  EXPECT_FALSE(manager.isCalibrated());
  EXPECT_EQ(manager.size(), -1.0f);
}

TEST_F(CalibrationManagerTest, TheFileRoundTrips) {
  CalibrationManagerInternal manager;
  EXPECT_FALSE(manager.load(path_).succeeded());
  // Nothing to save before a calibration.
  EXPECT_FALSE(manager.save().succeeded());
  EXPECT_EQ(common_code::pathStatus(path_), 2);

  calibrate(manager);
  ASSERT_TRUE(manager.save().succeeded());
  const std::string text = read();
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_LT(text.find("\"left\""), text.find("\"leftProj\""));
  EXPECT_LT(text.find("\"leftProj\""), text.find("\"right\""));
  EXPECT_LT(text.find("\"right\""), text.find("\"rightProj\""));
  EXPECT_LT(text.find("\"rightProj\""), text.find("\"size\""));
  EXPECT_EQ(common_code::pathStatus(path_ + ".tmp"), 2);

  CalibrationManagerInternal loaded;
  const sdk::CallStatus status = loaded.load(path_);
  ASSERT_TRUE(status.succeeded()) << status.error.toString();
  EXPECT_TRUE(loaded.isCalibrated());
  EXPECT_EQ(allMatrices(loaded), allMatrices(manager));
  EXPECT_EQ(loaded.size(), manager.size());

  // Saving again replaces the file whole.
  ASSERT_TRUE(loaded.save().succeeded());
  EXPECT_EQ(read(), text);

  // A file that cannot be written is reported.
  CalibrationManagerInternal elsewhere;
  elsewhere.load(directory_ + "/sub/missing_folder/calibration.json");
  calibrate(elsewhere);
  const sdk::CallStatus unwritten = elsewhere.save();
  EXPECT_EQ(unwritten.error.getCode(), CalibrationManagerInternal::kWriteFailed);
}

TEST_F(CalibrationManagerTest, ADamagedOrForeignFileIsRefusedAndChangesNothing) {
  const std::string row = "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]";
  struct Case {
    const char* name;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {"cut short", "{\"left\": [1, 0, 0", CalibrationManagerInternal::kDamagedFile},
      {"not json", "calibration", CalibrationManagerInternal::kDamagedFile},
      {"array", "[" + row + "]", CalibrationManagerInternal::kForeignFile},
      {"number", "42", CalibrationManagerInternal::kForeignFile},
      {"other object", "{\"camera\": \"front\"}", CalibrationManagerInternal::kForeignFile},
      {"empty object", "{}", CalibrationManagerInternal::kForeignFile},
      {"member a string", "{\"left\": \"" + row + "\"}", CalibrationManagerInternal::kDamagedFile},
      {"member an object", "{\"leftProj\": {}}", CalibrationManagerInternal::kDamagedFile},
      {"element a string", "{\"right\": [1, \"0\"]}", CalibrationManagerInternal::kDamagedFile},
      {"size a string", "{\"left\": " + row + ", \"size\": \"9\"}",
       CalibrationManagerInternal::kDamagedFile},
      // The first members read well; the damaged last one must not leave them changed.
      {"damaged after good members",
       "{\"left\": " + row + ", \"leftProj\": " + row + ", \"right\": " + row +
           ", \"rightProj\": [[1]]}",
       CalibrationManagerInternal::kDamagedFile},
      {"too large",
       "{\"left\": " + row + ", \"pad\": \"" +
           std::string(CalibrationManagerInternal::kMaxFileBytes, ' ') + "\"}",
       CalibrationManagerInternal::kDamagedFile},
  };
  CalibrationManagerInternal manager;
  calibrate(manager);
  const std::vector<sdk::Matrix4> kept = allMatrices(manager);
  const float keptSize = manager.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    const sdk::CallStatus status = manager.load(path_);
    EXPECT_FALSE(status.succeeded());
    EXPECT_EQ(status.error.getCode(), c.code) << status.error.getMessage();
    EXPECT_EQ(status.error.getDomain(), "com.zentavio.calibration_manager");
    EXPECT_FALSE(manager.isCalibrated());
    EXPECT_EQ(allMatrices(manager), kept);
    EXPECT_EQ(manager.size(), keptSize);
  }
  // A directory is not read.
  common_code::removePath(path_);
  ASSERT_EQ(common_code::makeDirectory(path_), 0);
  EXPECT_EQ(manager.load(path_).error.getCode(), CalibrationManagerInternal::kNoFile);
  EXPECT_EQ(allMatrices(manager), kept);
  common_code::removePath(path_);
}

TEST_F(CalibrationManagerTest, MissingElementsOfAPresentCalibrationReadAsZero) {
  CalibrationManagerInternal manager;
  write("{\"left\": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15], \"right\": [null, 2], \"size\": 7}");
  const sdk::CallStatus status = manager.load(path_);
  ASSERT_TRUE(status.succeeded()) << status.error.toString();
  EXPECT_TRUE(manager.isCalibrated());
  EXPECT_EQ(manager.size(), 7.0f);
  const sdk::Matrix4* stereo = manager.getStereoMatrices();
  EXPECT_EQ(stereo[0].at(0, 1), 2.0f);  // row-major in the file
  EXPECT_EQ(stereo[0].at(3, 2), 15.0f);
  EXPECT_EQ(stereo[0].at(3, 3), 0.0f);
  EXPECT_EQ(stereo[1].at(0, 0), 0.0f);
  EXPECT_EQ(stereo[1].at(0, 1), 2.0f);
  EXPECT_EQ(stereo[2], sdk::Matrix4(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(manager.getMonoMatrices()[0], stereo[1]);
}

}  // namespace
}  // namespace zentavio::universal_sdk
