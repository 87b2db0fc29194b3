// Rendered appearance of a cylinder target: the unrolled target image wrapped onto the cylinder
// in the predicted pose and projected into an image of the frame's level-1 size, from which the
// cylinder templates are cut.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/foundation/image/resampling.h"
#include "engine/tracking/patch_tracker.h"

namespace velmar {

// Renders by forward projection: pixels of the target pyramid's second image become points on the
// cylinder surface, go through currentPose into the level-1 camera, and add their grey value to
// per-pixel sums and counts. renderedValue then turns a sum and a count above zero into a rounded
// mean, so 301 over 2 gives 151. The smaller levels are halved from that result. The current
// frame, pose, target pyramid and the point manager's visibility state must therefore be in place
// before rendering starts.
unsigned char PatchTracker::renderedValue(float sum, float count) {
  const float value = sum / count + 0.5f;
  return static_cast<unsigned char>(std::clamp(static_cast<int32_t>(value), 0, 255));
}

// The early returns leave both vectors with five entries but do not touch the images in them. The
// camera comes from the current frame, and levelOneCamera_ is rescaled here as a side effect.
void PatchTracker::renderCylinderAppearance(const CameraModel_<float>& /*camera*/) {
  cylinderAppearance.resize(kCylinderLevels);
  cylinderMask.resize(kCylinderLevels);
  if (currentFrame->levels.size() < 2 || targetPyramid.images.size() < 2) return;
  const Layer<unsigned char>& frameLevel = frameLevelImage(currentFrame, 1);
  const int32_t width = frameLevel.width;
  const int32_t height = frameLevel.height;
  if (width <= 0 || height <= 0) return;
  CameraModel_<float>& levelOneCamera = levelOneCamera_;
  levelOneCamera.setScaled(width, height, currentFrame->cameraModel);

  const Image<unsigned char>& target = targetPyramid.images[1];
  const int32_t columns = target.width;
  const int32_t rows = target.height;
  const double side = std::max(columns, rows);
  const double halfWidth = columns / side / 2.0;
  const double halfHeight = rows / side / 2.0;
  const double circumference = model->info.baseCircumference;
  const double radius = circumference / (2.0 * std::numbers::pi);
  // Column distance is arc length in target units and the middle column sits at angle pi/2. With
  // 240 by 120 pixels and circumference 2, column 0 gets angle 0 and column 120 gets pi/2; z falls
  // from 0.5 at row 0 to 0.25 at row 60.
  const auto surfacePoint = [&](int32_t column, int32_t row) {
    const double angle =
        2.0 * std::numbers::pi / circumference * (column / side - halfWidth) + std::numbers::pi / 2;
    return TooN::makeVector(static_cast<float>(radius * std::cos(angle)),
                            static_cast<float>(radius * std::sin(angle)),
                            static_cast<float>(halfHeight - (row / side - halfHeight)));
  };

  visibleColumns_.assign(static_cast<std::size_t>(std::max(columns, 0)), 0);
  // Points of one column differ only in z, so row 0 is tested on behalf of the whole column.
  for (int32_t i = 0; i < columns; ++i) {
    visibleColumns_[static_cast<std::size_t>(i)] =
        pointManager.isVisibleOnCylinder(surfacePoint(i, 0)) ? 1 : 0;
  }

  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  renderCount_.assign(pixels, 0.0f);
  renderSum_.assign(pixels, 0.0f);
  Image<unsigned char>& rendered = cylinderAppearance[1];
  Image<unsigned char>& coverage = cylinderMask[1];
  rendered.assign(width, height, nullptr, 0, BufferType::Grey);
  coverage.assign(width, height, nullptr, 0, BufferType::Grey);

  const auto accumulate = [&](int32_t x, int32_t y, float grey) {
    const std::size_t index = static_cast<std::size_t>(y) * width + x;
    renderCount_[index] += 1.0f;
    renderSum_[index] += grey;
    coverage.row(y)[x] = 1;
  };
  for (int32_t j = 0; j < rows; ++j) {
    const unsigned char* targetRow = target.row(j);
    for (int32_t i = 0; i < columns; ++i) {
      if (visibleColumns_[static_cast<std::size_t>(i)] == 0) continue;
      projector_.worldPos = surfacePoint(i, j);
      if (!projector_.project(currentPose, levelOneCamera)) continue;
      const float u = projector_.pixProjected[0];
      const float v = projector_.pixProjected[1];
      // The upper bounds stop one pixel short because the neighbour writes below reach x + 1 and y
      // + 1. The negated form also rejects NaN coordinates.
      if (!(u >= 0.0f && v >= 0.0f && u < width - 1 && v < height - 1)) continue;
      const int32_t x = static_cast<int32_t>(u);
      const int32_t y = static_cast<int32_t>(v);
      const float grey = targetRow[i];
      accumulate(x, y, grey);
      // Neighbours close the gaps between the projections of adjacent target pixels.
      if (i + 1 < columns && visibleColumns_[static_cast<std::size_t>(i + 1)] != 0) {
        accumulate(x + 1, y, grey);
        accumulate(x, y + 1, grey);
        accumulate(x + 1, y + 1, grey);
      }
    }
  }
  for (int32_t y = 1; y < height - 1; ++y) {
    unsigned char* out = rendered.row(y);
    for (int32_t x = 1; x < width - 1; ++x) {
      const std::size_t index = static_cast<std::size_t>(y) * width + x;
      // Pixels that nothing was projected onto are skipped, which keeps renderedValue from
      // dividing by zero.
      if (renderCount_[index] > 0.0f)
        out[x] = renderedValue(renderSum_[index], renderCount_[index]);
    }
  }

  // Level 0 is given its size but no rendered content, since rendering starts at level 1.
  cylinderAppearance[0].assign(2 * width, 2 * height, nullptr, 0, BufferType::Grey);
  cylinderMask[0].assign(2 * width, 2 * height, nullptr, 0, BufferType::Grey);
  // Appearance and mask are halved in step so that they stay aligned: 160 by 120 at level 1
  // becomes 80 by 60, 40 by 30 and 20 by 15.
  for (int32_t level = 2; level < kCylinderLevels; ++level) {
    const std::size_t index = static_cast<std::size_t>(level);
    const Image<unsigned char>& appearanceAbove = cylinderAppearance[index - 1];
    const Image<unsigned char>& maskAbove = cylinderMask[index - 1];
    resize(appearanceAbove, cylinderAppearance[index], appearanceAbove.width / 2,
           appearanceAbove.height / 2);
    resize(maskAbove, cylinderMask[index], maskAbove.width / 2, maskAbove.height / 2);
  }
}

}  // namespace velmar
