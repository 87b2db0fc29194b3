#pragma once

namespace velmar {

// One map point as the engine hands it out (point clouds, hit tests): x, y, z in map units.
struct PointXYZ {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

}  // namespace velmar
