/*
 * Recognises planar targets in a camera frame and returns them with poses and models. The
 * dataset's runtime type picks the path. For a collection, frame features vote in a forest, the
 * best voted names are checked by descriptor matching and a homography, and the verified ones
 * become results. Classification datasets go through a separate recogniser but share the same
 * final step. Coordinates are the main thing to keep straight: features are found in the searched
 * image, which may be a centre crop, while the pose is estimated in whole-image pixels, so the
 * crop offsets travel with the points.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/match_filtering.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/descriptor_matching.h"

namespace velmar {
namespace {

using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;

constexpr int kOrientationBins = 7;
constexpr unsigned char kTrackedMaskValue = 224;  // mask values from here on mark tracked areas
// Four is the least number of point pairs that determines a homography, so a smaller filtered set
// would be useless for the pose.
constexpr std::size_t kMinimumMaskedMatches = 4;
constexpr int kClusterTestSize = 8;
// The comparison is strict: the centre crop of a 640 wide frame is exactly 320 wide and is
// therefore not clustered.
constexpr int32_t kClusterMinimumWidth = 320;
constexpr int32_t kPlanarIterations = 300;
constexpr int32_t kMinimumCollectionVersion = 50;
constexpr double kBehindCameraZ = -1.0;

// Model of a verified collection candidate: the target record, its tracking points with
// normalised coordinates, one plane point per key point and the decoded grey image.
Model2d modelFromCandidate(const RecognitionCandidate& candidate) {
  Model2d model;
  Model2dData& data = *model.get();
  data.info.name = candidate.name;
  data.info.width = candidate.width;
  data.info.height = candidate.height;
  data.info.physicalHeight = candidate.physicalHeight;
  data.keyPoints = candidate.modelKeyPoints;
  data.points.reserve(data.keyPoints.size());
  // Iterates by reference because the normalised coordinates are written back into the model's own
  // key points, and data.points must stay index-aligned with them.
  for (InterestPoint& point : data.keyPoints) {
    point.coordsNormed = normalizedTargetCoordinates(point.coordsPixel[0], point.coordsPixel[1],
                                                     candidate.width, candidate.height);
    // The z of 1 puts the target in the plane z = 1 of its own frame. The behind-the-camera limit
    // of -1 relies on this, so the two must change together.
    data.points.push_back({point.coordsNormed[0], point.coordsNormed[1], 1.0f, 0.0f});
  }
  // Without stored image bytes the model is still returned, just with its image left as
  // default-constructed.
  if (candidate.imageData != nullptr && !candidate.imageData->empty()) {
    decodeImage(*candidate.imageData, data.image, BufferType::Grey);
  }
  return model;
}

}  // namespace

// Minimum count used twice in verifyPlanarCandidate, first for matches and then for inliers. The
// product is not rounded: 7 inliers with a factor of 0.5 give 3.5, so 3 fails and 4 passes.
float BaseClassification::requiredMatches() {
  return static_cast<float>(Keys::NUM_INLIERS.value()) * Keys::INLIER_FACTOR.value();
}

// Returns a single-channel mask with one value per pixel of the searched image, or noMask when
// there is nothing usable. The reference may point to the caller's own mask or to the searchedMask
// member, so it holds only while the caller's mask lives and until the next call rewrites the
// member.
const Layer<unsigned char>& BaseClassification::maskOverSearchedImage(
    const BaseLayer<unsigned char>& mask, int32_t imageWidth, int32_t imageHeight, int32_t offsetX,
    int32_t offsetY, int32_t width, int32_t height) {
  if (!hasPixels(mask) || mask.width <= 0 || mask.height <= 0 || imageWidth <= 0 ||
      imageHeight <= 0) {
    return noMask;
  }
  // A mask that already is a single-channel layer of the whole searched image is passed through
  // without copying.
  if (const auto* layer = dynamic_cast<const Layer<unsigned char>*>(&mask);
      layer != nullptr && layer->channels == 1 && layer->width == width &&
      layer->height == height && offsetX == 0 && offsetY == 0 && width == imageWidth &&
      height == imageHeight) {
    return *layer;
  }
  // The mask may have another resolution than the camera image. With a 320 wide mask over a 640
  // wide image the scale is 0.5, so searched column 10 in a crop starting at 160 reads mask column
  // (10 + 160) * 0.5 = 85.
  const double scaleX = static_cast<double>(mask.width) / imageWidth;
  const double scaleY = static_cast<double>(mask.height) / imageHeight;
  // The buffer is reused between calls, but if another holder still shares it a new one is made,
  // since writing in place would change that holder's pixels.
  if (searchedMask.width != width || searchedMask.height != height ||
      searchedMask.useCount() > 1) {
    searchedMask = Layer<unsigned char>(width, height);
  }
  for (int32_t y = 0; y < height; ++y) {
    const int32_t maskY =
        std::clamp(static_cast<int32_t>((y + offsetY) * scaleY), 0, mask.height - 1);
    unsigned char* row = searchedMask.row(y);
    for (int32_t x = 0; x < width; ++x) {
      const int32_t maskX =
          std::clamp(static_cast<int32_t>((x + offsetX) * scaleX), 0, mask.width - 1);
      row[x] = *mask.pixelAddress(maskX, maskY);
    }
  }
  return searchedMask;
}

// The return values of both recognisers are ignored; what counts is which candidates they leave
// marked as verified. A dataset of neither type yields no candidates.
bool BaseClassification::recognize(const std::shared_ptr<DatasetBase>& dataset,
                                   const KeyFrame& frame, std::vector<RecognitionResult>& results,
                                   const BaseLayer<unsigned char>& mask, int32_t maxResults,
                                   const zentavio::sdk::CameraFrameMetadata& metadata,
                                   int32_t mode) {
  std::vector<RecognitionCandidate> candidates;
  const bool fromCollection = std::dynamic_pointer_cast<ZTC>(dataset) != nullptr;
  if (const auto collection = std::dynamic_pointer_cast<ZTC>(dataset)) {
    recognizeInCollection(collection, frame.level(0).im, candidates, mask, maxResults, metadata,
                          mode);
  } else if (const auto classes = std::dynamic_pointer_cast<ZTMTClassification>(dataset)) {
    recognizeInClassification(classes, frame, mask, maxResults, candidates, metadata, mode);
  }
  return appendCandidateResults(candidates, fromCollection, maxResults, results);
}

// Results are appended in candidate order, so the earlier sorting decides which ones survive the
// limit. Entries already in results count towards both the limit and the return value.
bool appendCandidateResults(const std::vector<RecognitionCandidate>& candidates,
                            bool collectionCandidates, int32_t maxResults,
                            std::vector<RecognitionResult>& results) {
  for (const RecognitionCandidate& candidate : candidates) {
    if (!candidate.verified) continue;
    // Collection candidates carry only record fields, so a model is built for each result.
    // Classification candidates already hold a model, which is handed on without a depth test.
    if (collectionCandidates) {
      // The target plane is z = 1 of the target frame: this is the behind-the-camera test.
      if (static_cast<double>(candidate.pose.get_translation()[2]) < kBehindCameraZ) continue;
      RecognitionResult result = resultFromCandidate(candidate);
      result.model = modelFromCandidate(candidate);
      results.push_back(std::move(result));
    } else {
      RecognitionResult result = resultFromCandidate(candidate);
      result.model = candidate.model;
      results.push_back(std::move(result));
    }
  }
  // A negative limit means no limit, while 0 empties the list and makes the function return false.
  if (maxResults >= 0 && static_cast<std::size_t>(maxResults) < results.size()) {
    results.resize(static_cast<std::size_t>(maxResults));
  }
  return !results.empty();
}

// True means that the ranking ran, not that a target was found; callers must look at each
// candidate's verified flag. Unusable input, a frame without key points or a collection version
// below 50 gives false and leaves candidates untouched.
bool BaseClassification::recognizeInCollection(const std::shared_ptr<ZTC>& collection,
                                               const Layer<unsigned char>& image,
                                               std::vector<RecognitionCandidate>& candidates,
                                               const BaseLayer<unsigned char>& mask,
                                               int32_t maxResults,
                                               const zentavio::sdk::CameraFrameMetadata& metadata,
                                               int32_t mode) {
  if (collection == nullptr || !collection->isLoaded() || image.width <= 0 || image.height <= 0 ||
      image.channels != 1) {
    return false;
  }
  const int32_t w = image.width;
  const int32_t h = image.height;
  int32_t offsetX = 0;
  int32_t offsetY = 0;
  Layer<unsigned char> searched;
  // Mode 1 searches the central half in each direction: for 640 x 480 that is 320 x 240 starting
  // at (160, 120). The stride stays that of the full image, because the crop's rows are still a
  // full row apart.
  if (mode == 1) {
    offsetX = (w - w / 2) / 2;
    offsetY = (h - h / 2) / 2;
    searched.assign(w / 2, h / 2, image.row(offsetY) + offsetX, image.stride, BufferType::Grey);
  } else {
    searched.assign(w, h, image.data, image.stride, BufferType::Grey);
  }
  // Detection reads the mask as a layer over the searched image, whatever form it came in.
  const Layer<unsigned char>& extractionMask =
      maskOverSearchedImage(mask, w, h, offsetX, offsetY, searched.width, searched.height);
  std::vector<InterestPoint> points;
  Layer<unsigned char> descriptors;
  extractFrameFeatures(*collection, searched, points, descriptors, extractionMask);
  if (points.empty()) return false;
  if (collection->version() < kMinimumCollectionVersion) return false;

  std::vector<int32_t> votes;
  // Each descriptor is one row, so height is the number of descriptors and width their length.
  // Without a forest the votes stay empty, which ends in an empty candidate list and a return of
  // true.
  if (collection->forest != nullptr && descriptors.height > 0) {
    votes = collection->forest->voteTargets(descriptors.data,
                                            static_cast<std::size_t>(descriptors.height),
                                            static_cast<std::size_t>(descriptors.width));
  }
  std::vector<std::pair<int32_t, int32_t>> ranked;  // (votes, class index)
  ranked.reserve(votes.size());
  for (std::size_t i = 0; i < votes.size(); ++i) {
    ranked.emplace_back(votes[i], static_cast<int32_t>(i));
  }
  // Being stable, the sort keeps equal votes in class order: votes {3, 7, 7} rank classes 1, 2, 0.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // The negative budget must be raised to 0 before the cast, as -3 converted to an unsigned size
  // would become a huge number and let every candidate through.
  const std::size_t verifyCount =
      std::min(ranked.size(), static_cast<std::size_t>(std::max(collection->header.maxCandidates, 0)));

  candidates.clear();
  for (std::size_t k = 0; k < ranked.size(); ++k) {
    RecognitionCandidate candidate;
    candidate.classIndex = ranked[k].second;
    if (static_cast<std::size_t>(candidate.classIndex) < collection->targets.size()) {
      candidate.name = collection->targets[static_cast<std::size_t>(candidate.classIndex)].name;
    }
    candidate.score = static_cast<float>(ranked[k].first);
    if (k > 0 && ranked[k].first != 0) {
      candidate.scoreGap = static_cast<float>(ranked[k].first - ranked[k - 1].first) /
                           static_cast<float>(ranked[k].first);
    }
    candidates.push_back(std::move(candidate));
  }
  // This leaves before the list is shortened, so a budget of 0 still returns all ranked
  // candidates, none of them verified.
  if (verifyCount == 0 || collection->targets.empty()) return true;

  // The loop index addresses targets and models in parallel, so it must stay within the shorter of
  // the two.
  const std::size_t blocks = std::min({collection->targets.size(), collection->models.size()});
  for (std::size_t c = 0; c < verifyCount; ++c) {
    RecognitionCandidate& candidate = candidates[c];
    // Stays -1 when no record with key points carries the candidate's name; targetIndex and
    // matchScore then keep their initial values.
    int32_t lastRecord = -1;
    int32_t lastFinalMatches = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
      if (std::strcmp(collection->targets[i].name.c_str(), candidate.name.c_str()) != 0) continue;
      const ZTCTargetModel& block = collection->models[i];
      // A block without key points leaves this candidate unverified; the others still run.
      if (block.keyPoints.empty()) {
        candidate.verified = false;
        continue;
      }
      int32_t finalMatches = 0;
      candidate.verified = verifyPlanarCandidate(
          candidate, block.keyPoints, block.descriptors, points, descriptors,
          {block.width, block.height}, {searched.width, searched.height}, finalMatches, offsetX,
          offsetY, extractionMask, metadata, maxResults);
      if (candidate.verified) {
        // Matching used the block's keyPoints, but the result model gets its trackingPoints, a
        // separate list.
        candidate.modelKeyPoints = block.trackingPoints;
        candidate.width = block.width;
        candidate.height = block.height;
        // This points into the collection's own storage, so the images vector must not change
        // before the model is built from the candidate. Records beyond the stored images get null.
        candidate.imageData = i < collection->images.size() ? &collection->images[i] : nullptr;
        candidate.physicalHeight = collection->targets[i].physicalHeight;
      }
      lastRecord = static_cast<int32_t>(i);
      lastFinalMatches = finalMatches;
    }
    if (lastRecord >= 0) {
      candidate.targetIndex = lastRecord;
      candidate.matchScore = static_cast<float>(lastFinalMatches);
    }
  }
  // Candidates past the budget were never checked and are dropped first. The rest are ordered by
  // match count, not inliers, with ties kept in vote order; an unverified candidate can therefore
  // come before a verified one.
  candidates.resize(verifyCount);
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const RecognitionCandidate& a, const RecognitionCandidate& b) {
                     return a.matchScore > b.matchScore;
                   });
  return true;
}

// Checks one candidate in stages that each thin out the matches: two nearest neighbours,
// orientation, distance and ratio, mask, clustering, then a homography pose and a test of the
// projected outline. A failure at a later stage leaves the counts gathered so far in the
// candidate, so only the return value tells whether the pose may be used.
bool BaseClassification::verifyPlanarCandidate(
    RecognitionCandidate& candidate, const std::vector<InterestPoint>& modelPoints,
    const Layer<unsigned char>& modelDescriptors, const std::vector<InterestPoint>& framePoints,
    const Layer<unsigned char>& frameDescriptors, std::array<int32_t, 2> targetSize,
    std::array<int32_t, 2> imageSize, int32_t& finalMatches, int32_t offsetX, int32_t offsetY,
    const BaseLayer<unsigned char>& mask, const zentavio::sdk::CameraFrameMetadata& metadata,
    int32_t maxResults) {
  if (planarTrace != nullptr) planarTrace->clustered = false;
  // Matches index key points by descriptor row, so both sides need exactly one row per point. This
  // exit does not write finalMatches, which is why the caller sets it to 0 beforehand.
  if (modelPoints.empty() || static_cast<std::size_t>(modelDescriptors.height) != modelPoints.size() ||
      framePoints.empty() ||
      static_cast<std::size_t>(frameDescriptors.height) != framePoints.size()) {
    return false;
  }
  finalMatches = 0;
  candidate.framePoints = static_cast<uint32_t>(framePoints.size());

  std::vector<std::vector<PointMatch>> nearest;
  // Frame descriptors are the queries, so each frame point gets its two closest model points. The
  // second is needed for the ratio, and shorter lists are skipped below.
  matchTwoNearest(frameDescriptors, modelDescriptors, nearest, 2);
  std::vector<PointMatch> matches;
  matches.reserve(nearest.size());
  for (std::vector<PointMatch>& list : nearest) {
    if (list.size() < 2) continue;
    PointMatch first = list[0];
    std::swap(first.queryIndex, first.trainIndex);  // query: model point, train: frame point
    first.ratio = first.distance / list[1].distance;
    matches.push_back(first);
  }
  std::vector<PointMatch> oriented;
  filterMatchesByOrientation(modelPoints, framePoints, matches, oriented, true, kOrientationBins);

  // The distance limit depends on descriptor length: 32-byte descriptors use ZIP_RECO_THRES,
  // longer ones ZTC_RECO_THRES.
  const float threshold = static_cast<float>(frameDescriptors.width > 32
                                                 ? Keys::ZTC_RECO_THRES.value()
                                                 : Keys::ZIP_RECO_THRES.value());
  const float ratioLimit = Keys::MATCHING_RATIO.value();
  std::vector<PointMatch> kept;
  for (const PointMatch& match : oriented) {
    if (match.queryIndex < 0 || match.trainIndex < 0) continue;
    if (match.distance < threshold && match.ratio < ratioLimit) kept.push_back(match);
  }

  if (hasPixels(mask)) {
    std::vector<PointMatch> untracked;
    for (const PointMatch& match : kept) {
      const InterestPoint& point = framePoints[static_cast<std::size_t>(match.trainIndex)];
      const int x = static_cast<int>(point.coordsPixel[0]) + offsetX;
      const int y = static_cast<int>(point.coordsPixel[1]) + offsetY;
      if (x < 0 || y < 0 || x >= mask.width || y >= mask.height) continue;
      // A mask value of 223 still counts as untracked, 224 does not.
      if (*mask.pixelAddress(x, y) < kTrackedMaskValue) untracked.push_back(match);
    }
    // With too few untracked matches the mask is disregarded: of twelve matches with three
    // untracked all twelve stay, with four untracked only those four do.
    if (untracked.size() >= kMinimumMaskedMatches) kept = std::move(untracked);
  }

  if (maxResults >= 2 && imageSize[0] > kClusterMinimumWidth) {
    std::vector<std::vector<PointMatch>> groups;
    clusterMatches(modelPoints, framePoints, kept, groups, kClusterTestSize);
    if (planarTrace != nullptr) planarTrace->clustered = true;
    std::size_t largest = 0;
    for (std::size_t g = 1; g < groups.size(); ++g) {
      // One homography describes one view of the target, so a single group goes on. The strict
      // comparison keeps the earliest group on a tie, and kept is left as it was if no groups come
      // back.
      if (groups[g].size() > groups[largest].size()) largest = g;
    }
    if (!groups.empty()) kept = groups[largest];
  }

  const auto matchCount = static_cast<int32_t>(kept.size());
  finalMatches = matchCount;
  candidate.matches = static_cast<uint32_t>(matchCount);
  // Rejects weak candidates before the costly estimate. Five matches fail against 6 * 1.0 but pass
  // against 6 * 0.5 = 3.
  if (requiredMatches() > static_cast<float>(matchCount)) return false;

  std::vector<std::array<float, 3>> targetPoints;
  std::vector<std::array<float, 3>> cameraPoints;
  std::vector<float> weights;
  targetPoints.reserve(kept.size());
  cameraPoints.reserve(kept.size());
  weights.reserve(kept.size());
  for (const PointMatch& match : kept) {
    const InterestPoint& model = modelPoints[static_cast<std::size_t>(match.queryIndex)];
    const InterestPoint& camera = framePoints[static_cast<std::size_t>(match.trainIndex)];
    targetPoints.push_back({model.coordsPixel[0], model.coordsPixel[1], 0.0f});
    // Adding the offset moves crop coordinates into the whole image, the frame in which the camera
    // size below is given.
    cameraPoints.push_back({camera.coordsPixel[0] + static_cast<float>(offsetX),
                            camera.coordsPixel[1] + static_cast<float>(offsetY), 0.0f});
    weights.push_back(match.distance);
  }
  HomographyPoseEstimator estimator;
  HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = kPlanarIterations;
  description.targetWidth = targetSize[0];
  description.targetHeight = targetSize[1];
  // Restores the whole camera size from the centred crop: 320 + 2 * 160 = 640. Passing the crop's
  // size instead would give the estimator the wrong camera and shift the pose.
  description.cameraWidth = imageSize[0] + 2 * offsetX;
  description.cameraHeight = imageSize[1] + 2 * offsetY;
  description.inlierThreshold = Keys::POSE_ACCURACY.value();
  description.usePriors = maxResults > 1;
  description.cameraMetadata = metadata;
  if (planarTrace != nullptr) {
    planarTrace->description = description;
    planarTrace->estimated = true;
  }
  std::vector<int32_t> inlierFlags;
  if (!estimator.estimatePose(targetPoints, cameraPoints, weights, inlierFlags, candidate.pose,
                              false, description)) {
    return false;
  }
  const auto inliers =
      static_cast<int32_t>(std::count(inlierFlags.begin(), inlierFlags.end(), 1));
  candidate.inliers = static_cast<uint32_t>(inliers);
  // The same minimum applies again, now to the matches that agree with the estimated homography.
  if (requiredMatches() > static_cast<float>(inliers)) return false;

  const auto w = static_cast<float>(targetSize[0]);
  const auto h = static_cast<float>(targetSize[1]);
  // The four corners in order around the edge, then the centre. Inliers alone cannot rule out an
  // impossible view: if the horizon crosses a 400 wide target at x = 250, key points left of it
  // can all fit while the projected outline folds over itself.
  const std::vector<PlanePoint> outline = {
      {0.0f, 0.0f, 0.0f}, {0.0f, h - 1.0f, 0.0f}, {w - 1.0f, h - 1.0f, 0.0f},
      {w - 1.0f, 0.0f, 0.0f}, {w * 0.5f, h * 0.5f, 0.0f}};
  // A mirrored outline is no view of the target's front, however simple it is.
  return isQuadSimple(outline, estimator.cameraHomography) &&
         isOutlineFrontFacing(estimator.cameraHomography, w, h);
}

}  // namespace velmar
