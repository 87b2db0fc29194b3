#include "engine/tracking/recognition_confirmation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/configuration/image_recognition_configuration.h"
#include "engine/estimators/homography_pose_estimator.h"
#include "engine/estimators/planar_target_geometry.h"
#include "engine/foundation/image/layer.h"
#include "engine/tracking/patch_correlation.h"
#include "engine/tracking/patch_warp.h"

namespace velmar {
namespace {

constexpr float kConfirmationFieldOfView = 60.0f;  // degrees; only the homography is used
constexpr int kMinimumAcceptedInliers = 10;

// A packed grey copy when rows carry padding (warpPatch reads packed rows).
const BaseLayer<unsigned char>& packedGrey(const BaseLayer<unsigned char>& image,
                                           Layer<unsigned char>& copy) {
  if (image.stride == image.width) return image;
  copy = Layer<unsigned char>(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(copy.pixelAddress(0, y), image.pixelAddress(0, y),
                static_cast<std::size_t>(image.width));
  }
  return copy;
}

bool isUsableGrey(const BaseLayer<unsigned char>& image) {
  return image.data != nullptr && image.width > 0 && image.height > 0 && image.channels == 1;
}

}  // namespace

int placePointsByPatches(const BaseLayer<unsigned char>& target,
                         const std::vector<std::array<float, 2>>& targetPositions,
                         const std::array<float, 9>& H, const BaseLayer<unsigned char>& image,
                         int reach, double minimumScore, PatchPlacementScratch& scratch,
                         std::vector<Point2d_<float>>& placedTarget,
                         std::vector<Point2d_<float>>& placedImage) {
  placedTarget.clear();
  placedImage.clear();
  if (!isUsableGrey(target) || !isUsableGrey(image) || target.stride != target.width || reach < 1) {
    return 0;
  }
  int attempts = 0;
  const int n = kPlacementPatchSide;
  const int window = n + 2 * reach;
  scratch.patch.resize(static_cast<std::size_t>(n * n));
  scratch.validity.resize(static_cast<std::size_t>(n * n));
  for (const std::array<float, 2>& t : targetPositions) {
    const double z = H[6] * t[0] + H[7] * t[1] + H[8];
    const float x = static_cast<float>((H[0] * t[0] + H[1] * t[1] + H[2]) / z);
    const float y = static_cast<float>((H[3] * t[0] + H[4] * t[1] + H[5]) / z);
    if (!(z > 0.0) || !std::isfinite(x) || !std::isfinite(y)) continue;
    // The patch holds the target drawn at image positions (origin + i, origin + j).
    const float originX = x - static_cast<float>(n / 2), originY = y - static_cast<float>(n / 2);
    const int left = static_cast<int>(std::floor(originX)) - reach;
    const int top = static_cast<int>(std::floor(originY)) - reach;
    if (left < 0 || top < 0 || left + window > image.width || top + window > image.height) {
      continue;
    }
    bool incomplete = false;
    if (!warpPatch(scratch.patch.data(), n, target.data, SourceWidth(target.width),
                   SourceHeight(target.height), DestinationHeight(image.height),
                   DestinationWidth(image.width), H, true, x, y, scratch.validity.data(),
                   incomplete, nullptr) ||
        incomplete) {
      continue;
    }
    ++attempts;
    double score = 0.0;
    const PatchOffset offset =
        searchPatch(scratch.patch.data(), image.pixelAddress(left, top), image.stride, window,
                    window, score, n, minimumScore, false, nullptr, false);
    if (isNoMatch(offset)) continue;
    // A best position on the window's border is no peak.
    if (offset[0] <= 0.0f || offset[1] <= 0.0f || offset[0] >= window - n ||
        offset[1] >= window - n) {
      continue;
    }
    placedTarget.emplace_back(t[0], t[1]);
    placedImage.emplace_back(x + (static_cast<float>(left) + offset[0] - originX),
                             y + (static_cast<float>(top) + offset[1] - originY));
  }
  return attempts;
}

float minimumAcceptedInliers() {
  const ImageRecognitionConfiguration configuration;
  return std::max(static_cast<float>(configuration.NUM_INLIERS) * configuration.INLIER_FACTOR,
                  static_cast<float>(kMinimumAcceptedInliers));
}

RecognitionConfirmation confirmPlanarHomography(const BaseLayer<unsigned char>& target,
                                                const std::vector<std::array<float, 2>>& positions,
                                                std::array<float, 9>& homography,
                                                const BaseLayer<unsigned char>& image,
                                                const ConfirmationSettings& settings) {
  RecognitionConfirmation result;
  if (!isUsableGrey(target) || !isUsableGrey(image)) return result;
  const auto w = static_cast<float>(target.width), h = static_cast<float>(target.height);
  if (!isOutlineFrontFacing(homography, w, h)) return result;
  Layer<unsigned char> targetCopy;
  const BaseLayer<unsigned char>& packed = packedGrey(target, targetCopy);
  PatchPlacementScratch scratch;
  std::vector<Point2d_<float>> placedTarget, placedImage;
  std::vector<int32_t> inlierFlags;
  HomographyPoseEstimator::FrameDescription description;
  description.ransacIterations = settings.ransacIterations;
  description.targetWidth = target.width;
  description.targetHeight = target.height;
  description.cameraWidth = image.width;
  description.cameraHeight = image.height;
  description.inlierThreshold = settings.inlierThreshold;
  description.inlierReselections = 1;
  description.fieldOfView = kConfirmationFieldOfView;
  description.cameraMetadata = zentavio::sdk::CameraFrameMetadata(
      kConfirmationFieldOfView, zentavio::sdk::Size<int>(image.width, image.height),
      zentavio::sdk::CameraPosition::Back, 5, 1);
  const float accepted = minimumAcceptedInliers();
  for (const int reach : settings.reaches) {
    const int attempts =
        placePointsByPatches(packed, positions, homography, image, reach, settings.minimumScore,
                             scratch, placedTarget, placedImage);
    HomographyPoseEstimator estimator;
    TooN::SE3<float> pose;
    if (!estimator.estimatePoseFromPoints(placedTarget, placedImage, {}, inlierFlags, pose, false,
                                          description)) {
      break;
    }
    const auto inliers = static_cast<int>(std::count(inlierFlags.begin(), inlierFlags.end(), 1));
    if (static_cast<float>(inliers) < accepted ||
        !isOutlineFrontFacing(estimator.cameraHomography, w, h)) {
      break;
    }
    homography = estimator.cameraHomography;
    ++result.rounds;
    result.attempts = attempts;
    result.placed = static_cast<int>(placedTarget.size());
    result.inliers = inliers;
    result.confirmed =
        inliers >= settings.minimumInliers && inliers >= settings.minimumShare * attempts;
  }
  return result;
}

RecognitionConfirmation confirmRecognizedPose(const BaseLayer<unsigned char>& image,
                                              const CameraModel_<float>& camera,
                                              const TooN::SE3<float>& pose, const Model2d& model) {
  const Model2dData& data = *model.get();
  if (data.info.isCylinder != 0 || !isUsableGrey(data.image) || data.keyPoints.empty() ||
      data.info.width <= 0 || data.info.height <= 0) {
    return {};
  }
  // Target pixels of the model image; the target record's size is what the pose refers to.
  const BaseLayer<unsigned char>& target = data.image;
  std::array<float, 9> plane{};
  HomographyPoseEstimator::planeHomographyFromPose(pose, plane);
  std::array<float, 9> homography{};
  HomographyPoseEstimator::composeCameraHomography(camera, data.info.width, data.info.height, plane,
                                                   homography);
  // The model image may be stored at another size than the target record; its pixels are
  // mapped onto the record's.
  const double sx = static_cast<double>(data.info.width) / target.width;
  const double sy = static_cast<double>(data.info.height) / target.height;
  std::array<float, 9> fromImage = homography;
  for (int r = 0; r < 3; ++r) {
    fromImage[static_cast<std::size_t>(3 * r)] =
        static_cast<float>(homography[static_cast<std::size_t>(3 * r)] * sx);
    fromImage[static_cast<std::size_t>(3 * r + 1)] =
        static_cast<float>(homography[static_cast<std::size_t>(3 * r + 1)] * sy);
  }
  std::vector<std::array<float, 2>> positions;
  positions.reserve(data.keyPoints.size());
  for (const InterestPoint& point : data.keyPoints) {
    positions.push_back({static_cast<float>(point.coordsPixel[0] / sx),
                         static_cast<float>(point.coordsPixel[1] / sy)});
  }
  return confirmPlanarHomography(target, positions, fromImage, image);
}

bool confirmRecognitionOnKeyFrame(const KeyFrame& frame, const TooN::SE3<float>& pose,
                                  const Model2d& model) {
  if (model->info.isCylinder != 0) return true;
  const Layer<unsigned char>& image = frame.level(0).im;
  if (!isUsableGrey(image)) return false;
  CameraModel_<float> camera;
  camera.setScaled(image.width, image.height, frame->cameraModel);
  return confirmRecognizedPose(image, camera, pose, model).confirmed;
}

}  // namespace velmar
