/*
 * Implements the image target that is built from one frame's record and then kept current from
 * newer targets. The display matrices are derived on demand from the stored view and model
 * matrices and the display context, and the distance, rotation and translation comparisons all
 * start from them. Identity and ordering serve the target lists, and updateFrom carries a new
 * frame's state into an existing target. The distance to the camera is stored, not derived on
 * demand, so updateDistanceToCamera has to run before the value is read or copied.
 */
#include "sdk/trackers/image_target_internal.h"

#include <cmath>
#include <cstdint>

#include "sdk/core/surface_conversion.h"
#include "sdk/core/types/point.h"
#include "sdk/trackers/result_conversion.h"

namespace zentavio::universal_sdk {
namespace {

constexpr float kPi = 3.1415927f;

struct Translation {
  float x, y, z;
};

// In a column-major matrix, elements 12 to 14 are the top three entries of the fourth column,
// which is the translation.
Translation translationOf(const sdk::Matrix4& matrix) {
  return {matrix.elementAt(12), matrix.elementAt(13), matrix.elementAt(14)};
}

// Reads three rotation angles in degrees, with the sign flipped by the factor -180. For example,
// m0 = 0 and m1 = 1 give a z angle of -90. The y angle stays within -90 to 90 because the second
// argument of its atan2 is a square root and so not negative.
sdk::Point3D<float> anglesOf(const sdk::Matrix4& m) {
  const float m0 = m.elementAt(0), m1 = m.elementAt(1), m2 = m.elementAt(2);
  const float m6 = m.elementAt(6), m10 = m.elementAt(10);
  return {std::atan2(m6, m10) * -180.0f / kPi,
          std::atan2(-m2, std::sqrt(m6 * m6 + m10 * m10)) * -180.0f / kPi,
          std::atan2(m1, m0) * -180.0f / kPi};
}

// The physical length of the target's longer side.
float longerSide(const sdk::ImageTarget& target) {
  // The physical height belongs to the image's height, so a wide image scales it by the aspect
  // ratio: 200 x 100 pixels at 100 mm gives 200, while 100 x 200 pixels at 100 mm gives 100.
  const sdk::Size<int> size = target.getTargetImageSize();
  const float ratio = static_cast<float>(size.width) / static_cast<float>(size.height);
  const float height = static_cast<float>(target.getPhysicalTargetHeight());
  return ratio <= 1.0f ? height : height * ratio;
}

sdk::Matrix4 poseFor(const sdk::ImageTarget& target, bool rotated) {
  return rotated ? target.getRotatedMatrix() : target.getMatrix();
}

}  // namespace

int imageTargetDistance(const sdk::Matrix4& first, int firstHeight, const sdk::Matrix4& second,
                        int secondHeight) {
  if (firstHeight < 0 || secondHeight < 0) return -1;
  // Only the first height takes part in the product, so only this one is tested for exactness. The
  // comparison uses int64_t because the largest int rounds up to 2^31 as a float, which an int
  // cannot hold.
  const float height = static_cast<float>(firstHeight);
  // Heights above 2^24 mm are not exact in float.
  if (static_cast<int64_t>(height) != firstHeight) return -1;
  const Translation a = translationOf(first);
  const Translation b = translationOf(second);
  const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
  // Translations count in units of the target's height, so 3 units apart at 100 mm gives 300.
  // Fractions of a millimetre are cut off, not rounded.
  return millimetresOrMinusOne(std::trunc(std::sqrt(dx * dx + dy * dy + dz * dz) * height));
}

ImageTargetInternal::ImageTargetInternal(sdk::ImageTracker* tracker,
                                         const ImageTargetRecord& record,
                                         const DisplayContext& context)
    : RecognizedTarget(record.model, record.view, record.targetName, record.trackingValue),
      ExtendableTarget(record.extended, record.extendedTrackingQuality),
      tracker_(tracker),
      datasetId_(record.datasetId),
      uniqueId_(record.uniqueId),
      targetImageSize_(record.targetImageWidth, record.targetImageHeight),
      physicalTargetHeight_(record.physicalTargetHeight),
      boundingBox_(record.boundingBox),
      cylinderTarget_(record.cylinderTarget),
      baseCircumference_(record.baseCircumference),
      topCircumference_(record.topCircumference),
      displayContext_(context) {
  // The longer side of the image has scale 1.
  const float ratio =
      static_cast<float>(record.targetImageWidth) / static_cast<float>(record.targetImageHeight);
  // A 200 x 100 image has ratio 2 and gets the scale (1, 0.5); a 100 x 200 image has ratio 0.5 and
  // gets (0.5, 1). A square takes the first branch for x and the second for y, and both give 1.
  targetScale_.x = ratio <= 1.0f ? ratio : 1.0f;
  targetScale_.y = ratio < 1.0f ? 1.0f : 1.0f / ratio;
}

sdk::Matrix4 ImageTargetInternal::getMatrix() const {
  return displayMatrix(displayContext_, viewMatrix, modelMatrix);
}

sdk::Matrix4 ImageTargetInternal::getRotatedMatrix() const {
  return rotatedDisplayMatrix(displayContext_, viewMatrix, modelMatrix);
}

int ImageTargetInternal::getDistanceTo(const sdk::ImageTarget& other) const {
  // Self is recognised by address, not by equals. A separate target with the same pose passes this
  // check and gets the distance 0.
  if (&other == static_cast<const sdk::ImageTarget*>(this)) return -1;
  return imageTargetDistance(getMatrix(), getPhysicalTargetHeight(), other.getMatrix(),
                             other.getPhysicalTargetHeight());
}

sdk::Point3D<float> ImageTargetInternal::getRotationDifferenceTo(const sdk::ImageTarget& other,
                                                                 bool rotated) const {
  if (&other == static_cast<const sdk::ImageTarget*>(this)) return {0.0f, 0.0f, 0.0f};
  const sdk::Point3D<float> a = anglesOf(poseFor(*this, rotated));
  const sdk::Point3D<float> b = anglesOf(poseFor(other, rotated));
  // The angles are subtracted without wrapping, so x and z can lie anywhere between -360 and 360.
  return {b.x - a.x, b.y - a.y, b.z - a.z};
}

sdk::Point3D<float> ImageTargetInternal::getRelativeTranslationTo(const sdk::ImageTarget& other,
                                                                  bool rotated) const {
  if (&other == static_cast<const sdk::ImageTarget*>(this)) return {0.0f, 0.0f, 0.0f};
  sdk::Matrix4 a = poseFor(*this, rotated);
  // Inverting this target's pose and multiplying it by the other's expresses the other pose in
  // this target's coordinates.
  a.invert();
  sdk::Matrix4 b = poseFor(other, rotated);
  // Both heights must be at least 1, which keeps the divisor below from being zero through the
  // height. Otherwise the translation is used unscaled.
  if (getPhysicalTargetHeight() >= 1 && other.getPhysicalTargetHeight() >= 1) {
    // Converts the other translation from its own longer side to this target's. With 200 x 100
    // images at heights of 100 mm here and 50 mm there, the sides are 200 and 100, so the factor
    // is 0.5.
    const float scale = longerSide(other) / longerSide(*this);
    for (int i = 12; i <= 14; ++i) b.elementAt(i) *= scale;
  }
  const sdk::Matrix4 relative = a.multiply(b);
  // Row 0 to 2 of column 3 is the translation again. It stays in pose units; nothing here turns it
  // into millimetres.
  return {relative.at(0, 3), relative.at(1, 3), relative.at(2, 3)};
}

sdk::Rectangle<int> ImageTargetInternal::getBoundingBoxOnSurface(sdk::Size<int> cameraFrameSize,
                                                                 sdk::Size<int> surfaceSize,
                                                                 int /*unused*/,
                                                                 float cameraToSurfaceAngle) const {
  // Opposite corners are converted separately and the size is taken from their difference. At
  // angle 0, going from 640 x 480 to 1280 x 960, the box (100, 50, 200, 100) has corners (200,
  // 100) and (600, 300), so its size becomes 400 x 200.
  const sdk::Point<int> topLeft = sdk::convertPointBetweenSurfaceAndCameraFrame(
      {boundingBox_.x, boundingBox_.y}, cameraFrameSize, surfaceSize, cameraToSurfaceAngle, false);
  const sdk::Point<int> bottomRight = sdk::convertPointBetweenSurfaceAndCameraFrame(
      {boundingBox_.x + boundingBox_.width, boundingBox_.y + boundingBox_.height}, cameraFrameSize,
      surfaceSize, cameraToSurfaceAngle, false);
  return {topLeft.x, topLeft.y, bottomRight.x - topLeft.x, bottomRight.y - topLeft.y};
}

bool ImageTargetInternal::equals(const RecognizedTarget& other) const {
  const auto* image = dynamic_cast<const ImageTargetInternal*>(&other);
  // A target of another kind makes the cast yield null and compares unequal. The call picks the
  // ImageTargetInternal overload below, so it does not recurse.
  return image != nullptr && equals(*image);
}

bool ImageTargetInternal::equals(const ImageTargetInternal& other) const {
  return name == other.name && tracker_ == other.tracker_ && datasetId_ == other.datasetId_ &&
         uniqueId_ == other.uniqueId_;
}

// The dataset id is not part of the order: two targets that differ only in it are unequal, yet
// neither is less than the other.
bool ImageTargetInternal::isLessThan(const ImageTargetInternal& other) const {
  if (name != other.name) return name < other.name;
  return uniqueId_ < other.uniqueId_;
}

// Identity, sizes and the registered callbacks are left alone, so callbacks set on a listed target
// survive its updates.
void ImageTargetInternal::updateFrom(const ImageTargetInternal& newer) {
  modelMatrix = newer.modelMatrix;
  viewMatrix = newer.viewMatrix;
  displayContext_ = newer.displayContext_;
  // Must come before the next line, which overwrites the current quality. A quality of 1 followed
  // by 0 ends as previous 1 and current 0.
  previousExtendedTrackingQuality = extendedTrackingQuality;
  extendedTrackingQuality = newer.extendedTrackingQuality;
  // Copied as stored, so the newer target needs its updateDistanceToCamera call first; without it
  // the value is still the initial -1.
  distanceToCamera_ = newer.distanceToCamera_;
  boundingBox_ = newer.boundingBox_;
}

void ImageTargetInternal::updateDistanceToCamera() {
  const int height = getPhysicalTargetHeight();
  // Without a positive height there is no scale for millimetres, so the stored distance is kept,
  // which is -1 on a new target.
  if (height <= 0) return;
  const Translation t = translationOf(getMatrix());
  const float distance = static_cast<float>(height) * std::sqrt(t.x * t.x + t.y * t.y + t.z * t.z);
  distanceToCamera_ = sdk::Unit<int>::Millimeter(millimetresOrMinusOne(distance));
}

void ImageTargetInternal::notifyDistanceChanged(int distance, sdk::ImageTarget& first,
                                                sdk::ImageTarget& second) {
  // Calling an empty std::function throws, so a target without a callback is skipped; the other
  // two notify methods do the same.
  if (distanceChanged_) distanceChanged_(distance, first, second);
}

void ImageTargetInternal::notifyRotationChanged(float x, float y, float z, sdk::ImageTarget& first,
                                                sdk::ImageTarget& second) {
  if (rotationChanged_) rotationChanged_(x, y, z, first, second);
}

void ImageTargetInternal::notifyTranslationChanged(float x, float y, float z,
                                                   sdk::ImageTarget& first,
                                                   sdk::ImageTarget& second) {
  if (translationChanged_) translationChanged_(x, y, z, first, second);
}

}  // namespace zentavio::universal_sdk
