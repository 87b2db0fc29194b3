#include "examples/planar_match/planar_match.h"

#include <FreeImage.h>
#include <TooN/se3.h>
#include <Eigen/Dense>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <vector>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_feature_detector.h"
#include "engine/features/hamming_distance.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/recognition/descriptor_matching.h"
#include "engine/tracking/recognition_confirmation.h"
#include "examples/planar_match/photo_scene.h"

namespace planar_match {
namespace {

using velmar::BaseLayer;
using velmar::InterestPoint;
using velmar::Layer;
using velmar::PointMatch;

constexpr float kRatio = 0.8f;       // best / second-best Hamming distance
constexpr float kLooseRatio = 0.9f;  // when the first matches give no pose
constexpr int kLooseRansacIterations = 2000;
constexpr int kOrientationWindows = 12;  // 30 degree window for the orientation vote
constexpr int kRansacIterations = 500;
constexpr double kInlierThreshold = 3.0;  // scene pixels
constexpr int kInlierReselections = 1;
constexpr float kFieldOfView = 60.0f;  // degrees, horizontal; any plausible value works
constexpr int kTargetBudget = 1000;    // key points per image, strongest first
constexpr int kSceneBudget = 3000;
// The target is also described as seen at a slant: views squeezed to half along four
// directions (a plane turned 60 degrees), so that descriptors of strongly foreshortened scenes
// find partners; and, for small targets, whose scene points sit at scales the target's own
// points do not reach, the target and those views reduced to kReducedViewScale. Prepared once
// per target; each view adds up to kViewBudget points.
constexpr int kTiltDirections = 4;
constexpr double kTiltSqueeze = 0.5;
constexpr double kReducedViewScale = 0.5;
constexpr int kViewBudget = 600;
constexpr int kViewMargin = 8;         // pixels of plain grey around a view
constexpr int kViewSamples = 2;        // area samples per axis of a full-size view
constexpr float kViewEdgeBand = 8.0f;  // view pixels along the target's edges (in the unsqueezed
                                       // direction) where views keep no point
// Guided matching after a first pose: every target point predicted into the scene takes the
// nearest descriptor among the scene points within kGuidedRadius when it is close enough in
// absolute terms and clearly better than the runner-up there; the pose is then estimated again.
constexpr double kGuidedRadius = 8.0;          // scene pixels
constexpr double kGuidedDistanceShare = 0.25;  // largest accepted distance, share of the bits
constexpr float kGuidedRatio = 0.9f;           // best / second-best within the radius
constexpr int kGuidedCell = 16;                // grid cell of the scene point index, pixels
// A first pose with kWeakInliers or more inliers (unrelated scenes give at most the four of
// the drawn sample) but fewer than needed is matched again within kWeakGuidedRadius, then
// as a found one, and counts only when at least kConfirmedPlacements of the target's key
// points, and kConfirmedShare of those tried, are placed by patch correlation consistently.
constexpr int kWeakInliers = 5;
constexpr double kWeakGuidedRadius = 24.0;  // scene pixels
constexpr int kConfirmedPlacements = 30;
constexpr double kConfirmedShare = 0.4;
// Final placement: key-point positions carry the detectors' localisation noise (about a pixel
// on a blurred, noisy scene), which the corners inherit amplified where the points cover part
// of the target. So the target's own key points are placed again by normalised cross-correlation
// of their neighbourhood, drawn through the pose, with the scene near the predicted position:
// one round per kPatchReach entry, each estimating the pose again from the placed points.
const std::vector<int> kPatchReach = {4, 2};  // scene pixels around the prediction, per round
const std::vector<int> kWeakPatchReach = {6, 4, 2};  // for a pose still to be confirmed
constexpr double kPatchMinimumScore = 0.85;          // (correlation + 1) / 2
constexpr double kPatchInlierThreshold = 2.0;        // scene pixels
constexpr int kPatchRansacIterations = 100;          // placed points are nearly all inliers
constexpr int kBriskThreshold = 30;
// Scenes: a lower detector threshold, so that small or weakly textured targets get points, and
// the budget spread over kSpreadCell squares (strongest first in each), so that a strongly
// textured background does not take it all. The frame path detects kSpreadOversample times
// the budget and keeps the spread share of it.
constexpr int kSceneBriskThreshold = 20;
constexpr float kSpreadCell = 32.0f;  // scene pixels
constexpr int kSpreadOversample = 2;
constexpr int kBriskOctaves = 3;
// Frame features: two-thirds steps (the finer scale spacing matches more points between target
// and scene, and every level stays a plain two-thirds reduction of the previous one), a FAST
// threshold low enough for the blurred levels of small or low-contrast targets, and a
// suppression radius small enough to leave them points.
constexpr int kFrameLevels = 5;
constexpr int kFrameRadius = 4;
constexpr int kFrameThreshold = 12;
constexpr int kSceneFrameThreshold = 10;
constexpr double kFrameLevelStep = 1.5;  // level-0 pixels per pixel of the next level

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

bool isGrey(const BaseLayer<unsigned char>& image) {
  return image.width > 0 && image.height > 0 && image.channels == 1 && image.data != nullptr;
}

// Keeps the `budget` strongest key points (ties in detection order).
void keepStrongest(std::vector<InterestPoint>& points, int budget) {
  if (static_cast<int>(points.size()) <= budget) return;
  std::stable_sort(
      points.begin(), points.end(),
      [](const InterestPoint& a, const InterestPoint& b) { return a.response > b.response; });
  points.resize(static_cast<std::size_t>(budget));
}

// Indices of at most `budget` points spread over an image `width` pixels wide: every
// kSpreadCell square gives its strongest point, then its second strongest, and so on, so a
// weakly textured region keeps its points beside a strongly textured one. Ascending, so the
// points keep their order.
void keepSpread(const std::vector<InterestPoint>& points, int budget, int width,
                SpreadScratch& scratch) {
  const int count = static_cast<int>(points.size());
  std::vector<int>& kept = scratch.kept;
  kept.clear();
  if (count <= budget) {
    for (int i = 0; i < count; ++i) kept.push_back(i);
    return;
  }
  const auto at = [](std::vector<int>& v, int i) -> int& { return v[static_cast<std::size_t>(i)]; };
  const int columns = static_cast<int>(std::ceil(static_cast<float>(width) / kSpreadCell));
  scratch.cell.resize(static_cast<std::size_t>(count));
  scratch.order.resize(static_cast<std::size_t>(count));
  scratch.rank.assign(static_cast<std::size_t>(count), 0);
  for (int i = 0; i < count; ++i) {
    const auto& p = points[static_cast<std::size_t>(i)].coordsPixel;
    const int cx = std::clamp(static_cast<int>(p[0] / kSpreadCell), 0, columns - 1);
    const int cy = std::max(0, static_cast<int>(p[1] / kSpreadCell));
    at(scratch.cell, i) = cy * columns + cx;
    at(scratch.order, i) = i;
  }
  const auto stronger = [&](int a, int b) {
    const double ra = points[static_cast<std::size_t>(a)].response;
    const double rb = points[static_cast<std::size_t>(b)].response;
    return ra != rb ? ra > rb : a < b;
  };
  std::sort(scratch.order.begin(), scratch.order.end(), [&](int a, int b) {
    const int ca = at(scratch.cell, a), cb = at(scratch.cell, b);
    return ca != cb ? ca < cb : stronger(a, b);
  });
  for (int k = 1; k < count; ++k) {
    const int i = at(scratch.order, k), previous = at(scratch.order, k - 1);
    if (at(scratch.cell, i) == at(scratch.cell, previous)) {
      at(scratch.rank, i) = at(scratch.rank, previous) + 1;
    }
  }
  std::sort(scratch.order.begin(), scratch.order.end(), [&](int a, int b) {
    const int ra = at(scratch.rank, a), rb = at(scratch.rank, b);
    return ra != rb ? ra < rb : stronger(a, b);
  });
  kept.assign(scratch.order.begin(), scratch.order.begin() + budget);
  std::sort(kept.begin(), kept.end());
}

// One match per scene point: the one of smallest distance (the first of equal ones). Several
// target points, from the target and its slanted views, may pick the same scene point.
void keepOnePerScenePoint(std::vector<PointMatch>& matches, int sceneCount,
                          std::vector<int>& bestOf) {
  bestOf.assign(static_cast<std::size_t>(sceneCount), -1);
  for (int i = 0; i < static_cast<int>(matches.size()); ++i) {
    int& best = bestOf[static_cast<std::size_t>(matches[static_cast<std::size_t>(i)].trainIndex)];
    if (best < 0 || matches[static_cast<std::size_t>(i)].distance <
                        matches[static_cast<std::size_t>(best)].distance) {
      best = i;
    }
  }
  std::size_t kept = 0;
  for (int i = 0; i < static_cast<int>(matches.size()); ++i) {
    if (bestOf[static_cast<std::size_t>(matches[static_cast<std::size_t>(i)].trainIndex)] == i) {
      matches[kept++] = matches[static_cast<std::size_t>(i)];
    }
  }
  matches.resize(kept);
}

// Appends `rows` of `source` (one descriptor per row) below the rows of `descriptors`; false,
// changing nothing, when both hold rows of different widths.
bool appendRows(const Layer<unsigned char>& source, const std::vector<int>& rows,
                Layer<unsigned char>& descriptors) {
  if (rows.empty()) return true;
  if (descriptors.height > 0 && descriptors.width != source.width) return false;
  const int width = source.width;
  Layer<unsigned char> merged(width, descriptors.height + static_cast<int>(rows.size()));
  for (int y = 0; y < descriptors.height; ++y) {
    std::memcpy(merged.pixelAddress(0, y), descriptors.pixelAddress(0, y),
                static_cast<std::size_t>(width));
  }
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::memcpy(merged.pixelAddress(0, descriptors.height + static_cast<int>(k)),
                source.pixelAddress(0, rows[k]), static_cast<std::size_t>(width));
  }
  descriptors = merged;
  return true;
}

// The target's corners (0,0), (w,0), (w,h), (0,h) in the scene.
std::array<std::array<float, 2>, 4> mappedCorners(const std::array<float, 9>& homography,
                                                  int targetWidth, int targetHeight) {
  const float w = static_cast<float>(targetWidth), h = static_cast<float>(targetHeight);
  const std::vector<velmar::PlanePoint> corners = {
      {0.0f, 0.0f, 1.0f}, {w, 0.0f, 1.0f}, {w, h, 1.0f}, {0.0f, h, 1.0f}};
  std::vector<velmar::PlanePoint> mapped;
  velmar::transformPointsByHomography(corners, mapped, homography);
  std::array<std::array<float, 2>, 4> out{};
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = {mapped[i][0], mapped[i][1]};
  return out;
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

// A view of the target drawn under v (its squeeze along v.direction, at v.scale).
PreparedView drawView(const BaseLayer<unsigned char>& target, const TargetView& v) {
  // A = scale R diag(1, squeeze) R^T squeezes along `direction`; the view holds A (target)
  // moved into a margin of grey.
  PreparedView view;
  const double c = std::cos(v.direction), s = std::sin(v.direction);
  view.a00 = v.scale * (c * c + v.squeeze * s * s);
  view.a01 = v.scale * (1.0 - v.squeeze) * c * s;
  view.a11 = v.scale * (s * s + v.squeeze * c * c);
  view.scale = v.scale;
  double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
  const double corners[4][2] = {{-0.5, -0.5},
                                {target.width - 0.5, -0.5},
                                {target.width - 0.5, target.height - 0.5},
                                {-0.5, target.height - 0.5}};
  for (int k = 0; k < 4; ++k) {
    const double x = view.a00 * corners[k][0] + view.a01 * corners[k][1];
    const double y = view.a01 * corners[k][0] + view.a11 * corners[k][1];
    minX = k == 0 ? x : std::min(minX, x);
    maxX = k == 0 ? x : std::max(maxX, x);
    minY = k == 0 ? y : std::min(minY, y);
    maxY = k == 0 ? y : std::max(maxY, y);
  }
  view.shiftX = kViewMargin - minX;
  view.shiftY = kViewMargin - minY;
  view.image = Layer<unsigned char>(static_cast<int>(std::ceil(maxX - minX)) + 2 * kViewMargin,
                                    static_cast<int>(std::ceil(maxY - minY)) + 2 * kViewMargin);
  std::memset(view.image.data, 128, static_cast<std::size_t>(view.image.width) * view.image.height);
  drawTargetAffine(target, {view.a00, view.a01, view.shiftX, view.a01, view.a11, view.shiftY},
                   view.image, static_cast<int>(std::ceil(kViewSamples / v.scale)));
  return view;
}

}  // namespace

float frameLevelPixelCentre(float stored, float scaleFactor, int level) {
  const int scaled = static_cast<int>(stored) - static_cast<int>(scaleFactor * 0.5f);
  const int guess = static_cast<int>(std::floor(static_cast<float>(scaled) / scaleFactor));
  int j = guess;
  for (int candidate = guess - 1; candidate <= guess + 1; ++candidate) {
    if (static_cast<int>(static_cast<float>(candidate) * scaleFactor) == scaled) {
      j = candidate;
      break;
    }
  }
  return static_cast<float>(std::pow(kFrameLevelStep, level) * (j + 0.5) - 0.5);
}

void matchDescriptors(const Layer<unsigned char>& target, const Layer<unsigned char>& scene,
                      float ratio, std::vector<PointMatch>& matches) {
  std::vector<std::vector<PointMatch>> nearest;
  if (!velmar::matchTwoNearest(target, scene, nearest, 2)) return;
  for (const std::vector<PointMatch>& pair : nearest) {
    const PointMatch& best = pair[0];
    if (best.trainIndex < 0) continue;
    const float second = pair[1].distance;
    const float r = second > 0.0f ? best.distance / second : 1.0f;
    if (r < ratio) matches.push_back({best.queryIndex, best.trainIndex, best.distance, r});
  }
}

PlanarTargetFinder::PlanarTargetFinder(FeatureKind kind) : kind_(kind) {
  const auto start = std::chrono::steady_clock::now();
  if (kind_ == FeatureKind::Brisk) {
    briskExtractor_ = std::make_unique<briskyBusiness::BriskDescriptorExtractor>();
  }
  setupMilliseconds_ = millisecondsSince(start);
}

PlanarTargetFinder::~PlanarTargetFinder() = default;

bool PlanarTargetFinder::extract(const BaseLayer<unsigned char>& image, int budget, Source source,
                                 Features& out) {
  const bool scene = source == Source::Scene;
  Layer<unsigned char> grey = packedCopy(image);
  out.positions.clear();
  if (kind_ == FeatureKind::Brisk) {
    briskyBusiness::BriskFeatureDetector(scene ? kSceneBriskThreshold : kBriskThreshold,
                                         kBriskOctaves, 1.0f)
        .detect(grey, out.points);
    if (scene) {
      keepSpread(out.points, budget, image.width, spread_);
      std::size_t n = 0;
      for (const int i : spread_.kept) out.points[n++] = out.points[static_cast<std::size_t>(i)];
      out.points.resize(n);
    } else {
      keepStrongest(out.points, budget);
    }
    briskExtractor_->computeDescriptors(grey, out.points, out.descriptors);
    if (static_cast<int>(out.points.size()) != out.descriptors.height && !out.points.empty()) {
      return false;
    }
    for (const InterestPoint& p : out.points) out.positions.push_back(p.coordsPixel);
    return true;
  }
  // Fresh thresholds every call: results do not depend on the images searched before.
  std::vector<velmar::Level> levels(kFrameLevels);
  std::vector<int> radius(levels.size(), kFrameRadius);
  std::vector<int> thresholds(levels.size(), scene ? kSceneFrameThreshold : kFrameThreshold);
  if (!cmp::extractFrameFeatures(false, grey, levels, out.points, out.descriptors, radius,
                                 thresholds, scene ? kSpreadOversample * budget : budget, nullptr,
                                 nullptr, false, false)) {
    return false;
  }
  if (scene) {
    keepSpread(out.points, budget, image.width, spread_);
    const std::vector<int>& kept = spread_.kept;
    if (kept.size() < out.points.size()) {
      Layer<unsigned char> rows(out.descriptors.width, static_cast<int>(kept.size()));
      for (std::size_t k = 0; k < kept.size(); ++k) {
        out.points[k] = out.points[static_cast<std::size_t>(kept[k])];
        std::memcpy(rows.pixelAddress(0, static_cast<int>(k)),
                    out.descriptors.pixelAddress(0, kept[k]),
                    static_cast<std::size_t>(out.descriptors.width));
      }
      out.points.resize(kept.size());
      out.descriptors = rows;
    }
  }
  for (const InterestPoint& p : out.points) {
    const auto& factors = levels[static_cast<std::size_t>(p.level)].scaleFactors;
    out.positions.push_back({frameLevelPixelCentre(p.coordsPixel[0], factors[0], p.level),
                             frameLevelPixelCentre(p.coordsPixel[1], factors[1], p.level)});
  }
  return true;
}

bool PlanarTargetFinder::addView(const PreparedView& v) {
  Features viewFeatures;
  if (!extract(v.image, kViewBudget, Source::Target, viewFeatures)) return false;

  // Back into target pixels: A is symmetric, its inverse has the same form.
  const double determinant = v.a00 * v.a11 - v.a01 * v.a01;
  const double i00 = v.a11 / determinant, i01 = -v.a01 / determinant, i11 = v.a00 / determinant;
  const std::size_t firstNew = target_.points.size();
  std::vector<int> rows;
  for (int k = 0; k < static_cast<int>(viewFeatures.points.size()); ++k) {
    const auto& position = viewFeatures.positions[static_cast<std::size_t>(k)];
    const double vx = position[0] - v.shiftX, vy = position[1] - v.shiftY;
    const float x = static_cast<float>(i00 * vx + i01 * vy);
    const float y = static_cast<float>(i01 * vx + i11 * vy);
    // Corners of the view's own outline against the grey are not the target's.
    const float band = kViewEdgeBand / static_cast<float>(v.scale);
    if (x < band || y < band || x > targetWidth_ - 1.0f - band ||
        y > targetHeight_ - 1.0f - band) {
      continue;
    }
    InterestPoint point = viewFeatures.points[static_cast<std::size_t>(k)];
    point.coordsPixel = {x, y};
    target_.points.push_back(point);
    target_.positions.push_back({x, y});
    rows.push_back(k);
  }
  if (!appendRows(viewFeatures.descriptors, rows, target_.descriptors)) {
    target_.points.resize(firstNew);
    target_.positions.resize(firstNew);
    return false;
  }
  return true;
}

bool PlanarTargetFinder::setTarget(const BaseLayer<unsigned char>& target) {
  hasTarget_ = false;
  target_ = Features();
  if (!isGrey(target)) return false;
  const auto start = std::chrono::steady_clock::now();
  targetWidth_ = target.width;
  targetHeight_ = target.height;
  bool extracted = extract(target, kTargetBudget, Source::Target, target_);
  targetOwnPoints_ = static_cast<int>(target_.positions.size());
  // Views squeezed at full size, then the target and those views reduced to half, each drawn
  // straight from the target at its own resolution.
  for (int k = 0; k < kTiltDirections && extracted; ++k) {
    extracted = addView(drawView(target, {k * std::numbers::pi / kTiltDirections, kTiltSqueeze, 1.0}));
  }
  if (extracted) extracted = addView(drawView(target, {0.0, 1.0, kReducedViewScale}));
  for (int k = 0; k < kTiltDirections && extracted; ++k) {
    extracted = addView(drawView(
        target, {k * std::numbers::pi / kTiltDirections, kTiltSqueeze, kReducedViewScale}));
  }
  targetMilliseconds_ = millisecondsSince(start);
  if (!extracted) {
    target_ = Features();
    return false;
  }
  targetImage_ = packedCopy(target);
  hasTarget_ = true;
  return true;
}

MatchResult PlanarTargetFinder::find(const BaseLayer<unsigned char>& scene) {
  MatchResult result;
  result.setupMilliseconds = setupMilliseconds_;
  result.targetFeaturesMilliseconds = targetMilliseconds_;
  if (!hasTarget_ || !isGrey(scene)) return result;

  auto start = std::chrono::steady_clock::now();
  const bool extracted = extract(scene, kSceneBudget, Source::Scene, scene_);
  result.sceneFeaturesMilliseconds = millisecondsSince(start);
  if (!extracted) return result;

  start = std::chrono::steady_clock::now();
  // One matching run at the looser ratio; the stricter matches are a subset of it.
  looseMatches_.clear();
  matchDescriptors(target_.descriptors, scene_.descriptors, kLooseRatio, looseMatches_);
  matches_.clear();
  for (const PointMatch& m : looseMatches_) {
    if (m.ratio < kRatio) matches_.push_back(m);
  }
  keepOnePerScenePoint(matches_, scene_.descriptors.height, bestOfScenePoint_);
  oriented_.clear();
  velmar::filterMatchesByOrientation(target_.points, scene_.points, matches_, oriented_, true,
                                     kOrientationWindows);
  result.matches = static_cast<int>(oriented_.size());
  result.matchingMilliseconds = millisecondsSince(start);

  start = std::chrono::steady_clock::now();
  estimate(oriented_, kRansacIterations, scene.width, scene.height, result);
  // A pose with too few inliers to count by itself may still be right (small or weakly
  // textured targets in textured scenes), and so may one from the looser matches: such a
  // pose is refined like a found one and counts only when the patch placement confirms it.
  bool weak = !result.found && result.estimated && result.inliers >= kWeakInliers &&
              acceptOutline(result.homography, targetWidth_, targetHeight_);
  if (!result.found && !weak) {
    keepOnePerScenePoint(looseMatches_, scene_.descriptors.height, bestOfScenePoint_);
    looseOriented_.clear();
    velmar::filterMatchesByOrientation(target_.points, scene_.points, looseMatches_, looseOriented_,
                                       true, kOrientationWindows);
    MatchResult loose = result;
    weak = estimate(looseOriented_, kLooseRansacIterations, scene.width, scene.height, loose) &&
           loose.inliers >= kWeakInliers &&
           acceptOutline(loose.homography, targetWidth_, targetHeight_);
    if (weak) {
      loose.matches = static_cast<int>(looseOriented_.size());
      result = loose;
      result.found = false;
    }
  }
  result.weak = weak;
  if (result.found || weak) {
    const int rounds = weak ? 2 : 1;
    for (int round = 0; round < rounds; ++round) {
      const double radius = round + 1 < rounds ? kWeakGuidedRadius : kGuidedRadius;
      matchGuided(result.homography, radius, scene.width, scene.height, guided_);
      MatchResult second = result;
      const bool taken = estimate(guided_, kRansacIterations, scene.width, scene.height, second) &&
                         acceptOutline(second.homography, targetWidth_, targetHeight_) &&
                         (second.found || (weak && second.inliers >= result.inliers));
      if (taken) {
        second.matches = static_cast<int>(guided_.size());
        result = second;
      }
    }
    // The target's own key points placed by patch correlation, the pose estimated again from
    // them each round; a weak pose counts only when the placement confirms it.
    velmar::ConfirmationSettings placement;
    placement.reaches = weak ? kWeakPatchReach : kPatchReach;
    placement.minimumScore = kPatchMinimumScore;
    placement.inlierThreshold = kPatchInlierThreshold;
    placement.ransacIterations = kPatchRansacIterations;
    placement.minimumInliers = kConfirmedPlacements;
    placement.minimumShare = kConfirmedShare;
    ownPositions_.assign(target_.positions.begin(), target_.positions.begin() + targetOwnPoints_);
    const velmar::RecognitionConfirmation placed = velmar::confirmPlanarHomography(
        targetImage_, ownPositions_, result.homography, scene, placement);
    if (placed.rounds > 0) {
      result.matches = placed.placed;
      result.inliers = placed.inliers;
      result.corners = mappedCorners(result.homography, targetWidth_, targetHeight_);
      result.found = !weak || placed.confirmed;
    }
  }
  result.estimationMilliseconds = millisecondsSince(start);
  return result;
}

bool PlanarTargetFinder::estimate(const std::vector<PointMatch>& matches, int iterations,
                                  int sceneWidth, int sceneHeight, MatchResult& result) {
  targetPoints_.clear();
  scenePoints_.clear();
  for (const PointMatch& m : matches) {
    const auto& t = target_.positions[static_cast<std::size_t>(m.queryIndex)];
    const auto& s = scene_.positions[static_cast<std::size_t>(m.trainIndex)];
    targetPoints_.emplace_back(t[0], t[1]);
    scenePoints_.emplace_back(s[0], s[1]);
  }
  return estimatePoints(sceneWidth, sceneHeight, kInlierThreshold, iterations, result);
}

bool PlanarTargetFinder::estimatePoints(int sceneWidth, int sceneHeight, double threshold,
                                        int iterations, MatchResult& result) {
  velmar::HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = iterations;
  description.targetWidth = targetWidth_;
  description.targetHeight = targetHeight_;
  description.cameraWidth = sceneWidth;
  description.cameraHeight = sceneHeight;
  description.inlierThreshold = threshold;
  description.inlierReselections = kInlierReselections;
  description.fieldOfView = kFieldOfView;
  description.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
      kFieldOfView, zentavio::sdk::Size<int>(sceneWidth, sceneHeight),
      zentavio::sdk::CameraPosition::Back, 5, 1);

  velmar::HomographyPoseEstimator estimator;
  TooN::SE3<float> pose;
  result.estimated = estimator.estimatePoseFromPoints(targetPoints_, scenePoints_, {}, inlierFlags_,
                                                      pose, false, description);
  result.found = false;
  result.inliers = 0;
  if (!result.estimated) return false;
  result.inliers = static_cast<int>(std::count(inlierFlags_.begin(), inlierFlags_.end(), 1));
  result.homography = estimator.cameraHomography;
  result.corners = mappedCorners(result.homography, targetWidth_, targetHeight_);
  result.found = acceptPose(result.homography, result.inliers, targetWidth_, targetHeight_);
  return true;
}

void PlanarTargetFinder::matchGuided(const std::array<float, 9>& H, double radius, int sceneWidth,
                                     int sceneHeight, std::vector<PointMatch>& matches) {
  const int cell = kGuidedCell;
  const int bytes = target_.descriptors.width;
  const int maxDistance = static_cast<int>(kGuidedDistanceShare * bytes * 8);
  const int columns = (sceneWidth + cell - 1) / cell, rows = (sceneHeight + cell - 1) / cell;
  // Scene points by grid cell (counting sort).
  cellStart_.assign(static_cast<std::size_t>(columns * rows + 1), 0);
  const int sceneCount = static_cast<int>(scene_.positions.size());
  auto cellOf = [&](float x, float y) {
    const int cx = std::clamp(static_cast<int>(x) / cell, 0, columns - 1);
    const int cy = std::clamp(static_cast<int>(y) / cell, 0, rows - 1);
    return cy * columns + cx;
  };
  for (const auto& p : scene_.positions)
    ++cellStart_[static_cast<std::size_t>(cellOf(p[0], p[1]) + 1)];
  for (std::size_t c = 1; c < cellStart_.size(); ++c) cellStart_[c] += cellStart_[c - 1];
  cellPoints_.assign(static_cast<std::size_t>(sceneCount), 0);
  cellFill_.assign(cellStart_.begin(), cellStart_.end() - 1);
  for (int i = 0; i < sceneCount; ++i) {
    const auto& p = scene_.positions[static_cast<std::size_t>(i)];
    int& next = cellFill_[static_cast<std::size_t>(cellOf(p[0], p[1]))];
    cellPoints_[static_cast<std::size_t>(next++)] = i;
  }
  matches.clear();
  const int reach = static_cast<int>(std::ceil(radius / cell));
  for (int q = 0; q < static_cast<int>(target_.positions.size()); ++q) {
    const auto& t = target_.positions[static_cast<std::size_t>(q)];
    const double z = H[6] * t[0] + H[7] * t[1] + H[8];
    const double x = (H[0] * t[0] + H[1] * t[1] + H[2]) / z;
    const double y = (H[3] * t[0] + H[4] * t[1] + H[5]) / z;
    if (!(x >= 0.0 && y >= 0.0 && x < sceneWidth && y < sceneHeight)) continue;
    const int cx = static_cast<int>(x) / cell, cy = static_cast<int>(y) / cell;
    int best = -1, bestDistance = bytes * 8 + 1, secondDistance = bytes * 8 + 1;
    for (int gy = std::max(0, cy - reach); gy <= std::min(rows - 1, cy + reach); ++gy) {
      for (int gx = std::max(0, cx - reach); gx <= std::min(columns - 1, cx + reach); ++gx) {
        const int c = gy * columns + gx;
        for (int k = cellStart_[static_cast<std::size_t>(c)];
             k < cellStart_[static_cast<std::size_t>(c + 1)]; ++k) {
          const int s = cellPoints_[static_cast<std::size_t>(k)];
          const auto& p = scene_.positions[static_cast<std::size_t>(s)];
          if ((p[0] - x) * (p[0] - x) + (p[1] - y) * (p[1] - y) > radius * radius) continue;
          const int d = velmar::hammingDistance(target_.descriptors.pixelAddress(0, q),
                                                scene_.descriptors.pixelAddress(0, s), bytes);
          if (d < bestDistance) {
            secondDistance = bestDistance;
            bestDistance = d;
            best = s;
          } else if (d < secondDistance) {
            secondDistance = d;
          }
        }
      }
    }
    if (best < 0 || bestDistance > maxDistance) continue;
    if (secondDistance <= bytes * 8 && bestDistance >= kGuidedRatio * secondDistance) continue;
    matches.push_back({q, best, static_cast<float>(bestDistance), 0.0f});
  }
  keepOnePerScenePoint(matches, sceneCount, bestOfScenePoint_);
}

bool acceptPose(const std::array<float, 9>& homography, int inliers, int targetWidth,
                int targetHeight) {
  return static_cast<float>(inliers) >= velmar::minimumAcceptedInliers() &&
         acceptOutline(homography, targetWidth, targetHeight);
}

bool acceptOutline(const std::array<float, 9>& homography, int targetWidth, int targetHeight) {
  // A plane seen from its front shows a rectangle as a convex outline turning its own way.
  return velmar::isOutlineFrontFacing(homography, static_cast<float>(targetWidth),
                                      static_cast<float>(targetHeight));
}

MatchResult matchPlanarTarget(const BaseLayer<unsigned char>& target,
                              const BaseLayer<unsigned char>& scene, FeatureKind kind) {
  if (!isGrey(target) || !isGrey(scene)) return MatchResult();
  PlanarTargetFinder finder(kind);
  if (!finder.setTarget(target)) return MatchResult();
  return finder.find(scene);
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
  out << "], \"milliseconds\": {\"setup\": ";
  appendNumber(out, result.setupMilliseconds);
  out << ", \"features\": ";
  appendNumber(out, result.targetFeaturesMilliseconds + result.sceneFeaturesMilliseconds);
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
