/*
 * Turns a list of timed camera keys into a pose for any moment, and builds such lists for a still
 * view, an orbit and a tour. The presets place camera centres around the target, whose centre is
 * the origin, with negative z in front of it; lookAt orients each key, and the constructor checks
 * the order that the lookup relies on.
 */
#include "platform/capture/trajectory.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace zentavio::platform::host {

namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

double focalOf(const TrajectoryView& view) {
  return 0.5 * view.width / std::tan(0.5 * radians(view.fieldOfViewDegrees));
}

// A camera centre at `distance` from the target's centre, turned by yaw (about the target's y
// axis) and pitch (up, towards -y).
Eigen::Vector3d centreAt(double distance, double yawDegrees, double pitchDegrees) {
  const double yaw = radians(yawDegrees);
  const double pitch = radians(pitchDegrees);
  return distance * Eigen::Vector3d(std::sin(yaw) * std::cos(pitch), -std::sin(pitch),
                                    -std::cos(yaw) * std::cos(pitch));
}

}  // namespace

// The negated comparison also rejects NaN between neighbours. Equal times are allowed and make the
// pose jump. Rotations are normalised because slerp expects unit quaternions.
Trajectory::Trajectory(std::vector<KeyPose> keys) : keys_(std::move(keys)) {
  if (keys_.empty()) throw std::invalid_argument("a trajectory needs at least one key pose");
  for (std::size_t i = 1; i < keys_.size(); ++i) {
    if (!(keys_[i].time >= keys_[i - 1].time)) {
      throw std::invalid_argument("key poses must be sorted by time");
    }
  }
  for (KeyPose& key : keys_) key.rotation.normalize();
}

CameraPose Trajectory::at(double time) const {
  // Finds the first key strictly later than `time`, so a time equal to a key's starts that key's
  // segment with u = 0.
  auto next = std::upper_bound(keys_.begin(), keys_.end(), time,
                               [](double t, const KeyPose& key) { return t < key.time; });
  const KeyPose* from;
  const KeyPose* to;
  double eased = 0.0;
  if (next == keys_.begin()) {
    from = to = &keys_.front();
  } else if (next == keys_.end()) {
    from = to = &keys_.back();
  } else {
    from = &*(next - 1);
    to = &*next;
    const double span = to->time - from->time;
    const double u = span > 0.0 ? std::clamp((time - from->time) / span, 0.0, 1.0) : 1.0;
    // Speed is zero at both ends of a segment: u = 0.25 gives 0.15625.
    eased = u * u * (3.0 - 2.0 * u);
  }
  CameraPose pose;
  pose.rotation = from->rotation.slerp(eased, to->rotation).toRotationMatrix();
  const Eigen::Vector3d centre = (1.0 - eased) * from->centre + eased * to->centre;
  // Derived from the interpolated centre, so the camera moves in a straight line while it turns;
  // blending translations would bend the path.
  pose.translation = -pose.rotation * centre;
  return pose;
}

// The rows of the rotation are the camera's axes in target coordinates, with the target's y axis
// as reference for down. Looking along that axis makes the cross product vanish, so x stands in.
// `centre` and `point` must differ to give a direction.
KeyPose Trajectory::lookAt(double time, const Eigen::Vector3d& centre,
                           const Eigen::Vector3d& point, double rollDegrees) {
  const Eigen::Vector3d forward = (point - centre).normalized();
  Eigen::Vector3d right = Eigen::Vector3d::UnitY().cross(forward);
  if (right.norm() < 1e-9) right = Eigen::Vector3d::UnitX();
  right.normalize();
  const Eigen::Vector3d down = forward.cross(right);
  Eigen::Matrix3d rotation;
  rotation.row(0) = right.transpose();
  rotation.row(1) = down.transpose();
  rotation.row(2) = forward.transpose();
  const Eigen::Matrix3d roll =
      Eigen::AngleAxisd(radians(rollDegrees), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  KeyPose key;
  key.time = time;
  // Roll multiplies from the left, in camera axes, so the viewing direction stays put.
  key.rotation = Eigen::Quaterniond(roll * rotation);
  key.centre = centre;
  return key;
}

double Trajectory::frontalDistance(const TrajectoryView& view) {
  const double focal = focalOf(view);
  // Half the target projects to 0.3 of the frame side, and the larger distance keeps both sides
  // within 60 %. A 1 x 1 target at 640 x 480 and 60 degrees gives 1.44 by width and 1.92 by
  // height, so 1.92.
  const double byWidth = 0.5 * view.targetWidth * focal / (0.3 * view.width);
  const double byHeight = 0.5 * view.targetHeight * focal / (0.3 * view.height);
  return std::max(byWidth, byHeight);
}

Trajectory Trajectory::makeStatic(const TrajectoryView& view) {
  const double distance = frontalDistance(view);
  return Trajectory({lookAt(0.0, {0.0, 0.0, -distance}, Eigen::Vector3d::Zero(), 0.0)});
}

Trajectory Trajectory::makeOrbit(const TrajectoryView& view, double duration) {
  const double nearest = std::max(1.5 * view.targetWidth, frontalDistance(view));
  std::vector<KeyPose> keys;
  constexpr int kSteps = 8;
  for (int i = 0; i <= kSteps; ++i) {
    const double phase = 2.0 * std::numbers::pi * i / kSteps;
    // Slant peaks halfway round, while distance peaks at the quarter and three-quarter points, 1.5
    // target widths beyond `nearest`. All return to their start values, which closes the loop.
    const double slant = radians(60.0) * (0.5 - 0.5 * std::cos(phase));
    const double distance = nearest + (3.0 * view.targetWidth - 1.5 * view.targetWidth) *
                                          (0.5 - 0.5 * std::cos(2.0 * phase));
    const Eigen::Vector3d direction(std::sin(slant) * std::cos(phase),
                                    std::sin(slant) * std::sin(phase), -std::cos(slant));
    keys.push_back(lookAt(duration * i / kSteps, distance * direction, Eigen::Vector3d::Zero(),
                          15.0 * std::sin(2.0 * phase)));
  }
  return Trajectory(std::move(keys));
}

Trajectory Trajectory::makeTour(const TrajectoryView& view, int64_t frames, double rate,
                                double holdFraction) {
  constexpr int64_t kOutTransition = 6;
  constexpr int64_t kOutHold = kTourFramesOutOfView + 4;
  constexpr int64_t kBackTransition = 8;
  constexpr int64_t kEndHold = 4;
  const int64_t holdEnd =
      static_cast<int64_t>(std::ceil(std::clamp(holdFraction, 0.0, 1.0) * frames));
  // The turns get what the fixed phases leave. For 120 frames and a hold of 0.25, holdEnd is 30
  // and turns 119 - 30 - 42 = 47, so the keys fall on frames 0, 30, 53, 77, 83, 107, 115 and 119.
  const int64_t turns = frames - 1 - holdEnd - kOutTransition - kOutHold - kBackTransition - kEndHold;
  if (turns < 16 || rate <= 0.0) {
    throw std::invalid_argument("the tour needs more frames after its still part");
  }
  const double d0 = frontalDistance(view);
  const Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  const Eigen::Vector3d frontal(0.0, 0.0, -d0);
  // The target's near edge leaves the view on the left with half a unit to spare.
  const double shift = 0.5 * view.targetWidth + 0.5 * view.width * d0 / focalOf(view) + 0.5;
  const auto at = [rate](int64_t frame) { return static_cast<double>(frame) / rate; };

  const int64_t approach = holdEnd + turns / 2;
  const int64_t turned = holdEnd + turns;
  const int64_t out = turned + kOutTransition;
  const int64_t outEnd = out + kOutHold;
  const int64_t back = outEnd + kBackTransition;
  std::vector<KeyPose> keys;
  keys.push_back(lookAt(0.0, frontal, origin, 0.0));
  keys.push_back(lookAt(at(holdEnd), frontal, origin, 0.0));
  keys.push_back(lookAt(at(approach), centreAt(0.8 * d0, 40.0, 20.0), origin, 30.0));
  keys.push_back(lookAt(at(turned), centreAt(0.9 * d0, -25.0, -40.0), origin, -20.0));
  // Centre and aim shift together, so the camera slides sideways without turning. Repeating the
  // key at `outEnd` holds it still there.
  KeyPose panned = lookAt(at(out), frontal + Eigen::Vector3d(shift, 0.0, 0.0),
                          Eigen::Vector3d(shift, 0.0, 0.0), 0.0);
  keys.push_back(panned);
  panned.time = at(outEnd);
  keys.push_back(panned);
  keys.push_back(lookAt(at(back), frontal, origin, 0.0));
  keys.push_back(lookAt(at(frames - 1), frontal, origin, 0.0));
  return Trajectory(std::move(keys));
}

}  // namespace zentavio::platform::host
