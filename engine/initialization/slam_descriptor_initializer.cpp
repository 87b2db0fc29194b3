/*
 * Finds a camera's first pose and first 3D points from two views. An idle initialiser takes a
 * frame with enough features as reference; each later frame is matched to the one before it and to
 * the reference, then an essential matrix and a homography compete to explain the motion.
 * `initResult_.points` holds one entry per reference feature in feature order, and
 * `featureToCorrespondence_` maps the latest frame's features to those entries, so neither may be
 * reordered or replaced alone. `processFrame` drives the sequence: tracking has to come before the
 * pose attempt, which reads the matches it leaves.
 */
#include "engine/initialization/slam_descriptor_initializer.h"

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <numbers>
#include <sstream>
#include <utility>

#include "engine/frame/status_text.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/point_candidates.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/key_frame_data.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {
namespace {

constexpr int kLevels = KeyFrameData::kLevelCount;
// Limits handed to the descriptor matcher for the two passes of `trackFrame`. The pass against the
// reference, which can lie many frames back, gets the slightly looser one.
constexpr float kFrameToFrameMaxDistance = 40.0f;
constexpr float kToReferenceMaxDistance = 45.0f;
constexpr float kMaxRatio = 0.7f;
// These two bound the candidate search of pass 1: how many current points a previous point may be
// compared with, and how far in pixels they may lie from its shifted position.
constexpr int kCandidatesPerPoint = 20;
constexpr float kCandidateRadius = 40.0f;
constexpr float kShiftSearchLimit = 307200.0f;  // 640 x 480, squared pixels

// A frame whose features can be matched: data, a descriptor row of 32 or 64 bytes per
// interest point and a camera with a size.
bool matchableFrame(const KeyFrame& frame) {
  const KeyFrameData* data = frame.get();
  if (data == nullptr) return false;
  const Layer<unsigned char>& descriptors = data->descriptors;
  // More rows than features are tolerated, so code that passes whole descriptor layers to the
  // matcher must cut them to the feature count or discard indices past it.
  return (descriptors.width == 32 || descriptors.width == 64) && descriptors.data != nullptr &&
         static_cast<std::size_t>(descriptors.height) >= data->features.size() &&
         data->cameraModel.cameraWidth > 0 && data->cameraModel.cameraHeight > 0;
}

// [begin, end) of the first run of interest points on each level (the points are ordered by
// level); an absent level gives an empty run.
std::array<std::pair<std::size_t, std::size_t>, kLevels> levelRuns(
    const std::vector<InterestPoint>& points) {
  // Value initialisation gives {0, 0}, which is the empty run reported for an absent level.
  std::array<std::pair<std::size_t, std::size_t>, kLevels> runs{};
  std::array<bool, kLevels> seen{};
  for (std::size_t i = 0; i < points.size();) {
    const int level = points[i].level;
    std::size_t end = i + 1;
    while (end < points.size() && points[end].level == level) ++end;
    // Levels 0, 0, 1, 1, 1 give [0, 2) and [2, 5). A level that turns up again after another one
    // keeps its first run, and a level out of range is passed over.
    if (level >= 0 && level < kLevels && !seen[static_cast<std::size_t>(level)]) {
      seen[static_cast<std::size_t>(level)] = true;
      runs[static_cast<std::size_t>(level)] = {i, end};
    }
    i = end;
  }
  return runs;
}

// Entry k belongs to interest point `run.first + k`; callers need that offset to get back to
// indices of the whole list. The third coordinate is a constant zero.
std::vector<std::array<float, 3>> runPositions(const std::vector<InterestPoint>& points,
                                               std::pair<std::size_t, std::size_t> run) {
  std::vector<std::array<float, 3>> positions;
  positions.reserve(run.second - run.first);
  for (std::size_t i = run.first; i < run.second; ++i) {
    positions.push_back({points[i].coordsPixel[0], points[i].coordsPixel[1], 0.0f});
  }
  return positions;
}

Point2d_<float> unprojectPixel(const CameraModel_<float>& camera, const Point2d_<int>& pixel) {
  float x = 0.0f;
  float y = 0.0f;
  camera.unproject(static_cast<float>(pixel.x), static_cast<float>(pixel.y), x, y);
  return Point2d_<float>(x, y);
}

// Drops the fraction, so 12.9 becomes 12. The normalised coordinates are computed from this whole
// pixel too, which means triangulation and the reprojection error refer to the same position.
Point2d_<int> truncatedPixel(const InterestPoint& point) {
  return Point2d_<int>(static_cast<int>(point.coordsPixel[0]),
                       static_cast<int>(point.coordsPixel[1]));
}

// Projects a point given in the camera's own frame and returns the squared distance in pixels, to
// be compared with a squared threshold. It divides by the depth, so the caller has to reject
// points with z <= 0 first.
float squaredPixelError(const CameraModel_<float>& camera, const TooN::Vector<3, float>& point,
                        const Point2d_<int>& pixel) {
  float u = 0.0f;
  float v = 0.0f;
  camera.project(point[0] / point[2], point[1] / point[2], u, v);
  const float du = u - static_cast<float>(pixel.x);
  const float dv = v - static_cast<float>(pixel.y);
  return du * du + dv * dv;
}

}  // namespace

SlamDescriptorInitializer::SlamDescriptorInitializer(int32_t datasetId, std::string name,
                                                     bool synchronous)
    : Initializer(datasetId), runSynchronously(synchronous), name_(std::move(name)) {}

// Leaves the tracked points in place, unlike `restart`. In both cases the next frame goes to
// `takeReferenceFrame`, which clears them if it accepts the frame.
void SlamDescriptorInitializer::cancel() {
  state_ = kIdle;
  initResult_.mode = kInitTwoView;
}

void SlamDescriptorInitializer::restart() {
  initResult_.value0 = 0;
  initResult_.points.clear();
  state_ = kIdle;
}

// Advances the state machine by one frame and returns the new state. Once the state is
// `kInitialized` neither branch runs, so later frames leave the start untouched until `cancel` or
// `restart`.
int32_t SlamDescriptorInitializer::processFrame(const KeyFrame& frame) {
  try {
    if (state_ == kIdle) {
      takeReferenceFrame(frame);
    } else if (state_ == kRunning) {
      trackFrame(frame);
      if (tryInitialize()) {
        // If no start is found but enough points are still tracked, the state stays `kRunning`
        // with the same reference, so the baseline can grow over the next frames. With too few
        // points the reference is given up.
        state_ = kInitialized;
      } else if (initResult_.value0 < kMinTrackedCorrespondences) {
        restart();
      }
    }
  } catch (const std::exception&) {
    // A failed frame (no memory, no thread for a hypothesis) starts over with a new reference.
    restart();
  }
  // Runs on each call, including after a caught exception, so the published result follows the
  // latest second key frame. Without one the pose is the identity.
  const KeyFrame& second = initResult_.secondKeyFrame;
  refreshInitializerResult(trackingResult_, name_, 1,
                           second.get() != nullptr ? second.camFromWorld() : TooN::SE3<float>());
  return state_;
}

void SlamDescriptorInitializer::writeStatistics(InternalStats::StatsCollection& statistics) {
  if (statistics.frameData.empty()) return;
  const InternalStats::TargetStats_3d& record =
      statistics.frameData.back().targets3d.emplace_back();
  // Alive counts points matched in the latest frame; triangulated counts those that passed
  // `checkRelativePose` for the hypothesis last copied into the result.
  int alive = 0;
  int triangulated = 0;
  for (const InitPoint& point : initResult_.points) {
    if (point.matched) ++alive;
    if (point.inlier) ++triangulated;
  }
  const float percent = 100.0f * static_cast<float>(triangulated) / static_cast<float>(alive);
  std::ostringstream map;
  map << "Alive: " << alive << " Triang.: " << triangulated << " (" << percent
      << "%) FS: " << record.imageScale;
  setMapStatusText(map.str());
  std::ostringstream tracking;
  tracking << "Initializing..   Parallax: " << initResult_.parallax
           << ", Inliers: " << initResult_.inlierCount;
  setTrackingStatusText(tracking.str());
}

// Starts a new attempt from this frame. A frame that cannot be matched, or that has no more than
// `kMinReferencePoints` features, leaves the state idle, so the next frame is tried instead.
void SlamDescriptorInitializer::takeReferenceFrame(const KeyFrame& frame) {
  if (!matchableFrame(frame) || frame->features.size() <= kMinReferencePoints) {
    state_ = kIdle;
    return;
  }
  const KeyFrameData& data = *frame;
  const std::size_t count = data.features.size();
  initResult_.value0 = 0;
  initResult_.points.clear();
  featureToCorrespondence_.clear();
  initResult_.points.reserve(count);
  featureToCorrespondence_.reserve(count);
  const auto width = static_cast<std::size_t>(data.descriptors.width);
  for (std::size_t i = 0; i < count; ++i) {
    const InterestPoint& feature = data.features[i];
    InitPoint& point = initResult_.points.emplace_back();
    point.refPixel = truncatedPixel(feature);
    point.refNormalized = unprojectPixel(data.cameraModel, point.refPixel);
    const unsigned char* row = data.descriptors.row(static_cast<int32_t>(i));
    point.descriptor.assign(row, row + width);
    point.refLevel = feature.level;
    point.refIndex = static_cast<int32_t>(i);
    // At the reference, feature i is correspondence i. Pass 2 of `trackFrame` relies on this too
    // when it uses a reference feature index directly as a point index.
    featureToCorrespondence_.push_back(static_cast<int>(i));
  }
  // The reference camera is the world of the start.
  frame.setCamFromWorld(TooN::SE3<float>());
  initResult_.firstKeyFrame = frame;
  // The reference also serves as the previous frame, so the first tracked frame can go through the
  // same frame-to-frame pass as later ones.
  initResult_.secondKeyFrame = frame;
  state_ = kRunning;
}

// Estimates the overall image motion from positions alone: each previous point is paired with the
// nearest current point on its level, and the median offset is returned. Single pairs are often
// wrong, but the median only has to centre the candidate search. With a missing frame or no pairs
// the shift is zero.
std::array<float, 2> SlamDescriptorInitializer::medianImageShift(const KeyFrame& previous,
                                                                const KeyFrame& current) {
  if (previous.get() == nullptr || current.get() == nullptr) return {0.0f, 0.0f};
  const std::vector<InterestPoint>& p = previous->features;
  const std::vector<InterestPoint>& c = current->features;
  const auto runs = levelRuns(c);
  std::vector<float> dx;
  std::vector<float> dy;
  dx.reserve(p.size());
  dy.reserve(p.size());
  for (const InterestPoint& point : p) {
    if (point.level < 0 || point.level >= kLevels) continue;
    const auto run = runs[static_cast<std::size_t>(point.level)];
    // The comparison is strict, so a partner must be closer than sqrt(307200), about 554 pixels.
    float best = kShiftSearchLimit;
    // The end of the run stands for "nothing found"; it also covers an empty run, where the loop
    // does not execute.
    std::size_t bestIndex = run.second;
    for (std::size_t j = run.first; j < run.second; ++j) {
      const float ox = c[j].coordsPixel[0] - point.coordsPixel[0];
      const float oy = c[j].coordsPixel[1] - point.coordsPixel[1];
      const float d = ox * ox + oy * oy;
      if (d < best) {
        best = d;
        bestIndex = j;
      }
    }
    if (bestIndex == run.second) continue;
    dx.push_back(c[bestIndex].coordsPixel[0] - point.coordsPixel[0]);
    dy.push_back(c[bestIndex].coordsPixel[1] - point.coordsPixel[1]);
  }
  if (dx.empty()) return {0.0f, 0.0f};
  // With an even count this is the upper of the two middle values: 4, 6, 7, 30 gives index 2, so
  // 7, and the outlier 30 has no pull. The medians of x and y are taken separately and may come
  // from different pairs.
  const std::size_t middle = dx.size() / 2;
  std::nth_element(dx.begin(), dx.begin() + static_cast<std::ptrdiff_t>(middle), dx.end());
  std::nth_element(dy.begin(), dy.begin() + static_cast<std::ptrdiff_t>(middle), dy.end());
  return {dx[middle], dy[middle]};
}

// Carries the correspondences over to a new frame. Both passes fill `target`, which gives for each
// current feature its index in `initResult_.points` or -1; the points are then updated from it and
// it becomes the new `featureToCorrespondence_`.
void SlamDescriptorInitializer::trackFrame(const KeyFrame& frame) {
  const KeyFrame reference = initResult_.firstKeyFrame;
  const KeyFrame previous = initResult_.secondKeyFrame;
  const std::size_t currentCount = frame.get() != nullptr ? frame->features.size() : 0;
  std::vector<int> target(currentCount, -1);
  std::vector<int> distance(currentCount, -1);
  std::vector<char> ambiguous(currentCount, 0);

  // Rows of 32 and 64 bytes cannot be compared, so the three widths must agree. If a frame is
  // unusable, matching is skipped and the points all end up unmatched.
  const bool usable = matchableFrame(frame) && matchableFrame(previous) &&
                      matchableFrame(reference) &&
                      frame->descriptors.width == previous->descriptors.width &&
                      frame->descriptors.width == reference->descriptors.width;
  if (usable) {
    const std::vector<InterestPoint>& p = previous->features;
    const std::vector<InterestPoint>& c = frame->features;
    const std::array<float, 2> shift = medianImageShift(previous, frame);

    // Candidates of each previous point: the nearest current points on its level around its
    // shifted position.
    std::vector<std::vector<int>> candidates(p.size());
    const auto previousRuns = levelRuns(p);
    const auto currentRuns = levelRuns(c);
    for (std::size_t level = 0; level < static_cast<std::size_t>(kLevels); ++level) {
      const auto pr = previousRuns[level];
      const auto cr = currentRuns[level];
      if (pr.first == pr.second) continue;
      std::vector<std::vector<int>> lists =
          nearestCandidateLists(runPositions(p, pr), runPositions(c, cr), kCandidatesPerPoint,
                                kCandidateRadius, shift);
      for (std::size_t k = 0; k < lists.size(); ++k) {
        // The lists count from the start of the level's run, while the matcher works on rows of
        // the whole frame. With a run starting at 120, local index 3 becomes row 123.
        for (int& index : lists[k]) index += static_cast<int>(cr.first);
        candidates[pr.first + k] = std::move(lists[k]);
      }
    }

    // Pass 1, previous frame to current frame.
    std::vector<PointMatch> matches;
    // One row per previous feature, so that rows line up with `candidates` even if the descriptor
    // layer holds spare rows.
    const Layer<unsigned char> previousRows(previous->descriptors.width,
                                            static_cast<int32_t>(p.size()),
                                            previous->descriptors.data);
    matchDescriptorsWithRatioTest(previousRows, frame->descriptors, matches,
                                  kFrameToFrameMaxDistance, kMaxRatio, candidates);
    std::vector<char> marked(currentCount, 0);
    for (const PointMatch& match : matches) {
      const auto ci = static_cast<std::size_t>(match.trainIndex);
      // The current descriptors are passed whole, so a match may point at a row beyond the last
      // feature.
      if (ci >= currentCount) continue;
      // Two previous points claiming the same current feature make it ambiguous. It is only
      // flagged here, because a later match could overwrite `target`; the flags are applied after
      // both passes.
      if (marked[ci]) ambiguous[ci] = 1;
      marked[ci] = 1;
      const auto pi = static_cast<std::size_t>(match.queryIndex);
      // A previous feature that carried no correspondence passes on -1. The current feature still
      // counts as marked, so pass 2 does not offer it to the reference.
      target[ci] = pi < featureToCorrespondence_.size() ? featureToCorrespondence_[pi] : -1;
      distance[ci] = static_cast<int>(match.distance);
    }

    // Pass 2, the reference against the current points pass 1 left unmatched.
    std::vector<int> unmatched;
    for (std::size_t i = 0; i < currentCount; ++i) {
      if (!marked[i]) unmatched.push_back(static_cast<int>(i));
    }
    if (!unmatched.empty()) {
      const auto width = frame->descriptors.width;
      // The unmatched rows are packed together, so the matcher's train index has to go back
      // through `unmatched`: with {2, 5, 9}, train index 1 means current feature 5.
      Layer<unsigned char> unmatchedRows(width, static_cast<int32_t>(unmatched.size()));
      for (std::size_t k = 0; k < unmatched.size(); ++k) {
        std::copy_n(frame->descriptors.row(unmatched[k]), width,
                    unmatchedRows.row(static_cast<int32_t>(k)));
      }
      const Layer<unsigned char> referenceRows(
          reference->descriptors.width, static_cast<int32_t>(reference->features.size()),
          reference->descriptors.data);
      matches.clear();
      matchDescriptorsWithRatioTest(referenceRows, unmatchedRows, matches,
                                    kToReferenceMaxDistance, kMaxRatio, {});
      std::vector<char> markedAgain(currentCount, 0);
      for (const PointMatch& match : matches) {
        const auto ci = static_cast<std::size_t>(unmatched[static_cast<std::size_t>(match.trainIndex)]);
        if (markedAgain[ci]) ambiguous[ci] = 1;
        markedAgain[ci] = 1;
        // Needs no lookup, unlike pass 1: a reference feature and its point share the same index.
        target[ci] = match.queryIndex;
        distance[ci] = static_cast<int>(match.distance);
      }
    }
    for (std::size_t i = 0; i < currentCount; ++i) {
      if (ambiguous[i]) target[i] = -1;
    }
  }

  std::vector<InitPoint>& points = initResult_.points;
  // Only the flag is reset. An unmatched point keeps the current-frame fields of its last match,
  // so readers must check `matched` before using them.
  for (InitPoint& point : points) point.matched = false;
  int32_t count = 0;
  for (std::size_t ci = 0; ci < currentCount; ++ci) {
    const int k = target[ci];
    if (k < 0 || static_cast<std::size_t>(k) >= points.size()) {
      // The entry has to be cleared as well as skipped, because `target` is kept as the mapping
      // for the next frame.
      target[ci] = -1;
      continue;
    }
    const InterestPoint& feature = frame->features[ci];
    InitPoint& point = points[static_cast<std::size_t>(k)];
    point.matched = true;
    point.curIndex = static_cast<int32_t>(ci);
    point.curLevel = feature.level;
    point.matchLevel = feature.level;
    point.curPixel = truncatedPixel(feature);
    point.curNormalized = unprojectPixel(frame->cameraModel, point.curPixel);
    const unsigned char* row = frame->descriptors.row(static_cast<int32_t>(ci));
    point.descriptor.assign(row, row + frame->descriptors.width);
    point.curResponse = feature.response;
    point.matchDistance = distance[ci];
    point.curAngle = static_cast<float>(feature.angle);
    ++count;
  }
  // The second key frame and the mapping change together: `featureToCorrespondence_` is indexed by
  // the features of exactly this frame when it serves as the previous one.
  initResult_.secondKeyFrame = frame;
  initResult_.value0 = count;
  featureToCorrespondence_ = std::move(target);
}

// Packs the matched points into parallel arrays, in the order of `initResult_.points`, with the
// settings for both estimators. `estimatePlanarHypothesis` repeats this filter and order, so a
// change here must be made there too.
SlamDescriptorInitializer::StereoInitData SlamDescriptorInitializer::stereoInitData() const {
  StereoInitData data;
  for (const InitPoint& point : initResult_.points) {
    if (!point.matched) continue;
    data.refPoints.emplace_back(static_cast<float>(point.refPixel.x),
                                static_cast<float>(point.refPixel.y));
    data.curPoints.emplace_back(static_cast<float>(point.curPixel.x),
                                static_cast<float>(point.curPixel.y));
    // Features from coarser levels are less precisely located and count for less: level 0 weighs
    // 1, level 1 weighs 0.5 and level 3 weighs 0.25.
    const float w = 1.0f / static_cast<float>(point.matchLevel + 1);
    data.weights.push_back({w, w});
    data.matchDistances.push_back(static_cast<float>(point.matchDistance));
  }
  const KeyFrame& current = initResult_.secondKeyFrame;
  HomographyPoseEstimator::FrameDescription& settings = data.settings;
  settings.ransacIterations = ransacIterations;
  if (current.get() != nullptr) {
    const CameraModel_<float>& camera = current->cameraModel;
    int32_t width = camera.cameraWidth;
    int32_t height = camera.cameraHeight;
    // The size of the finest image, when present, takes precedence over the size stored in the
    // camera.
    if (!current->levels.empty() && current->levels[0].im.width > 0) {
      width = current->levels[0].im.width;
      height = current->levels[0].im.height;
    }
    settings.targetWidth = width;
    settings.targetHeight = height;
    settings.cameraWidth = width;
    settings.cameraHeight = height;
    settings.fieldOfView = camera.angle;
    // Residuals of the planar estimate are measured in this camera's pixels.
    const zentavio::sdk::CameraIntrinsics intrinsics(
        0, {camera.projCenter[0], camera.projCenter[1]},
        {camera.focalLength[0], camera.focalLength[1]}, {});
    settings.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
        intrinsics, zentavio::sdk::Size<int>(width, height), zentavio::sdk::CameraPosition::Back,
        5, 1);
  }
  // This is a squared pixel distance. The planar estimate takes its root before use.
  settings.inlierThreshold = maxReprojectionErrorSq;
  settings.usePriors = true;
  return data;
}

// Triangulates each matched pair under `pose` and marks as inliers the points that lie in front of
// both cameras, have enough parallax and reproject closely in both images. Both hypotheses are
// measured here, which makes their scores comparable. Inlier flags and positions are written into
// `correspondences`, so a caller testing several poses needs a copy for each.
bool SlamDescriptorInitializer::checkRelativePose(const TooN::SE3<float>& pose,
                                                  std::vector<InitPoint>& correspondences,
                                                  PoseCheck& check) const {
  const CameraModel_<float>& referenceCamera = initResult_.firstKeyFrame->cameraModel;
  const CameraModel_<float>& currentCamera = initResult_.secondKeyFrame->cameraModel;
  const TooN::Matrix<3, 3, float> r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> t = pose.get_translation();
  // The current camera's centre in reference coordinates: solving R * c + t = 0 gives c = -R^T *
  // t.
  const TooN::Vector<3, float> centre = -(r.T() * t);
  const float d = maxReprojectionErrorSq;
  // Being at least `d`, the margin keeps an inlier's contribution from going negative. With d = 4
  // it is 5.99, and errors of 1 and 2 add 4.99 + 3.99 = 8.98 to the score.
  const float margin = std::max(d, 5.99f);
  // The angle is 0.5 degrees in radians. Rays that meet at less than that are nearly parallel and
  // give an unreliable depth.
  const auto cosMin = static_cast<float>(std::cos(0.008726646259971648));
  int32_t inliers = 0;
  float score = 0.0f;
  float angleSum = 0.0f;
  for (InitPoint& point : correspondences) {
    // Cleared before the matched test, so that a flag left by an earlier attempt does not survive
    // on a point that is now lost.
    point.inlier = false;
    if (!point.matched) continue;
    const float x1[2] = {point.refNormalized.x, point.refNormalized.y};
    const float x2[2] = {point.curNormalized.x, point.curNormalized.y};
    TooN::Vector<3, float> x;
    if (!triangulatePointLinear(pose, x1, x2, x)) continue;
    // The tests are written as negated comparisons so that a NaN is rejected as well.
    if (!(x[2] > 0.0f)) continue;
    const TooN::Vector<3, float> x2c = r * x + t;
    if (!(x2c[2] > 0.0f)) continue;
    const TooN::Vector<3, float> ray = x - centre;
    // The reference camera sits at the origin, so `x` itself is its ray to the point, and this is
    // the cosine of the angle between the two viewing rays. A larger angle means a smaller cosine,
    // hence the upper limit.
    const float cosine = (x * ray) / (std::sqrt(x * x) * std::sqrt(ray * ray));
    if (!(cosine <= cosMin)) continue;
    const float e1 = squaredPixelError(referenceCamera, x, point.refPixel);
    if (!(e1 <= d)) continue;
    const float e2 = squaredPixelError(currentCamera, x2c, point.curPixel);
    if (!(e2 <= d)) continue;
    point.point = x;
    point.inlier = true;
    ++inliers;
    score += (margin - e1) + (margin - e2);
    angleSum += static_cast<float>(std::acos(cosine) * 180.0f / std::numbers::pi);
  }
  check.inliers = inliers;
  check.score = score;
  check.meanParallaxDeg = angleSum / static_cast<float>(inliers);
  return inliers > kMinInliers;
}

// Demands a clear winner among the four poses. With a best count of 100, a rival with 80 exceeds
// the limit of 70 and the motion is rejected as ambiguous, while rivals of 20 and 5 pass. The
// fundamental matrix itself also needs more than 10 inliers.
bool SlamDescriptorInitializer::epipolarGatePasses(const std::array<int32_t, 4>& candidateInliers,
                                                   std::size_t best, int32_t estimatorInliers) {
  const float limit = 0.7f * static_cast<float>(candidateInliers[best]);
  for (std::size_t i = 0; i < candidateInliers.size(); ++i) {
    if (i != best && static_cast<float>(candidateInliers[i]) > limit) return false;
  }
  return estimatorInliers > 10;
}

// Returns 0 for the epipolar hypothesis, 1 for the planar one and -1 for neither. Scores matter
// only if both were accepted, and a tie goes to the planar one.
int SlamDescriptorInitializer::chooseHypothesis(bool epipolar, float epipolarScore, bool planar,
                                                float planarScore) {
  if (epipolar && planar) return epipolarScore > planarScore ? 0 : 1;
  if (epipolar) return 0;
  if (planar) return 1;
  return -1;
}

// Last test before a start is declared, with all limits exclusive. The inlier minimum is tested
// here because the epipolar hypothesis has not faced it yet: it ignores the return value of
// `checkRelativePose`.
bool SlamDescriptorInitializer::startGatesPass(float parallax, int32_t inliers,
                                               int32_t matched) const {
  return parallax > minParallaxDeg &&
         static_cast<float>(inliers) / static_cast<float>(matched) > minInlierRatio &&
         inliers > kMinInliers;
}

// Derives the motion from a fundamental matrix. Like the planar counterpart it is const and writes
// only to its own result and generator, which is what allows the two to run at the same time; a
// write to a member from either would break that.
bool SlamDescriptorInitializer::estimateEpipolarHypothesis(const StereoInitData& data,
                                                           InitResult& result,
                                                           EngineRandomEngine& random) const {
  HomographyPoseEstimator estimator;
  std::array<float, 9> f{};
  std::vector<bool> mask;
  if (!estimator.estimateFundamentalMatrix(data.refPoints, data.curPoints, data.weights, f,
                                           data.settings, mask, &random)) {
    return false;
  }
  const auto j = static_cast<int32_t>(std::count(mask.begin(), mask.end(), true));
  // The estimate satisfies x_cur^T F x_ref = 0, so E = K_cur^T F K_ref relates normalised
  // reference points to normalised current points, and its motion is reference to current.
  const Eigen::Matrix3f kRef = initResult_.firstKeyFrame->cameraModel.spaceConversionMatrix;
  const Eigen::Matrix3f kCur = initResult_.secondKeyFrame->cameraModel.spaceConversionMatrix;
  // The nine floats are read row by row, while Eigen's default order is by column; without
  // `RowMajor` the matrix would be transposed and the motion inverted.
  const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> fm(f.data());
  const Eigen::Matrix3f ef = kCur.transpose() * fm * kRef;
  const Eigen::Matrix3d e = ef.cast<double>();
  const Eigen::JacobiSVD<Eigen::Matrix3d> first(e, Eigen::ComputeFullU | Eigen::ComputeFullV);
  // An essential matrix has two equal singular values and a zero one, which the estimate meets
  // only roughly. Values of 1.1, 0.9 and 0.02 become 1, 1 and 0.
  const double s = (first.singularValues()[0] + first.singularValues()[1]) * 0.5;
  const Eigen::Matrix3d essential =
      first.matrixU() * Eigen::Vector3d(s, s, 0.0).asDiagonal() * first.matrixV().transpose();
  const Eigen::JacobiSVD<Eigen::Matrix3d> second(essential,
                                                 Eigen::ComputeFullU | Eigen::ComputeFullV);
  const Eigen::Matrix3d& u = second.matrixU();
  const Eigen::Matrix3d& v = second.matrixV();
  Eigen::Matrix3d w;
  // A quarter turn about z. It and its transpose give the two rotations that are compatible with
  // the essential matrix.
  w << 0, -1, 0, 1, 0, 0, 0, 0, 1;
  Eigen::Matrix3d r1 = u * w * v.transpose();
  Eigen::Matrix3d r2 = u * w.transpose() * v.transpose();
  // A determinant of -1 means a reflection. The essential matrix is defined only up to sign, so
  // negating the product gives the proper rotation.
  if (r1.determinant() < 0.0) r1 = -r1;
  if (r2.determinant() < 0.0) r2 = -r2;
  Eigen::Matrix3d z;
  z << 0, 1, 0, -1, 0, 0, 0, 0, 0;
  const Eigen::Matrix3d m = u * z * u.transpose();
  // `m` is skew-symmetric, and these entries are its vector; with u as the identity, t is (0, 0,
  // -1). The length is 1, so this hypothesis measures distances in units of the baseline, and the
  // sign is open.
  const Eigen::Vector3d t(m(2, 1), m(0, 2), m(1, 0));

  const auto toPose = [](const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
    TooN::Matrix<3, 3, float> rm;
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) rm(a, b) = static_cast<float>(rotation(a, b));
    }
    return TooN::SE3<float>(TooN::SO3<float>(rm),
                            TooN::makeVector(static_cast<float>(translation[0]),
                                             static_cast<float>(translation[1]),
                                             static_cast<float>(translation[2])));
  };
  // Two rotations and two signs of the translation give four motions with the same epipolar
  // geometry. The depth tests in `checkRelativePose` tell them apart.
  const TooN::SE3<float> candidates[4] = {toPose(r1, t), toPose(r1, -t), toPose(r2, t),
                                          toPose(r2, -t)};
  std::array<int32_t, 4> inliers{};
  std::array<PoseCheck, 4> checks{};
  std::array<std::vector<InitPoint>, 4> lists;
  std::size_t best = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    // A fresh copy for each candidate, since the check overwrites inlier flags and positions. The
    // copy keeps the order of the points.
    lists[i] = initResult_.points;
    checkRelativePose(candidates[i], lists[i], checks[i]);
    inliers[i] = checks[i].inliers;
    if (inliers[i] > inliers[best]) best = i;
  }
  result.points = std::move(lists[best]);
  result.pose = candidates[best];
  result.inlierCount = checks[best].inliers;
  result.score = checks[best].score;
  result.parallax = checks[best].meanParallaxDeg;
  return epipolarGatePasses(inliers, best, j);
}

bool SlamDescriptorInitializer::estimatePlanarHypothesis(const StereoInitData& data,
                                                         InitResult& result,
                                                         EngineRandomEngine& random) const {
  // The homography is estimated between the undistorted normalised coordinates of each
  // frame's own camera, so its decomposition is the reference-to-current motion (translation
  // in units of the plane distance).
  std::vector<Point2d_<float>> reference;
  std::vector<Point2d_<float>> current;
  reference.reserve(data.refPoints.size());
  current.reserve(data.refPoints.size());
  // The same filter and order as in `stereoInitData`, so that `data.matchDistances[i]` belongs to
  // pair i here.
  for (const InitPoint& point : initResult_.points) {
    if (!point.matched) continue;
    reference.push_back(point.refNormalized);
    current.push_back(point.curNormalized);
  }
  // The threshold is a squared pixel distance; the homography estimator squares the value it
  // is given (the fundamental-matrix scoring compares squared distances with it directly).
  HomographyPoseEstimator::FrameDescription settings = data.settings;
  settings.inlierThreshold = std::sqrt(data.settings.inlierThreshold);
  HomographyPoseEstimator estimator;
  std::vector<int32_t> inlierFlags;
  if (!estimator.estimatePoseFromPoints(reference, current, data.matchDistances, inlierFlags,
                                        result.pose, true, settings, &random)) {
    return false;
  }
  result.points = initResult_.points;
  PoseCheck check;
  // Unlike the epipolar estimate, this one is accepted directly on having more than `kMinInliers`
  // inliers.
  const bool accepted = checkRelativePose(result.pose, result.points, check);
  result.inlierCount = check.inliers;
  result.score = check.score;
  result.parallax = check.meanParallaxDeg;
  return accepted;
}

// Runs both hypotheses on the current matches and adopts the better one. True means that it also
// passed the start gates; false can still leave a new pose, parallax and points in `initResult_`.
bool SlamDescriptorInitializer::tryInitialize() {
  chosenHypothesis_ = -1;
  const StereoInitData data = stereoInitData();
  const auto matched = static_cast<int32_t>(data.refPoints.size());
  if (matched < kMinTrackedCorrespondences) return false;
  InitResult epipolar;
  InitResult planar;
  // Each hypothesis draws from its own generator, seeded here in a fixed order, so the result
  // does not depend on how the two tasks interleave.
  EngineRandomEngine epipolarRandom;
  EngineRandomEngine planarRandom;
  epipolarRandom.seed(engineRandomEngine()());
  planarRandom.seed(engineRandomEngine()());
  bool epipolarOk;
  bool planarOk;
  if (runSynchronously) {
    epipolarOk = estimateEpipolarHypothesis(data, epipolar, epipolarRandom);
    planarOk = estimatePlanarHypothesis(data, planar, planarRandom);
  } else {
    // The lambdas capture locals by reference, so both tasks must finish before this function is
    // left. `get` waits and passes on an exception, which `processFrame` catches; if the first one
    // throws, the destructor of the other future still waits for its task.
    auto epipolarTask = std::async(std::launch::async, [&] {
      return estimateEpipolarHypothesis(data, epipolar, epipolarRandom);
    });
    auto planarTask = std::async(std::launch::async, [&] {
      return estimatePlanarHypothesis(data, planar, planarRandom);
    });
    epipolarOk = epipolarTask.get();
    planarOk = planarTask.get();
  }
  const int chosen =
      chooseHypothesis(epipolarOk, epipolar.score, planarOk, planar.score);
  // Without an accepted hypothesis the result keeps its earlier pose and the freshly tracked
  // points.
  if (chosen < 0) return false;
  chosenHypothesis_ = chosen;
  InitResult& result = chosenHypothesis_ == 0 ? epipolar : planar;
  initResult_.inlierCount = result.inlierCount;
  initResult_.parallax = result.parallax;
  initResult_.pose = result.pose;
  initResult_.score = result.score;
  // The replacement is a modified copy of the same list, so the indices in
  // `featureToCorrespondence_` stay valid and tracking can go on if the gates below fail.
  initResult_.points = std::move(result.points);
  // The reference camera is the world, so the reference-to-current motion is directly the
  // camera-from-world pose of the second frame.
  initResult_.secondKeyFrame.setCamFromWorld(initResult_.pose);
  return startGatesPass(initResult_.parallax, initResult_.inlierCount, matched);
}

}  // namespace velmar
