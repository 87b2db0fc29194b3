/*
 * Renders synthetic camera sequences into a folder as numbered PNG frames with a ground truth
 * beside them. Both makers take the same path: describe a scene, create a producer, prepare it for
 * the frame size, open the output files and write a header, then render each index, write its
 * picture and append its pose. The floor walk supplies its own camera keys and derives orientation
 * readings from the poses; the tour uses a preset path and also records how much of the target is
 * in view. A failure returns false at once and leaves files already written in the folder.
 */
#include "examples/track_sequence/sequence_maker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/capture/synthetic_producer.h"
#include "platform/capture/trajectory.h"

namespace track_sequence {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The walk's key at `seconds`: the camera `cameraHeight` above the floor (z = 0, z into the
// floor), heading along -y, looking down 50 degrees (give or take 3), drifting along x and
// turning up to 12 degrees either way.
zentavio::platform::host::KeyPose floorWalkKey(const FloorOptions& options, double seconds) {
  const double degree = kPi / 180.0;
  // One full swing takes 4 s: yaw is 0 at 0 s, +12 degrees at 1 s, 0 again at 2 s and -12 degrees
  // at 3 s.
  const double yaw = 12.0 * degree * std::sin(2.0 * kPi * seconds / 4.0);
  const double pitch = (50.0 + 3.0 * std::sin(0.9 * seconds)) * degree;
  // Since z points into the floor, a point above it has negative z: a cameraHeight of 1.2 puts the
  // camera at z = -1.2.
  const Eigen::Vector3d centre(-0.6 + 0.12 * seconds, 0.9 + 0.05 * std::sin(0.7 * seconds),
                               -options.cameraHeight);
  // A unit vector, its z positive so that the view goes down to the floor. At yaw 0 it is (0, -cos
  // pitch, sin pitch), which is the heading along -y.
  const Eigen::Vector3d direction(std::cos(pitch) * std::sin(yaw), -std::cos(pitch) * std::cos(yaw),
                                  std::sin(pitch));
  return zentavio::platform::host::Trajectory::lookAt(seconds, centre, centre + direction, 0.0);
}

// The header record of a sequence of `width` x `height` frames rendered through `intrinsics`.
GroundTruth truthHeader(int width, int height, double fov,
                        const zentavio::platform::host::FrameIntrinsics& intrinsics,
                        const std::string& targetPath, const char* trajectory, uint64_t seed) {
  GroundTruth truth;
  truth.width = width;
  truth.height = height;
  truth.fov = fov;
  truth.fx = intrinsics.fx;
  truth.fy = intrinsics.fy;
  truth.cx = intrinsics.cx;
  truth.cy = intrinsics.cy;
  // The folder is dropped, so the header names the photograph alone and stays the same wherever
  // the photograph lies.
  truth.target = std::filesystem::path(targetPath).filename().string();
  truth.trajectory = trajectory;
  truth.seed = seed;
  return truth;
}

}  // namespace

// Takes the rotation part of the pose, transposes it and flips signs on both sides; the
// translation in elements 12 to 14 plays no part.
std::array<double, 9> orientationReading(const std::array<double, 16>& cameraFromFloor) {
  // Event = Rx(180) · Aᵀ must be R · Rx(180) (the floor's z turned up), so A = D · Rᵀ · D with
  // D = diag(1, -1, -1).
  const double d[3] = {1.0, -1.0, -1.0};
  std::array<double, 9> reading{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      // The pose is column-major, so index column + 4 * row holds A(column, row), which is the
      // transpose. Row 0, column 1 reads element 1 and gets the signs 1 and -1, giving
      // -cameraFromFloor[1].
      reading[3 * row + column] = d[row] * cameraFromFloor[column + 4 * row] * d[column];
    }
  }
  return reading;
}

bool makeFloorSequence(const FloorOptions& options, const std::string& folder,
                       std::string* reason) {
  namespace host = zentavio::platform::host;
  constexpr double kRate = 30.0;
  host::SyntheticSceneOptions scene;
  scene.targetPath = options.floor;
  // The same texture around the photograph, a millimetre below it.
  scene.backgroundPath = options.floor;
  scene.backgroundDistance = 0.001;
  scene.backgroundWidth = 1.0;
  scene.fieldOfViewDegrees = options.fov;
  scene.frames = options.frames;
  scene.rate = kRate;
  scene.seed = options.seed;
  scene.noiseSigma = 1.0;
  // One key for each frame, at the frame's own time: frame 30 has its key at 1 s. The poses
  // written below therefore need no key between two frames.
  for (int64_t k = 0; k < options.frames; ++k) {
    scene.keys.push_back(floorWalkKey(options, static_cast<double>(k) / kRate));
  }
  std::shared_ptr<host::SyntheticProducer> producer;
  try {
    // Creation can fail in two ways, by an exception or by an empty pointer. The first has its
    // text copied into `reason` here; for the second, `reason` was handed to create itself.
    producer = host::SyntheticProducer::create(scene, reason);
  } catch (const std::exception& error) {
    if (reason != nullptr) *reason = error.what();
    return false;
  }
  if (!producer) return false;
  // The frame size goes in before the header below asks the producer for its intrinsics.
  if (!producer->prepare(options.width, options.height)) {
    if (reason != nullptr) *reason = "cannot render frames of that size";
    return false;
  }
  std::error_code error;
  // The error code is not examined: a folder that could not be made shows up just below, when the
  // files inside it do not open.
  std::filesystem::create_directories(folder, error);
  std::ofstream truthFile(std::filesystem::path(folder) / "ground_truth.jsonl");
  std::ofstream orientationFile(std::filesystem::path(folder) / "orientation.jsonl");
  if (!truthFile || !orientationFile) {
    if (reason != nullptr) *reason = "cannot write into " + folder;
    return false;
  }
  truthFile << groundTruthHeader(truthHeader(options.width, options.height, options.fov,
                                             producer->intrinsics(), options.floor, "floor",
                                             options.seed))
            << '\n';
  Picture picture;
  picture.width = options.width;
  picture.height = options.height;
  for (int64_t k = 0; k < options.frames; ++k) {
    picture.rgb = producer->renderRgb(k).pixels;
    char name[32];
    // Zero padding to six digits makes the order of the names the order of the frames, up to frame
    // 999999.
    std::snprintf(name, sizeof name, "frame_%06lld.png", static_cast<long long>(k));
    if (!writePng((std::filesystem::path(folder) / name).string(), picture)) {
      if (reason != nullptr) *reason = std::string("cannot write ") + name;
      return false;
    }
    const host::FrameTruth frameTruth = producer->truthAt(k);
    TruthFrame line;
    line.frame = k;
    line.file = name;
    for (int i = 0; i < 16; ++i) line.pose[i] = frameTruth.pose[i];
    line.visible = 1.0;  // the floor fills every frame
    truthFile << groundTruthLine(line) << '\n';
    const std::array<double, 9> reading = orientationReading(line.pose);
    // Times are rounded to whole milliseconds from the frame index, so the error does not add up:
    // frames 1, 2 and 3 get 33, 67 and 100.
    orientationFile << "[" << static_cast<long long>(std::llround(1000.0 * k / kRate));
    for (double value : reading) orientationFile << ", " << jsonNumber(value);
    orientationFile << "]\n";
  }
  // Stream output is buffered, so a full disk may show only at the flush. A stream stays failed
  // once a write has failed, so this one check covers the lines written in the loop.
  truthFile.flush();
  orientationFile.flush();
  if (!truthFile || !orientationFile) {
    if (reason != nullptr) *reason = "cannot write the ground truth into " + folder;
    return false;
  }
  return true;
}

bool makeSequence(const SequenceOptions& options, const std::string& folder,
                  const std::function<void(const Picture&)>& eachFrame, std::string* reason) {
  namespace host = zentavio::platform::host;
  host::SyntheticSceneOptions scene;
  scene.targetPath = options.target;
  scene.renderTarget = !options.withoutTarget;
  // With the defaults, 150 frames give still = 50 and tail = floor(26.25) = 26. The tour then has
  // 124 frames, 74 of them past the still start, and holdFraction is 49.5 / 124, which rounds up
  // to 50 frames again.
  const auto still = static_cast<int64_t>(std::ceil(options.stillFraction * options.frames));
  const auto tail = static_cast<int64_t>(std::floor(options.tailFraction * options.frames));
  // The tour's own frames; the frames after them hold its last pose.
  scene.frames = options.frames - tail;
  // Also catches a frame count of zero, so the division by scene.frames below has a positive
  // divisor.
  if (scene.frames <= still) {
    if (reason != nullptr) *reason = "too few frames for the tour";
    return false;
  }
  scene.fieldOfViewDegrees = options.fov;
  scene.preset = host::TrajectoryPreset::Tour;
  // Half a frame less: the tour rounds its still part up.
  scene.holdFraction = std::max(0.0, (static_cast<double>(still) - 0.5) / static_cast<double>(scene.frames));
  scene.seed = options.seed;
  scene.noiseSigma = 2.0;
  scene.blurSamples = 3;
  // Frames are written, not paced: the still stretches need one render each.
  scene.reuseStillFrames = true;
  std::shared_ptr<host::SyntheticProducer> producer;
  try {
    producer = host::SyntheticProducer::create(scene, reason);
  } catch (const std::exception& error) {
    if (reason != nullptr) *reason = error.what();
    return false;
  }
  if (!producer) return false;
  if (!producer->prepare(options.width, options.height)) {
    if (reason != nullptr) *reason = "cannot render frames of that size";
    return false;
  }
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::ofstream truthFile(std::filesystem::path(folder) / "ground_truth.jsonl");
  if (!truthFile) {
    if (reason != nullptr) *reason = "cannot write into " + folder;
    return false;
  }
  const GroundTruth truth = truthHeader(options.width, options.height, options.fov,
                                        producer->intrinsics(), options.target, "tour",
                                        options.seed);
  truthFile << groundTruthHeader(truth) << '\n';

  // The target's longer side becomes 1 unit: a photograph of 400 x 300 gets scaleX 1 and scaleY
  // 0.75.
  const double longer = std::max(producer->target().width, producer->target().height);
  const double scaleX = producer->target().width / longer;
  const double scaleY = producer->target().height / longer;
  Picture picture;
  picture.width = options.width;
  picture.height = options.height;
  // Runs over all frames, past scene.frames into the tail: with the defaults, frames 124 to 149
  // are asked for after the tour's last one.
  for (int64_t k = 0; k < options.frames; ++k) {
    const host::RgbImage& rgb = producer->renderRgb(k);
    picture.rgb = rgb.pixels;
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06lld.png", static_cast<long long>(k));
    if (!writePng((std::filesystem::path(folder) / name).string(), picture)) {
      if (reason != nullptr) *reason = std::string("cannot write ") + name;
      return false;
    }
    if (eachFrame) eachFrame(picture);
    const host::FrameTruth frameTruth = producer->truthAt(k);
    TruthFrame line;
    line.frame = k;
    line.file = name;
    for (int i = 0; i < 16; ++i) line.pose[i] = frameTruth.pose[i];
    bool inFront = true;
    for (int c = 0; c < 4; ++c) {
      const double x = (c == 1 || c == 2 ? 0.5 : -0.5) * scaleX;
      const double y = (c >= 2 ? 0.5 : -0.5) * scaleY;
      // The camera-space depth of a corner, from the third row of the column-major pose; the
      // target lies in z = 0, so element 10 drops out. A single corner at or behind the camera
      // plane makes the frame count as not visible, since dividing by such a depth gives no usable
      // image point.
      inFront = inFront && line.pose[2] * x + line.pose[6] * y + line.pose[14] > 0.0;
    }
    line.visible = options.withoutTarget || !inFront
                       ? 0.0
                       : visibleFraction(projectTarget(truth, line.pose, scaleX, scaleY),
                                         options.width, options.height);
    truthFile << groundTruthLine(line) << '\n';
  }
  truthFile.flush();
  if (!truthFile) {
    if (reason != nullptr) *reason = "cannot write the ground truth into " + folder;
    return false;
  }
  return true;
}

}  // namespace track_sequence
