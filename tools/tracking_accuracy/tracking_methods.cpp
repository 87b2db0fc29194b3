/*
 * Puts the engine's frame path and, when OpenCV is built in, three baselines behind the same start
 * and process calls, so that one runner can time and score them alike. start drops the state of
 * the previous sequence, seeds the random numbers and prepares the target; process then takes the
 * frames in order and returns the time spent and, if a pose was found, the target's four corners
 * in the frame. The baselines share the matching, acceptance and corner helpers, and the optical
 * flow method holds a detection method of its own to find the target.
 */
#include "tools/tracking_accuracy/tracking_methods.h"

#include <chrono>
#include <cmath>

#include "engine/foundation/compute/random_engine.h"
#include "engine/frame/camera_frame_test_support.h"
#include "engine/recognition/target_classification.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/update_callback.h"
#include "engine/tracking/patch_tracker.h"
#include "examples/planar_match/planar_match.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace tracking_accuracy {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by changes of the system time, and the double keeps fractions of a
// millisecond.
double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Keeps the last frame result.
class LastResult : public velmar::UpdateCallback {
 public:
  // Starts from false on each call, so the flag describes the latest result alone: true once some
  // dataset has a target in its list.
  void onUpdate(const velmar::FrameResult& result) override {
    tracked = false;
    for (const auto& [dataset, targets] : result.trackingResults) {
      if (!targets.empty()) tracked = true;
    }
  }
  bool tracked = false;
};

class EngineMethod : public TrackingMethod {
 public:
  std::string name() const override { return kEngineMethod; }

  // Builds a new service for every sequence and seed, so nothing tracked earlier carries over. The
  // random engine is seeded before the service exists, which puts any draw made during set-up
  // under the seed too. Returns false when the photograph does not load or the dataset cannot be
  // added or activated.
  bool start(const std::string& targetPath, const velmar::Layer<unsigned char>& target,
             double focal, std::uint32_t seed) override {
    velmar::engineRandomEngine().seed(seed);
    service_.reset();
    service_ = std::make_unique<velmar::DovrelIr3dService>(true);
    service_->setUpdateCallback(&callback_);
    auto classification = std::make_shared<velmar::ZTMTClassification>();
    if (!classification->loadFromFile(targetPath, 0)) return false;
    if (!service_->mapManager()->addDataset(kDataset, classification).success ||
        !service_->mapManager()->activateDataset(kDataset).success) {
      return false;
    }
    focal_ = focal;
    targetWidth_ = target.width;
    targetHeight_ = target.height;
    // Fixes the camera at 640 x 480 with its centre at 320, 240; process turns poses into image
    // positions with it, so frames must have that size.
    camera_.setIntrinsics(
        640, 480, {static_cast<float>(focal), static_cast<float>(focal), 320.0f, 240.0f}, 0);
    return true;
  }

  // Delivers one frame, lets the service update, then looks for a tracker with a pose. The frame
  // is encoded before the clock starts and the corners are mapped after it stops, so the time
  // covers the service's work and the end of the delivery only.
  FrameOutcome process(const velmar::Layer<unsigned char>& frame, int index) override {
    FrameOutcome outcome;
    namespace cft = velmar::camera_frame_test;
    cft::Delivery delivery;
    delivery.add(index, 1,
                 cft::metadataFor(frame.width, frame.height, cft::kGrey,
                                  zentavio::sdk::CameraPosition::Back, focal_),
                 cft::encode(frame, cft::kGrey));
    const auto start = Clock::now();
    service_->processCameraFrame(delivery.frames);
    delivery.end();
    service_->update();
    outcome.milliseconds = millisecondsSince(start);
    if (!callback_.tracked) return outcome;
    // The first patch tracker that is tracking supplies the pose. Trackers of other types are
    // passed over, and with none tracking the outcome stays unreported although the callback saw a
    // target.
    for (const auto& tracker : service_->trackerManager().trackers) {
      auto* patch = dynamic_cast<velmar::PatchTracker*>(tracker.get());
      if (patch == nullptr || !patch->isTracking()) continue;
      const velmar::Matrix3x3f h = velmar::PatchTracker::imageFromTarget(
          patch->currentPose, camera_, targetWidth_, targetHeight_);
      Homography homography{};
      for (std::size_t k = 0; k < 9; ++k) homography[k] = h[k];
      outcome.reported = true;
      outcome.corners = mapCorners(homography, targetWidth_, targetHeight_);
      break;
    }
    return outcome;
  }

  // Members are destroyed in reverse order, so callback_ goes before service_. Clearing the
  // pointer first keeps the service from holding a dangling callback while it shuts down.
  ~EngineMethod() override {
    if (service_) service_->setUpdateCallback(nullptr);
  }

 private:
  static constexpr int kDataset = 1;
  std::unique_ptr<velmar::DovrelIr3dService> service_;
  LastResult callback_;
  velmar::CameraModel_<float> camera_;
  double focal_ = 0.0;
  int targetWidth_ = 0;
  int targetHeight_ = 0;
};

#ifdef VELMAR_HAVE_OPENCV

constexpr float kPeerRatio = 0.8f;
constexpr double kPeerRansacThreshold = 3.0;
constexpr int kOrbPoints = 1000;
constexpr int kKltPoints = 300;
// Applied three times: to the corners found when a lock starts, to the points the flow could
// follow, and to the inliers of the fitted homography.
constexpr int kKltMinimumInliers = 15;

// Wraps the layer's pixels without copying them, so the result is valid only while the layer
// lives. The stride is passed as the row step because rows may be longer than the width.
cv::Mat view(const velmar::Layer<unsigned char>& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, image.data,
                 static_cast<std::size_t>(image.stride));
}

// Flattens the matrix row by row, so i = 5 reads row 1, column 2. The elements are read as double,
// the type findHomography returns.
bool accepted(const cv::Mat& H, int inliers, int width, int height) {
  if (H.empty()) return false;
  std::array<float, 9> homography{};
  for (int i = 0; i < 9; ++i) homography[i] = static_cast<float>(H.at<double>(i / 3, i % 3));
  return planar_match::acceptPose(homography, inliers, width, height);
}

Corners cornersOf(const cv::Mat& H, int width, int height) {
  Homography h{};
  for (int i = 0; i < 9; ++i) h[static_cast<std::size_t>(i)] = H.at<double>(i / 3, i % 3);
  return mapCorners(h, width, height);
}

// Per-frame detection, description, ratio test and RANSAC.
class DetectionMethod : public TrackingMethod {
 public:
  explicit DetectionMethod(bool brisk) : brisk_(brisk) {
    detector_ = brisk ? cv::Ptr<cv::Feature2D>(cv::BRISK::create())
                      : cv::Ptr<cv::Feature2D>(cv::ORB::create(kOrbPoints));
    // BRISK and ORB both give binary descriptors, which are compared by the number of differing
    // bits.
    matcher_ = cv::BFMatcher::create(cv::NORM_HAMMING);
  }
  std::string name() const override { return brisk_ ? "OpenCV BRISK" : "OpenCV ORB"; }

  // Detects the target's points once and keeps them for every frame. Seeding OpenCV's generator
  // makes the random draws of RANSAC repeat for the same seed. A target without any point cannot
  // be matched, so it returns false.
  bool start(const std::string&, const velmar::Layer<unsigned char>& target, double,
             std::uint32_t seed) override {
    cv::setRNGSeed(static_cast<int>(seed));
    targetPoints_.clear();
    targetDescriptors_ = cv::Mat();
    detector_->detectAndCompute(view(target), cv::noArray(), targetPoints_, targetDescriptors_);
    width_ = target.width;
    height_ = target.height;
    return !targetPoints_.empty();
  }

  // The homography of the target in the frame, or empty.
  cv::Mat detect(const cv::Mat& frame, int& inliers) {
    inliers = 0;
    std::vector<cv::KeyPoint> points;
    cv::Mat descriptors;
    detector_->detectAndCompute(frame, cv::noArray(), points, descriptors);
    if (descriptors.empty() || targetDescriptors_.empty()) return {};
    std::vector<std::vector<cv::DMatch>> pairs;
    // The target is the query side and the frame the train side. Hence queryIdx indexes
    // targetPoints_ and trainIdx the frame's points below.
    matcher_->knnMatch(targetDescriptors_, descriptors, pairs, 2);
    std::vector<cv::Point2f> from, to;
    for (const auto& pair : pairs) {
      // Keeps a match only if it is clearly better than the runner-up: distances 40 and 60 pass,
      // since 40 < 48, while 50 and 60 do not. A frame with a single descriptor yields no second
      // neighbour, hence the size check.
      if (pair.size() == 2 && pair[0].distance < kPeerRatio * pair[1].distance) {
        from.push_back(targetPoints_[static_cast<std::size_t>(pair[0].queryIdx)].pt);
        to.push_back(points[static_cast<std::size_t>(pair[0].trainIdx)].pt);
      }
    }
    // A homography has eight unknowns and each pair gives two equations, so four pairs are the
    // least.
    if (from.size() < 4) return {};
    std::vector<unsigned char> mask;
    cv::Mat H = cv::findHomography(from, to, cv::RANSAC, kPeerRansacThreshold, mask);
    inliers = H.empty() ? 0 : cv::countNonZero(mask);
    return accepted(H, inliers, width_, height_) ? H : cv::Mat();
  }

  FrameOutcome process(const velmar::Layer<unsigned char>& frame, int) override {
    FrameOutcome outcome;
    const auto start = Clock::now();
    int inliers = 0;
    const cv::Mat H = detect(view(frame), inliers);
    outcome.milliseconds = millisecondsSince(start);
    if (!H.empty()) {
      outcome.reported = true;
      outcome.corners = cornersOf(H, width_, height_);
    }
    return outcome;
  }

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  bool brisk_;
  cv::Ptr<cv::Feature2D> detector_;
  cv::Ptr<cv::DescriptorMatcher> matcher_;
  std::vector<cv::KeyPoint> targetPoints_;
  cv::Mat targetDescriptors_;
  int width_ = 0;
  int height_ = 0;
};

// Pyramidal Lucas-Kanade flow of corners found inside the target, a RANSAC homography from
// their target positions each frame; ORB detection starts it and starts it again when the
// flow keeps too few inliers.
class KltMethod : public TrackingMethod {
 public:
  std::string name() const override { return "OpenCV KLT + ORB"; }

  // Clearing the lock sends the first frame to detection, so the flow never starts from the last
  // frame of an earlier sequence.
  bool start(const std::string& path, const velmar::Layer<unsigned char>& target, double focal,
             std::uint32_t seed) override {
    locked_ = false;
    previous_ = cv::Mat();
    return detector_.start(path, target, focal, seed);
  }

  FrameOutcome process(const velmar::Layer<unsigned char>& frame, int index) override {
    FrameOutcome outcome;
    const auto start = Clock::now();
    const cv::Mat image = view(frame);
    if (locked_) track(image);
    // Not an else branch: when track has just lost the target, detection gets its chance on the
    // same frame.
    if (!locked_) {
      int inliers = 0;
      const cv::Mat H = detector_.detect(image, inliers);
      if (!H.empty()) seed(image, H);
    }
    outcome.milliseconds = millisecondsSince(start);
    // image only refers to the caller's pixels, so the next call needs a copy of its own. It is
    // taken on unlocked frames too, because a lock made on this frame is followed from it.
    image.copyTo(previous_);
    (void)index;
    if (locked_) {
      outcome.reported = true;
      outcome.corners = cornersOf(H_, detector_.width(), detector_.height());
    }
    return outcome;
  }

 private:
  // Starts a lock from a detected homography. Corners are searched only inside the target's
  // outline and carried back to target coordinates through the inverse, which pairs every frame
  // point with its place on the target. With fewer than 15 corners the method stays unlocked.
  void seed(const cv::Mat& image, const cv::Mat& H) {
    cv::Mat mask = cv::Mat::zeros(image.size(), CV_8UC1);
    const Corners c = cornersOf(H, detector_.width(), detector_.height());
    std::vector<cv::Point> outline;
    for (const auto& p : c) outline.emplace_back(cvRound(p[0]), cvRound(p[1]));
    cv::fillConvexPoly(mask, outline, cv::Scalar(255));
    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(image, corners, kKltPoints, 0.01, 5.0, mask);
    if (static_cast<int>(corners.size()) < kKltMinimumInliers) return;
    cv::Mat inverse = H.inv();
    targetPoints_.clear();
    cv::perspectiveTransform(corners, targetPoints_, inverse);
    framePoints_ = corners;
    H_ = H.clone();
    locked_ = true;
  }

  void track(const cv::Mat& image) {
    std::vector<cv::Point2f> next;
    std::vector<unsigned char> status;
    std::vector<float> error;
    cv::calcOpticalFlowPyrLK(previous_, image, framePoints_, next, status, error);
    std::vector<cv::Point2f> from, to;
    for (std::size_t i = 0; i < next.size(); ++i) {
      if (status[i] == 0) continue;
      // Pairs the new position with the point's fixed place on the target, not with the previous
      // frame, so homographies are not chained and their errors do not multiply from frame to
      // frame.
      from.push_back(targetPoints_[i]);
      to.push_back(next[i]);
    }
    // Cleared up front, so each early return below leaves the target lost; only the last line
    // locks again.
    locked_ = false;
    if (static_cast<int>(from.size()) < kKltMinimumInliers) return;
    std::vector<unsigned char> mask;
    cv::Mat H = cv::findHomography(from, to, cv::RANSAC, kPeerRansacThreshold, mask);
    const int inliers = H.empty() ? 0 : cv::countNonZero(mask);
    // At least half of the followed points must agree as well: of 100 points, 49 inliers fail (98
    // < 100) and 50 pass.
    if (inliers < kKltMinimumInliers || inliers * 2 < static_cast<int>(from.size()) ||
        !accepted(H, inliers, detector_.width(), detector_.height())) {
      return;
    }
    // Only inliers are followed further. The set can therefore only shrink during a lock, until a
    // new detection fills it again.
    targetPoints_.clear();
    framePoints_.clear();
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (mask[i] == 0) continue;
      targetPoints_.push_back(from[i]);
      framePoints_.push_back(to[i]);
    }
    H_ = H;
    locked_ = true;
  }

  DetectionMethod detector_{false};
  bool locked_ = false;
  cv::Mat previous_;
  cv::Mat H_;
  std::vector<cv::Point2f> targetPoints_, framePoints_;
};

#endif

}  // namespace

std::vector<std::unique_ptr<TrackingMethod>> makeTrackingMethods() {
  std::vector<std::unique_ptr<TrackingMethod>> methods;
  methods.push_back(std::make_unique<EngineMethod>());
#ifdef VELMAR_HAVE_OPENCV
  // Applies to all of OpenCV in this process and keeps the baselines' times to one thread.
  cv::setNumThreads(1);
  methods.push_back(std::make_unique<DetectionMethod>(true));
  methods.push_back(std::make_unique<DetectionMethod>(false));
  methods.push_back(std::make_unique<KltMethod>());
#endif
  return methods;
}

}  // namespace tracking_accuracy
