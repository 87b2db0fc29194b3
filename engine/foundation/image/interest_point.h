#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// A key point as every detector fills it and every matcher, tracker and map reads it:
// position in normalised and pixel coordinates, pyramid level, size, orientation (degrees)
// and detector response. Held by value in std::vector and copied member by member; persisted
// inside key frames, maps and target collections.
class InterestPoint : public Serializable {
 public:
  InterestPoint() = default;
  InterestPoint(const InterestPoint&) = default;
  InterestPoint& operator=(const InterestPoint&) = default;
  ~InterestPoint() override = default;

  // Writes "coordsNormed", "coordsPixel" (vectors of 2 D), "level" (I), "size", "angle",
  // "response" (D), "responses" (fixed array of 5 F) and "class_id" (I).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every member is optional: a present key is read (another kind reads as 0) and erased from
  // the dictionary; an absent one leaves the field. "responses" fills at most five floats.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  std::array<float, 2> coordsNormed{0.0f, 0.0f};
  std::array<float, 2> coordsPixel{0.0f, 0.0f};  // level-0 pixels unless a detector says otherwise
  int32_t level = 0;
  double size = 0.0;
  double angle = 0.0;  // degrees
  double response = -1.0;
  std::array<float, 5> responses{};
  int32_t class_id = -1;
};

// A key point with its descriptor bytes. The descriptor is not part of the persisted record:
// it serialises as its InterestPoint.
class FeaturePoint : public InterestPoint {
 public:
  explicit FeaturePoint(int length = 0)
      : descriptorLength(length),
        descriptor(length > 0 ? static_cast<std::size_t>(length) : 0, 0) {}
  // Takes the point's pixel coordinates, level, size, angle, response and class id (not its
  // normalised coordinates or its further responses); the descriptor is zeroed.
  FeaturePoint(int length, const InterestPoint& point) : FeaturePoint(length) {
    coordsPixel = point.coordsPixel;
    level = point.level;
    size = point.size;
    angle = point.angle;
    response = point.response;
    class_id = point.class_id;
  }

  int32_t descriptorLength = 0;
  std::vector<unsigned char> descriptor;
  bool used = false;  // set when a match takes the point
};

}  // namespace velmar
