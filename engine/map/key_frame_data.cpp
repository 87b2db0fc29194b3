/*
 * Turns the level 0 image of a key frame into pyramids, detected features and sorted feature
 * points, and answers queries on them. Detection fills the features and descriptors, from which
 * rebuildFeaturePoints makes points ordered by row and the table rowBegin into them. The upper
 * pyramid levels derive from level 0, so a record holds only that image and rebuildPyramid makes
 * the others again after loading. Features, descriptors and points are not written to the record
 * either. Detection and pyramid building do nothing while level 0 has no image.
 */
#include "engine/map/key_frame_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// Suppression radius per level: the full radius on the two finest levels, half on the others.
std::vector<int> suppressionRadii(int radius) {
  // The half is cut toward zero: radius 5 gives 5, 5, 2, 2.
  const int half = static_cast<int>(static_cast<double>(radius) * 0.5);
  return {radius, radius, half, half};
}

// Level 0 carries 0; every further level how it derives from the one before.
void setSubSampling(std::vector<Level>& levels, int subSampling) {
  for (std::size_t i = 0; i < levels.size(); ++i) levels[i].subSampling = i == 0 ? 0 : subSampling;
}

// The emptiness test comes first because levels[0] must exist before its width is read.
bool hasLevelZeroImage(const std::vector<Level>& levels) {
  return !levels.empty() && levels[0].im.width > 0;
}

// Rows 0 .. rows - 1: the index of the first point (scanning on) whose y is not above the row.
std::vector<int> rowTable(const std::vector<std::shared_ptr<FeaturePoint>>& sortedPoints,
                          int rows) {
  std::vector<int> table;
  // A negative row count gives an empty table; cast unclamped, it would ask reserve for a huge
  // size.
  table.reserve(static_cast<std::size_t>(std::max(rows, 0)));
  std::size_t next = 0;
  for (int row = 0; row < rows; ++row) {
    // The points must be sorted by y, since next only moves forward; that makes the table in one
    // sweep over rows and points. With y values 0.5, 2 and 2.7 and five rows the table is 0, 1, 1,
    // 3, 3, where 3, the point count, means that no point lies at or after that row.
    while (next < sortedPoints.size() &&
           sortedPoints[next]->coordsPixel[1] < static_cast<float>(row)) {
      ++next;
    }
    table.push_back(static_cast<int>(next));
  }
  return table;
}

// Divides a region's four values by the factor, in double precision, toward zero.
cmp::Region reducedRegion(const cmp::Region& region, int factor) {
  // With factor 3, a region of x 100, y 50, width 200 and height 100 becomes 33, 16, 66 and 33.
  const auto reduce = [factor](int value) {
    return static_cast<int>(static_cast<double>(value) / static_cast<double>(factor));
  };
  return cmp::Region(reduce(region.x), reduce(region.y), reduce(region.width),
                     reduce(region.height));
}

}  // namespace

KeyFrameData::KeyFrameData() : levels(kLevelCount), trackingLevels(kLevelCount) {}

KeyFrameData::~KeyFrameData() = default;

void KeyFrameData::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["camFromWorld"] = serializeSE3(camFromWorld);
  dictionary["fixed"].setBool(fixed);
  dictionary["sceneDepthMean"].setDouble(sceneDepthMean);
  dictionary["sceneDepthSigma"].setDouble(sceneDepthSigma);
  dictionary["sceneDepthMedian"].setFloat(sceneDepthMedian);
  Variant& storedLevels = dictionary["levels"];
  variantFromObjectVector(levels, storedLevels, cache);
  // Only level 0's image is kept: the others are rebuilt from it.
  std::vector<Variant>& elements = storedLevels.asArray();
  // Starts at 1 to keep the image of level 0; the upper levels lose only "im" and keep their other
  // members.
  for (std::size_t i = 1; i < elements.size(); ++i) elements[i].members().erase("im");
  dictionary["cameraModel"].setObject(cameraModel, cache);
  dictionary["frameId"].setInt(frameId);
}

// The names and value types here have to match those serialize writes, or stored values are not
// found or are misread.
void KeyFrameData::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "camFromWorld",
             [this](const Variant& value) { camFromWorld = deserializeSE3(value); });
  takeMember(dictionary, "fixed", [this](const Variant& value) { fixed = value.asBool(); });
  takeMember(dictionary, "sceneDepthMean",
             [this](const Variant& value) { sceneDepthMean = value.asDouble(); });
  takeMember(dictionary, "sceneDepthSigma",
             [this](const Variant& value) { sceneDepthSigma = value.asDouble(); });
  takeMember(dictionary, "sceneDepthMedian",
             [this](const Variant& value) { sceneDepthMedian = value.asFloat(); });
  takeMember(dictionary, "levels",
             [&](const Variant& value) { value.toObjectVector(levels, cache); });
  takeMember(dictionary, "cameraModel",
             [&](const Variant& value) { value.readObject(cameraModel, cache); });
  takeMember(dictionary, "frameId", [this](const Variant& value) { frameId = value.asInt(); });
}

void KeyFrameData::extractFeatures(bool detectorVariant, int suppressionRadius, int maxFeatures,
                                   bool detectorOption, std::vector<int>& thresholds,
                                   int subSampling, const cmp::Region* region,
                                   ScaledSubImage<unsigned char>* subImage, bool descriptorVariant,
                                   double coverage) {
  // Returns before features is cleared, so without an image the earlier features and points stay.
  if (!hasLevelZeroImage(levels)) return;
  levels.resize(kLevelCount);
  features.clear();
  setSubSampling(levels, subSampling);
  std::vector<int> radii = suppressionRadii(suppressionRadius);

  // Written as a negation so that a NaN coverage also takes this full-resolution path.
  if (!(coverage >= kReducedDetectionCoverage)) {
    cmp::detectInterestPoints(detectorVariant, levels[0].im, levels, features, descriptors, radii,
                              thresholds, maxFeatures, region, subImage,
                              cmp::ComputeEngine::kRunAll, detectorOption, descriptorVariant);
  } else {
    const int width = levels[0].im.width;
    const int height = levels[0].im.height;
    // Both sides must exceed a limit: 1920 x 1080 gives 3, 1920 x 900 gives 2 because of its
    // height, 1280 x 960 gives 2, and 640 x 480 gives 1 and is used unreduced.
    const int factor = width > 1280 && height > 960 ? 3 : (width > 640 && height > 480 ? 2 : 1);
    Layer<unsigned char> reducedImage;
    // Points at level 0 or at reducedImage, which is declared outside the branch below so that it
    // outlives the detection call.
    BaseLayer<unsigned char>* detectionImage = &levels[0].im;
    if (factor > 1) {
      resize(levels[0].im, reducedImage, width / factor, height / factor);
      detectionImage = &reducedImage;
    }
    cmp::Region detectionRegion;
    // The region is given in level 0 pixels and has to shrink with the image it is applied to.
    if (region != nullptr) detectionRegion = reducedRegion(*region, factor);
    // Detection gets levels of its own here, so that those of the key frame keep describing the
    // full-size image.
    std::vector<Level> reducedLevels(kLevelCount);
    setSubSampling(reducedLevels, subSampling);
    cmp::detectInterestPoints(detectorVariant, *detectionImage, reducedLevels, features,
                              descriptors, radii, thresholds, maxFeatures,
                              region != nullptr ? &detectionRegion : nullptr, nullptr,
                              cmp::ComputeEngine::kRunAll, detectorOption, descriptorVariant);
    const float scale = static_cast<float>(factor);
    // Brings the coordinates back to level 0 pixels: with factor 3, (100.5, 40) becomes (301.5,
    // 120). This has to precede rebuildFeaturePoints, which copies the coordinates and builds the
    // row table from them.
    for (InterestPoint& feature : features) {
      feature.coordsPixel[0] *= scale;
      feature.coordsPixel[1] *= scale;
    }
    setSubSampling(levels, subSampling);
    // The detector was given only reducedLevels on this path, so the full-size pyramid still has
    // to be built.
    cmp::ComputeEngine::buildPyramid(levels[0].im, levels);
  }
  rebuildFeaturePoints(levels[0].im.height);
}

void KeyFrameData::prepareForTracking(int suppressionRadius, int count, const cmp::Region* region,
                                      ScaledSubImage<unsigned char>* subImage) {
  if (!hasLevelZeroImage(levels)) return;
  features.clear();
  // Tracking uses subsampling 1 for the upper levels, replacing whatever extractFeatures or
  // rebuildPyramid set before.
  setSubSampling(levels, 1);
  cmp::detectTrackingInterestPoints(levels[0].im, levels, features, descriptors,
                                    suppressionRadii(suppressionRadius), count, gradientImages,
                                    region, subImage, /*maskKeepsNonZero=*/true,
                                    /*halfUpRounding=*/false);
  rebuildFeaturePoints(levels[0].im.height);
}

// Relies on feature i and descriptor row i belonging together. The points are paired first and
// sorted afterwards, so each keeps its own descriptor while features and descriptors stay in
// detection order.
void KeyFrameData::rebuildFeaturePoints(int rows) {
  featurePoints.clear();
  featurePoints.reserve(features.size());
  const int length = descriptors.width;
  for (std::size_t i = 0; i < features.size(); ++i) {
    auto point = std::make_shared<FeaturePoint>(length, features[i]);
    // Features beyond the last descriptor row still become points, but nothing is copied into
    // their descriptors.
    if (static_cast<int>(i) < descriptors.height && length > 0) {
      std::memcpy(point->descriptor.data(), descriptors.row(static_cast<int32_t>(i)),
                  static_cast<std::size_t>(length));
    }
    featurePoints.push_back(std::move(point));
  }
  // y is compared first because rowTable needs ascending y; x orders the points within equal y.
  // Being stable, the sort keeps detection order for points at the same position, so the result is
  // repeatable.
  std::stable_sort(
      featurePoints.begin(), featurePoints.end(),
      [](const std::shared_ptr<FeaturePoint>& a, const std::shared_ptr<FeaturePoint>& b) {
        if (a->coordsPixel[1] != b->coordsPixel[1]) {
          return a->coordsPixel[1] < b->coordsPixel[1];
        }
        return a->coordsPixel[0] < b->coordsPixel[0];
      });
  rowBegin = rowTable(featurePoints, rows);
}

std::vector<int> KeyFrameData::buildRowIndex(
    const std::vector<std::shared_ptr<FeaturePoint>>& sortedPoints) const {
  // Takes any list sorted by y, such as a selection from trackingPointsByMask, and leaves rowBegin
  // alone. The indexes returned refer to the list passed in.
  return rowTable(sortedPoints, levels.empty() ? 0 : levels[0].im.height);
}

void KeyFrameData::buildGradientImages() {
  gradientImages.reserve(gradientImages.size() + levels.size());
  for (const Level& level : levels) {
    // The gradient images take the size of their level, so the pyramid has to be built before this
    // runs.
    Layer<short> horizontal(level.im.width, level.im.height);
    Layer<short> vertical(level.im.width, level.im.height);
    cmp::ComputeEngine::scharrGradients(level.im, horizontal, vertical);
    gradientImages.emplace_back(std::move(horizontal), std::move(vertical));
  }
}

void KeyFrameData::rebuildPyramid(int subSampling) {
  if (!hasLevelZeroImage(levels)) return;
  // The subsampling is set before building because it tells how a level derives from the one
  // before.
  setSubSampling(levels, subSampling);
  cmp::ComputeEngine::buildPyramid(levels[0].im, levels);
}

// Works from the level 0 image of trackingLevels, which is separate from that of levels.
void KeyFrameData::rebuildTrackingPyramid(int subSampling) {
  if (!hasLevelZeroImage(trackingLevels)) return;
  setSubSampling(trackingLevels, subSampling);
  cmp::ComputeEngine::buildPyramid(trackingLevels[0].im, trackingLevels);
}

// Gives the median ratio of measured depth to the length of projPt over the inliers. The result is
// 1 when there is no depth image or no inlier has a usable depth.
float KeyFrameData::computeTrackedPointRatio(
    const std::vector<std::shared_ptr<TrackingPoint>>& trackingPoints) const {
  if (depthImage.width <= 0) return 1.0f;
  // The depth at a pixel, or 0 outside the image.
  const auto depthAt = [this](double u, double v) -> float {
    // The negated test also turns NaN coordinates away before the casts to int, which are
    // undefined for them.
    if (!(u >= 0.0 && v >= 0.0 && u < depthImage.width && v < depthImage.height)) return 0.0f;
    return *depthImage.pixelAddress(static_cast<int>(u), static_cast<int>(v));
  };
  std::vector<float> ratios;
  for (const auto& point : trackingPoints) {
    if (!point->isInlier) continue;
    // Dividing by imageScale turns the found position into a depth image pixel: 101 at scale 2
    // gives 50.5, cut to 50.
    const double u = std::trunc(static_cast<double>(point->pixFound[0] / imageScale));
    const double v = std::trunc(static_cast<double>(point->pixFound[1] / imageScale));
    float depth = depthAt(u, v);
    // A depth that is not positive counts as a hole, so the right, lower and diagonal neighbours
    // are tried in turn. The first positive one is used, and a point with none is left out.
    if (!(depth > 0.0f)) depth = depthAt(u + 1, v);
    if (!(depth > 0.0f)) depth = depthAt(u, v + 1);
    if (!(depth > 0.0f)) depth = depthAt(u + 1, v + 1);
    if (!(depth > 0.0f)) continue;
    ratios.push_back(depth / static_cast<float>(TooN::norm(point->projPt)));
  }
  if (ratios.empty()) return 1.0f;
  std::sort(ratios.begin(), ratios.end());
  const std::size_t middle = ratios.size() / 2;
  // An even count averages the two middle values: 0.9, 1.0, 1.2 and 1.5 give 1.1.
  return ratios.size() % 2 == 1 ? ratios[middle] : (ratios[middle - 1] + ratios[middle]) / 2.0f;
}

std::vector<std::shared_ptr<FeaturePoint>> KeyFrameData::trackingPointsByMask(
    const BaseLayer<unsigned char>& mask, bool inside) const {
  // A mask of another size than level 0 cannot be matched to the points, so they are returned
  // unfiltered, whatever inside says.
  if (levels.empty() || mask.width != levels[0].im.width || mask.height != levels[0].im.height) {
    return featurePoints;
  }
  std::vector<std::shared_ptr<FeaturePoint>> selected;
  for (const auto& point : featurePoints) {
    const double x = std::trunc(static_cast<double>(point->coordsPixel[0]));
    const double y = std::trunc(static_cast<double>(point->coordsPixel[1]));
    // Points beyond the mask stay out of range, so they are selected when inside is false.
    bool inRange = false;
    if (x >= 0.0 && y >= 0.0 && x < mask.width && y < mask.height) {
      const unsigned char value = *mask.pixelAddress(static_cast<int>(x), static_cast<int>(y));
      inRange = value >= 32 && value <= 223;
    }
    // A mask value of 128 selects the point when inside is true, 0 or 255 when it is false. The
    // order of featurePoints is kept, so the selection is still sorted by row, and its points are
    // shared with this key frame, not copied.
    if (inRange == inside) selected.push_back(point);
  }
  return selected;
}

}  // namespace velmar
