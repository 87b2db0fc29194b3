/*
 * Turns matches between overlapping key frames into new map points. For a batch, createMapPoints
 * first matches the batch's frames against one another, then against neighbours taken from the map
 * and from the pending key frames. Both passes share one path: interest points near already known
 * points are set aside, descriptors are matched, duplicate matches are thinned, and testMatch
 * triangulates and gates what is left. Accepted matches gather per interest point of the starting
 * frame, together with a count per partner frame, and become points and observations once all
 * partners have been tried. A pass reaches the map only if it yields enough points.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/initialization/point_candidates.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon.h"

namespace velmar {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kMatchDistance = 60.0f;
constexpr float kMatchRatio = 0.8f;
// In pixels, unlike kMaxSquaredError below, which is in squared pixels: 5.0 there allows a
// reprojection error of about 2.24 px.
constexpr float kEpipolarLimit = 5.0f;
constexpr double kMaxRayAngle = 25.0;
constexpr double kMinRayAngle = 0.5;
constexpr float kMaxSquaredError = 5.0f;
constexpr float kFreeRadiusSquared = 225.0f;  // 15 px around every known point
// Also the cell size of the search grid, so it has to stay the square root of kFreeRadiusSquared:
// with smaller cells the 3 by 3 search would miss near pixels.
constexpr float kFreeRadius = 15.0f;
// Accepted matches a partner frame needs, counted over the whole starting frame, before its
// observations are emitted.
constexpr int kMinPairMatches = 5;
constexpr std::size_t kMinPassPoints = 6;
constexpr int kRecentWalked = 50;

using Vector2 = TooN::Vector<2, float>;
using Vector3 = TooN::Vector<3, float>;
using PairCounter = std::map<KeyFrame, int>;

// Compares the objects behind the handles, so two key frames with equal poses or contents still
// count as different.
bool sameKeyFrame(const KeyFrame& a, const KeyFrame& b) { return a.get() == b.get(); }

bool containsKeyFrame(const std::vector<KeyFrame>& list, const KeyFrame& keyFrame) {
  return std::any_of(list.begin(), list.end(),
                     [&](const KeyFrame& entry) { return sameKeyFrame(entry, keyFrame); });
}

// Applies only the rotation, so the result is a direction in world axes and not a point. It isn't
// unit length, so callers must divide by the lengths; the normalised coordinates are handed back
// for the triangulation.
Vector3 worldRay(const KeyFrame& keyFrame, float u, float v, Vector2& normalised) {
  float x = 0.0f;
  float y = 0.0f;
  keyFrame->cameraModel.unproject(u, v, x, y);
  normalised = TooN::makeVector(x, y);
  return keyFrame.camFromWorld().get_rotation().inverse() * TooN::makeVector(x, y, 1.0f);
}

float squaredProjectionError(const KeyFrame& keyFrame, const Vector3& inCamera,
                             const std::array<float, 2>& pixel) {
  Eigen::Vector2f projected;
  keyFrame->cameraModel.projectPoint(Eigen::Vector3f(inCamera[0], inCamera[1], inCamera[2]),
                                     projected);
  const float du = projected[0] - pixel[0];
  const float dv = projected[1] - pixel[1];
  return du * du + dv * dv;
}

// A line whose first two coefficients are both zero has no direction; valid is then false and the
// returned quotient is meaningless, so the flag has to be tested before the distance is used.
float pointLineDistance(const Vector3& line, const std::array<float, 2>& pixel, bool& valid) {
  const float norm = std::sqrt(line[0] * line[0] + line[1] * line[1]);
  valid = norm > 0.0f;
  return std::fabs(line[0] * pixel[0] + line[1] * pixel[1] + line[2]) / norm;
}

// Pixels where known points (good map points, then exported points) project into the key
// frame, inside the camera's image. `exact` projects the camera-space point, otherwise its
// normalised coordinates: the same pixel.
std::vector<Vector2> projectionList(const KeyFrame& keyFrame, const std::vector<MapPoint>& points,
                                    const std::vector<ExportedPoint>& exported, bool exact) {
  const CameraModel_<float>& camera = keyFrame->cameraModel;
  const TooN::SE3<float>& pose = keyFrame.camFromWorld();
  std::vector<Vector2> pixels;
  const auto add = [&](const Vector3& world) {
    const Vector3 c = pose * world;
    // Drops points behind or almost in the camera plane before the division by depth below.
    if (c[2] < 0.001f) return;
    float u = 0.0f;
    float v = 0.0f;
    if (exact) {
      Eigen::Vector2f pixel;
      if (!camera.projectPoint(Eigen::Vector3f(c[0], c[1], c[2]), pixel)) return;
      u = pixel[0];
      v = pixel[1];
    } else if (!camera.project(c[0] / c[2], c[1] / c[2], u, v)) {
      return;
    }
    if (u >= 0.0f && u < static_cast<float>(camera.cameraWidth) && v >= 0.0f &&
        v < static_cast<float>(camera.cameraHeight)) {
      pixels.push_back(TooN::makeVector(u, v));
    }
  };
  for (const MapPoint& point : points) {
    // Null handles and points marked bad don't block their surroundings, so a new point may be
    // created where a bad one projects.
    if (point.get() != nullptr && !point->bad) add(point.worldPos());
  }
  for (const ExportedPoint& point : exported) add(TooN::makeVector(point.x, point.y, point.z));
  return pixels;
}

// The gates of a match of interest point `fs` of S with `fo` of O; the world position of the
// triangulated point on success.
bool testMatch(const KeyFrame& s, int fs, const KeyFrame& o, int fo, Vector3& world) {
  const std::array<float, 2>& ps = s->features[static_cast<std::size_t>(fs)].coordsPixel;
  const std::array<float, 2>& po = o->features[static_cast<std::size_t>(fo)].coordsPixel;
  // Epipolar lines are straight in pixel coordinates only without lens distortion. For other
  // distortion modes this gate is skipped and the ray angle and reprojection gates decide alone.
  if (s->cameraModel.distortionMode == 0) {
    const TooN::Matrix<3, 3, float> f = EPTrevalon::fundamentalMatrix(o, s);
    bool valid = false;
    // The matrix takes pixels of S to lines in O, so its transpose takes the pixel of O to a line
    // in S. The distance is tested in both images because the same mismatch can measure
    // differently in each.
    const float inS = pointLineDistance(f.T() * TooN::makeVector(po[0], po[1], 1.0f), ps, valid);
    // Written as a negated comparison so that a NaN distance is refused too; the angle and
    // reprojection gates below rely on the same form.
    if (!valid || !(inS <= kEpipolarLimit)) return false;
    const float inO = pointLineDistance(f * TooN::makeVector(ps[0], ps[1], 1.0f), po, valid);
    if (!valid || !(inO <= kEpipolarLimit)) return false;
  }
  Vector2 xs;
  Vector2 xo;
  const Vector3 rayS = worldRay(s, ps[0], ps[1], xs);
  const Vector3 rayO = worldRay(o, po[0], po[1], xo);
  const float cosine = (rayS * rayO) / std::sqrt((rayS * rayS) * (rayO * rayO));
  // Rounding can push the cosine of nearly parallel rays above 1, where acos gives NaN. The
  // substitute of 0.0001 degrees lies below kMinRayAngle, so such pairs are refused as having too
  // little parallax.
  const double angle = cosine >= 1.0f ? 1e-4 : std::acos(static_cast<double>(cosine)) * 180.0 / kPi;
  if (!(angle <= kMaxRayAngle && angle >= kMinRayAngle)) return false;
  Vector3 inS = TooN::Zeros;
  // The pose passed in maps S camera coordinates to O camera coordinates, and the triangulated
  // point comes back in the camera frame of S. It has to be moved to world coordinates before it
  // can be projected into O.
  if (!EPTrevalon::triangulatesInFront(o.camFromWorld() * s.camFromWorld().inverse(), xs, xo, inS)) {
    return false;
  }
  world = s.camFromWorld().inverse() * inS;
  const float errorS = squaredProjectionError(s, inS, ps);
  const float errorO = squaredProjectionError(o, o.camFromWorld() * world, po);
  // The worse of the two views decides: squared errors of 1 and 6 fail although their mean is
  // below the limit.
  if (!(std::max(errorS, errorO) <= kMaxSquaredError)) return false;
  return true;
}

// The first accepted match of an interest point fixes the point's position, descriptor and source
// response. Later matches with other partners only add an observation and raise that partner's
// count; the position they triangulated is not used.
void acceptMatch(PointCandidateMap& candidates, PairCounter& counter, const KeyFrame& s, int fs,
                 const KeyFrame& o, int fo, const Vector3& world, float response,
                 int descriptorLength) {
  // Has to be read before pointCandidateAt is called, because afterwards an entry for this
  // interest point may exist and the first match could no longer be told apart.
  const bool fresh = candidates.count(fs) == 0;
  PointCandidate& candidate = pointCandidateAt(candidates, fs);
  if (fresh) {
    const InterestPoint& start = s->features[static_cast<std::size_t>(fs)];
    candidate.measurement = measurementOf(s, fs, descriptorLength);
    candidate.point.setSourceLevelAndResponse(0, response);
    candidate.point.setDescriptor(candidate.measurement.desc.data(), static_cast<float>(start.angle),
                                  static_cast<int>(candidate.measurement.desc.size()));
    candidate.point.setWorldPos(world);
    candidate.response = static_cast<float>(start.response);
  }
  candidate.point->isInitialized = false;
  candidate.observations.emplace_back(o, measurementOf(o, fo, descriptorLength));
  counter[o] += 1;
}

// Runs after all partners of s have been matched, since the counts must be final: a partner with 4
// accepted matches contributes no observations, one with 5 does. The observation in s itself
// doesn't depend on the counts.
void emitCandidates(const KeyFrame& s, const PointCandidateMap& candidates,
                    const PairCounter& counter, std::vector<MapPoint>& points,
                    std::vector<Observation>& observations) {
  for (const auto& [feature, candidate] : candidates) {
    points.push_back(candidate.point);
    observations.emplace_back(s, candidate.point, candidate.measurement);
    for (const auto& [other, measurement] : candidate.observations) {
      const auto it = counter.find(other);
      if (it == counter.end() || it->second < kMinPairMatches) break;
      observations.emplace_back(other, candidate.point, measurement);
    }
  }
}

}  // namespace

// Level-0 interest points at 15 px or more from every projected pixel (a grid of 15 px cells
// finds the near ones).
std::vector<int> pointCreationCandidates(const KeyFrame& keyFrame,
                                         const std::vector<Vector2>& projections) {
  // Any pixel closer than one cell width lies in the same or an adjacent cell, so nine cells are
  // enough. A feature at x = 29 (cell 1) finds a pixel at x = 14.5 (cell 0), but needn't look at
  // cell 3, which starts at x = 45.
  std::unordered_map<int64_t, std::vector<Vector2>> grid;
  const auto cellOf = [](float value) { return static_cast<int64_t>(std::floor(value / kFreeRadius)); };
  // Packs both cell numbers into one key. The mask keeps the sign bits of a negative y, such as
  // the cell -1 searched at the image border, out of the half that holds x.
  const auto key = [](int64_t x, int64_t y) { return (x << 32) ^ (y & 0xffffffff); };
  for (const Vector2& pixel : projections) grid[key(cellOf(pixel[0]), cellOf(pixel[1]))].push_back(pixel);
  std::vector<int> result;
  const std::vector<InterestPoint>& features = keyFrame->features;
  for (std::size_t j = 0; j < features.size(); ++j) {
    if (features[j].level != 0) continue;
    const float x = features[j].coordsPixel[0];
    const float y = features[j].coordsPixel[1];
    bool free = true;
    const int64_t cx = cellOf(x);
    const int64_t cy = cellOf(y);
    for (int64_t gx = cx - 1; gx <= cx + 1 && free; ++gx) {
      for (int64_t gy = cy - 1; gy <= cy + 1 && free; ++gy) {
        const auto it = grid.find(key(gx, gy));
        if (it == grid.end()) continue;
        for (const Vector2& pixel : it->second) {
          const float dx = pixel[0] - x;
          const float dy = pixel[1] - y;
          // The comparison is strict, so a feature exactly 15 px away is still free.
          if (dx * dx + dy * dy < kFreeRadiusSquared) {
            free = false;
            break;
          }
        }
      }
    }
    // Returns indices into the feature list, which the matching code also uses as descriptor rows;
    // features and descriptors must therefore stay in the same order.
    if (free) result.push_back(static_cast<int>(j));
  }
  return result;
}

// Of the matches naming one train row, the nearest survives (the later one on equal
// distances); the others are dropped.
void removeDuplicateMatches(std::vector<PointMatch>& matches) {
  // Maps a train row to the position of its best match so far. For distances 30, 20, 20 on one row
  // the position moves from the first to the second and then to the third, which is kept. The
  // second loop preserves the order of the survivors.
  std::unordered_map<int, std::size_t> survivor;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto [it, inserted] = survivor.emplace(matches[i].trainIndex, i);
    if (!inserted && matches[i].distance <= matches[it->second].distance) it->second = i;
  }
  std::vector<PointMatch> kept;
  kept.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (survivor[matches[i].trainIndex] == i) kept.push_back(matches[i]);
  }
  matches = std::move(kept);
}

// Visits each pair of batch positions once with the earlier frame as the start: three frames give
// 0-1, 0-2 and 1-2. A batch of fewer than two frames leaves both outputs empty, so single views
// depend on triangulateWithNeighbours.
void EPTrevalon::triangulateWithinBatch(const std::vector<KeyFrame>& batch,
                                        std::vector<MapPoint>& points,
                                        std::vector<Observation>& observations) {
  points.clear();
  observations.clear();
  if (batch.size() < 2 || batch.front().get() == nullptr) return;
  // The first frame's descriptor width is used for the measurements of the whole batch, so its
  // frames are expected to share one descriptor length.
  const int descriptorLength = batch.front()->descriptors.width;
  // The height is clamped because a negative value cast to an unsigned size would ask for an
  // enormous reservation.
  points.reserve(static_cast<std::size_t>(std::max(batch.front()->descriptors.height, 0)));
  // Parallel to the batch: entry i holds the known pixels of frame i. Computed once up front,
  // because a frame can serve in several pairs.
  std::vector<std::vector<Vector2>> projections;
  for (const KeyFrame& keyFrame : batch) {
    MapReader reader(*map);
    projections.push_back(projectionList(keyFrame, reader.mapPoints(), exportedPoints, false));
  }
  for (std::size_t i = 0; i + 1 < batch.size(); ++i) {
    MapReader reader(*map);
    const KeyFrame& start = batch[i];
    const std::vector<int> startCandidates = pointCreationCandidates(start, projections[i]);
    if (startCandidates.empty()) continue;
    // Candidates and counts belong to one starting frame, as the candidates are keyed by its
    // feature index; sharing them between starts would merge unrelated points.
    PointCandidateMap candidates;
    PairCounter counter;
    for (std::size_t j = i + 1; j < batch.size(); ++j) {
      const KeyFrame& other = batch[j];
      counter[other] = 0;
      const std::vector<int> otherCandidates = pointCreationCandidates(other, projections[j]);
      if (otherCandidates.empty()) continue;
      std::vector<PointMatch> matches;
      // One list of permitted train rows per start candidate, here the same for all of them; the
      // neighbour pass narrows its lists by orientation instead.
      const std::vector<std::vector<int>> lists(startCandidates.size(), otherCandidates);
      matchDescriptorTables(start->descriptors, other->descriptors, kMatchDistance, kMatchRatio,
                            matches, lists, startCandidates);
      removeDuplicateMatches(matches);
      for (const PointMatch& match : matches) {
        Vector3 world;
        if (testMatch(start, match.queryIndex, other, match.trainIndex, world)) {
          acceptMatch(candidates, counter, start, match.queryIndex, other, match.trainIndex, world,
                      -1.0f, descriptorLength);
        }
      }
    }
    emitCandidates(start, candidates, counter, points, observations);
  }
}

// Returns -1 for an empty batch or a null first frame and 0 otherwise, even when nothing was
// found. The outputs are cleared first in either case, so a caller that ignores the result never
// sees the previous pass's points.
int EPTrevalon::triangulateWithNeighbours(const std::vector<KeyFrame>& batch,
                                          std::vector<MapPoint>& points,
                                          std::vector<Observation>& observations) {
  points.clear();
  observations.clear();
  if (batch.empty() || batch.front().get() == nullptr) return -1;
  const int descriptorLength = batch.front()->descriptors.width;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const KeyFrame& keyFrame = batch[k];
    PointCandidateMap candidates;
    PairCounter counter;
    MapReader reader(*map);
    std::set<KeyFrame> neighbours;
    const std::vector<KeyFrame>& keyFrames = reader.keyFrames();
    if (!keyFrames.empty()) {
      std::vector<KeyFrame> taken;
      // Walks back from the end of the key frame list over at most 50 entries and stops once two
      // overlapping frames outside the batch are found.
      const std::size_t walked = std::min<std::size_t>(kRecentWalked, keyFrames.size());
      for (std::size_t i = 0; i < walked && taken.size() < 2; ++i) {
        const KeyFrame& candidate = keyFrames[keyFrames.size() - 1 - i];
        if (containsKeyFrame(batch, candidate)) continue;
        if (viewsOverlap(keyFrame, candidate, 10.0f, 1.0f, 0.8f, false)) taken.push_back(candidate);
      }
      // Has to come before the batch is appended to taken; otherwise the batch's own frames would
      // become neighbours here.
      neighbours.insert(taken.begin(), taken.end());
      taken.insert(taken.end(), batch.begin(), batch.end());
      for (const KeyFrame& sharp : sharpestNeighbours(keyFrame, 2, static_cast<int>(k), taken)) {
        neighbours.insert(sharp);
      }
    }
    if (!pendingKeyFrames.empty()) {
      // The camera centre in world coordinates, recovered from the camera-from-world pose as -R^T
      // t. The translation alone isn't the camera's position once the view is rotated.
      const Vector3 centre = -(keyFrame.camFromWorld().get_rotation().inverse() *
                               keyFrame.camFromWorld().get_translation());
      std::vector<std::pair<float, KeyFrame>> byDistance;
      for (const KeyFrame& pending : pendingKeyFrames) {
        if (containsKeyFrame(batch, pending)) continue;
        if (!viewsOverlap(keyFrame, pending, 10.0f, 1.0f, 0.5f, false)) continue;
        const Vector3 other = -(pending.camFromWorld().get_rotation().inverse() *
                                pending.camFromWorld().get_translation());
        const Vector3 between = other - centre;
        byDistance.emplace_back(std::sqrt(between * between), pending);
      }
      // Stable, so pending frames at equal distance keep their order in the queue and the choice
      // of the nearest three is repeatable.
      std::stable_sort(byDistance.begin(), byDistance.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (std::size_t i = 0; i < byDistance.size() && i < 3; ++i) neighbours.insert(byDistance[i].second);
      int added = 0;
      // After the nearest three, up to three more are taken from the back of the queue. Frames
      // already chosen are skipped without using up the allowance, so pending frames can add as
      // many as six neighbours.
      for (auto it = pendingKeyFrames.rbegin(); it != pendingKeyFrames.rend() && added < 3; ++it) {
        if (containsKeyFrame(batch, *it) || neighbours.count(*it) != 0) continue;
        if (!viewsOverlap(keyFrame, *it, 10.0f, 1.0f, 0.8f, false)) continue;
        neighbours.insert(*it);
        ++added;
      }
    }
    if (keyFrames.empty() && pendingKeyFrames.empty()) continue;

    // Known points are projected anew here, after createMapPoints has handed the first pass's
    // points to addToMap, instead of reusing projections made before that.
    const std::vector<int> ownCandidates =
        pointCreationCandidates(keyFrame, projectionList(keyFrame, reader.mapPoints(), exportedPoints, true));
    if (ownCandidates.empty()) continue;
    const float heading = keyFrameHeading(keyFrame.camFromWorld());
    for (const KeyFrame& other : neighbours) {
      if (sameKeyFrame(other, keyFrame)) continue;
      counter[other] = 0;
      const OrientationWindow window =
          orientationWindow(heading, keyFrameHeading(other.camFromWorld()));
      const std::vector<int> otherCandidates =
          pointCreationCandidates(other, projectionList(other, reader.mapPoints(), exportedPoints, true));
      // Entry q holds the train rows permitted for ownCandidates[q], so both must keep the same
      // length and order. Only rows whose angle difference fits the window expected from the two
      // headings are compared, and a list may stay empty.
      std::vector<std::vector<int>> lists(ownCandidates.size());
      for (std::size_t q = 0; q < ownCandidates.size(); ++q) {
        const double own = keyFrame->features[static_cast<std::size_t>(ownCandidates[q])].angle;
        for (int j : otherCandidates) {
          if (window.contains(orientationDifference(own, other->features[static_cast<std::size_t>(j)].angle))) {
            lists[q].push_back(j);
          }
        }
      }
      std::vector<PointMatch> matches;
      matchDescriptorTables(keyFrame->descriptors, other->descriptors, kMatchDistance, kMatchRatio,
                            matches, lists, ownCandidates);
      removeDuplicateMatches(matches);
      // Reaches the point only through the first accepted match of an interest point, so the first
      // partner that matches decides whether 0 or -1 is stored.
      const float response = keyFrame->frameId == other->frameId ? 0.0f : -1.0f;
      for (const PointMatch& match : matches) {
        Vector3 world;
        if (testMatch(keyFrame, match.queryIndex, other, match.trainIndex, world)) {
          acceptMatch(candidates, counter, keyFrame, match.queryIndex, other, match.trainIndex, world,
                      response, descriptorLength);
        }
      }
    }
    emitCandidates(keyFrame, candidates, counter, points, observations);
  }
  return 0;
}

// Runs the two passes in order and merges what they keep. If neither keeps anything and no points
// were found again, it only culls and returns; with refound observations it goes on to
// extendNewPoints even when the list of new points is empty.
void EPTrevalon::createMapPoints(const std::vector<KeyFrame>& batch,
                                 const std::vector<Observation>& refound) {
  std::vector<MapPoint> newPoints;
  const auto keep = [&](std::vector<MapPoint>& points, std::vector<Observation>& observations) {
    // A pass with five points or fewer is dropped whole, before the map is touched. The passes
    // aren't added together: four points from each keep nothing.
    if (points.size() < kMinPassPoints) return false;
    addToMap(points, observations);
    newPoints.insert(newPoints.end(), points.begin(), points.end());
    return true;
  };

  std::vector<MapPoint> points;
  std::vector<Observation> observations;
  triangulateWithinBatch(batch, points, observations);
  // keep stands first because it also adds the points to the map; with the operands swapped, a
  // non-empty refound list would short-circuit the test and the first pass would be lost.
  const bool firstFailed = !keep(points, observations) && refound.empty();
  // Reuses and clears both vectors, which is why keep has already copied the first pass's points
  // into newPoints.
  triangulateWithNeighbours(batch, points, observations);
  const bool secondKept = keep(points, observations);
  if (firstFailed && !secondKept) {
    cullPointsAndKeyFrames(static_cast<int>(batch.size()));
    return;
  }
  if (!newPoints.empty()) {
    refreshedPoints.insert(refreshedPoints.end(), newPoints.begin(), newPoints.end());
  }
  extendNewPoints(batch, newPoints);
}

}  // namespace velmar
