// Cylinder targets: descriptor gates, PnP poses and clusters on synthetic correspondences whose
// camera points are exact projections of the entry's cylinder points under a known pose.
#include <gtest/gtest.h>

#include <TooN/TooN.h>
#include <TooN/se3.h>
#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/resampling.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_image_reader.h"

namespace velmar {
namespace {

// Builds cylinder targets whose true pose is known and checks what the classification recovers
// from them. One half works on synthetic scenes: label points are projected under chosen poses,
// their descriptors are copied with a set number of bits flipped, and the result goes straight to
// the cylinder verification or its PnP step. The other half wraps a photograph on a cylinder by
// ray casting and runs feature extraction and recognition on the rendered frame. Both halves share
// one camera and one label geometry. The shared random engine is reseeded before recognition so
// that the sampling repeats from run to run.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
// One unit is the label's longer side, so a label of width 1 covers 1 / 1.25 = 0.8 of the turn, or
// 288 degrees, and a gap stays bare at the back. The radius is 1.25 / 2 pi, about 0.199.
constexpr float kCircumference = 1.25f;  // normalised target units
constexpr float kHalfHeight = 0.375f;    // a 4:3 label: height / width / 2

zentavio::sdk::CameraFrameMetadata metadata() {
  return zentavio::sdk::CameraFrameMetadata(60.0f, {kWidth, kHeight},
                                            zentavio::sdk::CameraPosition::Back, 2, 0);
}

// Goes through the same frame metadata as the verification does, so points projected here and
// poses estimated there rest on the same intrinsics. A difference between the two would show up as
// a pose error.
CameraModel_<float> camera() {
  CameraModel_<float> model;
  model.setFromFrameMetadata(kWidth, kHeight, metadata());
  return model;
}

// A point of the label at normalised (x, y) on a cylinder with its axis along z: the label's
// centre column faces +y, its top edge is at z = 2 * kHalfHeight.
std::array<float, 4> labelPoint(float x, float y) {
  const float radius = kCircumference / 6.2831855f;
  // x is arc length, so x / circumference is the fraction of a turn. x = 0 gives a quarter turn,
  // the point (0, radius); x = 0.3125 is a quarter of 1.25 and gives half a turn, the point
  // (-radius, 0).
  const float angle = 6.2831855f / kCircumference * x + 1.5707964f;
  // y grows downwards on the label while z grows upwards: y = -0.375 lands at z = 0.75 and y =
  // 0.375 at z = 0. The cylinder's origin is therefore the centre of its bottom edge. The
  // verification reads only the first three components.
  return {radius * std::cos(angle), radius * std::sin(angle), kHalfHeight - y, 0.0f};
}

// Upright cylinder facing the camera (label centre towards it, label top up in the image),
// turned by `turn` (axis times angle) and shifted to `translation`.
TooN::SE3<float> cylinderPose(const TooN::Vector<3, float>& turn,
                              const TooN::Vector<3, float>& translation) {
  // Maps (x, y, z) to (-x, -z, -y): the label centre at +y turns towards the camera at -z, and the
  // cylinder's top goes to -y, which is up in the image. Three minus signs with two axes exchanged
  // keep the determinant at +1, as a rotation needs.
  TooN::Matrix<3, 3, float> facing = TooN::Zeros;
  facing(0, 0) = -1.0f;
  facing(1, 2) = -1.0f;
  facing(2, 1) = -1.0f;
  // The turn stands on the left, so its axis is given in camera coordinates. The translation
  // places the bottom centre; a y of kHalfHeight brings the middle of the label to camera height
  // 0.
  return TooN::SE3<float>(TooN::SO3<float>(turn) * TooN::SO3<float>(facing), translation);
}

// Plain pinhole projection without a visibility test: a point on the far side of the cylinder is
// projected too. The point must lie in front of the camera, as p[2] is the divisor.
std::array<float, 2> project(const TooN::SE3<float>& pose, const std::array<float, 4>& point) {
  const TooN::Vector<3, float> p = pose * TooN::makeVector(point[0], point[1], point[2]);
  const CameraModel_<float> model = camera();
  return {model.focalLength(0) * p[0] / p[2] + model.projCenter(0),
          model.focalLength(1) * p[1] / p[2] + model.projCenter(1)};
}

// An entry of `count` label points with random descriptor rows of `rowBytes`, and the camera
// key points of every pose in `poses` (each instance in turn) whose descriptors are the
// entry's with the first `flippedBits` bits inverted.
struct CylinderScene {
  ZTMTTarget entry;
  std::vector<InterestPoint> framePoints;
  Layer<unsigned char> frameDescriptors;

  CylinderScene(int count, int rowBytes, int flippedBits,
                const std::vector<TooN::SE3<float>>& poses) {
    // The fixed seed gives the same points and descriptors each time a scene is built with the
    // same sizes.
    std::mt19937 generator(11);
    // Keeps the points within 0.3 / 1.25 of a turn, 86.4 degrees, to either side of the centre
    // column, on the half of the cylinder that faces the camera.
    std::uniform_real_distribution<float> x(-0.3f, 0.3f);
    std::uniform_real_distribution<float> y(-0.3f, 0.3f);
    std::uniform_int_distribution<int> byte(0, 255);
    entry.model->info.isCylinder = 1;
    // The verification derives its minimum distance between two instances from this value: 2 *
    // 1.25 / 2 pi, about 0.398, the cylinder's diameter.
    entry.model->info.baseCircumference = kCircumference;
    entry.model->info.name = "can";
    entry.descriptors = Layer<unsigned char>(rowBytes, count);
    for (int i = 0; i < count; ++i) {
      InterestPoint point;
      point.coordsNormed = {x(generator), y(generator)};
      entry.keyPoints.push_back(point);
      entry.cylinderPoints.push_back(labelPoint(point.coordsNormed[0], point.coordsNormed[1]));
      for (int b = 0; b < rowBytes; ++b) {
        entry.descriptors.row(i)[b] = static_cast<unsigned char>(byte(generator));
      }
    }
    // Rows run instance by instance: point i of pose p is row p * count + i, in step with
    // framePoints. The verification returns without candidates if the row and point counts differ.
    const int rows = count * static_cast<int>(poses.size());
    frameDescriptors = Layer<unsigned char>(rowBytes, rows);
    int row = 0;
    for (const TooN::SE3<float>& pose : poses) {
      for (int i = 0; i < count; ++i, ++row) {
        InterestPoint point;
        point.coordsPixel = project(pose, entry.cylinderPoints[static_cast<std::size_t>(i)]);
        framePoints.push_back(point);
        std::copy(entry.descriptors.row(i), entry.descriptors.row(i) + rowBytes,
                  frameDescriptors.row(row));
        // Sets the distance between a camera row and its own model row to flippedBits. With 79,
        // bytes 0 to 8 are inverted whole and byte 9 in its lowest 7 bits. Unrelated random rows
        // of 32 bytes differ in about 128 of 256 bits, so the ratio test still has room.
        for (int bit = 0; bit < flippedBits; ++bit) {
          frameDescriptors.row(row)[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        }
      }
    }
  }

  std::vector<RecognitionCandidate> verify(int32_t maxResults) const {
    BaseClassification classification;
    std::vector<RecognitionCandidate> candidates;
    // The verification ignores its mask parameter, so an empty layer will do.
    classification.verifyCylinderCandidate(candidates, entry, {kWidth, kHeight}, framePoints,
                                           frameDescriptors, Layer<unsigned char>(), metadata(),
                                           maxResults);
    return candidates;
  }
};

void expectPoseNear(const TooN::SE3<float>& found, const TooN::SE3<float>& truth) {
  // The rotation left over between the two poses; the norm of its logarithm is the angle in
  // radians. It is zero only when they agree, whatever the axis, and the limit of 1e-3 is about
  // 0.06 degrees.
  const TooN::SO3<float> difference = found.get_rotation() * truth.get_rotation().inverse();
  EXPECT_LT(TooN::norm(difference.ln()), 1e-3f);
  EXPECT_LT(TooN::norm(found.get_translation() - truth.get_translation()), 1e-3f)
      << found.get_translation() << " vs " << truth.get_translation();
}

const TooN::SE3<float> kTruth =
    cylinderPose(TooN::makeVector(0.1f, -0.2f, 0.15f), TooN::makeVector(0.05f, kHalfHeight, 1.5f));

TEST(CylinderVerificationTest, MatchGatesAndTheRecoveredPose) {
  struct Case {
    int count;
    int rowBytes;
    int flippedBits;
    bool found;
  };
  // The rows sit on both sides of each gate: 20 matches are the minimum, and the distance must be
  // strictly below 80 for rows of up to 32 bytes and below 100 for longer ones. Hence 79 passes
  // and 85 fails at 32 bytes, while 85 passes at 64.
  const Case cases[] = {
      {19, 32, 0, false},   // too few matches
      {20, 32, 0, true},    // enough: PnP runs
      {20, 64, 85, true},   // 85 is close for 64-byte rows
      {20, 32, 85, false},  // but not for 32-byte rows
      {20, 32, 79, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.count << " points, " << c.rowBytes << " bytes, " << c.flippedBits << " bits");
    // Reseeding inside the loop keeps each case independent of how many numbers the earlier ones
    // drew.
    engineRandomEngine().seed(3);
    const CylinderScene scene(c.count, c.rowBytes, c.flippedBits, {kTruth});
    const std::vector<RecognitionCandidate> candidates = scene.verify(1);
    ASSERT_EQ(candidates.size(), c.found ? 1u : 0u);
    if (!c.found) continue;
    const RecognitionCandidate& candidate = candidates[0];
    EXPECT_TRUE(candidate.verified);
    EXPECT_EQ(candidate.model.get(), scene.entry.model.get());
    EXPECT_EQ(candidate.matches, static_cast<uint32_t>(c.count));
    EXPECT_EQ(candidate.inliers, static_cast<uint32_t>(c.count));
    // The cylinder verification does not fill in this count, so it keeps its default.
    EXPECT_EQ(candidate.framePoints, 0u);
    expectPoseNear(candidate.pose, kTruth);
  }
}

TEST(CylinderVerificationTest, AmbiguousMatchesAreDropped) {
  // Two model rows with one descriptor: every frame point has its best and second-best match
  // at the same distance, a ratio of 1.
  engineRandomEngine().seed(3);
  CylinderScene scene(30, 32, 0, {kTruth});
  // The camera rows were copied before this loop. An even camera row now meets two identical model
  // rows at distance 0, and 0 / 0 is not a number, which fails the ratio comparison. An odd camera
  // row has lost its model row, and the unrelated rows left are far beyond the limit of 80.
  for (int i = 0; i < 30; i += 2) {
    std::copy(scene.entry.descriptors.row(i), scene.entry.descriptors.row(i) + 32,
              scene.entry.descriptors.row(i + 1));
  }
  EXPECT_TRUE(scene.verify(1).empty());  // 0 of 30 pass the ratio test
}

TEST(CylinderVerificationTest, PnpWithoutAPoseGivesAnUnverifiedCandidate) {
  const CameraModel_<float> model = camera();
  const Eigen::Matrix3f cameraMatrix = model.spaceConversionMatrix;
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector2f> observations;
  // Seven exact projections along a slanted line on the label, x from -0.3 to 0.3 and y from -0.2
  // to 0.1. The data fit kTruth perfectly, so the count alone stands in the way of a pose.
  for (int i = 0; i < 7; ++i) {
    const std::array<float, 4> point = labelPoint(-0.3f + 0.1f * i, 0.05f * i - 0.2f);
    points.emplace_back(point[0], point[1], point[2]);
    const std::array<float, 2> pixel = project(kTruth, point);
    observations.emplace_back(pixel[0], pixel[1]);
  }
  RecognitionCandidate candidate;
  // Stale values on purpose: they must be gone afterwards, which shows that the candidate is reset
  // before the estimator's result is looked at.
  candidate.verified = true;
  candidate.inliers = 5;
  // Seven correspondences are fewer than the eight inliers a pose needs: the estimator
  // reports the identity.
  BaseClassification::estimatePoseByPnp(cameraMatrix, observations, points,
                                        std::vector<float>(7, 1.0f), candidate);
  EXPECT_FALSE(candidate.verified);
  EXPECT_EQ(candidate.inliers, 0u);
  EXPECT_EQ(candidate.targetIndex, -1);
}

TEST(CylinderVerificationTest, TwoInstancesGiveTwoCandidatesWhenSeveralAreWanted) {
  const TooN::SE3<float> left =
      cylinderPose(TooN::makeVector(0.0f, 0.1f, 0.0f), TooN::makeVector(-0.45f, kHalfHeight, 1.6f));
  const TooN::SE3<float> right =
      cylinderPose(TooN::makeVector(0.1f, -0.1f, 0.0f), TooN::makeVector(0.45f, kHalfHeight, 1.6f));
  engineRandomEngine().seed(3);
  // Each camera row looks for its nearest model rows, not the other way round, so two camera rows
  // with the same descriptor do not compete and both instances keep their 30 matches. The origins
  // are 0.9 apart, well over the 0.398 below which the second pose would count as the same
  // instance.
  const CylinderScene scene(30, 32, 0, {left, right});
  // One pose from all 60 matches, a second one from the 30 it leaves unexplained.
  const std::vector<RecognitionCandidate> several = scene.verify(3);
  ASSERT_EQ(several.size(), 2u);
  for (const RecognitionCandidate& candidate : several) {
    EXPECT_EQ(candidate.model.get(), scene.entry.model.get());
    EXPECT_EQ(candidate.inliers, 30u);
  }
  EXPECT_EQ(several[0].matches, 60u);
  EXPECT_EQ(several[1].matches, 30u);
  // Sampling decides which instance is found first, so the sign of the x translation tells them
  // apart.
  const bool leftFirst = several[0].pose.get_translation()[0] < 0.0f;
  expectPoseNear(several[leftFirst ? 0 : 1].pose, left);
  expectPoseNear(several[leftFirst ? 1 : 0].pose, right);
  // One wanted: the first of them alone.
  const std::vector<RecognitionCandidate> one = scene.verify(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].matches, 60u);
  EXPECT_EQ(one[0].inliers, 30u);
}

// A 4:3 photograph wrapped on a cylinder, rendered by casting every camera pixel's ray onto
// the cylinder under a known pose, recognised from the classification's own features.
class RenderedCylinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    Layer<unsigned char> grey;
    ASSERT_TRUE(photos::loadPhoto("astronaut.png", grey, true, error)) << error;
    Layer<unsigned char> label;
    resize(grey, label, 400, 300);
    std::vector<Model2d> models(2);
    ASSERT_TRUE(makeTargetModel(label, "can.png", models[0]));
    // Must be set before buildClassification, which makes the target's cylinderPoints; the
    // assertion below checks that they exist.
    models[0]->info.isCylinder = 1;
    models[0]->info.baseCircumference = kCircumference;
    Layer<unsigned char> otherGrey;
    ASSERT_TRUE(photos::loadPhoto("rocket.jpg", otherGrey, true, error)) << error;
    Layer<unsigned char> other;
    resize(otherGrey, other, 300, 300);
    // A flat second target, so that recognition has to choose the can over something else.
    ASSERT_TRUE(makeTargetModel(other, "square.png", models[1]));
    engineRandomEngine().seed(7);  // the forests are trained from it
    ASSERT_TRUE(classification->buildClassification(models, 1));
    ASSERT_EQ(classification->targets.size(), 2u);
    ASSERT_FALSE(classification->targets[0].cylinderPoints.empty());
    labelImage = classification->targets[0].model->image;
  }

  // The frame: a flat grey background and the label where the ray meets the cylinder's front,
  // with Gaussian noise of sigma 2.
  Layer<unsigned char> render(const TooN::SE3<float>& pose) const {
    const CameraModel_<float> model = camera();
    const float radius = kCircumference / 6.2831855f;
    // The inverse pose takes camera coordinates to the cylinder's frame, where the axis is z and
    // its translation is the camera centre.
    const TooN::SE3<float> toCylinder = pose.inverse();
    const TooN::Vector<3, float> origin = toCylinder.get_translation();
    const double side = std::max(labelImage.width, labelImage.height);
    std::mt19937 generator(17);
    std::normal_distribution<double> noise(0.0, 2.0);
    Layer<unsigned char> frame(kWidth, kHeight);
    for (int v = 0; v < kHeight; ++v) {
      for (int u = 0; u < kWidth; ++u) {
        double value = 110.0;
        const TooN::Vector<3, float> direction =
            toCylinder.get_rotation() *
            TooN::makeVector((u - model.projCenter(0)) / model.focalLength(0),
                             (v - model.projCenter(1)) / model.focalLength(1), 1.0f);
        // Coefficients of the quadratic for the ray meeting x^2 + y^2 = radius^2; z plays no part
        // because the axis runs along it. A ray parallel to the axis has a = 0 and is left as
        // background, which also avoids dividing by zero.
        const double a = direction[0] * direction[0] + direction[1] * direction[1];
        const double b = 2.0 * (origin[0] * direction[0] + origin[1] * direction[1]);
        const double c = origin[0] * origin[0] + origin[1] * origin[1] - radius * radius;
        const double discriminant = b * b - 4.0 * a * c;
        if (a > 0.0 && discriminant > 0.0) {
          // The smaller root is the nearer crossing, the outer surface seen by the camera. The far
          // wall is never drawn, even where the near side shows the gap in the label.
          const double along = (-b - std::sqrt(discriminant)) / (2.0 * a);
          const double px = origin[0] + along * direction[0];
          const double py = origin[1] + along * direction[1];
          const double pz = origin[2] + along * direction[2];
          // Undoes labelPoint. The remainder brings the angle into half a turn either way: a point
          // at -135 degrees gives -225, wrapped to 135, so x = 0.469 and it lies on the label.
          // Unwrapped, x would be -0.78 and the pixel would be lost.
          const double turned =
              std::remainder(std::atan2(py, px) - 1.5707963267948966, 6.283185307179586);
          const double x = turned * kCircumference / 6.283185307179586;
          const double y = kHalfHeight - pz;
          if (along > 0.0 && std::abs(x) < 0.5 && std::abs(y) < kHalfHeight) {
            // Label coordinates scale by the longer side: in a 400 by 300 image, x = 0 falls on
            // column 200 and y = -0.375 on row 0.
            value = bilinear((x + 0.5) * side, (y + kHalfHeight) * side);
          }
        }
        // Clamping comes before the cast because noise can push a value past the byte range, and
        // 258 would wrap to 2.
        frame.row(v)[u] =
            static_cast<unsigned char>(std::clamp(std::lround(value + noise(generator)), 0L, 255L));
      }
    }
    return frame;
  }

  double bilinear(double x, double y) const {
    // Stopping at width - 2 keeps the neighbour x0 + 1 inside the image, which must be at least 2
    // pixels each way. Past the last column the fraction clamps to 1, so the edge pixel is
    // repeated.
    const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, labelImage.width - 2);
    const int y0 = std::clamp(static_cast<int>(std::floor(y)), 0, labelImage.height - 2);
    const double fx = std::clamp(x - x0, 0.0, 1.0);
    const double fy = std::clamp(y - y0, 0.0, 1.0);
    auto at = [&](int px, int py) { return static_cast<double>(labelImage.row(py)[px]); };
    return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
           fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
  }

  KeyFrame keyFrame(const Layer<unsigned char>& image) const {
    KeyFrame frame;
    // The image has to be in level 0 before extractFeatures runs on the frame.
    frame.level(0).im = image;
    frame.setCameraModel(camera());
    std::vector<int> thresholds{6, 6, 6, 6};
    const cmp::Region region{0, 0, kWidth, kHeight};
    frame.extractFeatures(false, 4, 512, false, thresholds, 1, &region, nullptr, false, -1.0);
    return frame;
  }

  std::shared_ptr<ZTMTClassification> classification = std::make_shared<ZTMTClassification>();
  Image<unsigned char> labelImage;
};

TEST_F(RenderedCylinderTest, WrappedLabelIsRecognisedWithItsPose) {
  struct Shown {
    TooN::Vector<3, float> turn;
    TooN::Vector<3, float> translation;
  };
  const Shown shown[] = {
      {TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(0.0f, kHalfHeight, 1.3f)},
      {TooN::makeVector(0.15f, 0.3f, 0.1f), TooN::makeVector(-0.1f, kHalfHeight - 0.05f, 1.4f)},
  };
  for (const Shown& s : shown) {
    const TooN::SE3<float> truth = cylinderPose(s.turn, s.translation);
    const KeyFrame frame = keyFrame(render(truth));
    ASSERT_FALSE(frame->features.empty());
    // A limit of 1 stops after the first pose; 3 lets the verification go on with unexplained
    // matches, where a refit of the same can must be dropped rather than reported as a second one.
    for (int32_t maxResults : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << "turn " << s.turn << " results " << maxResults);
      engineRandomEngine().seed(9);
      BaseClassification recognizer;
      std::vector<RecognitionResult> results;
      ASSERT_TRUE(recognizer.recognize(classification, frame, results, Layer<unsigned char>(),
                                       maxResults, metadata(), 0));
      EXPECT_EQ(results[0].model->info.name, "can");
      const TooN::SE3<float>& pose = results[0].pose;
      const TooN::SO3<float> difference = pose.get_rotation() * truth.get_rotation().inverse();
      // One instance in view: one result, whatever the limit.
      EXPECT_EQ(results.size(), 1u);
      // Wider limits than for the synthetic scenes, since the matches come from features found in
      // a noisy rendering: 5 degrees, and 5 percent of the distance, about 0.068 for the first
      // pose.
      EXPECT_LT(TooN::norm(difference.ln()) * 180.0f / 3.14159265f, 5.0f);
      EXPECT_LT(TooN::norm(pose.get_translation() - truth.get_translation()),
                0.05f * TooN::norm(truth.get_translation()));
      EXPECT_TRUE(std::isnan(results[0].matchesRatio));  // the camera point count is not kept
    }
  }
}

}  // namespace
}  // namespace velmar
