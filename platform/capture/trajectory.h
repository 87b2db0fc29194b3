#pragma once

#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zentavio::platform::host {

// A camera pose as camera-from-target: x_camera = rotation * x_target + translation. The
// target lies on the plane z = 0, x right and y down as in its photograph; camera axes are x
// right, y down, z forward.
struct CameraPose {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();

  Eigen::Vector3d centre() const { return -rotation.transpose() * translation; }
};

// A key of a trajectory: at `time` seconds the camera sits at `centre` (target coordinates)
// with orientation `rotation` (camera-from-target).
struct KeyPose {
  double time = 0.0;
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d centre = Eigen::Vector3d::Zero();
};

// What the presets need to know of the view: frame size, horizontal field of view and the
// target's extent in target units (its longer side is 1).
struct TrajectoryView {
  int width = 0;
  int height = 0;
  double fieldOfViewDegrees = 60.0;
  double targetWidth = 1.0;
  double targetHeight = 1.0;
};

// Timed key poses, interpolated per segment with an eased parameter (3u^2 - 2u^3): the centre
// linearly, the rotation by spherical interpolation. Before the first key and after the last
// the camera holds still.
class Trajectory {
 public:
  // Keys sorted by time; throws std::invalid_argument for none or for times out of order.
  explicit Trajectory(std::vector<KeyPose> keys);

  CameraPose at(double time) const;
  const std::vector<KeyPose>& keys() const { return keys_; }

  // A key looking from `centre` at `point`, rolled about the viewing axis.
  static KeyPose lookAt(double time, const Eigen::Vector3d& centre, const Eigen::Vector3d& point,
                        double rollDegrees);
  // The distance at which the frontal target fills about 60 % of the view's width or height.
  static double frontalDistance(const TrajectoryView& view);

  // The frontal view, still.
  static Trajectory makeStatic(const TrajectoryView& view);
  // A loop around the target over `duration` seconds: slant up to 60 degrees, distance 1.5 to
  // 3 target widths, some roll.
  static Trajectory makeOrbit(const TrajectoryView& view, double duration);
  // Frontal and still for `holdFraction` of the frames, then approaches and turns (up to 40
  // degrees of yaw and pitch, 30 of roll), pans the target out of the view for at least 20
  // frames, comes back and ends frontal. Throws std::invalid_argument when `frames` leaves
  // fewer than 16 frames for the turns.
  static Trajectory makeTour(const TrajectoryView& view, int64_t frames, double rate,
                             double holdFraction);

  // Frames that makeTour keeps the target entirely out of view, at least.
  static constexpr int kTourFramesOutOfView = 20;

 private:
  std::vector<KeyPose> keys_;
};

}  // namespace zentavio::platform::host
