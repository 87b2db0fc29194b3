#pragma once

#include <Eigen/Core>
#include <cstdint>
#include <vector>

namespace velmar {

// Calibrates one eye of an optical see-through head-mounted display from two alignment
// samples: poses of a 1.0 x 0.75 rectangular target recorded while the user saw it aligned
// with a rectangle of known pixel height drawn on the display. Yields the eye pose
// (tracking camera to eye) and a projection matrix for that eye's display area. The SDK's
// calibration manager calls it once per eye, on the caller's thread; nothing is shared and
// nothing persists between calls.
class CalibrationCalculcator {
 public:
  // One alignment, owned by the caller.
  struct AlignmentSample {
    double transform[16];     // target to tracking camera, 4x4 row-major
    int32_t rectangleHeight;  // pixel height of the rectangle shown for this sample
  };

  // sampleCount is accepted for the calibration manager and not used.
  CalibrationCalculcator(float fieldOfView, int32_t width, int32_t height, int32_t sampleCount = 0);
  virtual ~CalibrationCalculcator();

  // Samples are handles (pointers to the caller's sample pointers). On success writes the
  // eye pose and the projection, each 16 floats column-major, and returns true. Returns
  // false and leaves both outputs untouched for a null handle, sample or output, degenerate
  // settings or samples, a failed initial pose, or a solve that does not converge.
  bool calculate(const AlignmentSample* const* sampleA, const AlignmentSample* const* sampleB,
                 float* pose, float* projection) const;

  float fieldOfView;  // diagonal field of view of the eye's display area, degrees
  int32_t width;      // display area, pixels
  int32_t height;
};

// The calculation behind CalibrationCalculcator::calculate, built afresh for every call.
// The eye is a pinhole with focal length f and principal point (cx, cy) in display pixels;
// the display is fixed to the head. Stage 1 corrects the initial PnP pose with the initial
// intrinsics held fixed; stage 2 solves f, cx, cy and the pixel scale, whose eye shift is
// applied to the pose.
class CalibrationCalculcatorInternal {
 public:
  using AlignmentSample = CalibrationCalculcator::AlignmentSample;

  // What a calibration reached, for diagnostics.
  struct Report {
    int32_t poseStatus = -1;        // solver status of the pose stage
    int32_t intrinsicsStatus = -1;  // solver status of the intrinsics stage
    double initialPose[16] = {};    // PnP pose, column-major (tracking camera to eye)
    float focalLength = 0.0f;       // solved f, cx, cy and scale
    float principalX = 0.0f;
    float principalY = 0.0f;
    float scale = 0.0f;
    double eyeShift[3] = {};  // translation applied after the pose stage, target units
  };

  CalibrationCalculcatorInternal(float fieldOfView, int32_t width, int32_t height);
  virtual ~CalibrationCalculcatorInternal();

  // The whole calculation; see CalibrationCalculcator::calculate. `report`, when given, is
  // filled as far as the calculation got.
  bool calibrate(const AlignmentSample& sampleA, const AlignmentSample& sampleB, float* pose,
                 float* projection, Report* report = nullptr) const;

  // [[f0, 0, cx0], [0, f0, cy0], [0, 0, 1]] from the field of view and the display size;
  // false for a non-positive size or a field of view outside (0, 180) degrees.
  bool initialCameraMatrix(Eigen::Matrix3d& cameraMatrix) const;

  // Appends the display pixels of the rectangle of the given height: its four corners from
  // the top left, clockwise, then the display centre.
  void appendDisplayPoints(int32_t rectangleHeight, std::vector<Eigen::Vector2f>& points) const;

  // Appends the five target model points mapped by the sample's transform (corners of the
  // 1.0 x 0.75 target, then its centre); false when a point maps to infinity.
  static bool appendTargetPoints(const AlignmentSample& sample,
                                 std::vector<Eigen::Vector3f>& points);

  // PnP pose of all correspondences (tracking camera to eye, [R | t; 0 0 0 1]); false when the
  // estimator finds none.
  static bool estimateInitialPose(const Eigen::Matrix3d& cameraMatrix,
                                  const std::vector<Eigen::Vector3f>& points3d,
                                  const std::vector<Eigen::Vector2f>& points2d,
                                  Eigen::Matrix4d& pose);

  // Off-axis perspective projection of the display area for near 0.05 and far 5000. Eye
  // coordinates have x right, y down, z forward; clip y points up. A point at display
  // pixel (u, v) maps to normalised x = 2u / width - 1, y = 1 - 2v / height.
  static void buildProjectionMatrix(int32_t width, int32_t height, double cx, double cy, double f,
                                    Eigen::Matrix4d& projection);

  float fieldOfView;
  int32_t width;
  int32_t height;
};

}  // namespace velmar
