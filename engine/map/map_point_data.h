#pragma once

#include <TooN/TooN.h>

#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/map/creation_number.h"

namespace velmar {

// The content of a map point: its world position and normal, colour, detector response and
// level, representative descriptor and flags. Shared by every MapPoint handle made from it. No
// lock of its own: its fields are read and written under the owning map's reader/writer access.
class MapPointData : public Serializable {
 public:
  MapPointData() = default;
  ~MapPointData() override = default;

  // Run-wide creation order (a copy is new data and takes a new number); handles order by it.
  uint64_t creationNumber() const { return creationNumber_.value(); }

  // The fields under their own names; "descriptor" is an empty blob when content is skipped.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  bool bad = false;  // to be removed; pruning drops flagged points
  bool isFixed = false;
  bool isInitialized = true;
  TooN::Vector<3, float> worldPos = TooN::Zeros;
  float response = 0.0f;                        // detector response
  int32_t sourceLevel = 0;                      // pyramid level of the detection
  TooN::Vector<3, float> normal = TooN::Zeros;  // world coordinates
  TooN::Vector<4, float> color = TooN::Zeros;
  float scale = 5.0f;
  float maxParallax = 0.0f;               // degrees
  std::vector<unsigned char> descriptor;  // 32 bytes for the engine's 256-bit descriptors
  float orientation = -1.0f;              // key-point orientation; -1 when not set

 private:
  CreationNumber creationNumber_;
};

}  // namespace velmar
