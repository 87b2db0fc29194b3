#pragma once

#include <Eigen/Core>

#include <array>
#include <memory>
#include <vector>

#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_feature_detector.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/key_frame.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/recognition_result.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"
#include "sdk/core/types/camera_frame_metadata.h"

namespace velmar {

// The image recogniser's recognition object: extracts the camera image's key points and
// descriptors the way a target collection was built (BRISK or the engine's detection task)
// and verifies candidate targets. Owns the BRISK detector and extractor, created on the
// first BRISK extraction and reused for every later frame. Takes no lock: calls on one
// object must not overlap (the recogniser's recognition task is its only user).
class BaseClassification {
 public:
  static constexpr int kBriskFeatureKind = 4;
  static constexpr int kEngineFeatureKind = 6;
  static constexpr int kBriskThreshold = 40;
  static constexpr int kEngineFeatureBudget = 512;

  BaseClassification();
  BaseClassification(const BaseClassification&) = delete;
  BaseClassification& operator=(const BaseClassification&) = delete;
  virtual ~BaseClassification();

  // Key points and descriptors of `image` for `collection`: by its header's featureKind, the
  // NUM_POINTS x POINTS_FACTOR strongest BRISK points that fit the descriptor pattern (64-byte
  // rows), or the engine's four-level detection of at most 512 points (32-byte rows); any
  // other kind and an empty image give no points. `points` is replaced and `descriptors`
  // holds one row per point. The mask may be empty; the engine detection reads a mask of
  // another size than the image at the mask's scale. True when points were found.
  bool extractFrameFeatures(const ZTC& collection, const Layer<unsigned char>& image,
                            std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors,
                            const Layer<unsigned char>& mask);

  // Recognises the dataset's targets in the key frame and appends one result per verified
  // target (at most maxResults when it is not negative). Collections search level 0 (mode 1:
  // its central quarter); other dataset kinds give nothing. `mask` is the tracking mask at
  // level-0 size (may be empty; values of 224 and more mark tracked areas). True when
  // `results` is not empty afterwards.
  bool recognize(const std::shared_ptr<DatasetBase>& dataset, const KeyFrame& frame,
                 std::vector<RecognitionResult>& results, const BaseLayer<unsigned char>& mask,
                 int32_t maxResults, const zentavio::sdk::CameraFrameMetadata& metadata,
                 int32_t mode);

  // Classify-then-verify for an image-target collection: the forest votes for targets, the
  // maxCandidates best are verified with a homography. Replaces `candidates`.
  bool recognizeInCollection(const std::shared_ptr<ZTC>& collection,
                             const Layer<unsigned char>& image,
                             std::vector<RecognitionCandidate>& candidates,
                             const BaseLayer<unsigned char>& mask, int32_t maxResults,
                             const zentavio::sdk::CameraFrameMetadata& metadata, int32_t mode);

  // Matches one target's key-point block against the searched image's key points and
  // estimates the planar pose; the searched image lies at (offsetX, offsetY) inside the
  // camera image. The candidate keeps what was filled before a gate failed.
  bool verifyPlanarCandidate(
      RecognitionCandidate& candidate, const std::vector<InterestPoint>& modelPoints,
      const Layer<unsigned char>& modelDescriptors, const std::vector<InterestPoint>& framePoints,
      const Layer<unsigned char>& frameDescriptors, std::array<int32_t, 2> targetSize,
      std::array<int32_t, 2> imageSize, int32_t& finalMatches, int32_t offsetX, int32_t offsetY,
      const BaseLayer<unsigned char>& mask, const zentavio::sdk::CameraFrameMetadata& metadata,
      int32_t maxResults);

  // Recognition in a target classification, from the key frame's level-0 features. With
  // maxResults below 2 the three best-voted targets are verified in turn until one passes;
  // otherwise every target's forest correspondences are split into scale-consistent clusters
  // and each cluster whose homography has enough inliers and a plausible outline becomes a
  // candidate (mode 0 refines it on a crop around the target). Appends to `candidates`, then
  // (multi-target) sorts them by inliers. Cylinder targets are verified by PnP.
  void recognizeInClassification(const std::shared_ptr<ZTMTClassification>& classification,
                                 const KeyFrame& frame, const BaseLayer<unsigned char>& mask,
                                 int32_t maxResults, std::vector<RecognitionCandidate>& candidates,
                                 const zentavio::sdk::CameraFrameMetadata& metadata, int32_t mode);

  // Second pass on the crop around a cluster candidate's projected outline: detection inside
  // the outline, the target's own forest and a 100-iteration estimate; the candidate keeps its
  // first-pass pose unless the refinement has enough inliers.
  void refineClassificationCandidate(RecognitionCandidate& candidate, const ZTMTTarget& entry,
                                     const Layer<unsigned char>& image,
                                     const std::vector<PlanePoint>& projected,
                                     HomographyPoseEstimator& estimator,
                                     const zentavio::sdk::CameraFrameMetadata& metadata);

  // Cylinder target of a classification: matches the camera descriptors against the entry's
  // (at least 20 close and distinctive matches) and estimates the pose of the entry's
  // cylinder points by RANSAC and PnP on all matches; when several results are wanted, again
  // on the matches outside the poses found so far while at least 20 remain. Appends one
  // verified candidate per pose, carrying the entry's model. The mask is not consulted.
  void verifyCylinderCandidate(std::vector<RecognitionCandidate>& candidates,
                               const ZTMTTarget& entry, std::array<int32_t, 2> imageSize,
                               const std::vector<InterestPoint>& framePoints,
                               const Layer<unsigned char>& frameDescriptors,
                               const BaseLayer<unsigned char>& mask,
                               const zentavio::sdk::CameraFrameMetadata& metadata,
                               int32_t maxResults);

  // Replaces `candidate` with the pose of `points` (target frame) seen at `observations`
  // (camera pixels) through `cameraMatrix` ([[fx, 0, cx], [0, fy, cy], [0, 0, 1]]): verified,
  // with an orthonormalised rotation and its inlier count, unless the RANSAC run found no pose.
  // `inlierMask`, when given, receives the run's flags (empty without a pose).
  static void estimatePoseByPnp(const Eigen::Matrix3f& cameraMatrix,
                                const std::vector<Eigen::Vector2f>& observations,
                                const std::vector<Eigen::Vector3f>& points,
                                const std::vector<float>& weights, RecognitionCandidate& candidate,
                                std::vector<bool>* inlierMask = nullptr);

  // What planar verifications did: the frame description of the last one that reached its
  // pose estimate (and that one was reached), and whether the last one clustered its matches.
  struct PlanarVerificationTrace {
    HomographyPoseEstimator::FrameDescription description;
    bool estimated = false;
    bool clustered = false;
  };
  // Test seam: when set, verifyPlanarCandidate records into it. Null in the engine.
  PlanarVerificationTrace* planarTrace = nullptr;

  // Null until the first BRISK extraction.
  std::unique_ptr<briskyBusiness::BriskFeatureDetector> detector;
  std::unique_ptr<briskyBusiness::BriskDescriptorExtractor> extractor;

 private:
  void extractBrisk(const ZTC& collection, const Layer<unsigned char>& image,
                    std::vector<InterestPoint>& points, Layer<unsigned char>& descriptors,
                    const Layer<unsigned char>& mask);
  void extractEngineFeatures(const Layer<unsigned char>& image, std::vector<InterestPoint>& points,
                             Layer<unsigned char>& descriptors, const Layer<unsigned char>& mask);
  // The tracking mask over the searched part of a camera image of imageWidth x imageHeight
  // pixels: searched pixel (x, y) takes the mask value at camera pixel (x + offsetX,
  // y + offsetY), read at the mask's own scale through its own addressing (a view keeps its
  // origin and scale; a reduced mask is read at its reduction). Empty for a mask without
  // pixels; a layer that already is the searched mask is returned as it is.
  const Layer<unsigned char>& maskOverSearchedImage(const BaseLayer<unsigned char>& mask,
                                                    int32_t imageWidth, int32_t imageHeight,
                                                    int32_t offsetX, int32_t offsetY,
                                                    int32_t width, int32_t height);

  // NUM_INLIERS x INLIER_FACTOR: the least number of matches and of inliers a candidate
  // needs, in single precision.
  static float requiredMatches();

  Layer<unsigned char> searchedMask;  // reused by maskOverSearchedImage
  const Layer<unsigned char> noMask{};
};

// Appends one result per verified candidate, in list order: collection candidates (the target
// behind the camera, translation z below -1, is skipped) get a model built from their record,
// classification candidates share theirs. Cuts `results` to maxResults when it is not
// negative. True when `results` is not empty afterwards.
bool appendCandidateResults(const std::vector<RecognitionCandidate>& candidates,
                            bool collectionCandidates, int32_t maxResults,
                            std::vector<RecognitionResult>& results);

// Sorts the points by response, strongest first (equal responses keep their order), and
// keeps at most `budget` of them (the whole part of it; none for a budget below 1).
void keepStrongestPoints(std::vector<InterestPoint>& points, float budget);

}  // namespace velmar
