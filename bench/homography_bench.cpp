// Planar pose from a homography runs once per recognised target, the fundamental matrix once
// per two-view initialisation attempt. Both run on synthetic scenes with 30 % gross outliers
// and 0.5 px noise; the counters give the accuracy beside the time: transfer_px is the mean
// distance between the estimated target-to-camera homography's image of a target grid and the
// true one, epipolar_px the mean epipolar distance of the exact inlier images under the
// estimated F. Where OpenCV is installed, cv::findHomography (RANSAC) and
// cv::findFundamentalMat (FM_RANSAC) solve the same scenes with the same threshold and budget.
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include <TooN/se3.h>
#include <benchmark/benchmark.h>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/random_engine.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

namespace {

using velmar::HomographyPoseEstimator;
using velmar::Point2d_;
using Points = std::vector<Point2d_<float>>;

// Shared by both estimator descriptions and both OpenCV calls, so changing it moves the RANSAC
// budget of the two sides together.
constexpr int kIterations = 300;
// Side of the square target in target pixels; project() divides by it, so the plane is one unit
// wide whatever value stands here.
constexpr float kTargetSide = 320.0f;
// The product with the point count is truncated to a whole number: 100, 300 and 400 points give
// 30, 90 and 120 outliers.
constexpr double kOutlierFraction = 0.3;
constexpr float kNoise = 0.5f;

// A 320x320 target seen by a 640x480 camera (fx = fy = 520) under a fixed pose.
struct PlanarScene {
  HomographyPoseEstimator::FrameDescription description;
  // Target-to-camera pose and the ground truth for both error counters. TooN reads the first
  // vector as rotation axis times angle in radians, here about 0.37 rad or 21 degrees.
  TooN::SE3<float> pose{TooN::SO3<float>(TooN::makeVector(0.3f, -0.2f, 0.1f)),
                        TooN::makeVector(0.05f, -0.03f, 1.2f)};
  // Parallel to image: entry i of both lists forms one correspondence, and the outliers occupy the
  // leading indices.
  Points target;
  Points image;

  // The point count also seeds the generator, so the estimator and its OpenCV peer, run with the
  // same argument, get identical correspondences.
  explicit PlanarScene(int count) {
    // The principal point and focal lengths repeat the literals in project(). Change them
    // together, or the estimator would work with a different camera from the one that produced the
    // points.
    description.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
        zentavio::sdk::CameraIntrinsics(0, {320.0, 240.0}, {520.0, 520.0}, {}),
        zentavio::sdk::Size<int>(640, 480), zentavio::sdk::CameraPosition::Back, 5, 1);
    description.ransacIterations = kIterations;
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::uniform_real_distribution<float> coordinate(0.0f, kTargetSide);
    std::uniform_real_distribution<float> imageX(0.0f, 640.0f);
    std::uniform_real_distribution<float> imageY(0.0f, 480.0f);
    std::normal_distribution<float> noise(0.0f, kNoise);
    const int outliers = static_cast<int>(count * kOutlierFraction);
    for (int i = 0; i < count; ++i) {
      const float px = coordinate(rng);
      const float py = coordinate(rng);
      std::array<float, 2> pixel = project(px, py);
      if (i < outliers) {
        // An outlier keeps its target point but gets an image position drawn independently over
        // the whole frame, so the pair carries no information about the pose.
        pixel = {imageX(rng), imageY(rng)};
      } else {
        pixel[0] += noise(rng);
        pixel[1] += noise(rng);
      }
      target.emplace_back(px, py);
      image.emplace_back(pixel[0], pixel[1]);
    }
  }

  // Exact pinhole image of a target pixel. The target is centred on the plane z = 1 of its own
  // frame: pixel (160, 160) becomes (0, 0, 1) and pixel (0, 0) becomes (-0.5, -0.5, 1) before the
  // pose is applied. With this pose the whole target stays in front of the camera, so the division
  // by p[2] is well defined.
  std::array<float, 2> project(float px, float py) const {
    const TooN::Vector<3, float> p =
        pose * TooN::makeVector(px / kTargetSide - 0.5f, py / kTargetSide - 0.5f, 1.0f);
    return {520.0f * p[0] / p[2] + 320.0f, 520.0f * p[1] / p[2] + 240.0f};
  }

  // Mean transfer error over a 9x9 grid of target pixels for a target-to-camera homography.
  double transferError(const std::array<double, 9>& h) const {
    double sum = 0.0;
    for (int gy = 0; gy <= 8; ++gy) {
      for (int gx = 0; gx <= 8; ++gx) {
        const double x = gx * kTargetSide / 8.0;
        const double y = gy * kTargetSide / 8.0;
        // h is row-major and maps target pixels to image pixels. Dividing by w cancels the
        // arbitrary scale of a homography, so results normalised differently can be compared
        // directly.
        const double w = h[6] * x + h[7] * y + h[8];
        const std::array<float, 2> truth = project(static_cast<float>(x), static_cast<float>(y));
        sum += std::hypot((h[0] * x + h[1] * y + h[2]) / w - truth[0],
                          (h[3] * x + h[4] * y + h[5]) / w - truth[1]);
      }
    }
    return sum / 81.0;
  }
};

// Two cameras (fx = fy = 500, 640x480) with a known motion; F = K^-T [t]x R K^-1.
struct TwoViewScene {
  Points points1;
  Points points2;
  // Noise-free projections, kept for outliers too so that the indices match inlier and the noisy
  // lists. Measuring on them keeps the input noise out of the reported error.
  Points clean1;
  Points clean2;
  std::vector<bool> inlier;

  explicit TwoViewScene(int count) {
    // Takes points from the first camera's frame to the second's; the first camera sits at the
    // origin.
    const TooN::SE3<double> motion(TooN::SO3<double>(TooN::makeVector(0.05, -0.1, 0.02)),
                                   TooN::makeVector(-0.3, 0.02, 0.05));
    std::mt19937 rng(static_cast<uint32_t>(count));
    std::uniform_real_distribution<double> lateral(-1.0, 1.0);
    // At the nearest depth, 3, a lateral offset of 1 lands 500 / 3 = 167 px from the principal
    // point, so the exact first-view points stay inside 640x480.
    std::uniform_real_distribution<double> depth(3.0, 6.0);
    std::uniform_real_distribution<float> imageX(0.0f, 640.0f);
    std::uniform_real_distribution<float> imageY(0.0f, 480.0f);
    std::normal_distribution<float> noise(0.0f, kNoise);
    const int outliers = static_cast<int>(count * kOutlierFraction);
    for (int i = 0; i < count; ++i) {
      const TooN::Vector<3, double> x = TooN::makeVector(lateral(rng), lateral(rng), depth(rng));
      const TooN::Vector<3, double> y = motion * x;
      const Point2d_<float> a(static_cast<float>(500.0 * x[0] / x[2] + 320.0),
                              static_cast<float>(500.0 * x[1] / x[2] + 240.0));
      const Point2d_<float> b(static_cast<float>(500.0 * y[0] / y[2] + 320.0),
                              static_cast<float>(500.0 * y[1] / y[2] + 240.0));
      clean1.push_back(a);
      clean2.push_back(b);
      inlier.push_back(i >= outliers);
      if (i < outliers) {
        points1.push_back(a);
        points2.emplace_back(imageX(rng), imageY(rng));
      } else {
        points1.emplace_back(a.x + noise(rng), a.y + noise(rng));
        points2.emplace_back(b.x + noise(rng), b.y + noise(rng));
      }
    }
  }

  // Mean symmetric epipolar distance (pixels) of the exact inlier images under F.
  double epipolarError(const std::array<double, 9>& f) const {
    double sum = 0.0;
    int terms = 0;
    for (std::size_t i = 0; i < clean1.size(); ++i) {
      if (!inlier[i]) continue;
      const double x1 = clean1[i].x, y1 = clean1[i].y, x2 = clean2[i].x, y2 = clean2[i].y;
      // l = F x1 is the epipolar line in the second image, and m below is F^T x2, the line in the
      // first. Dividing by the length of the line's first two coefficients turns the residual into
      // pixels and removes the scale of F.
      const double l[3] = {f[0] * x1 + f[1] * y1 + f[2], f[3] * x1 + f[4] * y1 + f[5],
                           f[6] * x1 + f[7] * y1 + f[8]};
      const double m[3] = {f[0] * x2 + f[3] * y2 + f[6], f[1] * x2 + f[4] * y2 + f[7],
                           f[2] * x2 + f[5] * y2 + f[8]};
      sum += std::fabs(l[0] * x2 + l[1] * y2 + l[2]) / std::hypot(l[0], l[1]);
      sum += std::fabs(m[0] * x1 + m[1] * y1 + m[2]) / std::hypot(m[0], m[1]);
      // Both directions count as separate terms, so 300 points with 210 inliers average 420
      // distances.
      terms += 2;
    }
    return sum / terms;
  }
};

// Accepts anything indexable, including the bare pointer into a cv::Mat, so the caller must
// guarantee nine contiguous elements in row-major order.
template <typename T>
std::array<double, 9> toDouble(const T& m) {
  std::array<double, 9> out;
  for (int i = 0; i < 9; ++i) out[static_cast<std::size_t>(i)] = m[i];
  return out;
}

void BM_HomographyPose(benchmark::State& state) {
  const PlanarScene scene(static_cast<int>(state.range(0)));
  // Seeded once per run, outside the timed loop: a run starts from the same random state, while
  // its iterations continue the sequence.
  velmar::engineRandomEngine().seed(1);
  HomographyPoseEstimator estimator;
  std::vector<int32_t> flags;
  TooN::SE3<float> pose;
  // Total over all iterations of the run, not a rate.
  int failures = 0;
  for (auto _ : state) {
    if (!estimator.estimatePoseFromPoints(scene.target, scene.image, {}, flags, pose, false,
                                          scene.description)) {
      ++failures;
    }
    benchmark::DoNotOptimize(pose);
  }
  // Logarithm of the rotation left between estimate and truth; its length is the angle in radians,
  // so 0.01 is reported as 0.57 degrees. Like transfer_px, it describes the state after the last
  // iteration only.
  const TooN::Vector<3, float> w = (pose.get_rotation() * scene.pose.get_rotation().inverse()).ln();
  state.counters["transfer_px"] = scene.transferError(toDouble(estimator.cameraHomography));
  state.counters["rotation_deg"] = std::sqrt(w * w) * 180.0 / M_PI;
  state.counters["failures"] = failures;
}
BENCHMARK(BM_HomographyPose)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_FundamentalMatrix(benchmark::State& state) {
  const TwoViewScene scene(static_cast<int>(state.range(0)));
  velmar::engineRandomEngine().seed(1);
  HomographyPoseEstimator estimator;
  HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = kIterations;
  // One pair of unit weights per correspondence, so no point is favoured over another.
  const std::vector<std::array<float, 2>> weights(scene.points1.size(), {1.0f, 1.0f});
  std::array<float, 9> f{};
  std::vector<bool> mask;
  int failures = 0;
  for (auto _ : state) {
    if (!estimator.estimateFundamentalMatrix(scene.points1, scene.points2, weights, f, description,
                                             mask)) {
      ++failures;
    }
    benchmark::DoNotOptimize(f);
  }
  state.counters["epipolar_px"] = scene.epipolarError(toDouble(f));
  state.counters["failures"] = failures;
}
BENCHMARK(BM_FundamentalMatrix)->Arg(300)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV

// Called before the timed loops, so the conversion is not charged to OpenCV.
std::vector<cv::Point2f> toCv(const Points& points) {
  std::vector<cv::Point2f> out;
  for (const auto& p : points) out.emplace_back(p.x, p.y);
  return out;
}

void BM_Peer_FindHomography(benchmark::State& state) {
  const PlanarScene scene(static_cast<int>(state.range(0)));
  const std::vector<cv::Point2f> target = toCv(scene.target);
  const std::vector<cv::Point2f> image = toCv(scene.image);
  cv::setRNGSeed(1);
  cv::Mat h;
  for (auto _ : state) {
    h = cv::findHomography(target, image, cv::RANSAC, 5.0, cv::noArray(), kIterations, 0.995);
    benchmark::DoNotOptimize(h.data);
  }
  // OpenCV returns an empty matrix when it finds no model, and reading nine values from it would
  // be invalid. Only the last iteration's result is checked.
  if (h.empty()) {
    state.SkipWithError("no homography");
    return;
  }
  state.counters["transfer_px"] = scene.transferError(toDouble(h.ptr<double>()));
}
BENCHMARK(BM_Peer_FindHomography)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_Peer_FindFundamentalMat(benchmark::State& state) {
  const TwoViewScene scene(static_cast<int>(state.range(0)));
  const std::vector<cv::Point2f> points1 = toCv(scene.points1);
  const std::vector<cv::Point2f> points2 = toCv(scene.points2);
  cv::setRNGSeed(1);
  cv::Mat f;
  for (auto _ : state) {
    // sqrt(5) px: the distance our scoring accepts with its default threshold.
    f = cv::findFundamentalMat(points1, points2, cv::FM_RANSAC, std::sqrt(5.0), 0.99, kIterations);
    benchmark::DoNotOptimize(f.data);
  }
  // Rejects an empty result as well as the stacked 9x3 matrix that OpenCV can return for seven
  // points, where the first nine values would be just one of several solutions.
  if (f.rows != 3) {
    state.SkipWithError("no fundamental matrix");
    return;
  }
  state.counters["epipolar_px"] = scene.epipolarError(toDouble(f.ptr<double>()));
}
BENCHMARK(BM_Peer_FindFundamentalMat)->Arg(300)->Unit(benchmark::kMicrosecond);

#endif

}  // namespace

BENCHMARK_MAIN();
