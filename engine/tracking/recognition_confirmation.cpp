/*
 * Tests a planar pose by drawing small patches of the target through it, searching for them in the
 * frame and estimating the homography again from where they were found. The key-frame entry point
 * lets cylinders through and scales the camera, then calls the pose form. That form turns the pose
 * into a homography over the stored model image, runs the rounds and, once confirmed, rebuilds the
 * pose from the refined homography. Each accepted round hands its homography to the next, so the
 * order of the search reaches matters.
 */
#include "engine/tracking/recognition_confirmation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <Eigen/Dense>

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
  // The result refers either to the input or to the caller's copy, so both must outlive it.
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

// The pose whose view of the target plane `homography` (target pixels to image pixels) is:
// a grid of target points through the homography, both sides normalised (the image side
// through the camera's lens model), the direct linear transform of the plane homography
// [r1 r2 r3 + t] (up to scale), taken apart in double precision. (The planar estimator's
// eight-candidate decomposition lands pixels off at corners far outside the image.) False for
// a homography that maps the grid nowhere finite.
bool poseFromHomography(const std::array<float, 9>& homography, int width, int height,
                        const CameraModel_<float>& camera, TooN::SE3<float>& pose) {
  // Nine correspondences, where a homography needs four; a width of 360 gives x = 0, 180 and 360.
  constexpr int kGridSide = 3;
  // Both axes are divided by the longer side, which keeps the aspect ratio: a 360 x 240 target
  // spans -0.5 to 0.5 in x and about -0.33 to 0.33 in y, with its centre at the origin.
  const double side = std::max(width, height);
  std::vector<Point2d_<float>> targetPoints, cameraPoints;
  for (int j = 0; j < kGridSide; ++j) {
    for (int i = 0; i < kGridSide; ++i) {
      const float x = static_cast<float>(width * i) / (kGridSide - 1);
      const float y = static_cast<float>(height * j) / (kGridSide - 1);
      float u = 0.0f, v = 0.0f, nx = 0.0f, ny = 0.0f;
      transformPointByHomography(homography, x, y, u, v);
      if (!std::isfinite(u) || !std::isfinite(v)) return false;
      // Removing the camera's lens model here leaves a homography made of rotation and translation
      // alone, which the decomposition below relies on.
      camera.unproject(u, v, nx, ny);
      targetPoints.emplace_back(static_cast<float>((x - 0.5 * width) / side),
                                static_cast<float>((y - 0.5 * height) / side));
      cameraPoints.emplace_back(nx, ny);
    }
  }
  std::array<float, 9> normalised{};
  if (!HomographyPoseEstimator::estimateHomographyDlt(targetPoints, cameraPoints, normalised)) {
    return false;
  }
  Eigen::Matrix3d plane;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) plane(r, c) = normalised[static_cast<std::size_t>(3 * r + c)];
  }
  // The linear transform fixes the matrix only up to a factor. Rotation columns have unit length,
  // so the mean length of the first two sets the scale: lengths 0.9 and 1.1 give 2 / 2.0 = 1.
  double scale = 2.0 / (plane.col(0).norm() + plane.col(1).norm());
  // The centre is (0, 0, 1) in target coordinates and maps to the third column, so element (2, 2)
  // is its depth; a negative value means the arbitrary sign came out wrong.
  if (plane(2, 2) < 0.0) scale = -scale;  // the target's centre in front of the camera
  Eigen::Matrix3d rotation;
  rotation.col(0) = scale * plane.col(0);
  rotation.col(1) = scale * plane.col(1);
  rotation.col(2) = rotation.col(0).cross(rotation.col(1));
  // Noise leaves the first two columns not quite perpendicular or equally long. Dropping the
  // singular values and keeping U * V^T gives the nearest orthogonal matrix.
  const Eigen::JacobiSVD<Eigen::Matrix3d> svd(rotation, Eigen::ComputeFullU | Eigen::ComputeFullV);
  rotation = svd.matrixU() * svd.matrixV().transpose();
  // The target plane lies at z = 1, so the third column holds r3 + t; taking off the cleaned r3
  // leaves t.
  const Eigen::Vector3d translation = scale * plane.col(2) - rotation.col(2);
  if (!rotation.allFinite() || !translation.allFinite() || rotation.determinant() < 0.0) {
    return false;
  }
  TooN::Matrix<3, 3, float> r;
  TooN::Vector<3, float> t;
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 3; ++k) r[i][k] = static_cast<float>(rotation(i, k));
    t[i] = static_cast<float>(translation(i));
  }
  // The pose is written only here, so every false return leaves the caller's value as it was.
  pose = TooN::SE3<float>(TooN::SO3<float>(r), t);
  return true;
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
  // The output lists are already empty at this point. A reach below 1 would leave no offset inside
  // the window's border, and the border is rejected below.
  if (!isUsableGrey(target) || !isUsableGrey(image) || target.stride != target.width || reach < 1) {
    return 0;
  }
  int attempts = 0;
  const int n = kPlacementPatchSide;
  // Reach 12 with an 8 pixel patch gives a 32 pixel window, in which the patch can take offsets 0
  // to 24 on each axis.
  const int window = n + 2 * reach;
  scratch.patch.resize(static_cast<std::size_t>(n * n));
  scratch.validity.resize(static_cast<std::size_t>(n * n));
  for (const std::array<float, 2>& t : targetPositions) {
    const double z = H[6] * t[0] + H[7] * t[1] + H[8];
    const float x = static_cast<float>((H[0] * t[0] + H[1] * t[1] + H[2]) / z);
    const float y = static_cast<float>((H[3] * t[0] + H[4] * t[1] + H[5]) / z);
    // Written as !(z > 0.0) so that NaN is skipped along with points on or behind the horizon; the
    // homography must therefore carry the sign that makes z positive on the target.
    if (!(z > 0.0) || !std::isfinite(x) || !std::isfinite(y)) continue;
    // The patch holds the target drawn at image positions (origin + i, origin + j).
    const float originX = x - static_cast<float>(n / 2), originY = y - static_cast<float>(n / 2);
    // For a prediction at x = 100.25 the patch starts at 96.25, and with reach 12 the window
    // starts at 96 - 12 = 84. An exact prediction thus corresponds to offset 12.25.
    const int left = static_cast<int>(std::floor(originX)) - reach;
    const int top = static_cast<int>(std::floor(originY)) - reach;
    // Points whose window leaves the image are skipped before being counted, so a target partly
    // out of view does not lose share for its hidden part.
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
    // Counted once the patch is completely drawn; from here on, a failed search weighs against the
    // share of points found.
    ++attempts;
    double score = 0.0;
    const PatchOffset offset =
        searchPatch(scratch.patch.data(), image.pixelAddress(left, top), image.stride, window,
                    window, score, n, minimumScore, false, nullptr, false);
    if (isNoMatch(offset)) continue;
    // A best position on the window's border is no peak.
    if (offset[0] <= 0.0f || offset[1] <= 0.0f || offset[0] >= window - n ||
        offset[1] >= window - n) {
      // With reach 12 the rejected offsets are 0 and 24, where the score might still rise outside
      // the window. The point stays counted as tried.
      continue;
    }
    // Both lists grow together, so equal indices form a pair for the estimator. Continuing the
    // example above, offset 14 moves x from 100.25 to 100.25 + (84 + 14 - 96.25) = 102.
    placedTarget.emplace_back(t[0], t[1]);
    placedImage.emplace_back(x + (static_cast<float>(left) + offset[0] - originX),
                             y + (static_cast<float>(top) + offset[1] - originY));
  }
  return attempts;
}

float minimumAcceptedInliers() {
  const ImageRecognitionConfiguration configuration;
  // The product stays a float and is not rounded: a threshold of 12.5 would need 13 inliers.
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
  // Checked before any search, because patches drawn through a mirrored outline can still
  // correlate well with the image.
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
  // Each round starts from the homography the previous one accepted, so the windows can shrink as
  // the prediction improves: the default reaches give window sides of 32, 20, 16 and 12 pixels.
  for (const int reach : settings.reaches) {
    const int attempts =
        placePointsByPatches(packed, positions, homography, image, reach, settings.minimumScore,
                             scratch, placedTarget, placedImage);
    HomographyPoseEstimator estimator;
    // This pose rests on the fixed field of view above, not on the real camera, so it is discarded
    // and only cameraHomography is read.
    TooN::SE3<float> pose;
    if (!estimator.estimatePoseFromPoints(placedTarget, placedImage, {}, inlierFlags, pose, false,
                                          description)) {
      // Leaving the loop keeps the homography, counts and verdict of the last accepted round; a
      // failed later round does not undo an earlier confirmation.
      break;
    }
    const auto inliers = static_cast<int>(std::count(inlierFlags.begin(), inlierFlags.end(), 1));
    if (static_cast<float>(inliers) < accepted ||
        !isOutlineFrontFacing(estimator.cameraHomography, w, h)) {
      break;
    }
    // Updated even when the counts below do not confirm, so a caller that needs its original
    // homography must keep a copy.
    homography = estimator.cameraHomography;
    ++result.rounds;
    result.attempts = attempts;
    result.placed = static_cast<int>(placedTarget.size());
    result.inliers = inliers;
    // Each accepted round overwrites the verdict, so a later one can withdraw it. With the
    // defaults, 40 inliers of 90 tried confirm (30 and 36 needed), while 40 of 120 do not (48
    // needed).
    result.confirmed =
        inliers >= settings.minimumInliers && inliers >= settings.minimumShare * attempts;
  }
  return result;
}

RecognitionConfirmation confirmRecognizedPose(const BaseLayer<unsigned char>& image,
                                              const CameraModel_<float>& camera,
                                              TooN::SE3<float>& pose, const Model2d& model) {
  // The model must hold data, since it is dereferenced before any check.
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
  // Scaling the first two columns lets the homography take stored-image pixels. With a record 720
  // wide and an image 360 wide, sx is 2, and image x = 150 lands where record x = 300 did. The
  // third column multiplies the constant 1 and needs no scaling.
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
    // Key points are kept in the record's pixels, so they are divided by the same factors to match
    // the stored image.
    positions.push_back({static_cast<float>(point.coordsPixel[0] / sx),
                         static_cast<float>(point.coordsPixel[1] / sy)});
  }
  const RecognitionConfirmation result =
      confirmPlanarHomography(target, positions, fromImage, image);
  // A refusal returns before the pose is touched, even if the rounds moved the local homography.
  if (!result.confirmed) return result;
  // The placements fix the target where descriptor matches on part of it may leave the rest
  // tens of pixels off; the confirmed homography, back in the record's pixels, gives the pose.
  std::array<float, 9> confirmed = fromImage;
  for (int r = 0; r < 3; ++r) {
    confirmed[static_cast<std::size_t>(3 * r)] =
        static_cast<float>(fromImage[static_cast<std::size_t>(3 * r)] / sx);
    confirmed[static_cast<std::size_t>(3 * r + 1)] =
        static_cast<float>(fromImage[static_cast<std::size_t>(3 * r + 1)] / sy);
  }
  poseFromHomography(confirmed, data.info.width, data.info.height, camera, pose);
  return result;
}

bool confirmRecognitionOnKeyFrame(const KeyFrame& frame, TooN::SE3<float>& pose,
                                  const Model2d& model) {
  // Must come before the call below, which reports cylinders as not confirmed.
  if (model->info.isCylinder != 0) return true;
  const Layer<unsigned char>& image = frame.level(0).im;
  if (!isUsableGrey(image)) return false;
  CameraModel_<float> camera;
  // The homography is expressed in level-0 pixels, so the camera has to match that image's size.
  camera.setScaled(image.width, image.height, frame->cameraModel);
  return confirmRecognizedPose(image, camera, pose, model).confirmed;
}

}  // namespace velmar
