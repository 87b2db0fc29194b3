#pragma once

#include <TooN/TooN.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// A summary of one map that a map collection keeps so that it can describe its maps without
// loading them: name, version, counts, physical size, thumbnail and the point cloud.
class MapContentInfo : public Serializable {
 public:
  MapContentInfo() = default;
  MapContentInfo(const MapContentInfo&) = default;
  MapContentInfo& operator=(const MapContentInfo&) = default;
  ~MapContentInfo() override = default;

  // The fields under their own names; the point and normal lists are empty, the thumbnail an
  // empty blob, when content is skipped.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  std::string mapName;
  int32_t mapVersion = 0;  // format version times 10
  int32_t nbOfKeyframes = 0;
  int32_t nbOfPoints = 0;
  int32_t nbOfEdges = 0;       // lines of the map's edge model
  double physicalSize = -1.0;  // -1 when not given
  std::vector<unsigned char> thumbnail;
  std::vector<TooN::Vector<3, float>> points;        // world positions
  std::vector<TooN::Vector<3, float>> pointNormals;  // empty when every normal is zero
  bool useUnifiedCoordSystem = false;
};

}  // namespace velmar
