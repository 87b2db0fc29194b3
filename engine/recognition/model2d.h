#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/map/shared_wrapper.h"
#include "engine/recognition/target_info.h"

namespace velmar {

// The content of a 2D target model: key points, target points (x, y, z, w; z is 1 for a
// planar target), the target record, the grey image at working size and the alpha mask of a
// four-channel source.
struct Model2dData {
  std::vector<InterestPoint> keyPoints;
  std::vector<std::array<float, 4>> points;
  TargetInfo info;
  Image<unsigned char> image;
  Image<unsigned char> mask;
};

// Handle of a 2D target model, handed from recognition to the trackers. Copies share the
// data; a default-constructed handle owns a fresh Model2dData.
class Model2d : public SharedWrapper<Model2dData> {
 public:
  Model2d() : SharedWrapper<Model2dData>(std::make_shared<Model2dData>()) {}
  explicit Model2d(std::shared_ptr<Model2dData> content)
      : SharedWrapper<Model2dData>(std::move(content)) {}
  Model2d(const Model2d&) = default;
  Model2d(Model2d&&) noexcept = default;
  Model2d& operator=(const Model2d&) = default;
  Model2d& operator=(Model2d&&) noexcept = default;
  virtual ~Model2d() = default;
};

}  // namespace velmar
