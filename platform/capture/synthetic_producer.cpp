/*
 * Renders a flat photograph in front of a background plane, as a moving pinhole camera sees them,
 * and gives each frame with the pose and corner positions it was drawn from. create checks options
 * and obtains the pictures, then prepare sets the frame size, trajectory and buffers; both must
 * succeed before a frame is asked for. A frame passes from camera poses to raw renders, their
 * average, gain and noise, and at last NV12. Gain and noise derive from the frame index, not from
 * earlier frames, so frames may be asked for in any order. The render and RGB buffers are
 * overwritten from frame to frame.
 */
#include "platform/capture/synthetic_producer.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/resampling.h"
#include "platform/capture/nv12.h"

namespace zentavio::platform::host {

namespace {

// Photographs larger than this on their longer side are reduced first: the render samples
// them bilinearly, and a frame never shows more detail.
constexpr int kMaxPhotoSide = 2048;
// Must stay a power of two, because the table index is taken with a bit mask. finishPixels also
// spends exactly 12 random bits per pixel, and 2^12 is 4096, so a change here needs a change
// there.
constexpr int kNoiseTableSize = 4096;
// Keeps the blur sum inside its 16-bit accumulator: 64 samples of 255 add up to 16320.
constexpr int kMaxBlurSamples = 64;

// Returns false so that a bool function can report and leave in one statement. A null `reason`
// means the caller does not want the text.
bool fail(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

// Fills `image` with tight RGB rows whatever the channel count of the file. The size is set only
// after a successful load, so a failure leaves `image` as it was.
bool loadPhoto(const std::string& path, RgbImage& image, std::string* reason) {
  zentavio::common_code::FreeImageUser imageLibrary;
  velmar::Layer<unsigned char> layer;
  if (!velmar::loadImageFile(path, layer) || layer.width <= 0 || layer.height <= 0) {
    return fail(reason, "cannot read the photograph " + path);
  }
  if (std::max(layer.width, layer.height) > kMaxPhotoSide) {
    // One scale for both sides keeps the proportions: 4096 x 3072 gives 0.5 and so 2048 x 1536.
    // The lower bound of 1 matters for very thin pictures, where 8192 x 2 would otherwise truncate
    // to a height of 0.
    const double scale = static_cast<double>(kMaxPhotoSide) / std::max(layer.width, layer.height);
    velmar::Layer<unsigned char> reduced;
    velmar::resize(layer, reduced, std::max(1, static_cast<int>(layer.width * scale)),
                   std::max(1, static_cast<int>(layer.height * scale)));
    layer = reduced;
  }
  image.width = layer.width;
  image.height = layer.height;
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const unsigned char* source = layer.pixelAddress(x, y);
      uint8_t* target = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * image.width + x);
      // A channel beyond the third is ignored. With one or two channels the first is taken as grey
      // and repeated.
      if (layer.channels >= 3) {
        target[0] = source[0];
        target[1] = source[1];
        target[2] = source[2];
      } else {
        target[0] = target[1] = target[2] = source[0];
      }
    }
  }
  return true;
}

// Folds any index into [0, size) by reflection with the edge pixel repeated, which gives a period
// of twice the size. With size 4, index 4 gives 3, 5 gives 2, 7 gives 0, and -1 folds to 7 and
// gives 0. The remainder of a negative number is negative or zero in C++, hence the added period.
int mirrored(int64_t index, int size) {
  if (index >= 0 && index < size) return static_cast<int>(index);
  const int64_t period = 2 * static_cast<int64_t>(size);
  int64_t folded = index % period;
  if (folded < 0) folded += period;
  return static_cast<int>(folded < size ? folded : period - 1 - folded);
}

// Bilinear blend of four RGB pixels with weights in 1/256 steps, rounded, into `out`.
inline void blend(const uint8_t* a, const uint8_t* b, const uint8_t* c, const uint8_t* d, float fx,
                  float fy, uint8_t* out) {
  // Weights run from 0 to 256 inclusive; 256 selects the second pixel exactly. For values 100 and
  // 200 with fx = 0.25, the weight is 64 and top is 25600 + 6400 = 32000, which is 125 in 1/256
  // steps. The second pass scales by 256 again, so adding 32768 before the shift by 16 rounds to
  // nearest.
  const int wx = static_cast<int>(fx * 256.0f + 0.5f);
  const int wy = static_cast<int>(fy * 256.0f + 0.5f);
  for (int k = 0; k < 3; ++k) {
    const int top = a[k] * 256 + (b[k] - a[k]) * wx;
    const int bottom = c[k] * 256 + (d[k] - c[k]) * wx;
    out[k] = static_cast<uint8_t>((top * 256 + (bottom - top) * wy + 32768) >> 16);
  }
}

// Bilinear RGB at (x, y) in pixel-centre coordinates (pixel k's centre is k), edges clamped.
inline void sampleClamped(const RgbImage& image, float x, float y, uint8_t* rgb) {
  // Clamping comes before the integer casts: a coordinate that is not negative truncates to its
  // floor. renderPose passes values from -0.5 up to almost width - 0.5, so the outer half pixel of
  // the photograph takes the edge colour.
  x = std::clamp(x, 0.0f, static_cast<float>(image.width - 1));
  y = std::clamp(y, 0.0f, static_cast<float>(image.height - 1));
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  // In the last column both neighbours are the same pixel, which avoids a read past the row.
  const int x1 = std::min(x0 + 1, image.width - 1);
  const int y1 = std::min(y0 + 1, image.height - 1);
  blend(image.pixel(x0, y0), image.pixel(x1, y0), image.pixel(x0, y1), image.pixel(x1, y1),
        x - static_cast<float>(x0), y - static_cast<float>(y0), rgb);
}

// As sampleClamped, the image mirrored beyond its edges.
inline void sampleMirrored(const RgbImage& image, float x, float y, uint8_t* rgb) {
  // Rays near the horizon give huge coordinates. The bound keeps the cast to a 64-bit integer
  // defined.
  constexpr float kFar = 1e9f;
  x = std::clamp(x, -kFar, kFar);
  y = std::clamp(y, -kFar, kFar);
  const float floorX = std::floor(x);
  const float floorY = std::floor(y);
  const auto ix = static_cast<int64_t>(floorX);
  const auto iy = static_cast<int64_t>(floorY);
  int x0, x1, y0, y1;
  // Pairs that lie wholly inside the picture skip the modulo in mirrored. At ix = width - 1 the
  // pair straddles the edge, and mirrored returns the last column for both.
  if (ix >= 0 && ix + 1 < image.width) {
    x0 = static_cast<int>(ix);
    x1 = x0 + 1;
  } else {
    x0 = mirrored(ix, image.width);
    x1 = mirrored(ix + 1, image.width);
  }
  if (iy >= 0 && iy + 1 < image.height) {
    y0 = static_cast<int>(iy);
    y1 = y0 + 1;
  } else {
    y0 = mirrored(iy, image.height);
    y1 = mirrored(iy + 1, image.height);
  }
  blend(image.pixel(x0, y0), image.pixel(x1, y0), image.pixel(x0, y1), image.pixel(x1, y1),
        x - floorX, y - floorY, rgb);
}

inline uint8_t toByte(float value) {
  // Rounds by adding a half and truncating, with the clamp in between: 99.6 becomes 100, 300
  // becomes 255 and -3 becomes 0.
  return static_cast<uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

// Advances `state` by a fixed step and returns a scrambled copy of it. The sequence depends on the
// starting state alone, and the unsigned arithmetic wraps by design.
uint64_t splitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::shared_ptr<SyntheticProducer> SyntheticProducer::create(SyntheticSceneOptions options,
                                                             std::string* reason) {
  // The floating-point tests are written as negated comparisons so that NaN, which compares false
  // with everything, is refused as well.
  if (options.frames <= 0 || !(options.rate > 0.0) || !(options.fieldOfViewDegrees > 1.0) ||
      !(options.fieldOfViewDegrees < 179.0) || options.blurSamples < 1 ||
      options.blurSamples > kMaxBlurSamples || !(options.noiseSigma >= 0.0) ||
      !(options.exposure >= 0.0) || !(options.backgroundDistance > 0.0) ||
      !(options.backgroundWidth > 0.0)) {
    fail(reason, "a synthetic scene option is out of range");
    return nullptr;
  }
  // The constructor is private, so std::make_shared cannot reach it. From here on `options` has
  // been moved from, and the code works on `held`, the producer's own copy.
  std::shared_ptr<SyntheticProducer> producer(new SyntheticProducer(std::move(options)));
  SyntheticSceneOptions& held = producer->options_;
  if (!held.targetPath.empty()) {
    if (!loadPhoto(held.targetPath, producer->target_, reason)) return nullptr;
  } else {
    // The move takes the pixels but would leave the old width and height behind in the options;
    // the reset clears those too.
    producer->target_ = std::move(held.targetImage);
    held.targetImage = RgbImage{};
  }
  const RgbImage& target = producer->target_;
  // The samplers index the pixels without bounds checks, so the buffer must match the stated size
  // exactly: 64 x 40 needs 7680 bytes. An empty `targetImage` with no path is refused here as
  // well.
  if (target.width <= 0 || target.height <= 0 ||
      target.pixels.size() != static_cast<std::size_t>(target.width) * target.height * 3) {
    fail(reason, "the synthetic scene needs a target photograph");
    return nullptr;
  }
  if (!held.backgroundPath.empty()) {
    if (!loadPhoto(held.backgroundPath, producer->background_, reason)) return nullptr;
  } else {
    producer->background_ = makeClutter(held.clutterSeed);
  }
  if (held.preset == TrajectoryPreset::Tour && held.keys.empty()) {
    try {
      Trajectory::makeTour(TrajectoryView{640, 480, held.fieldOfViewDegrees, 1.0, 1.0},
                           held.frames, held.rate, held.holdFraction);
    } catch (const std::invalid_argument& tooShort) {
      fail(reason, tooShort.what());
      return nullptr;
    }
  }
  // Given keys do not depend on the frame size, so their trajectory is built once here and prepare
  // leaves it in place. The constructor's exception becomes a null result with a reason.
  if (!held.keys.empty()) {
    try {
      producer->trajectory_.emplace(held.keys);
    } catch (const std::invalid_argument& badKeys) {
      fail(reason, badKeys.what());
      return nullptr;
    }
  }
  return producer;
}

// Paints a gradient and then size * size / 600 random shapes, later ones over earlier ones. The
// default 512 gives 436 shapes with radii from 3 to 44. Sizes below 25 give no shapes at all, so
// size / 12 is never zero where it is used as a modulus.
RgbImage SyntheticProducer::makeClutter(uint32_t seed, int size) {
  RgbImage image;
  image.width = image.height = size;
  image.pixels.resize(static_cast<std::size_t>(size) * size * 3);
  std::mt19937 random(seed);
  // Takes the engine's raw output modulo `below`. The standard fixes the sequence of mt19937 but
  // not that of its distributions, so this keeps a seed's texture the same across standard
  // libraries. Adding or reordering draws changes the texture of every seed.
  const auto draw = [&random](uint32_t below) { return static_cast<int>(random() % below); };
  // A soft colour gradient under shapes of every size and colour.
  const int base[3] = {draw(256), draw(256), draw(256)};
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      uint8_t* p = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * size + x);
      // The sum wraps instead of saturating: a base of 200 plus 127 at the right edge gives 327,
      // stored as 71.
      p[0] = static_cast<uint8_t>((base[0] + x * 128 / size) % 256);
      p[1] = static_cast<uint8_t>((base[1] + y * 128 / size) % 256);
      p[2] = static_cast<uint8_t>((base[2] + (x + y) * 64 / size) % 256);
    }
  }
  const int shapes = size * size / 600;
  for (int s = 0; s < shapes; ++s) {
    const int cx = draw(size);
    const int cy = draw(size);
    const int radius = 3 + draw(static_cast<uint32_t>(size / 12));
    const bool disc = draw(2) == 0;
    // A braced list evaluates left to right, so the order of the three draws is fixed.
    const uint8_t colour[3] = {static_cast<uint8_t>(draw(256)), static_cast<uint8_t>(draw(256)),
                               static_cast<uint8_t>(draw(256))};
    // Walks the shape's bounding square, clipped to the picture. A disc skips the points beyond
    // its radius; the other shapes fill the square.
    for (int y = std::max(0, cy - radius); y <= std::min(size - 1, cy + radius); ++y) {
      for (int x = std::max(0, cx - radius); x <= std::min(size - 1, cx + radius); ++x) {
        if (disc && (x - cx) * (x - cx) + (y - cy) * (y - cy) > radius * radius) continue;
        uint8_t* p = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * size + x);
        p[0] = colour[0];
        p[1] = colour[1];
        p[2] = colour[2];
      }
    }
  }
  return image;
}

uint32_t SyntheticProducer::focalLength35mm(double fieldOfViewDegrees) {
  // The tangent takes half the angle, in radians. The 18 is half of the 36 mm frame width, so 90
  // degrees, with a tangent of 1, gives 18.
  const double half = 0.5 * fieldOfViewDegrees * std::numbers::pi / 180.0;
  return static_cast<uint32_t>(std::lround(18.0 / std::tan(half)));
}

FrameIntrinsics SyntheticProducer::intrinsics() const {
  // Both axes share one focal length because pixels are square. The values come from the last
  // prepare; before it they are all zero. A 640 x 480 frame at 60 degrees gives about 554.26, with
  // the centre at (320, 240).
  const auto focal = static_cast<float>(focal_);
  return FrameIntrinsics{focal, focal, 0.5f * static_cast<float>(width_),
                         0.5f * static_cast<float>(height_)};
}

// NV12 stores one chroma pair for each 2 x 2 block, so both sides must be even. It may be called
// again with another size: buffers are resized and a preset trajectory is rebuilt for the new
// view.
bool SyntheticProducer::prepare(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  width_ = width;
  height_ = height;
  // setFromFieldOfView's convention: f = (W / 2) / tan(fov / 2), principal point at the centre.
  focal_ = 0.5 * width / std::tan(0.5 * options_.fieldOfViewDegrees * std::numbers::pi / 180.0);
  // Target units make the photograph's longer side 1. A 451 x 300 picture is therefore 1 wide and
  // about 0.665 high.
  const double longer = std::max(target_.width, target_.height);
  const TrajectoryView view{width, height, options_.fieldOfViewDegrees, target_.width / longer,
                            target_.height / longer};
  // With keys given, the trajectory made in create stays in force and the preset is ignored.
  if (options_.keys.empty()) {
    switch (options_.preset) {
      case TrajectoryPreset::Static:
        trajectory_.emplace(Trajectory::makeStatic(view));
        break;
      case TrajectoryPreset::Orbit:
        // The orbit is given the length of the sequence in seconds: 300 frames at 30 per second
        // make 10.
        trajectory_.emplace(Trajectory::makeOrbit(view, options_.frames / options_.rate));
        break;
      case TrajectoryPreset::Tour:
        // create tried the tour with another view, so this one can still be refused.
        try {
          trajectory_.emplace(
              Trajectory::makeTour(view, options_.frames, options_.rate, options_.holdFraction));
        } catch (const std::invalid_argument&) {
          return false;
        }
        break;
    }
  }
  rgb_.width = width;
  rgb_.height = height;
  rgb_.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
  render_.assign(rgb_.pixels.size(), 0);
  // render_ has just been zeroed. If the old pose were kept, a matching one would get the black
  // buffer back from renderCached.
  renderedPose_.reset();
  if (options_.blurSamples > 1) accumulator_.assign(rgb_.pixels.size(), 0);
  // The table is built once and outlives later calls, since sigma cannot change. Its own seed is
  // fixed, so `options_.seed` only decides which entries a frame picks. Entries are whole grey
  // levels within ±255, which fits int16_t and is enough to drive any byte to either end.
  if (options_.noiseSigma > 0.0 && noiseTable_.empty()) {
    std::mt19937_64 random(0x5EEDu);
    std::normal_distribution<double> normal(0.0, options_.noiseSigma);
    noiseTable_.resize(kNoiseTableSize);
    for (int16_t& value : noiseTable_) {
      value = static_cast<int16_t>(std::lround(std::clamp(normal(random), -255.0, 255.0)));
    }
  }
  return true;
}

// Needs a trajectory: a preset has one only after prepare, while given keys have one from create
// on.
CameraPose SyntheticProducer::poseAt(double time) const { return trajectory_->at(time); }

// Casts one ray per pixel. The pose takes target coordinates to camera coordinates, so its
// transposed rotation turns camera rays back into target coordinates, where the photograph lies at
// z = 0 and the background at z = backgroundDistance. Writes width_ * height_ tight RGB pixels to
// `rgb`, each taken from the photograph if the ray hits it and from the background otherwise.
void SyntheticProducer::renderPose(const CameraPose& pose, uint8_t* rgb) const {
  const Eigen::Matrix3d rt = pose.rotation.transpose();
  const Eigen::Vector3d centre = pose.centre();
  const double cx = 0.5 * width_;
  const double cy = 0.5 * height_;
  const double longer = std::max(target_.width, target_.height);
  // The camera looks towards +z from negative z, so a camera at z = -2 is 2 units from the
  // photograph. On or behind its plane the depth is not positive and the photograph is not drawn.
  const double targetDepth = -centre.z();
  const bool target = options_.renderTarget && targetDepth > 0.0;
  const double backgroundDepth = options_.backgroundDistance - centre.z();
  // Pixels per target unit: 512 pixels across 4 units make 128. The vertical axis uses the same
  // factor, which keeps the background's proportions.
  const double backgroundScale = background_.width / options_.backgroundWidth;
  // Photo coordinate = offset + scale * (ray.x / ray.z) on each plane, minus half a pixel
  // for the pixel-centre convention of the samplers.
  const auto targetScale = static_cast<float>(targetDepth * longer);
  // Unlike the background offsets, these keep the half pixel, so that u and v run from 0 to the
  // full width and height in the hit test; it is taken off when sampling. With the camera at (0,
  // 0, -2) and a photograph 451 wide, a ray of slope 0.25 gives u = 225.5 + 902 * 0.25 = 451, just
  // outside.
  const auto targetU = static_cast<float>(centre.x() * longer + 0.5 * target_.width);
  const auto targetV = static_cast<float>(centre.y() * longer + 0.5 * target_.height);
  const auto scale = static_cast<float>(backgroundDepth * backgroundScale);
  const auto backgroundU =
      static_cast<float>(centre.x() * backgroundScale + 0.5 * background_.width - 0.5);
  const auto backgroundV =
      static_cast<float>(centre.y() * backgroundScale + 0.5 * background_.height - 0.5);
  const auto targetWidth = static_cast<float>(target_.width);
  const auto targetHeight = static_cast<float>(target_.height);
  // The ray through (i, j) in target coordinates is rowStart + i * step.
  const Eigen::Vector3f step = (rt.col(0) / focal_).cast<float>();
  for (int j = 0; j < height_; ++j) {
    // Each row starts from a double-precision ray, and pixels multiply the step rather than add it
    // up, so single-precision error does not grow along the row.
    const Eigen::Vector3f rowStart =
        (rt * Eigen::Vector3d(-cx / focal_, (j - cy) / focal_, 1.0)).cast<float>();
    uint8_t* out = rgb + 3 * static_cast<std::ptrdiff_t>(j) * width_;
    for (int i = 0; i < width_; ++i, out += 3) {
      const float fi = static_cast<float>(i);
      const float rx = rowStart.x() + fi * step.x();
      const float ry = rowStart.y() + fi * step.y();
      const float rz = rowStart.z() + fi * step.z();
      // Rays that never meet the planes see the background at the horizon.
      const float inverse = 1.0f / std::max(rz, 1e-6f);
      // The bounded inverse is positive even for a ray that points away from the plane. Without
      // this test such a ray could appear to hit the photograph.
      if (target && rz > 1e-6f) {
        const float u = targetU + targetScale * rx * inverse;
        const float v = targetV + targetScale * ry * inverse;
        if (u >= 0.0f && u < targetWidth && v >= 0.0f && v < targetHeight) {
          sampleClamped(target_, u - 0.5f, v - 0.5f, out);
          continue;
        }
      }
      sampleMirrored(background_, backgroundU + scale * rx * inverse,
                     backgroundV + scale * ry * inverse, out);
    }
  }
}

// Applies gain and then noise to rgb_ in place, so it must run exactly once on a freshly filled
// picture.
void SyntheticProducer::finishPixels(int64_t index) {
  const bool noise = !noiseTable_.empty() && options_.noiseSigma > 0.0;
  const bool drift = options_.gainDrift != 0.0;
  if (!noise && !drift) return;
  // One sine period spans the sequence. With a drift of 0.1 over 300 frames, the gain is 1 at
  // frame 0, 1.1 at frame 75 and 0.9 at frame 225.
  const float gain =
      drift ? static_cast<float>(1.0 + options_.gainDrift *
                                           std::sin(2.0 * std::numbers::pi * index /
                                                    static_cast<double>(options_.frames)))
            : 1.0f;
  // Each index starts its own random sequence, which makes a frame's noise independent of the
  // frames rendered before it. Frame 0 starts from the seed itself.
  uint64_t state = options_.seed ^ (static_cast<uint64_t>(index) * 0xD1B54A32D192ED03ull);
  uint64_t bits = 0;
  int bitsLeft = 0;
  uint8_t* p = rgb_.pixels.data();
  const std::size_t pixels = static_cast<std::size_t>(width_) * height_;
  // Noise must be on here, since the case with neither effect has already returned.
  if (!drift) {
    // Whole-number offsets at unit gain: toByte's rounding is a clamp, done in integers.
    for (std::size_t k = 0; k < pixels; ++k, p += 3) {
      // One 64-bit word serves five pixels of 12 bits each; the 4 bits left over are dropped.
      if (bitsLeft < 12) {
        bits = splitMix(state);
        bitsLeft = 64;
      }
      const int offset = noiseTable_[bits & (kNoiseTableSize - 1)];
      bits >>= 12;
      bitsLeft -= 12;
      p[0] = static_cast<uint8_t>(std::clamp(p[0] + offset, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(p[1] + offset, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(p[2] + offset, 0, 255));
    }
    return;
  }
  for (std::size_t k = 0; k < pixels; ++k, p += 3) {
    float offset = 0.0f;
    if (noise) {
      if (bitsLeft < 12) {
        bits = splitMix(state);
        bitsLeft = 64;
      }
      // Draws are made in the same order as in the integer loop, so a pixel gets the same offset
      // with or without drift. The offset is added after the gain and is not scaled by it.
      offset = noiseTable_[bits & (kNoiseTableSize - 1)];
      bits >>= 12;
      bitsLeft -= 12;
    }
    // The same offset on the three channels: luminance noise, as a sensor's grain looks.
    p[0] = toByte(p[0] * gain + offset);
    p[1] = toByte(p[1] * gain + offset);
    p[2] = toByte(p[2] * gain + offset);
  }
}

bool SyntheticProducer::samePose(const CameraPose& a, const CameraPose& b) {
  // A still stretch interpolates between equal keys: equal to rounding, far below what the
  // single-precision render resolves.
  constexpr double kSame = 1e-12;
  return (a.rotation - b.rotation).cwiseAbs().maxCoeff() <= kSame &&
         (a.translation - b.translation).cwiseAbs().maxCoeff() <= kSame;
}

// Returns the shared buffer, which the next render overwrites, so a caller must use or copy it
// before asking for another pose.
const std::vector<uint8_t>& SyntheticProducer::renderCached(const CameraPose& pose) {
  if (!options_.reuseStillFrames || !renderedPose_ || !samePose(*renderedPose_, pose)) {
    renderPose(pose, render_.data());
    // Recorded only when a render takes place. Later poses are compared with the one actually
    // drawn, so tiny steps cannot add up unnoticed.
    renderedPose_ = pose;
  }
  return render_;
}

const RgbImage& SyntheticProducer::renderRgb(int64_t index) {
  const double frameTime = static_cast<double>(index) / options_.rate;
  const int samples = options_.blurSamples;
  std::vector<CameraPose> poses;
  poses.reserve(samples);
  for (int s = 0; s < samples; ++s) {
    // Samples sit at the middles of equal slices of the exposure, centred on the frame time, so
    // truthAt's pose is the middle of the blur. With 4 samples, exposure 0.5 and rate 30, the
    // offsets run from -6.25 ms to +6.25 ms. Frame 0 therefore also asks for slightly negative
    // times.
    const double offset =
        samples <= 1 ? 0.0 : ((s + 0.5) / samples - 0.5) * options_.exposure / options_.rate;
    poses.push_back(poseAt(frameTime + offset));
  }
  // A camera at rest renders once: the mean of equal samples is that sample, rounding
  // included.
  const bool still =
      samples <= 1 ||
      (options_.reuseStillFrames &&
       std::all_of(poses.begin(), poses.end(),
                   [&](const CameraPose& pose) { return samePose(pose, poses.front()); }));
  if (still) {
    // A copy, because finishPixels changes rgb_ in place and the cached render must keep its raw
    // values for the next frame.
    rgb_.pixels = renderCached(poses.front());
  } else {
    const std::size_t size = accumulator_.size();
    uint16_t* sum = accumulator_.data();
    std::fill(sum, sum + size, uint16_t{0});
    for (const CameraPose& pose : poses) {
      const uint8_t* sample = renderCached(pose).data();
      for (std::size_t k = 0; k < size; ++k) sum[k] = static_cast<uint16_t>(sum[k] + sample[k]);
    }
    uint8_t* out = rgb_.pixels.data();
    // Half the count makes the division round to nearest: a sum of 402 over 4 samples gives 404 /
    // 4 = 101. Equal samples come back unchanged, since the added half is always less than one
    // count.
    const unsigned half = static_cast<unsigned>(samples / 2);
    const auto count = static_cast<unsigned>(samples);
    for (std::size_t k = 0; k < size; ++k) out[k] = static_cast<uint8_t>((sum[k] + half) / count);
  }
  // Runs after the average, so noise keeps its full strength instead of being averaged down by the
  // blur samples.
  finishPixels(index);
  return rgb_;
}

// Computes the truth from the trajectory alone, without looking at a rendered picture. It is the
// same whether or not the target is drawn, and it needs prepare for the focal length and frame
// size.
FrameTruth SyntheticProducer::truthAt(int64_t index) const {
  const CameraPose pose = poseAt(static_cast<double>(index) / options_.rate);
  FrameTruth truth;
  for (int c = 0; c < 3; ++c) {
    // Column-major 4 x 4 layout: the entry at row r, column c goes to 4 * c + r, and the
    // translation fills 12 to 14.
    for (int r = 0; r < 3; ++r) truth.pose[4 * c + r] = static_cast<float>(pose.rotation(r, c));
  }
  for (int r = 0; r < 3; ++r) truth.pose[12 + r] = static_cast<float>(pose.translation(r));
  truth.pose[15] = 1.0f;
  truth.intrinsics = intrinsics();
  const double longer = std::max(target_.width, target_.height);
  const double w = target_.width;
  const double h = target_.height;
  // Outer corners of the photograph in its own pixels, in the order top left, top right, bottom
  // right, bottom left. For 451 x 300 the first becomes (-0.5, -0.333, 0) in target units.
  const double corners[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  truth.visible = true;
  for (int k = 0; k < 4; ++k) {
    const Eigen::Vector3d point((corners[k][0] - 0.5 * w) / longer,
                                (corners[k][1] - 0.5 * h) / longer, 0.0);
    const Eigen::Vector3d camera = pose.rotation * point + pose.translation;
    const double x = focal_ * camera.x() / camera.z() + 0.5 * width_;
    const double y = focal_ * camera.y() / camera.z() + 0.5 * height_;
    truth.corners[k] = {static_cast<float>(x), static_cast<float>(y)};
    // One corner behind the camera or outside the frame is enough to clear the flag. The position
    // is stored first in either case, so corners of a target that is not visible may lie outside
    // the frame or have no meaning as a picture position.
    if (!(camera.z() > 0.0) || x < 0.0 || x >= width_ || y < 0.0 || y >= height_) {
      truth.visible = false;
    }
  }
  return truth;
}

// `nv12` must have room for a whole frame at the prepared size, width * height * 3 / 2 bytes.
// Picture and truth come from the same index and so belong together. The truth carries intrinsics
// even when `withIntrinsics` keeps them off the frame.
void SyntheticProducer::produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) {
  const RgbImage& rgb = renderRgb(index);
  rgbToNv12(rgb.pixels.data(), width_, height_, 3 * static_cast<std::ptrdiff_t>(width_), nv12);
  frame.readable = true;
  if (options_.withIntrinsics) frame.intrinsics = intrinsics();
  frame.truth = truthAt(index);
}

CaptureDeviceDescription describeSyntheticDevice(std::string id, std::string name,
                                                 std::shared_ptr<SyntheticProducer> producer,
                                                 std::vector<SourceFormat> formats, Pace pace) {
  // Read before the call below: argument evaluation order is not fixed, and the pointer is null
  // once it has been moved from. `producer` must not be null.
  const double fieldOfViewDegrees = producer->options().fieldOfViewDegrees;
  return describeProducerDevice(std::move(id), std::move(name), std::move(producer),
                                std::move(formats), fieldOfViewDegrees, pace);
}

}  // namespace zentavio::platform::host
