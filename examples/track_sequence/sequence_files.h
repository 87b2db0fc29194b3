#pragma once

// What the tracking example reads and writes besides the SDK's objects: the ground-truth
// file, JSON numbers and strings, frame geometry, image folders, the targets' zip archive and
// the overlay pictures. Standard library, jsoncpp, FreeImage and minizip only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace track_sequence {

using Corners = std::array<std::array<double, 2>, 4>;

// A number with 9 significant digits; null for a value that is not finite.
std::string jsonNumber(double value);
// A quoted JSON string.
std::string jsonString(const std::string& text);

struct TruthFrame {
  int64_t frame = 0;
  std::string file;
  // Target to camera, column-major; camera x right, y down, z forward; target origin at its
  // centre, x right and y down as in the image, its longer side 1.
  std::array<double, 16> pose{};
  double visible = 0.0;  // the visible fraction of the target's area in the frame
};

struct GroundTruth {
  int width = 0;
  int height = 0;
  double fov = 0.0;  // horizontal, degrees
  double fx = 0.0;
  double fy = 0.0;
  double cx = 0.0;
  double cy = 0.0;
  std::string target;  // the target image's file name
  std::string trajectory;
  uint64_t seed = 0;
  std::vector<TruthFrame> frames;  // indexed by frame

  const TruthFrame* at(int64_t frame) const {
    return frame >= 0 && frame < static_cast<int64_t>(frames.size()) ? &frames[frame] : nullptr;
  }
};

// The header line of a ground-truth file, and one frame's line.
std::string groundTruthHeader(const GroundTruth& truth);
std::string groundTruthLine(const TruthFrame& frame);
// Null with a reason for a file that cannot be read or a line that does not parse.
std::optional<GroundTruth> readGroundTruth(const std::string& path, std::string* reason);

// The corners (0,0), (w,0), (w,h), (0,h) of a target whose sides are `scaleX` x `scaleY`
// (longer side 1) seen with `pose`, in frame pixels.
Corners projectTarget(const GroundTruth& truth, const std::array<double, 16>& pose,
                      double scaleX, double scaleY);
// The largest of the four corner distances.
double cornerError(const Corners& a, const Corners& b);
// The angle between the rotations of two column-major poses, degrees.
double rotationErrorDegrees(const std::array<double, 16>& a, const std::array<double, 16>& b);
// The part of a quadrilateral's area inside the frame [0, width] x [0, height].
double visibleFraction(const Corners& corners, int width, int height);

// Image files (".png", ".jpg", ".jpeg", any case) of a folder in replay order: runs of
// digits compare as numbers ("f2" before "f10"). Null when the folder cannot be listed.
std::optional<std::vector<std::string>> listImageFiles(const std::string& folder);
bool naturalLess(const std::string& a, const std::string& b);

// The file's stem: its name without folder and last extension.
std::string fileStem(const std::string& path);
// A file:// URL of an absolute path, every byte but unreserved ones and "/" percent-encoded.
std::string fileUrl(const std::string& absolutePath);

// A zip archive holding the files under their own names; false with a reason.
bool writeZip(const std::string& zipPath, const std::vector<std::string>& files,
              std::string* reason);

// An RGB picture, rows tight, top row first.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;
};
// Null when the file cannot be decoded.
std::optional<Picture> readPicture(const std::string& path);
bool writePng(const std::string& path, const Picture& picture);

struct Outline {
  Corners corners{};
  std::string name;
  std::array<uint8_t, 3> colour{0, 255, 0};
};
// Draws the outlines and their names on the picture.
void drawOutlines(Picture& picture, const std::vector<Outline>& outlines);

// Nearest-rank percentile (0 to 100) of unsorted values; 0 for none.
double percentile(std::vector<double> values, double percent);

}  // namespace track_sequence
