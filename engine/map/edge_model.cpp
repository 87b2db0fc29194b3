#include "engine/map/edge_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

// A reference to no object (id 0) with an empty content compound.
Variant nullReference() {
  Variant content;
  content.setCompound({});
  Variant reference;
  reference.setReference(SharedReferenceEntry{0, {content}});
  return reference;
}

}  // namespace

void EdgeModel::Scale::serialize(VariantMap& dictionary, SerializerCache&) const {
  dictionary["xMin"].setFloat(xMin);
  dictionary["xMax"].setFloat(xMax);
  dictionary["yMin"].setFloat(yMin);
  dictionary["yMax"].setFloat(yMax);
  dictionary["zMin"].setFloat(zMin);
  dictionary["zMax"].setFloat(zMax);
  dictionary["maxCoordValue"].setFloat(maxCoordValue);
  dictionary["boundingSphereCenter"] = fromVector3(boundingSphereCenter);
  dictionary["boundingSphereRadius"].setFloat(boundingSphereRadius);
}

void EdgeModel::Scale::deserialize(VariantMap& dictionary, SerializerCache&) {
  const auto real = [&dictionary](const char* key, float& field) {
    takeMember(dictionary, key, [&field](const Variant& value) { field = value.asFloat(); });
  };
  real("xMin", xMin);
  real("xMax", xMax);
  real("yMin", yMin);
  real("yMax", yMax);
  real("zMin", zMin);
  real("zMax", zMax);
  real("maxCoordValue", maxCoordValue);
  takeMember(dictionary, "boundingSphereCenter",
             [this](const Variant& value) { boundingSphereCenter = deserializeVector3(value); });
  real("boundingSphereRadius", boundingSphereRadius);
}

void EdgeModel::scale(double factor) {
  for (const auto& sample : lineModel) {
    for (int i = 0; i < 3; ++i) {
      sample->worldPos[i] = static_cast<float>(static_cast<double>(sample->worldPos[i]) * factor);
    }
  }
  updateScale();
}

void EdgeModel::transform(const TooN::SE3<float>& pose) {
  const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> translation = pose.get_translation();
  for (const auto& sample : lineModel) {
    sample->worldLineDirection = rotation * sample->worldLineDirection;
    sample->worldPos = rotation * sample->worldPos + translation;
  }
  updateScale();
}

void EdgeModel::updateScale() {
  const float largest = std::numeric_limits<float>::max();
  float minimum[3] = {largest, largest, largest};
  float maximum[3] = {-largest, -largest, -largest};
  for (const auto& sample : lineModel) {
    for (int i = 0; i < 3; ++i) {
      const float coordinate = sample->worldPos[i];
      if (coordinate < minimum[i]) minimum[i] = coordinate;
      if (coordinate > maximum[i]) maximum[i] = coordinate;
    }
  }
  scale_.xMin = minimum[0];
  scale_.xMax = maximum[0];
  scale_.yMin = minimum[1];
  scale_.yMax = maximum[1];
  scale_.zMin = minimum[2];
  scale_.zMax = maximum[2];
  scale_.maxCoordValue = 0.0f;
  for (int i = 0; i < 3; ++i) {
    scale_.maxCoordValue =
        std::max({scale_.maxCoordValue, std::fabs(minimum[i]), std::fabs(maximum[i])});
  }
  for (int i = 0; i < 3; ++i) {
    scale_.boundingSphereCenter[i] = (minimum[i] + maximum[i]) * 0.5f;
  }
  scale_.boundingSphereRadius = 0.0f;
  for (const auto& sample : lineModel) {
    const float distance = std::sqrt(
        static_cast<float>(TooN::norm_sq(sample->worldPos - scale_.boundingSphereCenter)));
    if (distance > scale_.boundingSphereRadius) scale_.boundingSphereRadius = distance;
  }
}

void EdgeModel::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  std::vector<Variant> samples;
  if (!cache.skipsContent()) {
    samples.resize(lineModel.size());
    for (std::size_t i = 0; i < lineModel.size(); ++i) {
      serializeSharedObject(samples[i], lineModel[i], cache);
    }
  }
  Variant& lines = dictionary["lineModel"];
  lines.setArray(std::move(samples));
  Variant samplePrototype;
  serializeSharedObject(samplePrototype, std::shared_ptr<EdgeTrackingPoint>(), cache);
  lines.setElementPrototype(samplePrototype);

  dictionary["scale"].setObject(scale_, cache);
  dictionary["edgeVisibilityNet"] = nullReference();
  dictionary["edgeVisibilityLut"] = nullReference();
  dictionary["mesh"] = nullReference();

  Variant& masks = dictionary["texIgnoreMap"];
  masks.setArray(std::vector<Variant>{});
  Variant maskPrototype;
  maskPrototype.setArray(std::vector<Variant>{Variant(0), nullReference()});
  masks.setElementPrototype(maskPrototype);
}

void EdgeModel::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "lineModel", [&](const Variant& value) {
    lineModel.clear();
    const std::vector<Variant>& samples = value.asArray();
    lineModel.reserve(samples.size());
    for (const Variant& reference : samples) {
      std::shared_ptr<EdgeTrackingPoint> sample;
      deserializeSharedObject(reference, sample, cache);
      if (sample == nullptr) {
        throw std::invalid_argument("edge model: a line sample names no edge tracking point");
      }
      lineModel.push_back(std::move(sample));
    }
  });
  takeMember(dictionary, "scale", [&](const Variant& value) { value.readObject(scale_, cache); });
}

}  // namespace velmar
