/*
 * Projects a tracked point into the image, derives how its pixel moves with the camera pose, and
 * saves and restores the point's fields. project() must succeed before computePoseJacobian(),
 * which reads the projPt and camDerivs that a visible projection leaves behind. serialize() and
 * deserialize() pair up by key spelling: a name changed in only one of them is no longer read
 * back, and the field keeps the value it had.
 */
#include "engine/map/tracking_point.h"

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// Used for both width and height, so the template has 10 x 10 = 100 gradient pairs.
constexpr int32_t kGradientTemplateSide = 10;

}  // namespace

TrackingPoint::TrackingPoint()
    : gradientTemplate(kGradientTemplateSide, kGradientTemplateSide, nullptr, BufferType::Grey) {}

TrackingPoint::~TrackingPoint() = default;

bool TrackingPoint::project(const TooN::SE3<float>& pose, const CameraModel_<float>& camera) {
  // Cleared first so that each early return below leaves the point invisible. After such a return
  // camDerivs still holds its earlier values, so test the result before using them.
  isVisible = false;
  projPt = pose * worldPos;
  const float depth = projPt[2];
  // projPt is already updated here, even for a rejected point. The negated >= also rejects a NaN
  // depth, which a plain < would let through.
  if (!(depth >= kMinProjectionDepth)) return false;
  const float x = projPt[0] / depth;
  const float y = projPt[1] / depth;
  const float radiusLimit = camera.maxNormalizedRadiusSquared();
  if (x * x + y * y > radiusLimit * radiusLimit) return false;
  float u = 0.0f;
  float v = 0.0f;
  if (!camera.project(x, y, u, v)) return false;
  // Stored before the image test, so a point that lands outside still reports its pixel. Both
  // borders are inclusive: with a width of 640, u = 640 is visible and u = 640.5 is not.
  pixProjected = TooN::makeVector(u, v);
  if (u < 0.0f || v < 0.0f || u > static_cast<float>(camera.cameraWidth) ||
      v > static_cast<float>(camera.cameraHeight)) {
    return false;
  }
  // Chain rule: the lens Jacobian maps a change of (x, y) to a change of the distorted point, and
  // the focal lengths scale its first row to pixels in u and its second to pixels in v.
  const CameraModel_<float>::Matrix2 lens = camera.distortionJacobian(x, y);
  const float fx = camera.focalLength[0];
  const float fy = camera.focalLength[1];
  camDerivs[0][0] = fx * lens(0, 0);
  camDerivs[0][1] = fx * lens(0, 1);
  camDerivs[1][0] = fy * lens(1, 0);
  camDerivs[1][1] = fy * lens(1, 1);
  isVisible = true;
  return true;
}

void TrackingPoint::computePoseJacobian() {
  const float px = projPt[0];
  const float py = projPt[1];
  const float pz = projPt[2];
  // The depth must not be zero here; a visible projection guarantees at least kMinProjectionDepth.
  const double inverseDepth = 1.0 / static_cast<double>(pz);
  // Camera-space derivative of each generator: unit translations, then e_k x projPt.
  const float generators[6][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f},
                                  {0.0f, -pz, py},    {pz, 0.0f, -px},    {-py, px, 0.0f}};
  // Quotient rule for X / Z: dx = (dX - X dZ / Z) / Z, then camDerivs turns (dx, dy) into pixels.
  // For projPt = (0, 0, 4), k = 0 gives dx = 1 / 4, and k = 4, whose derivative is (4, 0, 0),
  // gives dx = 1.
  for (int k = 0; k < 6; ++k) {
    const float* dP = generators[k];
    const float dx = static_cast<float>((dP[0] - px * dP[2] * inverseDepth) * inverseDepth);
    const float dy = static_cast<float>((dP[1] - py * dP[2] * inverseDepth) * inverseDepth);
    jacobian[0][k] = camDerivs[0][0] * dx + camDerivs[0][1] * dy;
    jacobian[1][k] = camDerivs[1][0] * dx + camDerivs[1][1] * dy;
  }
}

void TrackingPoint::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["pixProjected"] = fromVector2(pixProjected);
  dictionary["pixFound"] = fromVector2(pixFound);
  dictionary["projPt"] = fromVector3(projPt);
  dictionary["worldPos"] = fromVector3(worldPos);
  dictionary["prevPos"] = fromVector2(prevPos);
  dictionary["jacobian"] = fromMatrix2x6(jacobian);
  dictionary["gradientTemplate"].setObject(gradientTemplate, cache);
  dictionary["subPixPos"] = fromVector2(subPixPos);
  dictionary["camDerivs"] = fromMatrix2x2(camDerivs);
  dictionary["covError"] = fromVector2(covError);
  dictionary["normCovError"].setDouble(normCovError);
  dictionary["nearImageBorder"].setBool(nearImageBorder);
  dictionary["found"].setBool(found);
  dictionary["lossScale"].setBool(lossScale);
  dictionary["sceneLevel"].setInt(sceneLevel);
  dictionary["foundLevel"].setInt(foundLevel);
  dictionary["interestPoint"].setObject(interestPoint, cache);
  dictionary["modelPointIndex"].setInt(modelPointIndex);
  dictionary["isVisible"].setBool(isVisible);
  dictionary["isSelectedForTracking"].setBool(isSelectedForTracking);
  dictionary["isInlier"].setBool(isInlier);
  dictionary["inlierCount"].setInt(inlierCount);
  dictionary["outlierCount"].setInt(outlierCount);
  dictionary["scoreStrength"].setDouble(scoreStrength);
  dictionary["scoreCloseToBoundary"].setDouble(scoreCloseToBoundary);
  dictionary["scoreTrackingCount"].setDouble(scoreTrackingCount);
  dictionary["scoreTracking"].setDouble(scoreTracking);
  dictionary["scoreDistribution"].setDouble(scoreDistribution);
  dictionary["scoreReprojError"].setDouble(scoreReprojError);
  dictionary["trackingCount"].setInt(trackingCount);
  dictionary["trackingRegressionCount"].setInt(trackingRegressionCount);
  dictionary["trackingConfidence"].setDouble(trackingConfidence);
}

void TrackingPoint::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // An absent key leaves its field unchanged and is not reported, because the result of takeMember
  // is dropped here. The typed helpers below all go through this one, so they erase what they
  // read.
  const auto take = [&dictionary](const char* key, auto read) {
    takeMember(dictionary, key, read);
  };
  const auto vector2 = [&](const char* key, TooN::Vector<2, float>& field) {
    take(key, [&field](const Variant& value) { field = deserializeVector2(value); });
  };
  const auto vector3 = [&](const char* key, TooN::Vector<3, float>& field) {
    take(key, [&field](const Variant& value) { field = deserializeVector3(value); });
  };
  const auto boolean = [&](const char* key, bool& field) {
    take(key, [&field](const Variant& value) { field = value.asBool(); });
  };
  const auto integer = [&](const char* key, int32_t& field) {
    take(key, [&field](const Variant& value) { field = value.asInt(); });
  };
  const auto real = [&](const char* key, double& field) {
    take(key, [&field](const Variant& value) { field = value.asDouble(); });
  };

  vector2("pixProjected", pixProjected);
  vector2("pixFound", pixFound);
  vector3("projPt", projPt);
  vector3("worldPos", worldPos);
  vector2("prevPos", prevPos);
  take("jacobian", [this](const Variant& value) { jacobian = toMatrix2x6(value); });
  take("gradientTemplate",
       [&](const Variant& value) { value.readObject(gradientTemplate, cache); });
  vector2("subPixPos", subPixPos);
  take("camDerivs", [this](const Variant& value) { camDerivs = toMatrix2x2(value); });
  vector2("covError", covError);
  real("normCovError", normCovError);
  boolean("nearImageBorder", nearImageBorder);
  boolean("found", found);
  boolean("lossScale", lossScale);
  integer("sceneLevel", sceneLevel);
  integer("foundLevel", foundLevel);
  take("interestPoint", [&](const Variant& value) { value.readObject(interestPoint, cache); });
  integer("modelPointIndex", modelPointIndex);
  boolean("isVisible", isVisible);
  boolean("isSelectedForTracking", isSelectedForTracking);
  boolean("isInlier", isInlier);
  integer("inlierCount", inlierCount);
  integer("outlierCount", outlierCount);
  real("scoreStrength", scoreStrength);
  real("scoreCloseToBoundary", scoreCloseToBoundary);
  real("scoreTrackingCount", scoreTrackingCount);
  real("scoreTracking", scoreTracking);
  real("scoreDistribution", scoreDistribution);
  real("scoreReprojError", scoreReprojError);
  integer("trackingCount", trackingCount);
  integer("trackingRegressionCount", trackingRegressionCount);
  real("trackingConfidence", trackingConfidence);
  // A patch taken before loading need not match the restored point, and the patch tracker fills
  // the buffer again when it is empty. clear() alone keeps the capacity; shrink_to_fit() asks for
  // the memory back.
  patchBuffer.clear();
  patchBuffer.shrink_to_fit();
}

}  // namespace velmar
