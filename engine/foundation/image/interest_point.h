#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velmar {

// A key point as every detector fills it and every matcher, tracker and map reads it:
// position in normalised and pixel coordinates, pyramid level, size, orientation (degrees)
// and detector response. Held by value in std::vector and copied member by member.
// Its persisted form ("coordsNormed", "coordsPixel", "level", ...) is added with the
// value-tree adapters.
struct InterestPoint {
  virtual ~InterestPoint() = default;

  std::array<float, 2> coordsNormed{0.0f, 0.0f};
  std::array<float, 2> coordsPixel{0.0f, 0.0f};  // level-0 pixels unless a detector says otherwise
  int32_t level = 0;
  double size = 0.0;
  double angle = 0.0;  // degrees
  double response = -1.0;
  std::array<float, 5> responses{};
  int32_t class_id = -1;
};

// A key point with its descriptor bytes. The descriptor is not part of the persisted record.
struct FeaturePoint : InterestPoint {
  explicit FeaturePoint(int length = 0)
      : descriptorLength(length), descriptor(length > 0 ? static_cast<std::size_t>(length) : 0, 0) {}

  int32_t descriptorLength = 0;
  std::vector<unsigned char> descriptor;
  bool used = false;
};

}  // namespace velmar
