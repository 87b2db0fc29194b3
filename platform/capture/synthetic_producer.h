#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "platform/capture/capture_devices.h"
#include "platform/capture/frame_producer.h"
#include "platform/capture/trajectory.h"

namespace zentavio::platform::host {

// An interleaved RGB picture, rows tight.
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  const uint8_t* pixel(int x, int y) const {
    return pixels.data() + 3 * (static_cast<std::ptrdiff_t>(y) * width + x);
  }
};

enum class TrajectoryPreset { Static, Orbit, Tour };

struct SyntheticSceneOptions {
  // The target photograph (JPEG or PNG); when empty, `targetImage` is used.
  std::string targetPath;
  RgbImage targetImage;
  // Renders the same trajectory without the target.
  bool renderTarget = true;
  // The background photograph; when empty, a colour clutter texture made from `clutterSeed`.
  std::string backgroundPath;
  uint32_t clutterSeed = 1;
  double backgroundDistance = 1.0;  // behind the target plane, target units
  double backgroundWidth = 4.0;     // width of one copy of the background, target units
  double fieldOfViewDegrees = 60.0;  // horizontal
  int64_t frames = 300;
  double rate = 30.0;  // frames per second: the trajectory's clock
  uint64_t seed = 0;   // the noise's, and only the noise's
  double noiseSigma = 0.0;  // grey levels
  int blurSamples = 1;      // sub-frame renders averaged per frame
  double exposure = 0.5;    // the blur's exposure, in frame periods
  double gainDrift = 0.0;   // amplitude of a slow brightness change over the sequence (0.1: 10 %)
  TrajectoryPreset preset = TrajectoryPreset::Static;
  std::vector<KeyPose> keys;  // when given, used instead of the preset
  double holdFraction = 0.25;  // the tour's still part
  bool withIntrinsics = true;  // frames carry their intrinsics
  // A still camera's frames are rendered once and then reused, blur samples included, with
  // gain and noise applied per frame (same bytes, far less work, so frames come faster than a
  // run paced by its rendering).
  bool reuseStillFrames = false;
};

// Renders a planar target photograph and a background plane behind it from a pinhole camera
// that follows a trajectory, and writes each frame as NV12 with its ground truth. Deterministic
// for its options. Pixel (i, j) shows the ray through (i, j); photographs are sampled
// bilinearly at pixel centres, the background mirrored beyond its edges. After prepare no
// frame allocates. Used by one reader thread at a time.
class SyntheticProducer : public FrameProducer {
 public:
  // Null with a reason when a photograph cannot be read or an option is out of range.
  static std::shared_ptr<SyntheticProducer> create(SyntheticSceneOptions options,
                                                   std::string* reason = nullptr);

  std::optional<int64_t> frameCount() const override { return options_.frames; }
  bool prepare(int width, int height) override;
  void produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) override;

  // The RGB picture of frame `index` that produce converts (blur, gain and noise applied),
  // at the prepared size.
  const RgbImage& renderRgb(int64_t index);
  FrameTruth truthAt(int64_t index) const;
  const RgbImage& target() const { return target_; }
  const RgbImage& background() const { return background_; }
  const SyntheticSceneOptions& options() const { return options_; }
  FrameIntrinsics intrinsics() const;

  // The 35 mm equivalent focal length of a horizontal field of view: 18 / tan(fov / 2), rounded.
  static uint32_t focalLength35mm(double fieldOfViewDegrees);
  // A colour clutter texture, the same for a seed.
  static RgbImage makeClutter(uint32_t seed, int size = 512);

 private:
  explicit SyntheticProducer(SyntheticSceneOptions options) : options_(std::move(options)) {}
  CameraPose poseAt(double time) const;
  void renderPose(const CameraPose& pose, uint8_t* rgb) const;
  // The picture at `pose` in render_; with reuseStillFrames, kept while the pose stays.
  const std::vector<uint8_t>& renderCached(const CameraPose& pose);
  static bool samePose(const CameraPose& a, const CameraPose& b);
  void finishPixels(int64_t index);

  SyntheticSceneOptions options_;
  RgbImage target_;
  RgbImage background_;
  int width_ = 0;
  int height_ = 0;
  double focal_ = 0.0;
  std::optional<Trajectory> trajectory_;
  RgbImage rgb_;
  // A picture as rendered, before blur, gain and noise, and its pose: with reuseStillFrames
  // a still camera's frames render once.
  std::vector<uint8_t> render_;
  std::optional<CameraPose> renderedPose_;
  std::vector<uint16_t> accumulator_;
  std::vector<int16_t> noiseTable_;
};

// A device backed by the producer: panel Back, its 35 mm focal length, one colour record
// source "<id>#video" with the given formats.
CaptureDeviceDescription describeSyntheticDevice(std::string id, std::string name,
                                                 std::shared_ptr<SyntheticProducer> producer,
                                                 std::vector<SourceFormat> formats,
                                                 Pace pace = Pace::RealTime);

}  // namespace zentavio::platform::host
