#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace velmar {

// One detected plane as the per-frame result carries it: its frame (centre and unit axes,
// axisZ the normal, map coordinates), its extent along axisX and axisY as (minimum,
// maximum), and, where the plane-detection mode asks for it, its hull in 3D and in the
// plane's UV coordinates. `type` is one of the plane type codes 1, 2, 4, 8.
struct PlaneResult {
  int32_t id = 0;
  int32_t secondaryId = 0;
  uint8_t type = 0;
  std::array<float, 3> center{};
  std::array<float, 3> axisX{};
  std::array<float, 3> axisY{};
  std::array<float, 3> axisZ{};
  float confidence = 0.0f;
  std::array<float, 2> extensionX{};  // minimum, maximum
  std::array<float, 2> extensionY{};
  std::vector<std::array<float, 3>> hullPoints;
  std::vector<std::array<float, 2>> hullPointsUVs;
};

}  // namespace velmar
