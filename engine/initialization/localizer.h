#pragma once

#include <TooN/se3.h>

#include <memory>
#include <vector>

#include "engine/configuration/localizer_configuration.h"
#include "engine/estimators/bundle_baal.h"
#include "engine/estimators/estimator_interface.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_guards.h"
#include "engine/map/map_point.h"
#include "engine/map/random_forest.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/map_localizer.h"

namespace velmar {

// Outcome of one relocalisation. `pose` is camera-from-world in the selected map: the identity
// without a map, else the last estimate written (also on failure).
struct LocalizationResult {
  bool success = false;
  int mapIndex = -1;
  TooN::SE3<float> pose;
  double recoRunTime = 0.0;  // always 0
  int matchCount = 0;        // of the last matching stage that ran
  float inlierRatio = 0.0f;  // of the accepted or finally refined estimate
  float matchRatio = 0.0f;   // histogram matches over the features that stage used
};

// Descriptor rows of the histogram stage: `length` bytes of content per row (the first map
// point's descriptor length; shorter descriptors zero-padded, longer ones cut), stored at a
// stride of `compareLength` (32 when the length is 32, else 64; distances run over that many
// bytes) with zero bytes after the content, so a distance never reads past a row.
struct DescriptorRows {
  int length = 0;
  int compareLength = 0;
  std::vector<unsigned char> bytes;  // rows() * compareLength

  std::size_t rows() const {
    return compareLength > 0 ? bytes.size() / static_cast<std::size_t>(compareLength) : 0;
  }
  void reset(int descriptorLength);
  // Appends one row: the descriptor cut or zero-padded to `length` bytes.
  void append(const std::vector<unsigned char>& descriptor);
  const unsigned char* row(std::size_t i) const {
    return bytes.data() + i * static_cast<std::size_t>(compareLength);
  }
};

// Relocalisation of a camera key frame against a map collection: picks the map through the
// collection's forest, finds the key frames that see the scene (by forest votes, or around a
// prior pose), matches the features to those key frames' map points by brute force and
// estimates the camera-from-world pose from the 2D-3D matches (nonlinear refinement from key
// frame poses, RANSAC PnP as a fallback, a mirrored start about the dominant plane as a
// second try). Owned by the image recogniser and used on its recognition thread only; the map
// is only read, under its read hold. Matches (PointMatch) index a stage's map-point list
// (queryIndex) and its feature list (trainIndex).
class Localizer : public MapLocalizer {
 public:
  explicit Localizer(bool lowPower);

  // --- MapLocalizer ---
  Result3D localize(const KeyFrame& frame, const std::shared_ptr<MapCollection>& collection,
                    const ScaledSubImage<unsigned char>& mask, bool extended,
                    const LocalizationPrior& prior) override;
  void reconfigure(bool lowPower) override { updateConfiguration(lowPower); }

  // The features of `frame` outside the mask's range 32-223 (all when the mask's size differs
  // from level 0) localised in the collection's best matching map. `prior`, when not null, is
  // a camera-from-world pose near the answer; firstPassEnabled lets the forest matches alone
  // give the pose.
  LocalizationResult localize(const KeyFrame& frame, const BaseLayer<unsigned char>& mask,
                              const MapCollection& collection, const TooN::SE3<float>* prior,
                              bool firstPassEnabled);
  // Reads the configuration again; low power pins NUMBER_OF_COVISIBLE_KFS to 5.
  void updateConfiguration(bool lowPower);

  // --- The steps, in the order localize runs them ---
  // Localises in the map the reader holds; fills pose, matchCount, inlierRatio, matchRatio.
  bool localizeInMap(const MapReader& map, const KeyFrame& frame,
                     std::vector<std::shared_ptr<FeaturePoint>> features,
                     const TooN::SE3<float>* prior, bool firstPassEnabled,
                     LocalizationResult& result);
  // The best-voted key frame's covisible key frames and then itself; `pose` becomes its pose.
  // Empty (pose unchanged) when no match votes.
  std::vector<KeyFrame> candidateKeyFrames(const MapReader& map,
                                           const std::vector<ForestMatch>& matches,
                                           TooN::SE3<float>& pose) const;
  // Brute-force matches of the features to the candidates' observations at levels 0-2,
  // filtered by orientation, one per feature and by ratio; `points` gets the stage's map
  // points (one entry per observation kept, so a point seen by two candidates is listed twice).
  std::vector<PointMatch> calculateMatchesWithHistogram(
      const MapReader& map, const std::vector<KeyFrame>& candidates,
      const std::vector<std::shared_ptr<FeaturePoint>>& features,
      std::vector<MapPoint>& points) const;
  // Nearest feature per row by Hamming distance: {row, feature, best, best / second} when
  // threshold >= best and ratio >= best / second.
  static std::vector<PointMatch> matchBruteForce(
      const DescriptorRows& rows, const std::vector<std::shared_ptr<FeaturePoint>>& features,
      float threshold, float ratio);
  // The key frame's features inside windows of HALF_WINDOW_SIZE_CROP around the matched
  // features (forest query indexes into `features`).
  std::vector<std::shared_ptr<FeaturePoint>> restrictToMatchedRegions(
      const KeyFrame& frame, const std::vector<ForestMatch>& matches,
      const std::vector<std::shared_ptr<FeaturePoint>>& features) const;
  // Refines `pose` in place from the matches (nonlinear, not robust) and reports it.
  EstimationResult estimatePose(const KeyFrame& frame,
                                const std::vector<std::shared_ptr<FeaturePoint>>& features,
                                const std::vector<PointMatch>& matches,
                                const std::vector<MapPoint>& points, TooN::SE3<float>& pose);
  // A RANSAC PnP pose as a new key frame at the front of `candidates`, when it has at least
  // 10 inliers and is not the identity.
  void pnpCandidate(const KeyFrame& frame,
                    const std::vector<std::shared_ptr<FeaturePoint>>& features,
                    const std::vector<PointMatch>& matches, const std::vector<MapPoint>& points,
                    std::vector<KeyFrame>& candidates) const;
  // A second estimate from the attempt's pose mirrored about the line of sight to the
  // inliers' dominant plane; the one with the lower final cost (the attempt on ties).
  EstimationResult refinePose(const EstimationResult& attempt, const KeyFrame& frame,
                              const std::vector<std::shared_ptr<FeaturePoint>>& features,
                              const std::vector<PointMatch>& matches,
                              const std::vector<MapPoint>& points);

  // The start of refinePose's second estimate: C mirrored about the line of sight to the
  // origin of the plane frame P (world to plane).
  static TooN::SE3<float> mirroredStart(const TooN::SE3<float>& camFromWorld,
                                        const TooN::SE3<float>& planeFromWorld);

 private:
  // Scratch of estimatePose, reused across calls (its residual pool is costly to build).
  BundleBaal bundle_;
};

}  // namespace velmar
