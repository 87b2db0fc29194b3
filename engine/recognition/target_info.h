#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmar {

// What the engine knows of one target outside its features: image size, physical height,
// name, encoded image and the cylinder geometry. A plain value carried by datasets, target
// models, recognition and tracking results and initialisers.
struct TargetInfo {
  int32_t width = -1;   // pixels of the target image as stored in the dataset
  int32_t height = -1;  // pixels
  uint8_t extended = 0;
  int32_t quality = -1;  // tracking quality reported with a result; -1 when not set
  uint8_t texturePass = 0;
  int32_t physicalHeight = -1;  // millimetres; -1 when the source gives none
  std::string name;
  std::vector<unsigned char> imageData;  // encoded target image
  // Projected bounding box in camera pixels (tracking results only): (x, y, 0) and
  // (x + width, y + height, 0).
  std::array<float, 3> boxMin{0.0f, 0.0f, 0.0f};
  std::array<float, 3> boxMax{0.0f, 0.0f, 0.0f};
  int32_t isCylinder = 0;
  double baseCircumference = 1.0;  // normalised target units
  double topCircumference = 1.0;
};

}  // namespace velmar
