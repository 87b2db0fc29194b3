/*
 * Moves, measures and stores an object's line model. Scaling and rigid transforms change the
 * samples in place, pass the same change to the mesh, network and table so that all stay in one
 * coordinate frame, and end by recomputing the extent from the moved samples. Loading works on
 * local copies in three stages: read the keys present, check the network and table against the
 * sample count, then assign the members. The serializer cache is handed to every shared reference,
 * so all of them are resolved through the same one.
 */
#include "engine/map/edge_model.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/take_member.h"

namespace velmar {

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
  // Reads one float by key; a missing key leaves the field at the value it had before the call.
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

// Changes the sample objects themselves, not copies, so whoever else holds one of these shared
// pointers sees the new position too.
void EdgeModel::scale(double factor) {
  for (const auto& sample : lineModel) {
    for (int i = 0; i < 3; ++i) {
      sample->worldPos[i] = static_cast<float>(static_cast<double>(sample->worldPos[i]) * factor);
    }
  }
  if (mesh != nullptr && !mesh->subMeshes.empty()) mesh->scale(factor);
  if (edgeVisibilityNet != nullptr) edgeVisibilityNet->scale(factor);
  if (edgeVisibilityLut != nullptr) edgeVisibilityLut->scale(factor);
  // Has to come after the loop, as the extent is measured from the positions just written.
  updateScale();
}

void EdgeModel::transform(const TooN::SE3<float>& pose) {
  const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float> translation = pose.get_translation();
  for (const auto& sample : lineModel) {
    // A direction has no location, so only the rotation applies to it. With no rotation and a
    // translation of (0, 0, 2), a position (1, 0, 0) becomes (1, 0, 2) while its direction stays
    // as it was.
    sample->worldLineDirection = rotation * sample->worldLineDirection;
    sample->worldPos = rotation * sample->worldPos + translation;
  }
  if (mesh != nullptr && !mesh->subMeshes.empty()) mesh->transform(pose);
  if (edgeVisibilityNet != nullptr) edgeVisibilityNet->transform(pose);
  if (edgeVisibilityLut != nullptr) edgeVisibilityLut->transform(pose);
  updateScale();
}

void EdgeModel::updateScale() {
  const float largest = std::numeric_limits<float>::max();
  // The bounds start inverted, so the first ordinary coordinate replaces both. The two tests in
  // the loop are independent for that reason: a single sample has to set the minimum and the
  // maximum. A NaN coordinate fails both tests and leaves the bounds alone.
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
    // Takes the larger magnitude of the two ends over the three axes: x from -3 to 2 contributes
    // 3. Without samples the result is the largest float.
    scale_.maxCoordValue =
        std::max({scale_.maxCoordValue, std::fabs(minimum[i]), std::fabs(maximum[i])});
  }
  for (int i = 0; i < 3; ++i) {
    // Midpoint of the bounds, not the mean of the samples. Without samples the two opposite
    // extremes cancel and the centre is 0.
    scale_.boundingSphereCenter[i] = (minimum[i] + maximum[i]) * 0.5f;
  }
  // The radius is the distance to the farthest sample, which can be less than half the box
  // diagonal: samples at (0, 1, 0), (2, 1, 0), (1, 0, 0) and (1, 2, 0) have centre (1, 1, 0) and
  // radius 1, not 1.41. Starting from 0 also means that an empty model ends with a computed radius
  // rather than NaN, which matters to the mesh fallback in deserialize.
  scale_.boundingSphereRadius = 0.0f;
  for (const auto& sample : lineModel) {
    const float distance = std::sqrt(
        static_cast<float>(TooN::norm_sq(sample->worldPos - scale_.boundingSphereCenter)));
    if (distance > scale_.boundingSphereRadius) scale_.boundingSphereRadius = distance;
  }
}

void EdgeModel::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  std::vector<Variant> samples;
  // Skipping content empties only the sample list; the extent, the other references and the mask
  // pairs are still written.
  if (!cache.skipsContent()) {
    samples.resize(lineModel.size());
    for (std::size_t i = 0; i < lineModel.size(); ++i) {
      serializeSharedObject(samples[i], lineModel[i], cache);
    }
  }
  Variant& lines = dictionary["lineModel"];
  lines.setArray(std::move(samples));
  Variant samplePrototype;
  // A null pointer of the sample type supplies the element's form without needing a real sample,
  // so the prototype exists for an empty list as well.
  serializeSharedObject(samplePrototype, std::shared_ptr<EdgeTrackingPoint>(), cache);
  lines.setElementPrototype(samplePrototype);

  dictionary["scale"].setObject(scale_, cache);
  serializeSharedObject(dictionary["edgeVisibilityNet"], edgeVisibilityNet, cache);
  serializeSharedObject(dictionary["edgeVisibilityLut"], edgeVisibilityLut, cache);
  serializeSharedObject(dictionary["mesh"], mesh, cache);

  std::vector<Variant> pairs;
  pairs.reserve(texIgnoreMap.size());
  for (const auto& [textureId, mask] : texIgnoreMap) {
    std::vector<Variant> pair(2);
    pair[0].setInt(textureId);
    serializeSharedObject(pair[1], mask, cache);
    pairs.emplace_back().setArray(std::move(pair));
  }
  Variant& masks = dictionary["texIgnoreMap"];
  masks.setArray(std::move(pairs));
  Variant maskPrototype;
  std::vector<Variant> prototypePair(2);
  prototypePair[0].setInt(0);
  serializeSharedObject(prototypePair[1], std::shared_ptr<Layer<bool>>(), cache);
  maskPrototype.setArray(std::move(prototypePair));
  masks.setElementPrototype(maskPrototype);
}

void EdgeModel::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // Everything is read into locals first, so a refused record leaves the model as it was.
  std::vector<std::shared_ptr<EdgeTrackingPoint>> samples = lineModel;
  // Each local starts from the current member, so a key missing from the record keeps what the
  // model already has. The sample list copies pointers, not samples.
  Scale extent = scale_;
  std::shared_ptr<EdgeVisibilityNet> network = edgeVisibilityNet;
  std::shared_ptr<EdgeVisibilityLut> table = edgeVisibilityLut;
  std::shared_ptr<Mesh> polygons = mesh;
  std::map<int, std::shared_ptr<Layer<bool>>> masks = texIgnoreMap;

  takeMember(dictionary, "lineModel", [&](const Variant& value) {
    samples.clear();
    const std::vector<Variant>& references = value.asArray();
    samples.reserve(references.size());
    for (const Variant& reference : references) {
      std::shared_ptr<EdgeTrackingPoint> sample;
      deserializeSharedObject(reference, sample, cache);
      if (sample == nullptr) {
        throw std::invalid_argument("edge model: a line sample names no edge tracking point");
      }
      samples.push_back(std::move(sample));
    }
  });
  takeMember(dictionary, "scale", [&](const Variant& value) { value.readObject(extent, cache); });
  takeMember(dictionary, "edgeVisibilityNet",
             [&](const Variant& value) { deserializeSharedObject(value, network, cache); });
  takeMember(dictionary, "edgeVisibilityLut",
             [&](const Variant& value) { deserializeSharedObject(value, table, cache); });
  takeMember(dictionary, "mesh",
             [&](const Variant& value) { deserializeSharedObject(value, polygons, cache); });
  takeMember(dictionary, "texIgnoreMap", [&](const Variant& value) {
    masks.clear();
    for (const Variant& element : value.asArray()) {
      const std::vector<Variant>& pair = element.asArray();
      if (pair.size() != 2) {
        throw std::invalid_argument("edge model: a texture mask entry is not an [id, mask] pair");
      }
      std::shared_ptr<Layer<bool>> mask;
      deserializeSharedObject(pair[1], mask, cache);
      masks.emplace(pair[0].asInt(), std::move(mask));
    }
  });

  // Checked only after all keys are read, because the two sides may come from different places: a
  // record holding just 12 samples is compared with the network the model already has, and 10
  // outputs are refused. More outputs than samples are accepted. Both counts are compared as
  // signed 64-bit numbers, so a negative output count would be too small instead of turning into a
  // huge unsigned one.
  if (network != nullptr &&
      static_cast<int64_t>(network->numOutputFlags) < static_cast<int64_t>(samples.size())) {
    throw std::invalid_argument("edge model: the visibility network has fewer outputs than edges");
  }
  if (table != nullptr) {
    for (const EdgeVisibilityLut::LutEntry& entry : table->entries) {
      // Every entry has to cover all samples: with 8 samples, 8 bits or more pass and 7 are
      // refused. A table without entries passes.
      if (entry.bits.size() < samples.size()) {
        throw std::invalid_argument(
            "edge model: a visibility table entry has fewer bits than edges");
      }
    }
  }
  // NaN marks an extent that was not computed. The test is on the local value, so a model that
  // already has a radius keeps its own extent when the record has no scale. The mesh may be the
  // one just read or the one held before. All nine values are taken together, so bounds and sphere
  // describe the same geometry.
  if (polygons != nullptr && std::isnan(extent.boundingSphereRadius)) {
    const MeshScale& meshExtent = polygons->meshScale;
    extent.xMin = meshExtent.xMin;
    extent.xMax = meshExtent.xMax;
    extent.yMin = meshExtent.yMin;
    extent.yMax = meshExtent.yMax;
    extent.zMin = meshExtent.zMin;
    extent.zMax = meshExtent.zMax;
    extent.maxCoordValue = meshExtent.maxCoordValue;
    extent.boundingSphereCenter = meshExtent.bSphereCenter;
    extent.boundingSphereRadius = meshExtent.bSphereRadius;
  }

  // Nothing before this point has written to a member, so each exception above leaves the model
  // unchanged. Any new check that can throw belongs above this line.
  lineModel = std::move(samples);
  scale_ = extent;
  edgeVisibilityNet = std::move(network);
  edgeVisibilityLut = std::move(table);
  mesh = std::move(polygons);
  texIgnoreMap = std::move(masks);
}

}  // namespace velmar
