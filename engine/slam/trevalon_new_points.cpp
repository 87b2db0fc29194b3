// The mapper's new points: neighbours, matching, triangulation, the Jacobian test, crowding.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>

#include "engine/initialization/point_candidates.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/initialization/two_view_points.h"
#include "engine/map/map_guards.h"
#include "engine/slam/trevalon.h"

namespace velmar {

namespace {

TooN::Vector<3, float> centreOf(const TooN::SE3<float>& pose) {
  return -(pose.get_rotation().inverse() * pose.get_translation());
}

// Takes the point in this camera's own coordinates and returns squared pixels: an offset of 3 and
// 4 gives 25. Thresholds compared with it are therefore squared pixels too.
float squaredPixelError(const CameraModel_<float>& camera, const TooN::Vector<3, float>& point,
                        const std::array<float, 2>& pixel) {
  CameraModel_<float>::Vector2 projected;
  camera.projectPoint(CameraModel_<float>::Vector3(point[0], point[1], point[2]), projected);
  const float du = projected.x() - pixel[0];
  const float dv = projected.y() - pixel[1];
  return du * du + dv * dv;
}

bool containsFrame(const std::vector<KeyFrame>& keyFrames, const KeyFrame& keyFrame) {
  return std::find(keyFrames.begin(), keyFrames.end(), keyFrame) != keyFrames.end();
}

// The features of `keyFrame` that measure no map point yet, as rows of its descriptor layer.
// A measured feature already belongs to a point; pairing it again would make a second point
// of the same feature, and where the point has moved since (an object carried through the
// view) one triangulated across that motion. Measurements sit at their feature's pixel.
void freeFeatureRows(const MapReader& reader, const KeyFrame& keyFrame, std::vector<int>& rows) {
  rows.clear();
  std::vector<std::pair<float, float>> measured;
  if (reader.hasKeyFrame(keyFrame)) {
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      measured.emplace_back(measurement.rootPos[0], measurement.rootPos[1]);
    }
  }
  // The binary search below needs this order. It compares coordinates exactly, so a measurement
  // must hold its feature's very pixel values to hide that feature.
  std::sort(measured.begin(), measured.end());
  // A row indexes both the features and the descriptor layer, so the shorter one sets the end: 500
  // features with 480 descriptor rows give 480.
  const int rowCount = std::min(static_cast<int>(keyFrame->features.size()),
                                static_cast<int>(keyFrame->descriptors.height));
  for (int row = 0; row < rowCount; ++row) {
    const auto& pixel = keyFrame->features[static_cast<std::size_t>(row)].coordsPixel;
    if (!std::binary_search(measured.begin(), measured.end(), std::make_pair(pixel[0], pixel[1]))) {
      rows.push_back(row);
    }
  }
}

}  // namespace

// Chooses between two sets of limits, one for points seen with little baseline or parallax and one
// for ordinary points. The variances are stored as powers of ten. The baseline ratio is used in
// rotation mode only, and must not be zero there.
JacobianTestSettings Trevalon::jacobianTestSettings(bool rotationMode,
                                                    double baselineRatio) const {
  JacobianTestSettings settings;
  if (rotationMode) {
    settings.shift = 0.8;
    settings.gate = config.JACOBIAN_THRESHOLD_ROTPT;
    // The shorter the baseline, the larger the variance: an exponent of -2 gives 0.2 at a ratio of
    // 0.05 and 0.1 at a ratio of 0.1.
    settings.translationVariance =
        std::pow(10.0, config.JACOBIAN_POSE_INFO_ROTPT_EXP) / baselineRatio;
    settings.rotationVariance = std::pow(10.0, config.JACOBIAN_POINT_INFO_ROTPT_EXP);
  } else {
    // The configured factor applies only after initialisation; before that it is fixed at 0.85.
    settings.shift = initialized ? config.JACOBIAN_ROBUSTNESS_FACTOR_INITIALIZED : 0.85;
    settings.gate = config.JACOBIAN_THRESHOLD_INITPT;
    settings.translationVariance = std::pow(10.0, config.JACOBIAN_POSE_INFO_INITPT_EXP);
    settings.rotationVariance = std::pow(10.0, config.JACOBIAN_POINT_INFO_INITPT_EXP);
  }
  return settings;
}

// The point is expected in the current camera's coordinates. The baseline is worked out here from
// the two poses, so callers pass only the mode they decided on.
bool Trevalon::jacobianTest(const KeyFrame& current, const KeyFrame& reference,
                            const TooN::Vector<3, float>& point, const float observed[2],
                            bool rotationMode, float& error) const {
  const TooN::SE3<float> relative = reference.camFromWorld() * current.camFromWorld().inverse();
  const double baselineRatio = static_cast<double>(TooN::norm(relative.get_translation())) /
                               static_cast<double>(reference->sceneDepthMedian);
  JacobianTestSettings settings = jacobianTestSettings(rotationMode, baselineRatio);
  // The prior and the rank count in units of the scene depth: the outcome does not depend on
  // the map's scale (an instant start's scale is the device height it was given).
  settings.unit = static_cast<double>(reference->sceneDepthMedian);
  // The qualified name is needed: inside the class, the plain name would find this member instead
  // of the free function.
  return velmar::jacobianTest(current, reference, point, observed, settings, error);
}

// Ranks the map's other key frames by how alike their view is and keeps the best ones, fewer than
// count if the map has fewer. The result replaces the caller's list, and the same list is
// returned.
std::vector<KeyFrame>& Trevalon::viewNeighbourKeyFrames(std::vector<KeyFrame>& neighbours,
                                                        const KeyFrame& keyFrame, unsigned count,
                                                        const std::vector<KeyFrame>& exclude) const {
  MapReader reader(*map);
  const TooN::Vector<3, float> centre = centreOf(keyFrame.camFromWorld());
  const TooN::SO3<float> rotation = keyFrame.camFromWorld().get_rotation();
  std::vector<std::pair<float, KeyFrame>> ranking;
  for (const KeyFrame& other : reader.keyFrames()) {
    if (other == keyFrame || containsFrame(exclude, other)) continue;
    const TooN::SE3<float>& pose = other.camFromWorld();
    const TooN::Vector<3, float> seen = pose * centre;
    const TooN::Vector<3, float> axis =
        (pose.get_rotation() * rotation.inverse()) * TooN::makeVector(0.0f, 0.0f, 1.0f);
    // The cosine between the two viewing axes, damped by the distance between the centres. The
    // same direction scores 1 at distance 0 and about 0.37 at distance 1; a view at right angles
    // scores 0. The distance is in map units here, not relative to the scene depth.
    ranking.emplace_back(axis[2] / std::exp(TooN::norm(seen)), other);
  }
  // Equal scores keep map order, so none is lost to a tie.
  std::stable_sort(ranking.begin(), ranking.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  neighbours.clear();
  for (std::size_t i = 0; i < ranking.size() && i < count; ++i) {
    neighbours.push_back(ranking[i].second);
  }
  return neighbours;
}

// Matches the key frame's unused features against its neighbours and keeps one candidate per
// feature, whose position comes from the best of its matches. Crowded candidates are pruned last.
// The map itself is not changed: points and observations are handed back, and insertKeyFrame
// decides whether they enter.
void Trevalon::createNewPoints(const KeyFrame& keyFrame, std::vector<MapPoint>& newPoints,
                               std::vector<Observation>& newObservations,
                               const std::vector<bool>& refound) {
  newPoints.clear();
  newObservations.clear();
  const float radiusSquared = avoidPointsRadius * avoidPointsRadius;
  const CameraModel_<float>& camera = keyFrame->cameraModel;
  const float limit = camera.maxNormalizedRadiusSquared();
  const float gate = limit * limit;
  const TooN::SE3<float> pose = keyFrame.camFromWorld();
  const TooN::SE3<float> worldFromCamera = pose.inverse();
  const TooN::Vector<3, float> centre = centreOf(pose);
  const int featureTotal = static_cast<int>(keyFrame->features.size());
  PointCandidateMap candidates;
  {
    MapReader reader(*map);
    std::vector<KeyFrame> neighbours;
    // Frames that share points come first, then up to 10 more by view. Those found both ways are
    // taken once, so a neighbour is not matched twice and its observation not recorded twice.
    if (reader.hasKeyFrame(keyFrame)) neighbours = reader.covisibleKeyFrames(keyFrame, 10, false);
    std::vector<KeyFrame> byView;
    viewNeighbourKeyFrames(byView, keyFrame, 10, {});
    for (const KeyFrame& other : byView) {
      if (!containsFrame(neighbours, other)) neighbours.push_back(other);
    }

    // Only features that re-found no map point are matched: the others make no point.
    const Layer<unsigned char>& descriptors = keyFrame->descriptors;
    // The list is empty in two cases: no feature was re-found, or every row was. anyQuery tells
    // them apart, and the second case skips the matching.
    std::vector<int> queryRows;
    bool anyQuery = true;
    if (std::find(refound.begin(), refound.end(), true) != refound.end()) {
      for (int32_t row = 0; row < descriptors.height; ++row) {
        const auto index = static_cast<std::size_t>(row);
        // A row beyond the end of the flags counts as not re-found and is matched.
        if (index >= refound.size() || !refound[index]) queryRows.push_back(row);
      }
      anyQuery = !queryRows.empty();
    }

    std::vector<PointMatch> matches;
    std::vector<int> freeRows;
    Layer<unsigned char> freeDescriptors;
    for (const KeyFrame& neighbour : neighbours) {
      if (neighbour == keyFrame) continue;
      const TooN::SE3<float> neighbourPose = neighbour.camFromWorld();
      const TooN::SE3<float> relative = neighbourPose * worldFromCamera;
      // Transforming the centre into the neighbour's camera gives the distance between the two
      // cameras, here as a share of the neighbour's scene depth.
      const double ratio = static_cast<double>(TooN::norm(neighbourPose * centre)) /
                           static_cast<double>(neighbour->sceneDepthMedian);
      if (!(ratio >= config.MAPPING_MIN_BASELINE_RATIO)) continue;
      // A band just above the minimum: with a minimum of 0.02 and a width of 0.03, a ratio of 0.04
      // is low and 0.06 is not.
      const bool lowBaseline =
          ratio < config.MAPPING_MIN_BASELINE_RATIO + config.MAPPING_ROTPT_DECISION_BASELINE_DIST;
      const CameraModel_<float>& neighbourCamera = neighbour->cameraModel;
      const float neighbourLimit = neighbourCamera.maxNormalizedRadiusSquared();
      const float neighbourGate = neighbourLimit * neighbourLimit;
      const TooN::Vector<3, float> neighbourCentre = centreOf(neighbourPose);
      const int neighbourTotal = static_cast<int>(neighbour->features.size());

      matches.clear();
      const Layer<unsigned char>& neighbourDescriptors = neighbour->descriptors;
      // Rows of 32 or 64 bytes, the same in both key frames; any other layout matches nothing.
      if (anyQuery && descriptors.width == neighbourDescriptors.width &&
          (descriptors.width == 32 || descriptors.width == 64)) {
        freeFeatureRows(reader, neighbour, freeRows);
        // The free rows are copied into a table without gaps, so a match's trainIndex counts rows
        // of this table and not features of the neighbour.
        freeDescriptors.assign(neighbourDescriptors.width, static_cast<int32_t>(freeRows.size()),
                               nullptr, 0, BufferType::Grey);
        for (std::size_t k = 0; k < freeRows.size(); ++k) {
          std::copy_n(neighbourDescriptors.row(freeRows[k]), neighbourDescriptors.width,
                      freeDescriptors.row(static_cast<int32_t>(k)));
        }
        matchDescriptorTables(descriptors, freeDescriptors,
                              static_cast<float>(config.MAPPING_MATCHING_THRESHOLD),
                              config.MAPPING_MATCHING_RATIO, matches, {}, queryRows);
      }
      for (const PointMatch& match : matches) {
        const int q = match.queryIndex;
        if (match.trainIndex < 0 || static_cast<std::size_t>(match.trainIndex) >= freeRows.size()) {
          continue;
        }
        // Leads back to the neighbour's own feature: with free rows 2, 5 and 9, trainIndex 1 means
        // feature 5.
        const int u = freeRows[static_cast<std::size_t>(match.trainIndex)];
        if (q < 0 || q >= featureTotal || u < 0 || u >= neighbourTotal) continue;
        // A feature that re-found a map point makes no second point.
        if (static_cast<std::size_t>(q) < refound.size() && refound[static_cast<std::size_t>(q)]) {
          continue;
        }
        const InterestPoint& feature = keyFrame->features[static_cast<std::size_t>(q)];
        const InterestPoint& other = neighbour->features[static_cast<std::size_t>(u)];
        float o1[2];
        float o2[2];
        camera.unproject(feature.coordsPixel[0], feature.coordsPixel[1], o1[0], o1[1]);
        neighbourCamera.unproject(other.coordsPixel[0], other.coordsPixel[1], o2[0], o2[1]);
        // Each ray is held to the limit of its own camera, since the two key frames may have
        // different models.
        if (o1[0] * o1[0] + o1[1] * o1[1] > gate) continue;
        if (o2[0] * o2[0] + o2[1] * o2[1] > neighbourGate) continue;
        TooN::Vector<3, float> point;
        if (!triangulatePointLinear(relative, o1, o2, point)) continue;
        const TooN::Vector<3, float> inNeighbour = relative * point;
        // The point must lie in front of both cameras. Written as negated comparisons, the test
        // drops a NaN depth too.
        if (!(point[2] >= 0.001f) || !(inNeighbour[2] >= 0.001f)) continue;
        const TooN::Vector<3, float> world = worldFromCamera * point;
        const float angle = rayAngleDegrees(world, centre, neighbourCentre);
        // The worse of the two views counts, so a point that fits one image well cannot hide a
        // poor fit in the other: squared errors of 1 and 5 give 5.
        const float error = std::max(squaredPixelError(camera, point, feature.coordsPixel),
                                     squaredPixelError(neighbourCamera, neighbourPose * world,
                                                       other.coordsPixel));
        if (!(error <= config.MAPPING_TRIANG_REPROJ_THRESHOLD)) continue;
        // A wide baseline is not enough once the map is initialised: a distant point can still
        // have a small angle between its rays and is then tested in rotation mode.
        const bool rotationMode =
            lowBaseline || (initialized && angle < config.MAPPING_ROTPT_DECISION_PARALLAX);
        float testError = 0.0f;
        const bool passed =
            jacobianTest(keyFrame, neighbour, point, feature.coordsPixel.data(), rotationMode,
                         testError);

        // Has to be asked before pointCandidateAt, after which the feature has an entry and would
        // no longer look new.
        const bool isNew = candidates.find(q) == candidates.end();
        PointCandidate& candidate = pointCandidateAt(candidates, q);
        MapPoint& candidatePoint = candidate.point;
        // Level, response, descriptor and measurement come from the key frame's own feature, which
        // is the same for every neighbour, so they are set once.
        if (isNew) {
          candidate.measurement = featureMeasurement(keyFrame, q);
          candidatePoint.setSourceLevelAndResponse(feature.level,
                                                   static_cast<float>(feature.response));
          candidatePoint.setDescriptor(candidate.measurement.desc.data(),
                                       static_cast<float>(feature.angle),
                                       static_cast<int>(candidate.measurement.desc.size()));
          candidate.response = static_cast<float>(feature.response);
        }
        // A parallax of zero marks a candidate without a position. The first match supplies one
        // whether or not it passed, and -1 keeps later matches from overwriting it by this path.
        if (candidate.parallaxDeg == 0.0f) {
          candidatePoint.setWorldPos(world);
          candidate.parallaxDeg = -1.0f;
          candidatePoint->isInitialized = passed;
          candidatePoint->maxParallax = angle;
        }
        // Among matches that pass, the smallest test error wins: with 0.6, 0.4 and 0.5 the point
        // keeps the position from the second neighbour.
        if (passed && testError < candidate.bestError) {
          candidatePoint.setWorldPos(world);
          candidate.parallaxDeg = angle;
          candidate.bestError = testError;
          candidatePoint->maxParallax = angle;
          candidatePoint->isInitialized = true;
        }
        // While no match has passed, a failed one may still improve the provisional position.
        // bestError is left alone, so a later match that passes is not measured against one that
        // failed.
        if (!candidatePoint->isInitialized && testError < candidate.bestError) {
          candidatePoint.setWorldPos(world);
          candidate.parallaxDeg = angle;
          candidatePoint->maxParallax = angle;
        }
        // The neighbour is recorded as an observer even if the Jacobian test failed or another
        // match gave the position; the match has already met the depth and reprojection limits.
        Measurement measurement = featureMeasurement(neighbour, u);
        // Cuts the neighbour's descriptor to the key frame's length, so the point's descriptors do
        // not exceed it. A length of zero or less leaves it whole.
        if (keyFrame->descriptorLength > 0 &&
            measurement.desc.size() > static_cast<std::size_t>(keyFrame->descriptorLength)) {
          measurement.desc.resize(static_cast<std::size_t>(keyFrame->descriptorLength));
        }
        candidate.observations.emplace_back(neighbour, std::move(measurement));
      }
    }
  }

  // Runs after the last neighbour, when observation counts and initialised flags are final, and
  // before the loop below, so pruned candidates never reach recentPoints.
  removeCrowdedCandidates(candidates, radiusSquared);

  for (auto& [index, candidate] : candidates) {
    // Puts the point on probation: cullRecentPoints judges it from the next key frame on.
    recentPoints.insert(candidate.point);
    newPoints.push_back(candidate.point);
    // The key frame's own measurement comes first, then one for each matching neighbour, so three
    // neighbours make four observations.
    newObservations.emplace_back(keyFrame, candidate.point, candidate.measurement);
    for (const auto& [observer, measurement] : candidate.observations) {
      newObservations.emplace_back(observer, candidate.point, measurement);
    }
  }
}

// Thins out candidates whose features lie too close together in the key frame. Each close pair
// loses one member: an initialised point beats an uninitialised one, then more observations win,
// then the stronger response.
void removeCrowdedCandidates(PointCandidateMap& candidates, float radiusSquared) {
  if (candidates.size() <= 1) return;
  // Chosen over all pairs of the unpruned map first, erased afterwards.
  std::set<int> removed;
  // Starting b after a visits each pair once; the work grows with the square of the number of
  // candidates.
  for (auto a = candidates.begin(); a != candidates.end(); ++a) {
    for (auto b = std::next(a); b != candidates.end(); ++b) {
      const TooN::Vector<2, float> offset =
          a->second.measurement.rootPos - b->second.measurement.rootPos;
      // Strictly inside the radius: with a radius of 5, an offset of 3 and 4 gives 25 against 25
      // and both stay.
      if (!(offset * offset < radiusSquared)) continue;
      const bool aInitialized = a->second.point->isInitialized;
      const bool bInitialized = b->second.point->isInitialized;
      const std::size_t aCount = a->second.observations.size();
      const std::size_t bCount = b->second.observations.size();
      int loser = 0;
      if (aInitialized != bInitialized) {
        loser = aInitialized ? b->first : a->first;
      } else if (aCount != bCount) {
        loser = aCount < bCount ? a->first : b->first;
      } else {
        // With equal responses the one that comes earlier in the map goes, so the outcome is still
        // settled.
        loser = a->second.response > b->second.response ? b->first : a->first;
      }
      // A loser goes on competing in its other pairs. If A beats B and B beats C, both B and C are
      // removed, even where A and C are far enough apart. The set holds an index once however
      // often it loses.
      removed.insert(loser);
    }
  }
  // Erasing inside the loops would invalidate the iterators a and b.
  for (const int index : removed) candidates.erase(index);
}

}  // namespace velmar
