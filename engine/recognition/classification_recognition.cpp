/*
 * Finds a classification's targets in a key frame from the features already stored with it. When
 * fewer than two results are wanted, the forest votes for whole targets and the best few are
 * verified in turn. Otherwise the forest's matches are grouped per target and split into clusters,
 * and each cluster has to pass a homography estimate, an inlier count and an outline check. In
 * mode 0 a surviving candidate gets a second detection and estimate on a crop around its outline,
 * which either replaces its pose and inlier count or leaves both alone. Planar estimates use the
 * full image size as the camera, also when the points come from a crop.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/target_classification.h"

namespace velmar {
namespace {

using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;

constexpr std::size_t kSingleTargetCandidates = 3;
// Spent once per cluster of each planar target, so raising it multiplies over all clusters; the
// larger refinement count is spent only on clusters that passed the checks.
constexpr int32_t kClusterIterations = 10;
constexpr int32_t kRefinementIterations = 100;
constexpr double kClassificationInlierThreshold = 3.0;
constexpr int kRefinementFeatures = 1024;
// A cheap gate on the forest's matches. verifyCylinderCandidate is then handed all the frame's
// features, not just these matches.
constexpr std::size_t kCylinderMinimumCorrespondences = 15;

// Counts flags equal to 1; any other value is not an inlier.
int32_t countInliers(const std::vector<int32_t>& flags) {
  return static_cast<int32_t>(std::count(flags.begin(), flags.end(), 1));
}

HomographyPoseEstimator::FrameDescription classificationDescription(
    int32_t iterations, int32_t targetWidth, int32_t targetHeight, int32_t imageWidth,
    int32_t imageHeight, const zentavio::sdk::CameraFrameMetadata& metadata) {
  HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = iterations;
  description.targetWidth = targetWidth;
  description.targetHeight = targetHeight;
  description.cameraWidth = imageWidth;
  description.cameraHeight = imageHeight;
  description.inlierThreshold = kClassificationInlierThreshold;
  description.cameraMetadata = metadata;
  return description;
}

// Target and camera points of corresponding lists as estimator input; camera points are
// shifted by (offsetX, offsetY).
void correspondences(const std::vector<InterestPoint>& targetList,
                     const std::vector<InterestPoint>& cameraList,
                     const std::vector<float>& weights, const std::vector<int32_t>* members,
                     float offsetX, float offsetY, std::vector<std::array<float, 3>>& targetPoints,
                     std::vector<std::array<float, 3>>& cameraPoints, std::vector<float>& priors) {
  targetPoints.clear();
  cameraPoints.clear();
  priors.clear();
  // A null `members` takes every pair. Otherwise it lists indices that must be valid in both point
  // lists and in the weights: members {4, 7} yield two output rows, built from pairs 4 and 7.
  const std::size_t count = members != nullptr ? members->size() : targetList.size();
  for (std::size_t k = 0; k < count; ++k) {
    const auto m = members != nullptr ? static_cast<std::size_t>((*members)[k]) : k;
    // Target points lie in the target's own plane, so their third coordinate is 0.
    targetPoints.push_back({targetList[m].coordsPixel[0], targetList[m].coordsPixel[1], 0.0f});
    cameraPoints.push_back(
        {cameraList[m].coordsPixel[0] + offsetX, cameraList[m].coordsPixel[1] + offsetY, 0.0f});
    priors.push_back(weights[m]);
  }
}

}  // namespace

void BaseClassification::recognizeInClassification(
    const std::shared_ptr<ZTMTClassification>& classification, const KeyFrame& frame,
    const BaseLayer<unsigned char>& mask, int32_t maxResults,
    std::vector<RecognitionCandidate>& candidates,
    const zentavio::sdk::CameraFrameMetadata& metadata, int32_t mode) {
  if (classification == nullptr || classification->forest == nullptr || frame.get() == nullptr) {
    return;
  }
  const Layer<unsigned char>& image = frame.level(0).im;
  const std::vector<InterestPoint>& features = frame->features;
  const Layer<unsigned char>& descriptors = frame->descriptors;
  // Descriptor row i belongs to feature i, so lists of different length cannot be matched up and
  // the frame is dropped.
  if (image.width <= 0 || image.height <= 0 || features.empty() || descriptors.height <= 0 ||
      static_cast<std::size_t>(descriptors.height) != features.size()) {
    return;
  }
  const int32_t W = image.width;
  const int32_t H = image.height;
  const auto rows = static_cast<std::size_t>(descriptors.height);
  const auto rowLength = static_cast<std::size_t>(descriptors.width);

  // Negative values of maxResults also take this branch.
  if (maxResults < 2) {
    const std::vector<int32_t> votes =
        classification->forest->voteTargets(descriptors.data, rows, rowLength);
    std::vector<std::pair<int32_t, std::size_t>> ranked;  // (votes, entry index)
    // A vote's position is its target's index, so the loop stops at the shorter of the two lists.
    for (std::size_t i = 0; i < votes.size() && i < classification->targets.size(); ++i) {
      ranked.emplace_back(votes[i], i);
    }
    // Ties keep the order of the entries: votes {5, 9, 9} rank entries 1, 2, 0.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t k = 0; k < std::min(kSingleTargetCandidates, ranked.size()); ++k) {
      const ZTMTTarget& entry = classification->targets[ranked[k].second];
      // Every attempt adds a candidate, and failed ones stay in the list unverified, so callers
      // must check `verified`.
      candidates.emplace_back();
      if (entry.model->info.isCylinder != 0) {
        // Appends its own candidates after the unverified placeholder.
        verifyCylinderCandidate(candidates, entry, {W, H}, features, descriptors, mask, metadata,
                                maxResults);
      } else {
        // This reference stays valid because nothing is appended to `candidates` while it is in
        // use. The cylinder branch does append, which is why the check further down reads back()
        // again.
        RecognitionCandidate& candidate = candidates.back();
        int32_t finalMatches = 0;
        candidate.verified = verifyPlanarCandidate(
            candidate, entry.keyPoints, entry.descriptors, features, descriptors,
            {entry.model->info.width, entry.model->info.height}, {W, H}, finalMatches, 0, 0, mask,
            metadata, maxResults);
      }
      if (candidates.back().verified) {
        candidates.back().model = entry.model;
        break;
      }
    }
    return;
  }

  std::vector<std::vector<InterestPoint>> targetLists;
  std::vector<std::vector<InterestPoint>> cameraLists;
  std::vector<std::vector<float>> distances;
  classification->forest->matchTargets(descriptors.data, rows, rowLength, features, targetLists,
                                       cameraLists, distances, classification->targets, false);
  const std::function<int32_t(const InterestPoint&, const InterestPoint&)> squaredDistance =
      [](const InterestPoint& a, const InterestPoint& b) {
        return truncatedSquaredDistance(a.coordsPixel[0], a.coordsPixel[1], b.coordsPixel[0],
                                        b.coordsPixel[1]);
      };
  // Index k is used in all four lists, so the shortest one sets the limit.
  const std::size_t entries = std::min(
      {classification->targets.size(), targetLists.size(), cameraLists.size(), distances.size()});
  std::vector<std::array<float, 3>> targetPoints;
  std::vector<std::array<float, 3>> cameraPoints;
  std::vector<float> priors;
  std::vector<int32_t> flags;
  for (std::size_t k = 0; k < entries; ++k) {
    const ZTMTTarget& entry = classification->targets[k];
    const std::vector<InterestPoint>& targetList = targetLists[k];
    const std::vector<InterestPoint>& cameraList = cameraLists[k];
    // Points on a cylinder do not share a plane, so these targets leave before the homography
    // steps.
    if (entry.model->info.isCylinder != 0) {
      if (cameraList.size() >= kCylinderMinimumCorrespondences) {
        verifyCylinderCandidate(candidates, entry, {W, H}, features, descriptors, mask, metadata,
                                maxResults);
      }
      continue;
    }
    // The clamp to 0 matters because a negative setting cast to an unsigned size would become huge
    // and skip every planar target.
    if (cameraList.size() < static_cast<std::size_t>(std::max(Keys::NUM_INLIERS.value(), 0)) ||
        targetList.size() != cameraList.size() || distances[k].size() != cameraList.size()) {
      continue;
    }
    // Each cluster holds indices that apply to the camera list, the target list and the distances
    // alike.
    const std::vector<std::vector<int32_t>> clusters =
        clusterMatchesByScale(cameraList, targetList, squaredDistance);
    const int32_t w = entry.model->info.width;
    const int32_t h = entry.model->info.height;
    for (const std::vector<int32_t>& members : clusters) {
      correspondences(targetList, cameraList, distances[k], &members, 0.0f, 0.0f, targetPoints,
                      cameraPoints, priors);
      // A new estimator per cluster: its cameraHomography is read below to project the outline,
      // and the refinement goes on using the same object.
      HomographyPoseEstimator estimator;
      TooN::SE3<float> pose;
      // The estimator builds its camera from this size: it must be the key frame's own, or
      // the pose belongs to a camera of twice the focal length centred elsewhere.
      if (!estimator.estimatePose(
              targetPoints, cameraPoints, priors, flags, pose, false,
              classificationDescription(kClusterIterations, w, h, W, H, metadata))) {
        continue;
      }
      const int32_t inliers = countInliers(flags);
      // Meeting the requirement exactly is enough. A requirement of 12.5 rejects 12 inliers and
      // accepts 13.
      if (requiredMatches() > static_cast<float>(inliers)) continue;
      const auto fw = static_cast<float>(w);
      const auto fh = static_cast<float>(h);
      std::vector<PlanePoint> projected;
      // Projects the corners (0, 0), (0, h - 1), (w - 1, h - 1) and (w - 1, 0), followed by the
      // centre. The outline check and the refinement both rely on this order.
      transformPointsByHomography({{0.0f, 0.0f, 1.0f},
                                   {0.0f, fh - 1.0f, 1.0f},
                                   {fw - 1.0f, fh - 1.0f, 1.0f},
                                   {fw - 1.0f, 0.0f, 1.0f},
                                   {fw * 0.5f, fh * 0.5f, 1.0f}},
                                  projected, estimator.cameraHomography);
      if (projected.size() < 5) continue;
      auto corner = [&](std::size_t i) {
        return std::array<float, 2>{projected[i][0], projected[i][1]};
      };
      // Passes the corners in the opposite turning direction to `projected`: (0, 0), (w - 1, 0),
      // (w - 1, h - 1), (0, h - 1) in target coordinates.
      if (!isPlausibleQuad(corner(0), corner(3), corner(2), corner(1))) continue;
      RecognitionCandidate candidate;
      // The candidate is complete before the refinement starts, so each early return in there
      // leaves a usable first-pass result.
      candidate.verified = true;
      candidate.model = entry.model;
      candidate.pose = pose;
      candidate.inliers = static_cast<uint32_t>(inliers);
      if (mode == 0) {
        refineClassificationCandidate(candidate, entry, image, projected, estimator, metadata);
      }
      // Every passing cluster adds its own candidate, so a target with two good clusters appears
      // twice.
      candidates.push_back(std::move(candidate));
    }
  }
  // Sorts the whole list, including candidates the caller had already put in it. Refined
  // candidates compete with their refined inlier count.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RecognitionCandidate& a, const RecognitionCandidate& b) {
                     return a.inliers > b.inliers;
                   });
}

void BaseClassification::refineClassificationCandidate(
    RecognitionCandidate& candidate, const ZTMTTarget& entry, const Layer<unsigned char>& image,
    const std::vector<PlanePoint>& projected, HomographyPoseEstimator& estimator,
    const zentavio::sdk::CameraFrameMetadata& metadata) {
  if (entry.forest == nullptr || projected.size() < 4) return;
  const int32_t W = image.width;
  const int32_t H = image.height;
  float x = 0.0f;
  float y = 0.0f;
  float bw = 0.0f;
  float bh = 0.0f;
  pointsBoundingBox(projected, x, y, bw, bh);
  // Casting NaN, infinite or far out-of-range floats to int32_t is undefined, so such boxes have
  // to go before the conversions below.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(bw) || !std::isfinite(bh)) return;
  x = std::max(x, 0.0f);
  y = std::max(y, 0.0f);
  // Ends the box inside the image: with W = 640, x = 600 and bw = 100, the width becomes 640 - 601
  // = 39 and the crop covers columns 600 to 638.
  if (static_cast<float>(W) <= x + bw) bw = static_cast<float>(W) - (x + 1.0f);
  if (static_cast<float>(H) <= y + bh) bh = static_cast<float>(H) - (y + 1.0f);
  // An outline outside the image leaves nothing to crop: the first-pass values stand.
  if (x >= static_cast<float>(W) || y >= static_cast<float>(H) || bw < 1.0f || bh < 1.0f) return;
  const auto cropX = static_cast<int32_t>(x);
  const auto cropY = static_cast<int32_t>(y);
  const auto cropW = static_cast<int32_t>(bw);
  const auto cropH = static_cast<int32_t>(bh);
  // Keeps the row copy below from reading outside the image.
  if (cropX + cropW > W || cropY + cropH > H) return;

  Layer<unsigned char> crop(cropW, cropH);
  for (int32_t row = 0; row < cropH; ++row) {
    const unsigned char* source = image.row(cropY + row) + cropX;
    std::copy(source, source + cropW, crop.row(row));
  }
  Layer<unsigned char> outline(cropW, cropH);
  // Everything starts masked out; filling the polygon then opens only the area inside the outline.
  for (int32_t row = 0; row < cropH; ++row)
    std::fill(outline.row(row), outline.row(row) + cropW, 0);
  std::vector<PlanePoint> polygon;
  // Only the four corners, which run round the outline in order. The centre at index 4 would dent
  // the polygon.
  for (std::size_t i = 0; i < 4; ++i) {
    // Moves the corners into crop coordinates. A corner beyond the image's left or top edge
    // becomes negative here, so fillPolygon is given points outside its layer.
    polygon.push_back({projected[i][0] - x, projected[i][1] - y, 1.0f});
  }
  fillPolygon(outline, polygon, 255);
  ScaledSubImage<unsigned char> outlineView(0, 0, cropW, cropH, outline, 1.0f);

  std::vector<Level> levels(2);
  levels[0].im = crop;
  levels[1].subSampling = 1;
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  std::vector<int> radii{2, 2};
  std::vector<int> thresholds{6, 6};
  if (!cmp::detectInterestPoints(false, crop, levels, points, descriptors, radii, thresholds,
                                 kRefinementFeatures, nullptr, &outlineView,
                                 cmp::ComputeEngine::kRunAll, true, false) ||
      points.empty() || static_cast<std::size_t>(descriptors.height) != points.size()) {
    return;
  }
  std::vector<std::vector<InterestPoint>> targetLists;
  std::vector<std::vector<InterestPoint>> cameraLists;
  std::vector<std::vector<float>> distances;
  // Uses the target's own forest with a span of just this entry, so the results are read at index
  // 0.
  entry.forest->matchTargets(descriptors.data, static_cast<std::size_t>(descriptors.height),
                             static_cast<std::size_t>(descriptors.width), points, targetLists,
                             cameraLists, distances, std::span<const ZTMTTarget>(&entry, 1),
                             true);
  if (targetLists.empty() || cameraLists.empty() || distances.empty() ||
      targetLists[0].size() != cameraLists[0].size() ||
      distances[0].size() != cameraLists[0].size()) {
    return;
  }
  std::vector<std::array<float, 3>> targetPoints;
  std::vector<std::array<float, 3>> cameraPoints;
  std::vector<float> priors;
  // Adding the crop's origin returns the points to camera pixels: (10, 5) in a crop at (600, 200)
  // becomes (610, 205). Without it the pose would be wrong for the full-size camera given below.
  correspondences(targetLists[0], cameraLists[0], distances[0], nullptr, static_cast<float>(cropX),
                  static_cast<float>(cropY), targetPoints, cameraPoints, priors);
  std::vector<int32_t> flags;
  TooN::SE3<float> pose;
  if (!estimator.estimatePose(
          targetPoints, cameraPoints, priors, flags, pose, false,
          classificationDescription(kRefinementIterations, entry.model->info.width,
                                    entry.model->info.height, W, H, metadata))) {
    return;
  }
  const int32_t inliers = countInliers(flags);
  if (requiredMatches() > static_cast<float>(inliers)) return;
  // The refined values are taken once they meet the requirement, without comparing the two passes:
  // 60 inliers at first and 30 after refinement leave 30.
  candidate.inliers = static_cast<uint32_t>(inliers);
  candidate.pose = pose;
}

}  // namespace velmar
