#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"

namespace tracking_accuracy {

using Homography = std::array<double, 9>;  // row-major, target pixels -> frame pixels
using Corners = std::array<std::array<double, 2>, 4>;

// A pinhole camera pose: world-to-camera rotation (row-major) and translation. The world holds
// the target on the plane z = 0 (target pixels scaled to `metres per pixel`, x right, y down as
// in the target image, centred on the target) and a background plane further back.
struct CameraPose {
  std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::array<double, 3> translation{0, 0, 0};
};

// How one frame of a sequence is drawn besides the camera pose.
struct FrameEffects {
  int blurSamples = 1;  // poses averaged between the previous frame's and this one's
  double gain = 1.0;    // grey = gain * grey + offset
  double offset = 0.0;
  double occludedShare = 0.0;  // share of the target's width covered from its left edge
  double shutter = 0.5;        // share of a frame step the shutter spans, ending at the frame
  bool centredShutter = false;  // the shutter centred on the frame's pose instead
  int castU = 0;               // white-balance cast in the chroma planes of phone video
  int castV = 0;
};

// One frame's ground truth.
struct FrameTruth {
  Homography homography{};
  Corners corners{};
  double coverage = 0.0;  // target area inside the frame / frame area (occlusion ignored)
  double visible = 0.0;   // share of the target's area inside the frame and not occluded
};

// A handheld camera path around a target placed in front of another photograph, rendered
// frame by frame at 640 x 480 (60 degree horizontal field of view) with noise.
struct SequenceSpec {
  std::string name;
  int frames = 0;
  // Camera centre (world units: the target's longer side spans 1) and the point looked at,
  // per frame, with a roll in radians; filled by makeSequences.
  std::vector<std::array<double, 3>> eyes;
  std::vector<std::array<double, 3>> lookAts;
  std::vector<double> rolls;
  std::vector<FrameEffects> effects;
  // Phone video: the target is a wide strip of the photograph (this width-to-height ratio) and
  // the frames go through an H.264 encode and decode at a phone's bit rate.
  bool phone = false;
  double targetAspect = 0.0;
};

// The camera paths of the tool: approach from far, a steep approach, fast pans with motion
// blur, a lighting change, partial occlusion, and the target leaving the view and coming back.
std::vector<SequenceSpec> makeSequences();

// Handheld phone video of a wide, small target (3.4:1, 150 to 300 px wide in the frame): a
// slow approach, a sway with motion blur along the motion, and the target swayed out of view
// and back; exposure and white balance drift throughout.
std::vector<SequenceSpec> makePhoneSequences();

// The strip of a photograph with the given width-to-height ratio (the whole width) where the
// photograph has the most strong edges.
velmar::Layer<unsigned char> wideStrip(const velmar::Layer<unsigned char>& photo, double aspect);

// Renders sequences of one target (grey, any size) in front of one background photograph.
class SequenceRenderer {
 public:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;
  static constexpr double kFieldOfViewDegrees = 60.0;

  SequenceRenderer(const velmar::Layer<unsigned char>& target,
                   const velmar::Layer<unsigned char>& background);

  double focal() const { return focal_; }
  int targetWidth() const { return target_.width; }
  int targetHeight() const { return target_.height; }

  // Frame `index` of the sequence and its truth; `noiseSeed` draws the sensor noise.
  void render(const SequenceSpec& spec, int index, std::uint32_t noiseSeed,
              velmar::Layer<unsigned char>& frame, FrameTruth& truth) const;

 private:
  CameraPose poseAt(const SequenceSpec& spec, double index) const;
  // Target pixels -> frame pixels for a pose.
  Homography targetHomography(const CameraPose& pose) const;
  void drawPose(const CameraPose& pose, double occludedShare, std::vector<double>& sum) const;

  velmar::Layer<unsigned char> target_;
  velmar::Layer<unsigned char> background_;
  double focal_ = 0.0;
  double unitsPerPixel_ = 0.0;  // world units per target pixel
};

// Target corners (0,0), (w,0), (w,h), (0,h) under a homography.
Corners mapCorners(const Homography& homography, int width, int height);

}  // namespace tracking_accuracy
