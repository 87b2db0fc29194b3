/*
 * Extracts a camera image's key points and descriptors by the method the target collection's
 * header asks for. extractFrameFeatures empties the point list, turns away empty images and then
 * picks one of two routes. The BRISK route detects, drops border points, trims to the configured
 * budget and only then computes descriptors, with a detector and extractor kept in the object
 * between calls. The engine route gets points and descriptors from a single detection call and
 * keeps nothing.
 */
#include "engine/recognition/base_classification.h"

#include <algorithm>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/feature_extraction.h"
#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/sub_image.h"

namespace velmar {

namespace {

// The levels, radii and thresholds lists each need one entry per level. The radii are written out
// as four values, so a change here needs a change there too.
constexpr int kEngineLevels = 4;
constexpr int kEngineThreshold = 6;  // the narrow threshold range's floor

}  // namespace

BaseClassification::BaseClassification() = default;

// Releases the detector before the extractor. Left to the members' own destruction the order would
// be the opposite, as the extractor is declared last.
BaseClassification::~BaseClassification() {
  detector.reset();
  extractor.reset();
}

bool BaseClassification::extractFrameFeatures(const ZTC& collection,
                                              const Layer<unsigned char>& image,
                                              std::vector<InterestPoint>& points,
                                              Layer<unsigned char>& descriptors,
                                              const Layer<unsigned char>& mask) {
  // Clearing comes before the early return, so no points of an earlier frame survive an empty
  // image or an unhandled feature kind.
  points.clear();
  if (image.width <= 0 || image.height <= 0) return false;
  switch (collection.header.featureKind) {
    case kBriskFeatureKind:
      extractBrisk(collection, image, points, descriptors, mask);
      break;
    case kEngineFeatureKind:
      extractEngineFeatures(image, points, descriptors, mask);
      break;
    default:
      break;
  }
  return !points.empty();
}

void BaseClassification::extractBrisk(const ZTC& collection, const Layer<unsigned char>& image,
                                      std::vector<InterestPoint>& points,
                                      Layer<unsigned char>& descriptors,
                                      const Layer<unsigned char>& mask) {
  if (detector == nullptr || extractor == nullptr) {
    detector = std::make_unique<briskyBusiness::BriskFeatureDetector>(
        kBriskThreshold, collection.header.octaves, 1.0f);
    extractor = std::make_unique<briskyBusiness::BriskDescriptorExtractor>(true, true, 1.0f);
  }
  detector->detect(image, points, mask);
  std::vector<int> scales;
  // Border points go before the budget is applied; otherwise strong points that cannot be
  // described would use up places in it. Descriptors come last, so that their rows match the
  // points that remain.
  extractor->removeBorderKeypoints(image, points, scales);
  using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;
  const float budget =
      static_cast<float>(Keys::NUM_POINTS.value()) * Keys::POINTS_FACTOR.value();
  keepStrongestPoints(points, budget);
  extractor->computeDescriptors(image, points, descriptors);
}

void BaseClassification::extractEngineFeatures(const Layer<unsigned char>& image,
                                               std::vector<InterestPoint>& points,
                                               Layer<unsigned char>& descriptors,
                                               const Layer<unsigned char>& mask) {
  std::vector<Level> levels(kEngineLevels);
  for (int level = 1; level < kEngineLevels; ++level) levels[level].subSampling = 1;
  std::vector<int> radii{4, 4, 2, 2};
  std::vector<int> thresholds(kEngineLevels, kEngineThreshold);
  // Taken from the widths alone, so the mask must have the image's aspect ratio: a 320-pixel mask
  // over a 640-pixel image gives 0.5. The division relies on the caller having rejected images of
  // zero width. An empty mask gives 0, but its view is then not passed on.
  const float maskScale =
      static_cast<float>(static_cast<double>(mask.width) / static_cast<double>(image.width));
  // The view spans the image; scaled, it covers the whole mask whatever the mask's size.
  ScaledSubImage<unsigned char> maskView(0, 0, image.width, image.height, mask, maskScale);
  // The detection task takes mutable views; it reads the image only.
  Layer<unsigned char> source = image;
  cmp::detectInterestPoints(false, source, levels, points, descriptors, radii, thresholds,
                            kEngineFeatureBudget, nullptr, hasPixels(mask) ? &maskView : nullptr,
                            cmp::ComputeEngine::kRunAll, true, false);
}

void keepStrongestPoints(std::vector<InterestPoint>& points, float budget) {
  // A stable sort keeps equal responses in detection order, so which of them survive the cut is
  // well defined.
  std::stable_sort(points.begin(), points.end(), [](const InterestPoint& a, const InterestPoint& b) {
    return a.response > b.response;
  });
  if (static_cast<float>(points.size()) > budget) {
    // The cast drops the fraction, so 10.9 keeps 10 points. Converting a negative float to an
    // unsigned size is undefined behaviour, hence the separate zero for budgets that are not
    // positive.
    points.resize(budget > 0.0f ? static_cast<std::size_t>(budget) : 0);
  }
}

}  // namespace velmar
