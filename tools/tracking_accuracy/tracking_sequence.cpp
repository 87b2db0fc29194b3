/*
 * Generates synthetic test video: scripted camera paths around a flat target, drawn as noisy grey
 * frames with the exact homography known for each. makeSequences and makePhoneSequences sample the
 * paths into per-frame lists held in a SequenceSpec. For one frame, render interpolates those
 * lists into poses, accumulates one or more warped drawings of target and background in a shared
 * sum buffer, then averages them and applies gain, offset and noise. The truth comes from the same
 * pose and homography functions as the pixels, so a change to the camera model moves both
 * together. Apart from the two images and the scale values set in the constructor, the renderer
 * keeps no state, so frames can be rendered in any order.
 */
#include "tools/tracking_accuracy/tracking_sequence.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tracking_accuracy {
namespace {

using Vec3 = std::array<double, 3>;

constexpr double kBackgroundDepth = 2.0;  // world units behind the target plane
// The scale is derived from this width, so the background covers the same part of the world
// whatever its pixel size.
constexpr double kBackgroundWidth = 8.0;  // world units spanned by the background photograph
constexpr double kNoiseSigma = 2.0;       // grey levels
// 20 x 20 gives 400 samples, so the visible share moves in steps of 0.0025.
constexpr int kVisibilityGrid = 20;       // target samples per side for the visible share
constexpr double kPi = std::numbers::pi;

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// The vector must not be zero, as its length is the divisor. For poseAt this means the eye may not
// coincide with the point looked at.
Vec3 unit(const Vec3& v) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  return {v[0] / n, v[1] / n, v[2] / n};
}

Vec3 lerp(const Vec3& a, const Vec3& b, double s) {
  return {a[0] + s * (b[0] - a[0]), a[1] + s * (b[1] - a[1]), a[2] + s * (b[2] - a[2])};
}

// Divides the adjugate by the determinant. On failure `inverse` is left untouched, so callers must
// check the result. Keeping the true scale, rather than normalising the last element, preserves
// the sign of w that drawPose tests.
bool invert(const Homography& m, Homography& inverse) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7],
               i = m[8];
  const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  // Written as a negated comparison so that a NaN determinant is rejected as well.
  if (!(std::abs(det) > 1e-300)) return false;
  inverse = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
             (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
             (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
  return true;
}

// Bilinear lookup. Returns false and leaves `value` as it was when the point lies outside the
// pixel centres or is NaN. The image needs at least two pixels each way, because a 2 x 2
// neighbourhood is read.
bool sample(const velmar::Layer<unsigned char>& image, double x, double y, double& value) {
  if (!(x >= 0.0 && y >= 0.0 && x <= image.width - 1.0 && y <= image.height - 1.0)) return false;
  // Stops one short of the last column so that x0 + 1 exists. At x = width - 1 this gives x0 =
  // width - 2 and fx = 1, which yields exactly the last pixel.
  const int x0 = std::min(static_cast<int>(x), image.width - 2);
  const int y0 = std::min(static_cast<int>(y), image.height - 2);
  const double fx = x - x0, fy = y - y0;
  const unsigned char* r0 = image.row(y0) + x0;
  const unsigned char* r1 = image.row(y0 + 1) + x0;
  value = (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
  return true;
}

// Mirrored repetition of the background beyond its edges.
double mirrored(double v, int size) {
  // One there-and-back trip over the pixels. For size 5 the period is 8: v = 6 folds to 2, and v =
  // -1 becomes 1. Size must be at least 2, or the period is zero.
  const double period = 2.0 * (size - 1);
  v = std::fmod(std::abs(v), period);
  return v > size - 1 ? period - v : v;
}

// Area of the polygon clipped to the frame rectangle (Sutherland-Hodgman).
double clippedArea(std::vector<std::array<double, 2>> polygon, double width, double height) {
  // Cuts the polygon by one half-plane and replaces it with the result, so the four calls below
  // each work on what the previous one left. A polygon entirely outside becomes empty, and the
  // remaining loops then do nothing and give area 0.
  const auto clip = [&](auto inside, auto intersect) {
    std::vector<std::array<double, 2>> out;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
      const auto& a = polygon[i];
      const auto& b = polygon[(i + 1) % polygon.size()];
      const bool ina = inside(a), inb = inside(b);
      // Keeping the inside vertex before adding the crossing point preserves the order round the
      // outline, which the area sum depends on.
      if (ina) out.push_back(a);
      if (ina != inb) out.push_back(intersect(a, b));
    }
    // Replaced only after the loop, since `a` and `b` refer into the old polygon.
    polygon = std::move(out);
  };
  const auto atX = [](double x) {
    return [x](const std::array<double, 2>& a, const std::array<double, 2>& b) {
      // The divisor cannot be zero: an intersection is asked for only when one end is inside and
      // the other is not, so their x values differ.
      const double s = (x - a[0]) / (b[0] - a[0]);
      return std::array<double, 2>{x, a[1] + s * (b[1] - a[1])};
    };
  };
  const auto atY = [](double y) {
    return [y](const std::array<double, 2>& a, const std::array<double, 2>& b) {
      const double s = (y - a[1]) / (b[1] - a[1]);
      return std::array<double, 2>{a[0] + s * (b[0] - a[0]), y};
    };
  };
  clip([](const auto& p) { return p[0] >= 0.0; }, atX(0.0));
  clip([&](const auto& p) { return p[0] <= width; }, atX(width));
  clip([](const auto& p) { return p[1] >= 0.0; }, atY(0.0));
  clip([&](const auto& p) { return p[1] <= height; }, atY(height));
  // Shoelace formula. The sum is negative for one winding direction, hence the absolute value at
  // the end.
  double area = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto& a = polygon[i];
    const auto& b = polygon[(i + 1) % polygon.size()];
    area += a[0] * b[1] - a[1] * b[0];
  }
  return std::abs(area) / 2.0;
}

// Small handheld shake: a sum of slow sinusoids, world units.
Vec3 shake(int i, double amplitude) {
  // Depends only on the frame number, so every run gets the same path. The x and y offsets stay
  // within 1.5 times the amplitude and z within half of it.
  const double t = i;
  return {amplitude * (std::sin(0.31 * t) + 0.5 * std::sin(0.83 * t + 1.0)),
          amplitude * (std::sin(0.27 * t + 2.0) + 0.5 * std::sin(0.71 * t)),
          amplitude * 0.5 * std::sin(0.19 * t + 0.5)};
}

// Eases from 0 to 1 with zero slope at both ends. Because the input is clamped, subtracting a
// later step from an earlier one makes a pulse that rises, holds at 1 and returns to 0; the
// sequences use this for their temporary events.
double smoothStep(double s) {
  s = std::clamp(s, 0.0, 1.0);
  return s * s * (3.0 - 2.0 * s);
}

}  // namespace

// Divides by w without looking at its sign, so the corners are meaningful only when the whole
// target is in front of the camera. render checks that separately before using them for an area.
Corners mapCorners(const Homography& h, int width, int height) {
  // Multiplying by 1.0 converts to double explicitly, since braces do not accept a narrowing
  // conversion from int.
  const std::array<std::array<double, 2>, 4> corners = {
      {{0.0, 0.0}, {1.0 * width, 0.0}, {1.0 * width, 1.0 * height}, {0.0, 1.0 * height}}};
  Corners out{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double x = corners[k][0], y = corners[k][1];
    const double w = h[6] * x + h[7] * y + h[8];
    out[k] = {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
  }
  return out;
}

std::vector<SequenceSpec> makeSequences() {
  std::vector<SequenceSpec> sequences;
  // Samples the path functions once per frame. eyes, lookAts, rolls and effects must each end up
  // with `frames` entries, because poseAt and render index them by frame.
  const auto add = [&](const std::string& name, int frames, auto eyeAt, auto lookAtAt,
                       auto effectsAt) {
    SequenceSpec spec;
    spec.name = name;
    spec.frames = frames;
    for (int i = 0; i < frames; ++i) {
      // Runs from 0 on the first frame to exactly 1 on the last. A single frame would divide by
      // zero, so it takes 0.
      const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
      // Added to the eye but not to the point looked at, so the shake also turns the view
      // slightly.
      const Vec3 jitter = shake(i, 0.004);
      const Vec3 eye = eyeAt(s);
      spec.eyes.push_back({eye[0] + jitter[0], eye[1] + jitter[1], eye[2] + jitter[2]});
      spec.lookAts.push_back(lookAtAt(s));
      spec.rolls.push_back(0.05 * std::sin(0.2 * i));
      spec.effects.push_back(effectsAt(s, i));
    }
    sequences.push_back(std::move(spec));
  };
  const auto plain = [](double, int) { return FrameEffects(); };
  const auto centre = [](double) { return Vec3{0.0, 0.0, 0.0}; };
  // From 7 target widths away (the target 70 px wide) to 1.3.
  add(
      "approach from far", 120,
      [](double s) {
        // Geometric rather than linear, so the distance shrinks by the same ratio, about 1.4 % per
        // frame, and the target grows evenly in relative terms. Halfway the distance is about 3.0,
        // not 4.15.
        const double d = 7.0 * std::pow(1.3 / 7.0, s);
        return Vec3{0.15 * d * 0.1, -0.1 * d * 0.1, -d};
      },
      centre, plain);
  // Seen 70 degrees off its normal, turning to 40 while coming closer.
  add(
      "steep approach", 120,
      [](double s) {
        // Starts at distance 3 and 70 degrees, which puts the eye near (2.82, 0, -1.03), and ends
        // at distance 1.5 and 40 degrees.
        const double angle = (70.0 - 30.0 * s) * kPi / 180.0;
        const double d = 3.0 - 1.5 * s;
        return Vec3{d * std::sin(angle), -0.2 * s, -d * std::cos(angle)};
      },
      centre, plain);
  // Side-to-side pans of half a target width per frame at their fastest, blurred.
  add(
      "fast pans with motion blur", 120,
      [](double s) {
        // The eye and the point looked at swing in phase, so the camera mostly slides sideways
        // instead of circling the target.
        return Vec3{0.35 * std::sin(2.0 * kPi * 3.0 * s), 0.05 * std::sin(2.0 * kPi * s), -1.6};
      },
      [](double s) {
        return Vec3{0.25 * std::sin(2.0 * kPi * 3.0 * s), 0.0, 0.0};
      },
      [](double s, int) {
        FrameEffects effects;
        // Magnitude of the derivative of the swing above, scaled to 0..1. It must keep the same
        // three cycles, or the blur would no longer peak where the motion does. At the turning
        // points it is 0 and the frame is drawn from a single pose.
        const double speed = std::abs(std::cos(2.0 * kPi * 3.0 * s));
        effects.blurSamples = speed > 0.5 ? 7 : (speed > 0.2 ? 3 : 1);
        return effects;
      });
  // The light drops to 45 % and comes back.
  add(
      "lighting change", 120,
      [](double s) {
        return Vec3{0.3 * std::sin(kPi * s), 0.1, -1.7};
      },
      centre,
      [](double s, int) {
        FrameEffects effects;
        // Rises over s = 0.2 to 0.45, holds until 0.65 and is back to 0 at 0.9. At full dim the
        // gain is 0.45 and the offset 20, so grey 200 becomes 110.
        const double dim = smoothStep((s - 0.2) / 0.25) - smoothStep((s - 0.65) / 0.25);
        effects.gain = 1.0 - 0.55 * dim;
        effects.offset = 20.0 * dim;
        return effects;
      });
  // A hand covers up to 45 % of the target from its left edge.
  add(
      "partial occlusion", 120,
      [](double s) {
        return Vec3{-0.2 * std::sin(kPi * s), 0.05, -1.5};
      },
      centre,
      [](double s, int) {
        FrameEffects effects;
        // The cover grows over s = 0.25 to 0.45, stays at 0.45 until 0.7 and is gone at 0.9.
        effects.occludedShare = 0.45 * (smoothStep((s - 0.25) / 0.2) - smoothStep((s - 0.7) / 0.2));
        return effects;
      });
  // The camera turns away until the target has left the view, then back.
  add(
      "leaving and coming back", 120,
      [](double) {
        return Vec3{0.0, 0.0, -1.6};
      },
      [](double s) {
        // Fully away between s = 0.4 and 0.6. Looking at x = 2.5 from 1.6 in front turns the view
        // about 57 degrees, while the target's near edge lies at about 17 degrees, beyond the 30
        // degree half field of view.
        const double away = smoothStep((s - 0.2) / 0.2) - smoothStep((s - 0.6) / 0.2);
        return Vec3{2.5 * away, 0.0, 0.0};
      },
      plain);
  return sequences;
}

std::vector<SequenceSpec> makePhoneSequences() {
  // A phone held in the hand: slow sinusoids of a third to one hertz at 30 frames a second.
  const auto sway = [](int i, double amplitude) {
    const double t = i;
    return Vec3{amplitude * (std::sin(0.071 * t) + 0.4 * std::sin(0.193 * t + 1.3)),
                amplitude * (0.6 * std::sin(0.057 * t + 0.7) + 0.3 * std::sin(0.171 * t)),
                amplitude * 0.3 * std::sin(0.041 * t + 2.1)};
  };
  // Auto exposure and white balance hunting: slow drifts and one step where the light changes.
  const auto drift = [](int i, int step) {
    FrameEffects effects;
    // With a centred shutter of 0.8, the five poses lie at -0.4, -0.2, 0, 0.2 and 0.4 frames
    // around the frame's own pose.
    effects.blurSamples = 5;
    effects.shutter = 0.8;
    effects.centredShutter = true;
    const double t = i;
    // Falls over the 8 frames from `step`, holds until step + 40 and recovers over the next 12. At
    // its deepest it multiplies the gain by 0.7.
    const double dip = smoothStep((t - step) / 8.0) - smoothStep((t - step - 40.0) / 12.0);
    effects.gain = (1.0 + 0.12 * std::sin(0.043 * t + 0.4)) * (1.0 - 0.3 * dip) *
                   (1.0 + 0.04 * std::sin(0.029 * t + 2.0));  // the last: white balance in luma
    effects.offset = 6.0 * std::sin(0.061 * t);
    // Both casts share the phase of the last gain factor, so colour and brightness drift together.
    // render works on grey and does not read them.
    effects.castU = static_cast<int>(std::lround(10.0 * std::sin(0.029 * t + 2.0)));
    effects.castV = static_cast<int>(std::lround(-8.0 * std::sin(0.029 * t + 2.0)));
    return effects;
  };
  std::vector<SequenceSpec> sequences;
  // Unlike the one in makeSequences, this adds no shake to the eye: the path functions receive the
  // frame number and add their own sway.
  const auto add = [&](const std::string& name, int frames, auto eyeAt, auto lookAtAt,
                       int lightStep) {
    SequenceSpec spec;
    spec.name = name;
    spec.frames = frames;
    spec.phone = true;
    spec.targetAspect = 3.4;
    for (int i = 0; i < frames; ++i) {
      const double s = frames > 1 ? static_cast<double>(i) / (frames - 1) : 0.0;
      const Vec3 eye = eyeAt(s, i);
      // The offset of 37 frames keeps the turning of the phone out of step with the hand movement,
      // which uses the same sway at frame i.
      const Vec3 turn = sway(i + 37, 0.05);
      const Vec3 lookAt = lookAtAt(s, i);
      spec.eyes.push_back(eye);
      spec.lookAts.push_back({lookAt[0] + turn[0], lookAt[1] + turn[1], lookAt[2]});
      spec.rolls.push_back(0.04 * std::sin(0.05 * i + 0.3));
      spec.effects.push_back(drift(i, lightStep));
    }
    sequences.push_back(std::move(spec));
  };
  const auto centre = [](double, int) { return Vec3{0.0, 0.0, 0.0}; };
  // From 3.6 target widths (about 150 px wide) to 1.9 (about 290 px), 20 degrees off the
  // target's normal.
  add(
      "phone: slow approach", 180,
      [&](double s, int i) {
        const double d = 3.6 - 1.7 * smoothStep(s);
        const double angle = 20.0 * kPi / 180.0;
        const Vec3 hand = sway(i, 0.03);
        // World y points down, so a negative y places the eye above the target's centre.
        return Vec3{d * std::sin(angle) + hand[0], -0.15 * d + hand[1], -d * std::cos(angle) + hand[2]};
      },
      centre, 90);
  // About 240 px wide, the view turning between 5 and 35 degrees off the normal while the
  // phone sways the target 70 px either side of the centre.
  add(
      "phone: handheld sway", 180,
      [&](double s, int i) {
        const double d = 2.3;
        // One full cycle over the sequence, from 20 degrees up to 35, down to 5 and back.
        const double angle = (20.0 + 15.0 * std::sin(2.0 * kPi * s)) * kPi / 180.0;
        const Vec3 hand = sway(i, 0.04);
        return Vec3{d * std::sin(angle) + hand[0], -0.2 + hand[1], -d * std::cos(angle) + hand[2]};
      },
      [](double, int i) {
        // The horizontal swing repeats about every 70 frames. 0.3 units seen from 2.3 away is
        // roughly 72 pixels.
        return Vec3{0.3 * std::sin(0.09 * i), 0.05 * std::sin(0.13 * i), 0.0};
      },
      60);
  // About 210 px wide; the phone turns slowly (a second and a half each way) until the target
  // has left the frame, and back.
  add(
      "phone: out of view and back", 240,
      [&](double, int i) {
        const Vec3 hand = sway(i, 0.03);
        return Vec3{0.4 + hand[0], -0.25 + hand[1], -2.6 + hand[2]};
      },
      [](double s, int) {
        // The view turns back over frames 143 to 191, so the light step at frame 160 hits while
        // the target is returning.
        const double away = smoothStep((s - 0.2) / 0.2) - smoothStep((s - 0.6) / 0.2);
        return Vec3{2.0 * away, 0.0, 0.0};
      },
      160);
  return sequences;
}

velmar::Layer<unsigned char> wideStrip(const velmar::Layer<unsigned char>& photo, double aspect) {
  // A photo 1000 pixels wide at ratio 3.4 gives a strip 294 high. A photo shorter than that is
  // used at its full height, and the strip is then wider in proportion than asked for. The aspect
  // must not be zero.
  const int height = std::clamp(static_cast<int>(std::lround(photo.width / aspect)), 1, photo.height);
  // A printed box face has texture all over: the band with the most strong edges.
  std::vector<int> edges(static_cast<std::size_t>(photo.height), 0);
  // Border rows and columns are skipped because the differences need a neighbour on both sides;
  // border rows therefore count as having no edges.
  for (int y = 1; y + 1 < photo.height; ++y) {
    const unsigned char* row = photo.row(y);
    for (int x = 1; x + 1 < photo.width; ++x) {
      const int dx = std::abs(row[x + 1] - row[x - 1]);
      const int dy = std::abs(photo.row(y + 1)[x] - photo.row(y - 1)[x]);
      if (dx + dy > 48) ++edges[static_cast<std::size_t>(y)];
    }
  }
  int top = 0;
  // Below any possible sum, so the first band is accepted even in a photo without edges. On a tie
  // the topmost band wins.
  long best = -1;
  for (int t = 0; t + height <= photo.height; t += 2) {
    long sum = 0;
    for (int y = t; y < t + height; ++y) sum += edges[static_cast<std::size_t>(y)];
    if (sum > best) {
      best = sum;
      top = t;
    }
  }
  velmar::Layer<unsigned char> strip(photo.width, height);
  for (int y = 0; y < height; ++y) {
    std::copy(photo.row(top + y), photo.row(top + y) + photo.width, strip.row(y));
  }
  return strip;
}

SequenceRenderer::SequenceRenderer(const velmar::Layer<unsigned char>& target,
                                   const velmar::Layer<unsigned char>& background)
    : target_(target), background_(background) {
  // Dividing by 360 instead of 180 converts to radians and halves the angle in one step. The
  // result is about 554 pixels, so a target seen face on from 2.3 units away spans about 241
  // pixels on its longer side.
  focal_ = (kWidth / 2.0) / std::tan(kFieldOfViewDegrees * kPi / 360.0);
  unitsPerPixel_ = 1.0 / std::max(target_.width, target_.height);
}

// Accepts fractional indices so that blur can sample between frames. Positions outside the
// sequence are clamped, so shutter samples before the first frame repeat its pose. The spec must
// hold at least one frame.
CameraPose SequenceRenderer::poseAt(const SequenceSpec& spec, double index) const {
  const int last = spec.frames - 1;
  index = std::clamp(index, 0.0, static_cast<double>(last));
  const int i0 = static_cast<int>(std::floor(index));
  // On the last frame both indices are the same, which avoids reading past the end.
  const int i1 = std::min(i0 + 1, last);
  const double s = index - i0;
  const Vec3 eye =
      lerp(spec.eyes[static_cast<std::size_t>(i0)], spec.eyes[static_cast<std::size_t>(i1)], s);
  const Vec3 lookAt = lerp(spec.lookAts[static_cast<std::size_t>(i0)],
                           spec.lookAts[static_cast<std::size_t>(i1)], s);
  const double roll = spec.rolls[static_cast<std::size_t>(i0)] * (1 - s) +
                      spec.rolls[static_cast<std::size_t>(i1)] * s;
  // Camera axes: z forward, y along the world's +y (down in the target image), x right.
  const Vec3 z = unit({lookAt[0] - eye[0], lookAt[1] - eye[1], lookAt[2] - eye[2]});
  // The view must not point straight along world y, where this cross product is zero and has no
  // direction.
  const Vec3 x0 = unit(cross({0.0, 1.0, 0.0}, z));
  const Vec3 y0 = cross(z, x0);
  const Vec3 x = {std::cos(roll) * x0[0] + std::sin(roll) * y0[0],
                  std::cos(roll) * x0[1] + std::sin(roll) * y0[1],
                  std::cos(roll) * x0[2] + std::sin(roll) * y0[2]};
  // Recomputed from the rolled x axis so that the three axes stay perpendicular.
  const Vec3 y = cross(z, x);
  CameraPose pose;
  pose.rotation = {x[0], x[1], x[2], y[0], y[1], y[2], z[0], z[1], z[2]};
  for (int r = 0; r < 3; ++r) {
    // Translation is -R * eye, which puts the eye at the camera's origin.
    pose.translation[static_cast<std::size_t>(r)] =
        -(pose.rotation[static_cast<std::size_t>(3 * r)] * eye[0] +
          pose.rotation[static_cast<std::size_t>(3 * r + 1)] * eye[1] +
          pose.rotation[static_cast<std::size_t>(3 * r + 2)] * eye[2]);
  }
  return pose;
}

// K [R | t] A for the plane point (px, py) -> world (u (px - cx), u (py - cy), depth).
static Homography planeHomography(const CameraPose& pose, double focal, double units,
                                  double centreX, double centreY, double depth) {
  const auto& R = pose.rotation;
  const auto& t = pose.translation;
  Homography camera{};
  for (int r = 0; r < 3; ++r) {
    const double a = R[static_cast<std::size_t>(3 * r)];
    const double b = R[static_cast<std::size_t>(3 * r + 1)];
    const double c = R[static_cast<std::size_t>(3 * r + 2)];
    // A plane point has fixed depth, so only the first two rotation columns scale with the pixel
    // coordinates. Everything constant (the centring, the depth and the translation) goes into the
    // third column.
    camera[static_cast<std::size_t>(3 * r)] = a * units;
    camera[static_cast<std::size_t>(3 * r + 1)] = b * units;
    camera[static_cast<std::size_t>(3 * r + 2)] =
        -a * units * centreX - b * units * centreY + c * depth + t[static_cast<std::size_t>(r)];
  }
  const double cx = SequenceRenderer::kWidth / 2.0, cy = SequenceRenderer::kHeight / 2.0;
  Homography h{};
  for (int c = 0; c < 3; ++c) {
    const double X = camera[static_cast<std::size_t>(c)];
    const double Y = camera[static_cast<std::size_t>(3 + c)];
    const double Z = camera[static_cast<std::size_t>(6 + c)];
    // Applies the focal length and moves the origin to the frame centre. The last row stays the
    // camera-space depth and is not normalised, so w > 0 means in front of the camera; render
    // relies on that sign.
    h[static_cast<std::size_t>(c)] = focal * X + cx * Z;
    h[static_cast<std::size_t>(3 + c)] = focal * Y + cy * Z;
    h[static_cast<std::size_t>(6 + c)] = Z;
  }
  return h;
}

Homography SequenceRenderer::targetHomography(const CameraPose& pose) const {
  return planeHomography(pose, focal_, unitsPerPixel_, target_.width / 2.0, target_.height / 2.0,
                         0.0);
}

// Works backwards, mapping each frame pixel into the target and, where that misses, into the
// background, so no holes appear. Values are added to `sum`, which the caller must have zeroed
// before the first pose.
void SequenceRenderer::drawPose(const CameraPose& pose, double occludedShare,
                                std::vector<double>& sum) const {
  Homography toTarget{}, toBackground{};
  if (!invert(targetHomography(pose), toTarget)) return;
  const double backgroundUnits = kBackgroundWidth / background_.width;
  if (!invert(planeHomography(pose, focal_, backgroundUnits, background_.width / 2.0,
                              background_.height / 2.0, kBackgroundDepth),
              toBackground)) {
    return;
  }
  // Measured in target pixels, so the cover sticks to the target and follows its perspective.
  const double occludedUpTo = occludedShare * target_.width;
  for (int v = 0; v < kHeight; ++v) {
    for (int u = 0; u < kWidth; ++u) {
      double value = 0.0;
      // With the unnormalised inverse this is 1 / depth, so the test for w > 0 below drops points
      // behind the camera. It comes first there, which keeps a division by zero from reaching the
      // lookup.
      const double w = toTarget[6] * u + toTarget[7] * v + toTarget[8];
      const double tx = (toTarget[0] * u + toTarget[1] * v + toTarget[2]) / w;
      const double ty = (toTarget[3] * u + toTarget[4] * v + toTarget[5]) / w;
      bool drawn = false;
      if (w > 0.0 && sample(target_, tx, ty, value)) {
        drawn = true;
        // The occluder: a dark hand-like flat patch with a soft texture.
        if (tx < occludedUpTo) value = 70.0 + 20.0 * std::sin(0.05 * tx + 0.08 * ty);
      }
      if (!drawn) {
        const double wb = toBackground[6] * u + toBackground[7] * v + toBackground[8];
        const double bx = (toBackground[0] * u + toBackground[1] * v + toBackground[2]) / wb;
        const double by = (toBackground[3] * u + toBackground[4] * v + toBackground[5]) / wb;
        // Folding the coordinates keeps them within the photograph, so the background fills the
        // frame however far the camera turns.
        sample(background_, mirrored(bx, background_.width), mirrored(by, background_.height),
               value);
      }
      sum[static_cast<std::size_t>(v * kWidth + u)] += value;
    }
  }
}

void SequenceRenderer::render(const SequenceSpec& spec, int index, std::uint32_t noiseSeed,
                              velmar::Layer<unsigned char>& frame, FrameTruth& truth) const {
  const FrameEffects& effects = spec.effects[static_cast<std::size_t>(index)];
  // Kept in double until all poses are added, so rounding happens once per pixel.
  std::vector<double> sum(static_cast<std::size_t>(kWidth * kHeight), 0.0);
  const int samples = std::max(1, effects.blurSamples);
  for (int k = 0; k < samples; ++k) {
    // The shutter spans the end of the step from the previous frame, or is centred on the
    // frame's pose (then the truth is the middle of the blur).
    const double opens = index - (effects.centredShutter ? 0.5 : 1.0) * effects.shutter;
    // For frame 10 with a shutter of 0.5 and three samples the poses are at 9.5, 9.75 and 10. A
    // single sample uses the frame's own pose, which also avoids dividing by zero.
    const double at = samples == 1 ? index : opens + effects.shutter * k / (samples - 1);
    drawPose(poseAt(spec, at), effects.occludedShare, sum);
  }
  if (frame.width != kWidth || frame.height != kHeight) {
    frame = velmar::Layer<unsigned char>(kWidth, kHeight);
  }
  // Seeded on each call, so the same seed repeats the same noise; frames that should differ in
  // noise need different seeds. The noise is added after averaging, so blur does not smooth it.
  std::mt19937 rng(noiseSeed);
  std::normal_distribution<double> noise(0.0, kNoiseSigma);
  for (int v = 0; v < kHeight; ++v) {
    for (int u = 0; u < kWidth; ++u) {
      const double value = sum[static_cast<std::size_t>(v * kWidth + u)] / samples;
      frame.row(v)[u] = static_cast<unsigned char>(
          std::clamp(std::lround(effects.gain * value + effects.offset + noise(rng)), 0L, 255L));
    }
  }

  // Taken at the frame's own index. With the default shutter this is the last pose of the blur,
  // not its middle.
  const CameraPose pose = poseAt(spec, index);
  truth.homography = targetHomography(pose);
  truth.corners = mapCorners(truth.homography, target_.width, target_.height);
  const Homography& h = truth.homography;
  // A corner at or behind the camera plane would flip through the division by w and make the
  // outline meaningless, so one such corner sets coverage to 0.
  bool inFront = true;
  for (const auto& [x, y] : {std::array<double, 2>{0, 0},
                             {1.0 * target_.width, 0},
                             {1.0 * target_.width, 1.0 * target_.height},
                             {0, 1.0 * target_.height}}) {
    if (!(h[6] * x + h[7] * y + h[8] > 0.0)) inFront = false;
  }
  truth.coverage =
      inFront ? clippedArea({truth.corners.begin(), truth.corners.end()}, kWidth, kHeight) /
                    (kWidth * kHeight)
              : 0.0;
  int seen = 0;
  for (int j = 0; j < kVisibilityGrid; ++j) {
    for (int i = 0; i < kVisibilityGrid; ++i) {
      // Samples sit at cell centres: a target 400 wide is sampled at x = 10, 30, 50 and so on.
      // With 0.45 covered, the nine columns below 180 are skipped and at most 0.55 remains
      // visible.
      const double x = (i + 0.5) * target_.width / kVisibilityGrid;
      const double y = (j + 0.5) * target_.height / kVisibilityGrid;
      // Must match the occluder test in drawPose, or the visible share would disagree with the
      // pixels.
      if (x < effects.occludedShare * target_.width) continue;
      const double w = h[6] * x + h[7] * y + h[8];
      if (!(w > 0.0)) continue;
      const double u = (h[0] * x + h[1] * y + h[2]) / w;
      const double v = (h[3] * x + h[4] * y + h[5]) / w;
      if (u >= 0.0 && v >= 0.0 && u < kWidth && v < kHeight) ++seen;
    }
  }
  // Divided by the full grid, so samples that are covered, behind the camera or outside the frame
  // all count as not visible.
  truth.visible = static_cast<double>(seen) / (kVisibilityGrid * kVisibilityGrid);
}

}  // namespace tracking_accuracy
