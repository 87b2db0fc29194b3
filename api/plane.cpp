/*
 * Converts a core plane to the API's types once, in the constructor, after which the getters
 * answer from const members and do not reach the core plane. Each getter passes get a lambda that
 * yields the value, and get fills the caller's pointer with it; the members need no lock because
 * they are not reassigned.
 */
#include "api/plane.h"

#include <utility>

#include "api/component/vector.h"
#include "api/matrix.h"

namespace zentavio::sdk::api {

namespace {

// Keeps the core's point order; an empty hull gives an empty vector.
std::vector<Pointf> hullOf(const sdk::Plane& core) {
  const std::vector<sdk::Point<float>>& points = core.getConvexHull();
  std::vector<Pointf> hull;
  hull.reserve(points.size());
  for (const sdk::Point<float>& point : points) hull.push_back(Pointf{point.x, point.y});
  return hull;
}

// The pair is taken as lower bound first: (-0.5, 1.25) becomes minimum -0.5 and maximum 1.25.
PlaneExtension extensionOf(const std::pair<float, float>& values) {
  return PlaneExtension{values.first, values.second};
}

}  // namespace

// Read in the order matrix, id, type, confidence, extensions, hull.
Plane::Plane(const sdk::Plane& core)
    : matrix_(makeMatrix(core.getRotatedMatrix())),
      uniqueId_(core.getUniqueId()),
      planeType_(core.getPlaneType()),
      confidence_(core.getConfidence()),
      extensionX_(extensionOf(core.getExtensionX())),
      extensionY_(extensionOf(core.getExtensionY())),
      convexHull_(hullOf(core)) {}

HResult Plane::get_Matrix(IMatrixPublicNonVirtuals** matrix) {
  return get(matrix, [this] { return matrix_; });
}

HResult Plane::get_UniqueId(int64_t* id) {
  return get(id, [this] { return uniqueId_; });
}

HResult Plane::get_PlaneType(PlaneType* type) {
  // The cast changes only the type, without a range check: a stored 2 comes out as Vertical.
  return get(type, [this] { return static_cast<PlaneType>(planeType_); });
}

HResult Plane::get_Confidence(float* confidence) {
  return get(confidence, [this] { return confidence_; });
}

HResult Plane::get_ExtensionX(PlaneExtension* extension) {
  return get(extension, [this] { return extensionX_; });
}

HResult Plane::get_ExtensionY(PlaneExtension* extension) {
  return get(extension, [this] { return extensionY_; });
}

HResult Plane::get_ConvexHull(component::IVectorView<Pointf>** hull) {
  return get(hull, [this] {
    return component::Ref<component::IVectorView<Pointf>>(
        component::makeObject<component::Vector<Pointf>>(convexHull_));
  });
}

}  // namespace zentavio::sdk::api
