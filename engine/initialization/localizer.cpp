/*
 * Finds a frame's camera pose in one map of a collection. The frame's features select the map, and
 * key frames near a prior pose or voted for by forest matches become candidates. Their
 * observations are matched again by brute force, and the candidates' poses, then one from PnP,
 * start a bundle pose estimate. The first attempt with enough inliers is refined and accepted;
 * otherwise the best-ranked attempt is refined and held to the second-pass limit. Matches are
 * index pairs into a point list and a feature list, so they must stay with the lists they were
 * made from.
 */
#include "engine/initialization/localizer.h"

#include <Eigen/Core>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <numeric>
#include <set>

#include "engine/estimators/pnp_ransac_estimator.h"
#include "engine/estimators/pose_layout.h"
#include "engine/features/hamming_distance.h"
#include "engine/foundation/image/layer.h"
#include "engine/initialization/plane_fit.h"
#include "engine/map/tracking_point.h"

namespace velmar {
namespace {

constexpr int kMaxHistogramLevel = 2;
// From this map version on, angles are read from each measurement; older maps supply the angle of
// the point itself.
constexpr int32_t kMeasurementOrientationVersion = 80;
constexpr int kOrientationDivisions = 7;
constexpr std::size_t kRatioFilterMinimum = 25;
constexpr int kPriorMinimumKeyFrames = 10;
// The prior asks for max(10, keyFrames / 10) key frames: 40 in the map give 10, 250 give 25.
constexpr int kPriorKeyFrameDivisor = 10;
constexpr int kPnpMinimumCandidateInliers = 10;
constexpr float kPnpConfidence = 0.99f;
constexpr int kPnpMinimumInliers = 8;
constexpr int kPnpIterations = 50;
constexpr int kPnpSampleSize = 8;
constexpr float kPnpInlierRatio = 0.02f;
constexpr float kPnpThreshold = 5.991f;
constexpr std::size_t kMinimumPlanePoints = 3;

// Forest answers as matches of the map's point list (queryIndex) to the features (trainIndex).
std::vector<PointMatch> asPointMatches(const std::vector<ForestMatch>& matches) {
  std::vector<PointMatch> converted;
  converted.reserve(matches.size());
  for (const ForestMatch& match : matches) {
    converted.push_back(PointMatch{match.set, match.query, match.distance, 0.0f});
  }
  return converted;
}

bool validMatch(const PointMatch& match, std::size_t points, std::size_t features) {
  return match.queryIndex >= 0 && static_cast<std::size_t>(match.queryIndex) < points &&
         match.trainIndex >= 0 && static_cast<std::size_t>(match.trainIndex) < features;
}

// Compares exactly, without a tolerance: refinePose uses it to recognise the identity that stands
// for no plane, and a pose only close to identity must still count as a plane.
bool isIdentity(const TooN::SE3<float>& pose) {
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  for (int r = 0; r < 3; ++r) {
    if (pose.get_translation()[r] != 0.0f) return false;
    for (int c = 0; c < 3; ++c) {
      if (rotation(r, c) != (r == c ? 1.0f : 0.0f)) return false;
    }
  }
  return true;
}

}  // namespace

void DescriptorRows::reset(int descriptorLength) {
  length = std::max(descriptorLength, 0);
  // A length of 32 is compared over 32 bytes, and every other length over 64: 61 bytes are padded
  // with zeros to 64, while of 128 only the first 64 count.
  compareLength = length == 32 ? 32 : 64;
  bytes.clear();
}

void DescriptorRows::append(const std::vector<unsigned char>& descriptor) {
  const std::size_t start = bytes.size();
  // The table grows by the full stride with zeros before the copy, so a short or empty descriptor
  // still takes one row and the row numbers stay in step with the point list.
  bytes.resize(start + static_cast<std::size_t>(compareLength), 0);
  const std::size_t copied = std::min({descriptor.size(), static_cast<std::size_t>(length),
                                       static_cast<std::size_t>(compareLength)});
  std::copy_n(descriptor.begin(), copied, bytes.begin() + static_cast<std::ptrdiff_t>(start));
}

Localizer::Localizer(bool lowPower) : MapLocalizer(lowPower) {}

void Localizer::updateConfiguration(bool lowPower) {
  configuration = LocalizerConfiguration(lowPower);
}

Result3D Localizer::localize(const KeyFrame& frame,
                             const std::shared_ptr<MapCollection>& collection,
                             const ScaledSubImage<unsigned char>& mask, bool extended,
                             const LocalizationPrior& prior) {
  Result3D answer;
  if (collection == nullptr) return answer;
  const LocalizationResult result =
      localize(frame, mask, *collection, prior.valid != 0 ? &prior.pose : nullptr, extended);
  // Copied on failure as well, so a failed answer can carry the map index, counts and pose of the
  // last stage reached; callers must look at `found` first.
  answer.found = result.success;
  answer.mapIndex = result.mapIndex;
  answer.pose = result.pose;
  answer.recoRunTime = result.recoRunTime;
  answer.matches = result.matchCount;
  answer.inlierRatio = result.inlierRatio;
  answer.matchesRatio = result.matchRatio;
  return answer;
}

LocalizationResult Localizer::localize(const KeyFrame& frame, const BaseLayer<unsigned char>& mask,
                                       const MapCollection& collection,
                                       const TooN::SE3<float>* prior, bool firstPassEnabled) {
  LocalizationResult result;
  std::vector<std::shared_ptr<FeaturePoint>> features = frame.trackingPointsByMask(mask, false);
  const int32_t mapIndex = collection.bestMatchingMap(features);
  // An index outside the collection (an empty one, say) selects no map.
  if (mapIndex < 0 || mapIndex >= collection.size()) return result;
  result.mapIndex = mapIndex;
  const MapReader map(collection.mapAt(static_cast<std::size_t>(mapIndex)));
  result.success = localizeInMap(map, frame, std::move(features), prior, firstPassEnabled, result);
  return result;
}

bool Localizer::localizeInMap(const MapReader& map, const KeyFrame& frame,
                              std::vector<std::shared_ptr<FeaturePoint>> features,
                              const TooN::SE3<float>* prior, bool firstPassEnabled,
                              LocalizationResult& result) {
  if (!map.isEnabled()) return false;
  const auto minMatches = static_cast<std::size_t>(std::max(configuration.MIN_MATCHES_POSE, 0));
  std::vector<KeyFrame> candidates;
  std::vector<EstimationResult> attempts;

  // Accepts the refined attempt: its pose and inlier ratio become the result's.
  auto takeRefined = [&result](const EstimationResult& refined) {
    result.pose = refined.pose;
    result.inlierRatio = static_cast<float>(refined.inlierRatio);
  };

  if (prior != nullptr) {
    const int keyFrames = static_cast<int>(map.keyFrames().size());
    const auto count =
        static_cast<unsigned>(std::max(kPriorMinimumKeyFrames, keyFrames / kPriorKeyFrameDivisor));
    const std::vector<KeyFrame> closest = map.closestKeyFrames(*prior, count);
    // The set drops key frames found both by closeness and by covisibility. The candidates are
    // then tried in the set's order, not by distance to the prior.
    std::set<KeyFrame> chosen(closest.begin(), closest.end());
    if (!closest.empty()) {
      for (const KeyFrame& keyFrame : map.covisibleKeyFrames(closest.front(), count, false)) {
        chosen.insert(keyFrame);
      }
    }
    candidates.assign(chosen.begin(), chosen.end());
  } else {
    const std::vector<ForestMatch> forestMatches =
        map.matchDescriptors(features, static_cast<float>(configuration.RATIO_MATCHING_FOREST),
                             configuration.THRESHOLD_MATCHING_FOREST);
    if (forestMatches.size() < minMatches) return false;
    // Also writes the pose of the best voted key frame to result.pose, which the first pass below
    // uses as its start.
    candidates = candidateKeyFrames(map, forestMatches, result.pose);
    if (candidates.empty()) return false;
    result.matchCount = static_cast<int>(forestMatches.size());
    // The first pass estimates from the forest matches directly, against the map's full point
    // list, and saves the brute-force matching if it finds enough inliers.
    if (firstPassEnabled) {
      const std::vector<PointMatch> matches = asPointMatches(forestMatches);
      const std::vector<MapPoint>& points = map.mapPoints();
      EstimationResult attempt = estimatePose(frame, features, matches, points, result.pose);
      if (attempt.inlierCount > configuration.MIN_INLIERS_POSE_FIRST_PASS) {
        takeRefined(refinePose(attempt, frame, features, matches, points));
        return true;
      }
      attempts.push_back(std::move(attempt));
    }
    // Done after the first pass because it replaces the feature list: the query indices of the
    // forest matches refer to the old list and must not be used beyond this line.
    features = restrictToMatchedRegions(frame, forestMatches, features);
  }

  std::vector<MapPoint> points;
  // From here on queryIndex refers to the local `points`, filled by this call, and no longer to
  // map.mapPoints().
  const std::vector<PointMatch> matches =
      calculateMatchesWithHistogram(map, candidates, features, points);
  result.matchCount = static_cast<int>(matches.size());
  result.matchRatio =
      features.empty() ? 0.0f
                       : static_cast<float>(matches.size()) / static_cast<float>(features.size());
  if (matches.size() < minMatches) return false;

  // Tries each candidate's pose as a start; true when one is accepted at once.
  auto tryCandidates = [&]() {
    for (const KeyFrame& candidate : candidates) {
      // Set anew for each candidate because estimatePose receives result.pose by reference, and a
      // failed attempt must not become the next start.
      result.pose = candidate.camFromWorld();
      EstimationResult attempt = estimatePose(frame, features, matches, points, result.pose);
      if (attempt.inlierCount > configuration.MIN_INLIERS_POSE_FIRST_PASS) {
        takeRefined(refinePose(attempt, frame, features, matches, points));
        return true;
      }
      attempts.push_back(std::move(attempt));
    }
    return false;
  };
  if (tryCandidates()) return true;
  // The key frame poses have been tried, so only the PnP pose goes into the second round. If PnP
  // adds nothing, the round ends at once and the ranking follows.
  candidates.clear();
  pnpCandidate(frame, features, matches, points, candidates);
  if (tryCandidates()) return true;

  if (attempts.empty()) return false;
  // Most inliers first, then the smaller error: of (12 inliers, error 1.0), (15, 4.0) and (15,
  // 2.5) the third is refined. Full ties keep the order in which they were tried.
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const EstimationResult& a, const EstimationResult& b) {
                     if (a.inlierCount != b.inlierCount) return a.inlierCount > b.inlierCount;
                     return a.inlierMeanSquaredError < b.inlierMeanSquaredError;
                   });
  const EstimationResult refined = refinePose(attempts.front(), frame, features, matches, points);
  // The pose and ratio are stored before the limit is checked, so they are also present when the
  // result is false.
  takeRefined(refined);
  return refined.inlierCount > configuration.MIN_INLIERS_POSE_SECOND_PASS;
}

std::vector<KeyFrame> Localizer::candidateKeyFrames(const MapReader& map,
                                                    const std::vector<ForestMatch>& matches,
                                                    TooN::SE3<float>& pose) const {
  const std::vector<MapPoint>& points = map.mapPoints();
  std::map<KeyFrame, int> votes;
  for (const ForestMatch& match : matches) {
    if (match.set < 0 || static_cast<std::size_t>(match.set) >= points.size()) continue;
    // Each match gives one vote to every key frame in its point's observations, so a point matched
    // by several features votes several times.
    for (const auto& observation :
         map.observationsOfPoint(points[static_cast<std::size_t>(match.set)])) {
      ++votes[observation.first];
    }
  }
  if (votes.empty()) return {};
  const KeyFrame* best = nullptr;
  int bestVotes = 0;
  std::size_t bestObservations = 0;
  for (const auto& [keyFrame, count] : votes) {
    const std::size_t observations = map.observationsInKeyFrame(keyFrame).size();
    // Votes decide, then the number of observations, then the later key frame in map order because
    // of >=. With 5 votes and 100 observations against 5 votes and 120, the second wins; 4 votes
    // and 300 lose to both.
    if (best == nullptr || count > bestVotes ||
        (count == bestVotes && observations >= bestObservations)) {
      best = &keyFrame;
      bestVotes = count;
      bestObservations = observations;
    }
  }
  pose = best->camFromWorld();
  const auto covisible = static_cast<unsigned>(std::max(configuration.NUMBER_OF_COVISIBLE_KFS, 0));
  return map.covisibleKeyFrames(*best, covisible, true);
}

std::vector<PointMatch> Localizer::calculateMatchesWithHistogram(
    const MapReader& map, const std::vector<KeyFrame>& candidates,
    const std::vector<std::shared_ptr<FeaturePoint>>& features,
    std::vector<MapPoint>& points) const {
  points.clear();
  // Without points there is no descriptor length, hence no rows.
  if (map.mapPoints().empty()) return {};
  DescriptorRows rows;
  rows.reset(static_cast<int>(map.mapPoints().front()->descriptor.size()));
  const bool measurementAngles = map.mapVersion() >= kMeasurementOrientationVersion;
  std::vector<InterestPoint> pointAngles;
  bool anyAngle = false;
  for (const KeyFrame& keyFrame : candidates) {
    for (const auto& [point, measurement] : map.observationsInKeyFrame(keyFrame)) {
      if (measurement.level > kMaxHistogramLevel) continue;
      // points, pointAngles and rows grow together, once per observation, so one index serves all
      // three. A point seen by several candidates gets several rows, each with the descriptor from
      // that view.
      points.push_back(point);
      InterestPoint angle;
      angle.angle = measurementAngles ? measurement.orientation : point->orientation;
      anyAngle = anyAngle || angle.angle != 0.0;
      pointAngles.push_back(angle);
      rows.append(measurement.desc);
    }
  }
  std::vector<PointMatch> matches = matchBruteForce(
      rows, features, static_cast<float>(configuration.THRESHOLD_MATCHING_HISTOGRAM),
      static_cast<float>(configuration.RATIO_MATCHING_HISTOGRAM));
  // If the angles of the points are all 0, there is no orientation to compare and the filter is
  // skipped rather than fed with zeros.
  if (anyAngle) {
    std::vector<InterestPoint> featureAngles(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) featureAngles[i].angle = features[i]->angle;
    std::vector<PointMatch> kept;
    filterMatchesByOrientation(pointAngles, featureAngles, matches, kept, true,
                               kOrientationDivisions);
    matches = std::move(kept);
  }

  // One map point per feature: the smallest distance, the last found among equals.
  std::vector<int> survivor(features.size(), -1);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    int& current = survivor[static_cast<std::size_t>(matches[i].trainIndex)];
    // Matches 0 and 2 on the same feature with distances 30 and 30 leave 2, because <= lets the
    // later one replace the earlier.
    if (current < 0 || matches[i].distance <= matches[static_cast<std::size_t>(current)].distance) {
      current = static_cast<int>(i);
    }
  }
  std::vector<PointMatch> unique;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (survivor[static_cast<std::size_t>(matches[i].trainIndex)] == static_cast<int>(i)) {
      unique.push_back(matches[i]);
    }
  }

  if (unique.size() < kRatioFilterMinimum) return unique;
  std::vector<float> ratios;
  ratios.reserve(unique.size());
  for (const PointMatch& match : unique) ratios.push_back(match.ratio);
  const float mean =
      std::accumulate(ratios.begin(), ratios.end(), 0.0f) / static_cast<float>(ratios.size());
  // Reorders `ratios`, which is a copy, so the matches keep their order. For an even count this is
  // the upper of the two middle values: index 13 of 26.
  std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2),
                   ratios.end());
  const float limit = std::min(ratios[ratios.size() / 2], mean);
  std::vector<PointMatch> kept;
  for (const PointMatch& match : unique) {
    // Strictly below a limit that is at most the median, so no more than half of the matches pass.
    if (match.ratio < limit) kept.push_back(match);
  }
  return kept;
}

std::vector<PointMatch> Localizer::matchBruteForce(
    const DescriptorRows& rows, const std::vector<std::shared_ptr<FeaturePoint>>& features,
    float threshold, float ratio) {
  std::vector<PointMatch> matches;
  const std::size_t compare = static_cast<std::size_t>(rows.compareLength);
  if (rows.rows() == 0 || features.empty()) return matches;
  // Feature descriptors at the rows' stride, cut or zero-padded alike.
  std::vector<unsigned char> query(features.size() * compare, 0);
  for (std::size_t j = 0; j < features.size(); ++j) {
    const std::vector<unsigned char>& descriptor = features[j]->descriptor;
    std::copy_n(descriptor.begin(), std::min(descriptor.size(), compare),
                query.begin() + static_cast<std::ptrdiff_t>(j * compare));
  }
  const int bytes = rows.compareLength;
  for (std::size_t i = 0; i < rows.rows(); ++i) {
    const unsigned char* row = rows.row(i);
    float best = FLT_MAX;
    // With a single feature `second` stays at FLT_MAX and the ratio is close to 0, so in practice
    // the distance threshold alone decides.
    float second = FLT_MAX;
    int bestIndex = -1;
    for (std::size_t j = 0; j < features.size(); ++j) {
      const auto distance =
          static_cast<float>(bytes == 32 ? hammingDistance(row, query.data() + j * compare, 32)
                                         : hammingDistance(row, query.data() + j * compare, bytes));
      // A distance equal to the best goes to `second`, which makes the ratio 1 if both are
      // nonzero: two equally good features are ambiguous. Distances 40, 20, 30 end with best 20,
      // second 30 and ratio 0.67.
      if (distance < best) {
        second = best;
        best = distance;
        bestIndex = static_cast<int>(j);
      } else {
        second = std::min(second, distance);
      }
    }
    const float bestRatio = best / second;  // 0 / 0 is NaN and matches nothing
    if (threshold >= best && ratio >= bestRatio) {
      matches.push_back(PointMatch{static_cast<int32_t>(i), bestIndex, best, bestRatio});
    }
  }
  return matches;
}

std::vector<std::shared_ptr<FeaturePoint>> Localizer::restrictToMatchedRegions(
    const KeyFrame& frame, const std::vector<ForestMatch>& matches,
    const std::vector<std::shared_ptr<FeaturePoint>>& features) const {
  if (frame->levels.empty()) return frame.trackingPointsByMask(Layer<unsigned char>(), true);
  const int width = frame->levels[0].im.width;
  const int height = frame->levels[0].im.height;
  Layer<unsigned char> mask(width, height);
  for (int y = 0; y < height; ++y) std::fill_n(mask.row(y), width, 0);
  const int half = configuration.HALF_WINDOW_SIZE_CROP;
  for (const ForestMatch& match : matches) {
    if (match.query < 0 || static_cast<std::size_t>(match.query) >= features.size()) continue;
    const FeaturePoint& feature = *features[static_cast<std::size_t>(match.query)];
    const float fx = std::trunc(feature.coordsPixel[0]);
    const float fy = std::trunc(feature.coordsPixel[1]);
    if (!std::isfinite(fx) || !std::isfinite(fy) || std::fabs(fx) > 1e8f || std::fabs(fy) > 1e8f) {
      continue;
    }
    const int x = static_cast<int>(fx);
    const int y = static_cast<int>(fy);
    // The ends are exclusive: with half = 10 and x = 5 in a 640 pixel wide image, columns 0 to 14
    // are marked. Overlapping windows just write the same value again.
    const int columnEnd = std::min(x + half, width - 1);
    const int rowEnd = std::min(y + half, height - 1);
    for (int row = std::max(0, y - half); row < rowEnd; ++row) {
      unsigned char* pixels = mask.row(row);
      for (int column = std::max(0, x - half); column < columnEnd; ++column) pixels[column] = 32;
    }
  }
  const ScaledSubImage<unsigned char> view(0, 0, width, height, mask, 1.0f);
  return frame.trackingPointsByMask(view, true);
}

EstimationResult Localizer::estimatePose(const KeyFrame& frame,
                                         const std::vector<std::shared_ptr<FeaturePoint>>& features,
                                         const std::vector<PointMatch>& matches,
                                         const std::vector<MapPoint>& points,
                                         TooN::SE3<float>& pose) {
  std::vector<std::shared_ptr<TrackingPoint>> trackingPoints;
  trackingPoints.reserve(matches.size());
  for (const PointMatch& match : matches) {
    if (!validMatch(match, points.size(), features.size())) continue;
    const FeaturePoint& feature = *features[static_cast<std::size_t>(match.trainIndex)];
    auto point = std::make_shared<TrackingPoint>();
    point->worldPos = points[static_cast<std::size_t>(match.queryIndex)]->worldPos;
    point->pixFound = TooN::makeVector(feature.coordsPixel[0], feature.coordsPixel[1]);
    point->sceneLevel = feature.level;
    point->found = true;
    trackingPoints.push_back(std::move(point));
  }
  // The bundle takes raw pointers; trackingPoints owns the objects and has to outlive the
  // estimatePose call.
  std::vector<TrackingPoint*> borrowed;
  borrowed.reserve(trackingPoints.size());
  for (const auto& point : trackingPoints) borrowed.push_back(point.get());

  // bundle_ is a member reused by each attempt, so its settings are written before each estimate
  // and follow the current configuration. Concurrent calls on one Localizer would share it.
  bundle_.setRobust(false);
  bundle_.robustLossKind = configuration.POSE_LOSS_FUNC;
  bundle_.robustLossScale = configuration.POSE_LOSS_SIGMA;
  bundle_.squaredOutlierThreshold =
      configuration.POSE_OUTLIER_THRESHOLD * configuration.POSE_OUTLIER_THRESHOLD;
  EstimationResult result;
  bundle_.estimatePose(frame, borrowed, pose, result);
  result.pose = pose;
  result.robustThreshold = static_cast<float>(1.2 * configuration.POSE_LOSS_SIGMA);
  return result;
}

void Localizer::pnpCandidate(const KeyFrame& frame,
                             const std::vector<std::shared_ptr<FeaturePoint>>& features,
                             const std::vector<PointMatch>& matches,
                             const std::vector<MapPoint>& points,
                             std::vector<KeyFrame>& candidates) const {
  std::vector<Eigen::Vector3f> worldPoints;
  std::vector<Eigen::Vector2f> imagePoints;
  for (const PointMatch& match : matches) {
    if (!validMatch(match, points.size(), features.size())) continue;
    const TooN::Vector<3, float>& world =
        points[static_cast<std::size_t>(match.queryIndex)]->worldPos;
    const FeaturePoint& feature = *features[static_cast<std::size_t>(match.trainIndex)];
    worldPoints.emplace_back(world[0], world[1], world[2]);
    imagePoints.emplace_back(feature.coordsPixel[0], feature.coordsPixel[1]);
  }
  const std::vector<float> weights(worldPoints.size(), 1.0f);
  PnpRansacEstimator estimator(frame->cameraModel.spaceConversionMatrix, worldPoints, imagePoints,
                               weights);
  estimator.setParameters(kPnpConfidence, kPnpMinimumInliers, kPnpIterations, kPnpSampleSize,
                          kPnpInlierRatio, kPnpThreshold, false, false);
  LayoutPose pose = identityLayoutPose();
  std::vector<bool> inlierMask;
  int inlierCount = 0;
  float threshold = 0.0f;
  estimator.run(pose, inlierMask, inlierCount, threshold);
  // An identity pose is taken as no solution. The estimator is given a minimum of 8 inliers, but
  // 10 are needed here, so a run with 8 or 9 adds no candidate.
  if (isIdentityPose(pose) || inlierCount < kPnpMinimumCandidateInliers) return;
  // A key frame that only carries the pose, so that tryCandidates can read camFromWorld from it as
  // from the others; it is not added to the map.
  KeyFrame candidate;
  candidate.setCamFromWorld(se3FromLayoutPose(pose));
  candidates.insert(candidates.begin(), candidate);
}

TooN::SE3<float> Localizer::mirroredStart(const TooN::SE3<float>& camFromWorld,
                                          const TooN::SE3<float>& planeFromWorld) {
  // The translation of this pose is the plane's origin seen from the camera, and the first two
  // rotation columns are the plane's axes in the camera frame.
  const TooN::SE3<float> camFromPlane = camFromWorld * planeFromWorld.inverse();
  const TooN::Vector<3, float> t = camFromPlane.get_translation();
  const float tt = t * t;
  // Without a distance to the origin there is no direction to mirror along, and tt is a divisor
  // below. The negated test also catches NaN.
  if (!(tt > 0.0f)) return camFromWorld;
  const TooN::Matrix<3, 3, float> rotation = camFromPlane.get_rotation().get_matrix();
  TooN::Vector<3, float> columns[3];
  for (int c = 0; c < 2; ++c) {
    const TooN::Vector<3, float> r = rotation.T()[c];
    // Reflects the axis in the plane perpendicular to t, which gives the mirrored tilt, the
    // well-known second solution for a flat scene. With t = (0, 0, 2) and r = (0.8, 0, 0.6): t * r
    // = 1.2, tt = 4, and the result is (0.8, 0, -0.6).
    columns[c] = r - (2.0f * (t * r) / tt) * t;
  }
  // Reflecting this column as well would give a determinant of -1; the cross product keeps the
  // matrix a rotation.
  columns[2] = columns[0] ^ columns[1];
  TooN::Matrix<3, 3, float> mirrored;
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) mirrored(row, c) = columns[c][row];
  }
  return TooN::SE3<float>(TooN::SO3<float>(mirrored), t) * planeFromWorld;
}

EstimationResult Localizer::refinePose(const EstimationResult& attempt, const KeyFrame& frame,
                                       const std::vector<std::shared_ptr<FeaturePoint>>& features,
                                       const std::vector<PointMatch>& matches,
                                       const std::vector<MapPoint>& points) {
  std::vector<TooN::Vector<3, float>> inlierPoints;
  inlierPoints.reserve(attempt.inliers.size());
  for (const auto& inlier : attempt.inliers) {
    if (inlier != nullptr) inlierPoints.push_back(inlier->worldPos);
  }
  if (inlierPoints.size() < kMinimumPlanePoints) return attempt;
  const TooN::SE3<float> plane = fitDominantPlane(inlierPoints);
  if (isIdentity(plane)) return attempt;  // no plane found
  TooN::SE3<float> start = mirroredStart(attempt.pose, plane);
  EstimationResult second = estimatePose(frame, features, matches, points, start);
  // Strictly greater, so on a tie or a NaN cost the first attempt stays.
  return attempt.finalCost > second.finalCost ? second : attempt;
}

}  // namespace velmar
