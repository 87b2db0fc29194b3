/*
 * Checks the hit tests on small synthetic scenes whose answers can be worked out by hand.
 * TestCamera supplies the matrix pair for the ray-based tests and an independent ray to compare
 * with, while the depth tests fill small layers directly. The case tables check the return value
 * together with what is left in the outputs, because some failures write them and others do not.
 * Where a table places the camera at the origin looking along +z, the centre ray is the z axis and
 * the expected coordinates can be read straight from the scene.
 */
#include "engine/reconstruction/plane_hit_test.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <vector>

namespace velmar {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A 640 x 480 pinhole camera (60 degrees across) at `position` looking along `forward`, image y
// pointing away from `up`: its OpenGL-style view-projection and inverse.
struct TestCamera {
  CameraModel model;
  Eigen::Matrix3f rotation;  // camera from map
  Eigen::Vector3f position;
  Eigen::Matrix4f viewProjection;
  Eigen::Matrix4f inverseViewProjection;

  TestCamera(const Eigen::Vector3f& at, const Eigen::Vector3f& forward,
             const Eigen::Vector3f& up = Eigen::Vector3f::UnitZ())
      : position(at) {
    model.setFromFieldOfView(640, 480, 60.0f);
    const Eigen::Vector3f z = forward.normalized();
    // `up` must not be parallel to `forward`, or this cross product vanishes and the basis
    // collapses.
    const Eigen::Vector3f x = z.cross(up).normalized();
    // Completes the basis with y opposite to `up`. For forward (0, 0, 1) and up (0, -1, 0), x is
    // (1, 0, 0) and y is (0, 1, 0), so the rotation is the identity.
    const Eigen::Vector3f y = z.cross(x);
    rotation.row(0) = x.transpose();
    rotation.row(1) = y.transpose();
    rotation.row(2) = z.transpose();
    Eigen::Matrix4f view = Eigen::Matrix4f::Identity();
    view.topLeftCorner<3, 3>() = rotation;
    // Chosen so that the camera position itself maps to the view origin.
    view.topRightCorner<3, 1>() = -rotation * position;
    // Eigen maps the 16 floats as column-major by default. The view keeps z forward and y down,
    // with no axis flip, so the projection has to accept that convention.
    const Eigen::Matrix4f projection = Eigen::Map<const Eigen::Matrix4f>(model.oglProjectionMatrix.data());
    viewProjection = projection * view;
    // Inverting in double keeps the rounding of the inversion itself out of the tolerances used
    // below; only the final cast rounds to single precision.
    inverseViewProjection = viewProjection.cast<double>().inverse().cast<float>();
  }
  // The true ray through the screen point, from the camera centre.
  Eigen::Vector3f direction(float x, float y) const {
    float a = 0.0f;
    float b = 0.0f;
    // Goes from the 0..1 screen point to pixels of the 640 x 480 model and bypasses both matrices,
    // so an error in the matrix path cannot cancel out in the comparison.
    model.unproject(x * 640.0f, y * 480.0f, a, b);
    return (rotation.transpose() * Eigen::Vector3f(a, b, 1.0f)).normalized();
  }
};

// Fills only the three fields intersectPlanes reads. The normal is brought to unit length because
// the facing limit is compared with its dot product, and the default empty hull makes the plane
// unbounded.
ReconstructedPlane plane(const Eigen::Vector3f& center, const Eigen::Vector3f& normal,
                         std::vector<Eigen::Vector3f> hull = {}) {
  ReconstructedPlane record;
  record.center = center;
  record.axisZ = normal.normalized();
  record.hullPoints = std::move(hull);
  return record;
}

// The ray of each image corner hits the floor where the true camera ray does.
TEST(PlaneHitTest, ImageCornersHitAKnownPlaneAtTheTrueIntersection) {
  // The camera is pitched down far enough that the upper image corners also look at the floor; a
  // level camera would send them above the horizon and the hit assertion would fail.
  const TestCamera camera({0.2f, -0.3f, 1.5f}, {1.0f, 0.5f, -1.0f});
  const std::vector<ReconstructedPlane> floor = {plane({0, 0, 0}, {0, 0, 1})};
  for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, std::pair{1.0f, 0.0f}, std::pair{0.0f, 1.0f},
                             std::pair{1.0f, 1.0f}, std::pair{0.5f, 0.5f}}) {
    SCOPED_TRACE(testing::Message() << x << ", " << y);
    Eigen::Vector3f hit;
    HitRay ray;
    ASSERT_TRUE(intersectPlanes(x, y, camera.inverseViewProjection, floor, hit, &ray));
    const Eigen::Vector3f d = camera.direction(x, y);
    // Solves position.z + t * d.z = 0. For the centre ray d = (0.667, 0.333, -0.667), so t = 2.25
    // and the hit is (1.7, 0.45, 0). This t counts from the camera centre, not the near plane,
    // which is why hit points are compared rather than distances.
    const float t = -camera.position.z() / d.z();
    const Eigen::Vector3f truth = camera.position + t * d;
    // The error is taken relative to the distance, since the oblique rays travel farther and
    // rounding grows with them.
    EXPECT_LT((hit - truth).norm() / t, 1e-4f) << hit.transpose() << " / " << truth.transpose();
    EXPECT_NEAR(ray.direction.dot(d), 1.0f, 1e-5f);
  }
}

TEST(PlaneHitTest, IntersectPlanesCases) {
  // Looking along +z from the origin: the centre ray is the z axis.
  const TestCamera camera({0, 0, 0}, {0, 0, 1}, {0, -1, 0});
  const Eigen::Vector3f toward(0, 0, -1);  // a normal facing the camera
  const std::vector<Eigen::Vector3f> square = {{-1, -1, 2}, {1, -1, 2}, {1, 1, 2}, {-1, 1, 2}};
  struct Case {
    const char* name;
    std::vector<ReconstructedPlane> planes;
    bool hit;
    float z;  // of the hit
  };
  // The misses fail at different checks: back and edge-on planes at the facing limit, the plane at
  // z = -1 through its negative t of -1.05, and the last kind at the hull, although the ray does
  // cross the plane. The two-plane cases list the farther plane first, so taking the first hit
  // would not satisfy "nearer wins".
  const Case cases[] = {
      {"facing, empty hull", {plane({0, 0, 2}, toward)}, true, 2.0f},
      {"seen from its back", {plane({0, 0, 2}, -toward)}, false, 0.0f},
      {"edge-on", {plane({0, 0, 2}, {1, 0, 0})}, false, 0.0f},
      {"behind the origin", {plane({0, 0, -1}, toward)}, false, 0.0f},
      {"inside a hull", {plane({0, 0, 2}, toward, square)}, true, 2.0f},
      {"outside a hull", {plane({5, 5, 2}, toward, {{4, 4, 2}, {6, 4, 2}, {6, 6, 2}})}, false, 0},
      {"two-point hull", {plane({0, 0, 2}, toward, {{-1, -1, 2}, {1, 1, 2}})}, false, 0.0f},
      {"nearer wins", {plane({0, 0, 3}, toward), plane({0, 0, 2}, toward)}, true, 2.0f},
      {"back of the nearer skipped", {plane({0, 0, 3}, toward), plane({0, 0, 2}, -toward)}, true,
       3.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3f hit;
    HitRay ray;
    // A value the function would not produce, so the zero direction expected after a miss must
    // have been written by the call.
    ray.direction = Eigen::Vector3f(9, 9, 9);
    EXPECT_EQ(intersectPlanes(0.5f, 0.5f, camera.inverseViewProjection, c.planes, hit, &ray),
              c.hit);
    if (c.hit) {
      EXPECT_NEAR(hit.z(), c.z, 1e-4f);
      EXPECT_NEAR(hit.x(), 0.0f, 1e-4f);
      EXPECT_NEAR(ray.direction.z(), 1.0f, 1e-6f);
    } else {
      EXPECT_TRUE(hit.array().isNaN().all());
      EXPECT_EQ(ray.direction, Eigen::Vector3f::Zero());  // a miss writes a zero direction
    }
    EXPECT_NEAR(ray.origin.z(), 0.05f, 1e-4f);  // the near-plane point
  }
  Eigen::Vector3f hit;
  // No records: false, the ray untouched.
  HitRay untouched;
  // With no records the function returns before computing a ray, unlike a miss on existing planes,
  // which still writes the origin.
  untouched.origin = Eigen::Vector3f(1, 2, 3);
  EXPECT_FALSE(intersectPlanes(0.5f, 0.5f, camera.inverseViewProjection, {}, hit, &untouched));
  EXPECT_EQ(untouched.origin, Eigen::Vector3f(1, 2, 3));
  EXPECT_TRUE(hit.array().isNaN().all());
  // NaN screen coordinates hit nothing.
  EXPECT_FALSE(intersectPlanes(kNaN, 0.5f, camera.inverseViewProjection,
                               {plane({0, 0, 2}, toward)}, hit, nullptr));
}

TEST(PlaneHitTest, PickPointCloudCases) {
  const TestCamera camera({0, 0, 0}, {0, 0, 1}, {0, -1, 0});
  struct Case {
    const char* name;
    std::vector<PointXYZ> cloud;
    bool result;
    // Separate from `result` because a point outside the tolerance returns false yet still fills
    // the hit, ray and chosen point.
    bool written;
    PointXYZ chosen;
  };
  // With the ray origin at z = 0.05, the first cloud scores 0.01 / 0.95 = 0.0105, 0 and 0.0004 /
  // 0.45 = 0.0009, so the point at z = 3 wins although it is farthest. The point (1, 0, 2)
  // projects to about 0.866 in device units for a 60 degree width; half of that, 0.433, exceeds
  // the tolerance 0.05.
  const Case cases[] = {
      {"on the ray wins over points beside it",
       {{0.1f, 0.0f, 1.0f}, {0.0f, 0.0f, 3.0f}, {0.0f, 0.02f, 0.5f}}, true, true, {0, 0, 3}},
      {"behind the origin skipped", {{0.0f, 0.0f, -2.0f}, {0.02f, 0.0f, 2.0f}}, true, true,
       {0.02f, 0.0f, 2.0f}},
      {"only points behind", {{0.0f, 0.0f, -2.0f}}, false, false, {}},
      {"projection beyond the tolerance", {{1.0f, 0.0f, 2.0f}}, false, true, {1.0f, 0.0f, 2.0f}},
      {"empty cloud", {}, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::Vector3f hit;
    HitRay ray;
    // A marker that has to survive when no point is chosen.
    Eigen::Vector3f chosen(7, 7, 7);
    EXPECT_EQ(pickPointCloud(0.5f, 0.5f, camera.viewProjection, camera.inverseViewProjection,
                             c.cloud, 0.05f, hit, &ray, &chosen),
              c.result);
    if (c.written) {
      EXPECT_NEAR(chosen.x(), c.chosen.x, 1e-6f);
      EXPECT_NEAR(chosen.z(), c.chosen.z, 1e-6f);
      // The hit is the point's foot on the ray, not the point.
      EXPECT_NEAR(hit.x(), 0.0f, 1e-4f);
      // The ray is the z axis, so the foot keeps the point's z and loses its sideways offset.
      EXPECT_NEAR(hit.z(), c.chosen.z, 1e-3f);
      EXPECT_NEAR(ray.direction.z(), 1.0f, 1e-6f);
    } else {
      EXPECT_TRUE(hit.array().isNaN().all());
      EXPECT_EQ(chosen, Eigen::Vector3f(7, 7, 7));
    }
  }
}

TEST(PlaneHitTest, SampleDepthValidity) {
  // 6 x 5 depth of 2.0 with a confidence layer of 255.
  const int32_t w = 6;
  const int32_t h = 5;
  struct Case {
    const char* name;
    float x;
    float y;
    int zeroDepthAt;           // pixel index set to depth 0, -1 none
    int lowConfidenceAt;       // pixel index set to `confidenceByte`, -1 none
    uint8_t confidenceByte;
    bool withConfidence;
    bool valid;
  };
  // Sampling at (2.5, 2.5) reads pixels (2, 2), (3, 2), (2, 3) and (3, 3), which are indices 14,
  // 15, 20 and 21 in rows of six. Index 3 * w + 3 = 21 is therefore a neighbour, while 1 * w + 1 =
  // 7 is not and may hold a low byte without effect.
  const Case cases[] = {
      {"inside", 2.5f, 2.5f, -1, -1, 0, true, true},
      {"x = 0.5 (integer part 0)", 0.5f, 2.5f, -1, -1, 0, true, false},
      {"integer part width - 1", 5.0f, 2.5f, -1, -1, 0, true, false},
      {"integer part width - 2", 4.9f, 2.5f, -1, -1, 0, true, true},
      {"y = 0.5", 2.5f, 0.5f, -1, -1, 0, true, false},
      {"integer part height - 1", 2.5f, 4.2f, -1, -1, 0, true, false},
      {"negative", -3.5f, 2.5f, -1, -1, 0, true, false},
      {"NaN", kNaN, 2.5f, -1, -1, 0, true, false},
      {"beyond any integer", 1e30f, 2.5f, -1, -1, 0, true, false},
      {"confidence 36 at a neighbour", 2.5f, 2.5f, -1, 3 * w + 3, 36, true, false},
      {"confidence 37 at a neighbour", 2.5f, 2.5f, -1, 3 * w + 3, 37, true, true},
      {"confidence 36 away from the four", 2.5f, 2.5f, -1, 1 * w + 1, 36, true, true},
      {"zero depth at a neighbour", 2.5f, 2.5f, 2 * w + 3, -1, 0, true, false},
      {"no confidence layer", 2.5f, 2.5f, -1, -1, 0, false, true},
      {"no confidence layer, zero depth", 2.5f, 2.5f, 2 * w + 2, -1, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> depth(w * h, 2.0f);
    std::vector<uint8_t> confidence(w * h, 255);
    if (c.zeroDepthAt >= 0) depth[c.zeroDepthAt] = 0.0f;
    if (c.lowConfidenceAt >= 0) confidence[c.lowConfidenceAt] = c.confidenceByte;
    float sampleConfidence = -1.0f;
    const float z = sampleDepth(c.x, c.y, w, h, depth.data(),
                                c.withConfidence ? confidence.data() : nullptr, sampleConfidence);
    EXPECT_EQ(sampleConfidence > 0.0f, c.valid);
    // Depth is compared only for valid samples. An invalid one can return 0 or a partial mix: one
    // zero among four equal weights gives 1.5 instead of 2.
    if (c.valid && c.zeroDepthAt < 0) {
      EXPECT_FLOAT_EQ(z, 2.0f);
    }
  }
  // The bilinear mix: a ramp in x.
  std::vector<float> ramp(w * h);
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) ramp[j * w + i] = 1.0f + static_cast<float>(i);
  }
  float confidence = 0.0f;
  // The ramp holds 1 + column, so columns 2 and 3 give 0.75 * 3 + 0.25 * 4 = 3.25. Rows are
  // identical, so the fraction in y has no influence.
  EXPECT_FLOAT_EQ(sampleDepth(2.25f, 1.5f, w, h, ramp.data(), nullptr, confidence), 3.25f);
  EXPECT_EQ(confidence, 1.0f);
}

TEST(PlaneHitTest, PointsAndNormalsFromADepthLayer) {
  // A 64 x 48 camera whose depth layer, of the same size, sees the plane z = 2 head-on.
  DepthHitFrame frame;
  frame.camera.setFromFieldOfView(64, 48, 60.0f);
  frame.width = 64;
  frame.height = 48;
  std::vector<float> depth(64 * 48, 2.0f);
  // The frame only borrows the buffer. Later edits to `depth` are seen through this pointer
  // because they never resize the vector.
  frame.depth = depth.data();
  // The camera 1 unit above the map origin along -z: camera from map = translation (0, 0, 1).
  frame.translation = Eigen::Vector3f(0, 0, 1);
  Eigen::Vector3f point;
  float confidence = 0.0f;
  ASSERT_TRUE(pointAtPixel(frame, 32.0f, 24.0f, point, confidence));
  // Camera z equals map z + 1 under this translation, so depth 2 lands at map z = 1. Pixel (32,
  // 24) is the image centre, which leaves x at 0.
  EXPECT_NEAR(point.z(), 1.0f, 1e-5f);
  EXPECT_NEAR(point.x(), 0.0f, 1e-5f);
  Eigen::Vector3f normal;
  float disagreement = -1.0f;
  ASSERT_TRUE(normalAtPixel(32.0f, 24.0f, frame, normal, disagreement));
  // The sign is ignored because the function does not orient the normal. On a flat plane the inner
  // and outer crosses are parallel, hence the zero disagreement.
  EXPECT_NEAR(std::fabs(normal.z()), 1.0f, 1e-6f);
  EXPECT_NEAR(disagreement, 0.0f, 1e-6f);

  // Near the border, with an invalid sample among the eight, or samples that all but coincide.
  EXPECT_FALSE(normalAtPixel(0.5f, 24.0f, frame, normal, disagreement));
  // The upper limit is cameraWidth - 1 = 63, so 63.5 is already outside before a sample is read.
  EXPECT_FALSE(normalAtPixel(63.5f, 24.0f, frame, normal, disagreement));
  EXPECT_FALSE(normalAtPixel(kNaN, 24.0f, frame, normal, disagreement));
  // D is the sample offset by (2, 2). One zero depth drops its confidence to 0, and one failed
  // sample is enough to reject the normal.
  depth[26 * 64 + 34] = 0.0f;  // under D = (34, 26)
  EXPECT_FALSE(normalAtPixel(32.0f, 24.0f, frame, normal, disagreement));
  // Also overwrites the zero set above, so the samples are valid again and the failure comes from
  // the length check: the point differences are so tiny that their cross products underflow to
  // zero.
  std::fill(depth.begin(), depth.end(), 1e-30f);
  EXPECT_FALSE(normalAtPixel(32.0f, 24.0f, frame, normal, disagreement));
}

TEST(PlaneHitTest, PointInTriangleIncludesTheBoundary) {
  const Eigen::Vector3f a(0, 0, 0);
  const Eigen::Vector3f b(1, 0, 0);
  const Eigen::Vector3f c(0, 1, 0);
  struct Case {
    Eigen::Vector3f p;
    bool inside;
  };
  // For this triangle r equals p.x and s equals p.y. (0.5, 0.5) sums to exactly 1 and counts as
  // inside, (0.6, 0.6) sums to 1.2, and (-0.01, 0.5) fails on a negative r. The z of 3 drops out
  // because both edges have z = 0.
  const Case cases[] = {{{0.25f, 0.25f, 0}, true}, {{0.5f, 0.5f, 0}, true},
                        {{0, 0, 0}, true},         {{0.5f, 0, 0}, true},
                        {{0.25f, 0.25f, 3}, true},  // projected onto the plane
                        {{0.6f, 0.6f, 0}, false},  {{-0.01f, 0.5f, 0}, false}};
  for (const Case& k : cases) {
    EXPECT_EQ(pointInTriangle(a, b, c, k.p), k.inside) << k.p.transpose();
  }
}

TEST(PlaneHitTest, OrthonormalRotationFromAColumnMajorTransform) {
  const Eigen::Matrix3f rotation =
      Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()).toRotationMatrix();
  Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
  // Normalising the rows has to remove the factor 1.001 again.
  transform.topLeftCorner<3, 3>() = 1.001f * rotation;  // slightly scaled
  // Eigen's default storage is column-major, as the function expects. Reading it row by row would
  // give the transpose, which for a 0.7 radian turn differs by about 1.8 in norm and fails the
  // check.
  const Eigen::Matrix3f rebuilt = orthonormalRotation(transform.data());
  EXPECT_LT((rebuilt - rotation).norm(), 1e-5f);
}

}  // namespace
}  // namespace velmar
