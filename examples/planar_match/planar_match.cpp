#include "examples/planar_match/planar_match.h"

#include <FreeImage.h>
#include <TooN/se3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <vector>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_feature_detector.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/foundation/compute/level.h"

namespace planar_match {
namespace {

using velmar::BaseLayer;
using velmar::InterestPoint;
using velmar::Layer;
using velmar::PointMatch;

constexpr float kRatio = 0.8f;           // best / second-best Hamming distance
constexpr int kOrientationWindows = 12;  // 30 degree window for the orientation vote
constexpr int kClusterTestSize = 8;      // clusters this large must agree in scale
constexpr int kRansacIterations = 300;
constexpr float kFieldOfView = 60.0f;  // degrees, horizontal; any plausible value works

struct Features {
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;  // one row of descriptor bytes per point
};

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A packed copy, since the extractors take mutable or packed images.
Layer<unsigned char> packedCopy(const BaseLayer<unsigned char>& image) {
  Layer<unsigned char> copy(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(copy.pixelAddress(0, y), image.pixelAddress(0, y),
                static_cast<std::size_t>(image.width));
  }
  return copy;
}

bool extractFeatures(const BaseLayer<unsigned char>& image, FeatureKind kind, int budget,
                     Features& out) {
  Layer<unsigned char> grey = packedCopy(image);
  if (kind == FeatureKind::Brisk) {
    briskyBusiness::BriskFeatureDetector(30, 3, 1.0f).detect(grey, out.points);
    briskyBusiness::BriskDescriptorExtractor().computeDescriptors(grey, out.points,
                                                                  out.descriptors);
    return static_cast<int>(out.points.size()) == out.descriptors.height || out.points.empty();
  }
  // Two-thirds steps: the finer scale spacing matches more points between target and scene,
  // and coarse levels place points less precisely than a halving pyramid's do.
  std::vector<velmar::Level> levels(5);
  std::vector<int> radius(levels.size(), 8);
  std::vector<int> thresholds(levels.size(), 20);
  return cmp::extractFrameFeatures(false, grey, levels, out.points, out.descriptors, radius,
                                   thresholds, budget, nullptr, nullptr, false, false);
}

int hamming(const unsigned char* a, const unsigned char* b, int bytes) {
  int distance = 0;
  int i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    distance += __builtin_popcountll(x ^ y);
  }
  for (; i < bytes; ++i) distance += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
  return distance;
}

// For every target descriptor, its nearest scene descriptor when it beats the second nearest
// by the ratio.
std::vector<PointMatch> matchDescriptors(const Features& target, const Features& scene) {
  std::vector<PointMatch> matches;
  const int bytes = target.descriptors.width;
  if (bytes != scene.descriptors.width || bytes <= 0) return matches;
  const int sceneCount = static_cast<int>(scene.points.size());
  for (int q = 0; q < static_cast<int>(target.points.size()); ++q) {
    const unsigned char* query = target.descriptors.pixelAddress(0, q);
    int best = -1, bestDistance = bytes * 8 + 1, secondDistance = bytes * 8 + 1;
    for (int t = 0; t < sceneCount; ++t) {
      const int d = hamming(query, scene.descriptors.pixelAddress(0, t), bytes);
      if (d < bestDistance) {
        secondDistance = bestDistance;
        bestDistance = d;
        best = t;
      } else if (d < secondDistance) {
        secondDistance = d;
      }
    }
    if (best < 0) continue;
    const float ratio =
        secondDistance > 0 ? static_cast<float>(bestDistance) / secondDistance : 1.0f;
    if (ratio < kRatio) {
      matches.push_back({q, best, static_cast<float>(bestDistance), ratio});
    }
  }
  return matches;
}

std::vector<PointMatch> filterMatches(const Features& target, const Features& scene,
                                      const std::vector<PointMatch>& matches) {
  std::vector<PointMatch> oriented;
  velmar::filterMatchesByOrientation(target.points, scene.points, matches, oriented, true,
                                     kOrientationWindows);
  std::vector<std::vector<PointMatch>> groups;
  velmar::clusterMatches(target.points, scene.points, oriented, groups, kClusterTestSize);
  std::vector<PointMatch> largest;
  for (auto& group : groups) {
    if (group.size() > largest.size()) largest = std::move(group);
  }
  return largest;
}

bool allFinite(const std::array<float, 9>& m) {
  return std::all_of(m.begin(), m.end(), [](float v) { return std::isfinite(v); });
}

void appendNumber(std::ostringstream& out, double value) {
  if (std::isfinite(value)) {
    out << value;
  } else {
    out << "null";
  }
}

void blend(Layer<unsigned char>& rgb, int x, int y) {
  if (x < 0 || y < 0 || x >= rgb.width || y >= rgb.height) return;
  unsigned char* p = rgb.pixelAddress(x, y);
  p[0] = 0;
  p[1] = 255;
  p[2] = 0;
}

}  // namespace

MatchResult matchPlanarTarget(const BaseLayer<unsigned char>& target,
                              const BaseLayer<unsigned char>& scene, FeatureKind kind) {
  MatchResult result;
  if (target.width <= 0 || target.height <= 0 || scene.width <= 0 || scene.height <= 0 ||
      target.channels != 1 || scene.channels != 1) {
    return result;
  }

  auto start = std::chrono::steady_clock::now();
  Features targetFeatures, sceneFeatures;
  const bool extracted = extractFeatures(target, kind, 1000, targetFeatures) &&
                         extractFeatures(scene, kind, 1500, sceneFeatures);
  result.featuresMilliseconds = millisecondsSince(start);
  if (!extracted) return result;

  start = std::chrono::steady_clock::now();
  const std::vector<PointMatch> kept =
      filterMatches(targetFeatures, sceneFeatures, matchDescriptors(targetFeatures, sceneFeatures));
  result.matches = static_cast<int>(kept.size());
  result.matchingMilliseconds = millisecondsSince(start);

  start = std::chrono::steady_clock::now();
  std::vector<velmar::Point2d_<float>> targetPoints, scenePoints;
  for (const PointMatch& m : kept) {
    const auto& t = targetFeatures.points[static_cast<std::size_t>(m.queryIndex)].coordsPixel;
    const auto& s = sceneFeatures.points[static_cast<std::size_t>(m.trainIndex)].coordsPixel;
    targetPoints.emplace_back(t[0], t[1]);
    scenePoints.emplace_back(s[0], s[1]);
  }
  velmar::HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = kRansacIterations;
  description.targetWidth = target.width;
  description.targetHeight = target.height;
  description.cameraWidth = scene.width;
  description.cameraHeight = scene.height;
  description.fieldOfView = kFieldOfView;
  description.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
      kFieldOfView, zentavio::sdk::Size<int>(scene.width, scene.height),
      zentavio::sdk::CameraPosition::Back, 5, 1);

  velmar::HomographyPoseEstimator estimator;
  std::vector<int32_t> inlierFlags;
  TooN::SE3<float> pose;
  result.estimated = estimator.estimatePoseFromPoints(targetPoints, scenePoints, {}, inlierFlags,
                                                      pose, false, description);
  result.estimationMilliseconds = millisecondsSince(start);
  if (result.estimated) {
    result.inliers = static_cast<int>(std::count(inlierFlags.begin(), inlierFlags.end(), 1));
    result.homography = estimator.cameraHomography;
    const float w = static_cast<float>(target.width), h = static_cast<float>(target.height);
    const std::vector<velmar::PlanePoint> corners = {
        {0.0f, 0.0f, 1.0f}, {w, 0.0f, 1.0f}, {w, h, 1.0f}, {0.0f, h, 1.0f}};
    std::vector<velmar::PlanePoint> mapped;
    velmar::transformPointsByHomography(corners, mapped, result.homography);
    for (int i = 0; i < 4; ++i) result.corners[i] = {mapped[i][0], mapped[i][1]};

    const velmar::ImageRecognitionConfiguration configuration;
    const float needed =
        static_cast<float>(configuration.NUM_INLIERS) * configuration.INLIER_FACTOR;
    result.found = allFinite(result.homography) && static_cast<float>(result.inliers) >= needed &&
                   velmar::isQuadSimple(corners, result.homography);
  }
  return result;
}

std::string toJson(const MatchResult& result) {
  std::ostringstream out;
  out.precision(9);
  out << "{\"found\": " << (result.found ? "true" : "false") << ", \"matches\": " << result.matches
      << ", \"inliers\": " << result.inliers << ", \"homography\": [";
  for (int i = 0; i < 9; ++i) {
    if (i > 0) out << ", ";
    appendNumber(out, result.estimated ? result.homography[i] : NAN);
  }
  out << "], \"corners\": [";
  for (int i = 0; i < 4; ++i) {
    out << (i > 0 ? ", [" : "[");
    appendNumber(out, result.estimated ? result.corners[i][0] : NAN);
    out << ", ";
    appendNumber(out, result.estimated ? result.corners[i][1] : NAN);
    out << "]";
  }
  out.precision(4);
  out << "], \"milliseconds\": {\"features\": ";
  appendNumber(out, result.featuresMilliseconds);
  out << ", \"matching\": ";
  appendNumber(out, result.matchingMilliseconds);
  out << ", \"estimation\": ";
  appendNumber(out, result.estimationMilliseconds);
  out << "}}";
  return out.str();
}

void toGrey(const BaseLayer<unsigned char>& source, Layer<unsigned char>& grey) {
  if (source.channels == 1) {
    grey = packedCopy(source);
  } else {
    velmar::convertToGrey(source, grey);
  }
}

void drawOutline(const BaseLayer<unsigned char>& scene,
                 const std::array<std::array<float, 2>, 4>& corners, Layer<unsigned char>& rgb) {
  rgb = Layer<unsigned char>(scene.width, scene.height, nullptr, velmar::BufferType::Rgb);
  for (int y = 0; y < scene.height; ++y) {
    const unsigned char* in = scene.pixelAddress(0, y);
    unsigned char* out = rgb.pixelAddress(0, y);
    for (int x = 0; x < scene.width; ++x) {
      for (int c = 0; c < 3; ++c)
        out[3 * x + c] = in[x * scene.channels + std::min(c, scene.channels - 1)];
    }
  }
  for (int i = 0; i < 4; ++i) {
    const auto& a = corners[static_cast<std::size_t>(i)];
    const auto& b = corners[static_cast<std::size_t>((i + 1) % 4)];
    if (!std::isfinite(a[0]) || !std::isfinite(a[1]) || !std::isfinite(b[0]) ||
        !std::isfinite(b[1])) {
      continue;
    }
    // Clamp far-away corners so the step count stays bounded.
    const float limit = 4.0f * static_cast<float>(std::max(scene.width, scene.height));
    const float ax = std::clamp(a[0], -limit, limit), ay = std::clamp(a[1], -limit, limit);
    const float bx = std::clamp(b[0], -limit, limit), by = std::clamp(b[1], -limit, limit);
    const int steps =
        static_cast<int>(std::ceil(std::max(std::abs(bx - ax), std::abs(by - ay)))) + 1;
    for (int s = 0; s <= steps; ++s) {
      const float t = static_cast<float>(s) / static_cast<float>(steps);
      const int x = static_cast<int>(std::lround(ax + t * (bx - ax)));
      const int y = static_cast<int>(std::lround(ay + t * (by - ay)));
      blend(rgb, x, y);
      blend(rgb, x + 1, y);
      blend(rgb, x, y + 1);
      blend(rgb, x + 1, y + 1);
    }
  }
}

bool savePng(const BaseLayer<unsigned char>& image, const std::string& path) {
  FIBITMAP* bitmap = velmar::toImageLibraryBitmap(image);
  if (bitmap == nullptr) return false;
  // Layers keep row 0 on top; the library's bitmaps are stored bottom-up.
  const bool ok =
      FreeImage_FlipVertical(bitmap) && FreeImage_Save(FIF_PNG, bitmap, path.c_str(), 0);
  FreeImage_Unload(bitmap);
  return ok;
}

}  // namespace planar_match
