/*
 * Puts our planar finder and, when OpenCV is built in, three OpenCV pipelines behind the same
 * Method interface so that they can be timed and compared alike. Construction records the set-up
 * time, setTarget() stores the target's features, and find() matches a scene against them, so a
 * target must be set before a search. Each find() seeds a random generator first and returns its
 * stage times with the pose.
 */
#include "tools/planar_accuracy/accuracy_methods.h"

#include <chrono>

#include "engine/foundation/compute/random_engine.h"
#include "examples/planar_match/planar_match.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace planar_accuracy {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond; the steady clock is not disturbed by changes of the system
// time.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class OurMethod : public Method {
 public:
  // The set-up time is the finder's own measurement, not one taken here. The accuracy report looks
  // results up by these exact names, so change them together.
  explicit OurMethod(planar_match::FeatureKind kind)
      : finder_(kind),
        name_(kind == planar_match::FeatureKind::Frame ? "ours frame" : "ours BRISK") {
    setupMilliseconds_ = finder_.setupMilliseconds();
  }

  std::string name() const override { return name_; }

  double setTarget(const velmar::Layer<unsigned char>& target) override {
    const auto start = Clock::now();
    finder_.setTarget(target);
    return millisecondsSince(start);
  }

  Outcome find(const velmar::Layer<unsigned char>& scene, std::uint32_t seed) override {
    // Reseeding the engine's shared generator for every scene keeps a result independent of the
    // searches that ran before it.
    velmar::engineRandomEngine().seed(seed);
    const planar_match::MatchResult result = finder_.find(scene);
    Outcome outcome;
    outcome.found = result.found;
    outcome.inliers = result.inliers;
    // Corners are copied even when no pose was accepted, so check `found` before using them.
    for (int i = 0; i < 4; ++i) {
      outcome.corners[i] = {result.corners[i][0], result.corners[i][1]};
    }
    outcome.sceneFeaturesMilliseconds = result.sceneFeaturesMilliseconds;
    outcome.matchingMilliseconds = result.matchingMilliseconds;
    outcome.estimationMilliseconds = result.estimationMilliseconds;
    return outcome;
  }

 private:
  planar_match::PlanarTargetFinder finder_;
  std::string name_;
};

#ifdef VELMAR_HAVE_OPENCV

constexpr float kPeerRatio = 0.8f;
constexpr double kPeerRansacThreshold = 3.0;
constexpr int kOrbPoints = 1000;

// Wraps the pixels without copying, so the layer must outlive the returned matrix. Passing the
// stride as the row step keeps padded rows correct.
cv::Mat view(const velmar::Layer<unsigned char>& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, image.data,
                 static_cast<std::size_t>(image.stride));
}

class OpenCvMethod : public Method {
 public:
  enum class Kind { Orb, Brisk, Akaze };

  explicit OpenCvMethod(Kind kind) : kind_(kind) {
    const auto start = Clock::now();
    switch (kind_) {
      case Kind::Orb:
        detector_ = cv::ORB::create(kOrbPoints);
        break;
      case Kind::Brisk:
        detector_ = cv::BRISK::create();
        break;
      case Kind::Akaze:
        detector_ = cv::AKAZE::create();
        break;
    }
    // Hamming distance fits because all three detectors produce binary descriptors by default.
    // Cross-checking stays off, as the two-neighbour search in find() requires.
    matcher_ = cv::BFMatcher::create(cv::NORM_HAMMING);
    setupMilliseconds_ = millisecondsSince(start);
  }

  std::string name() const override {
    switch (kind_) {
      case Kind::Orb:
        return "OpenCV ORB";
      case Kind::Brisk:
        return "OpenCV BRISK";
      case Kind::Akaze:
        break;
    }
    return "OpenCV AKAZE";
  }

  double setTarget(const velmar::Layer<unsigned char>& target) override {
    const auto start = Clock::now();
    targetPoints_.clear();
    targetDescriptors_ = cv::Mat();
    detector_->detectAndCompute(view(target), cv::noArray(), targetPoints_, targetDescriptors_);
    // find() needs the size to project the target's corners and to judge the pose.
    targetWidth_ = target.width;
    targetHeight_ = target.height;
    return millisecondsSince(start);
  }

  Outcome find(const velmar::Layer<unsigned char>& scene, std::uint32_t seed) override {
    cv::setRNGSeed(static_cast<int>(seed));
    Outcome outcome;
    auto start = Clock::now();
    std::vector<cv::KeyPoint> scenePoints;
    cv::Mat sceneDescriptors;
    detector_->detectAndCompute(view(scene), cv::noArray(), scenePoints, sceneDescriptors);
    outcome.sceneFeaturesMilliseconds = millisecondsSince(start);

    start = Clock::now();
    std::vector<cv::Point2f> from, to;
    // A target or scene without features skips matching; the point lists stay empty, no homography
    // is estimated and the outcome stays "not found".
    if (!targetDescriptors_.empty() && !sceneDescriptors.empty()) {
      std::vector<std::vector<cv::DMatch>> pairs;
      matcher_->knnMatch(targetDescriptors_, sceneDescriptors, pairs, 2);
      for (const auto& pair : pairs) {
        // Keeps a match only if it is clearly better than the runner-up: distances 30 and 40 pass,
        // since 30 < 32, but 35 and 40 do not. A scene with a single descriptor gives one
        // neighbour per query, and such matches are dropped.
        if (pair.size() == 2 && pair[0].distance < kPeerRatio * pair[1].distance) {
          // The target was passed as the query side and the scene as the train side. Swapping the
          // indices would pair the wrong points; as it stands, the homography maps target to
          // scene.
          from.push_back(targetPoints_[static_cast<std::size_t>(pair[0].queryIdx)].pt);
          to.push_back(scenePoints[static_cast<std::size_t>(pair[0].trainIdx)].pt);
        }
      }
    }
    outcome.matchingMilliseconds = millisecondsSince(start);

    start = Clock::now();
    cv::Mat H;
    std::vector<unsigned char> mask;
    // A homography needs at least four point pairs; with fewer, H stays empty.
    if (from.size() >= 4) H = cv::findHomography(from, to, cv::RANSAC, kPeerRansacThreshold, mask);
    outcome.estimationMilliseconds = millisecondsSince(start);
    // Estimation can fail with enough points too. The outcome then keeps its stage times, with no
    // inliers and zero corners.
    if (H.empty()) return outcome;

    std::array<float, 9> homography;
    // Flattens the 3x3 matrix row by row: i = 5 reads row 1, column 2. OpenCV returns doubles,
    // hence the access type.
    for (int i = 0; i < 9; ++i) homography[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
    outcome.inliers = cv::countNonZero(mask);
    outcome.found =
        planar_match::acceptPose(homography, outcome.inliers, targetWidth_, targetHeight_);
    const double w = targetWidth_, h = targetHeight_;
    const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    for (int i = 0; i < 4; ++i) {
      const double x = corners[i][0], y = corners[i][1];
      // The homogeneous divisor: with a bottom row of (0.001, 0, 1), the corner (100, 0) gives z =
      // 1.1, so an x numerator of 220 lands at 200. A zero divisor gives non-finite corners, which
      // worstCornerError() counts as infinitely wrong.
      const double z = H.at<double>(2, 0) * x + H.at<double>(2, 1) * y + H.at<double>(2, 2);
      outcome.corners[i] = {
          (H.at<double>(0, 0) * x + H.at<double>(0, 1) * y + H.at<double>(0, 2)) / z,
          (H.at<double>(1, 0) * x + H.at<double>(1, 1) * y + H.at<double>(1, 2)) / z};
    }
    return outcome;
  }

 private:
  Kind kind_;
  cv::Ptr<cv::Feature2D> detector_;
  cv::Ptr<cv::DescriptorMatcher> matcher_;
  std::vector<cv::KeyPoint> targetPoints_;
  cv::Mat targetDescriptors_;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
};

#endif

}  // namespace

std::vector<std::unique_ptr<Method>> makeMethods() {
  std::vector<std::unique_ptr<Method>> methods;
  methods.push_back(std::make_unique<OurMethod>(planar_match::FeatureKind::Frame));
  methods.push_back(std::make_unique<OurMethod>(planar_match::FeatureKind::Brisk));
#ifdef VELMAR_HAVE_OPENCV
  // This setting is global to OpenCV, so it also applies to its other uses in the process.
  cv::setNumThreads(1);
  methods.push_back(std::make_unique<OpenCvMethod>(OpenCvMethod::Kind::Orb));
  methods.push_back(std::make_unique<OpenCvMethod>(OpenCvMethod::Kind::Brisk));
  methods.push_back(std::make_unique<OpenCvMethod>(OpenCvMethod::Kind::Akaze));
#endif
  return methods;
}

}  // namespace planar_accuracy
