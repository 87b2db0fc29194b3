// Saved maps with an object model, loaded as an application loads them and then used as the
// tracker uses them for a few poses: the visibility network's forward pass, the viewpoint
// table and the offscreen renderer drawing the mesh, each within its work budget. A model
// that loads must never throw or crash in the frame step.
#include <TooN/se3.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/foundation/image/camera_model.h"
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/objecttracking/edge_visibility.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  // Camera size in steps of 16 pixels (16 to 256 wide), and the poses' distance.
  const int width = 16 * (1 + input.takeByte() % 16);
  const int height = 16 * (1 + input.takeByte() % 16);
  const float distance = 0.5f + static_cast<float>(input.takeByte()) / 32.0f;
  const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".zto");
  std::shared_ptr<velmar::DatasetBase> dataset;
  if (!velmar::DovrelIrResourceLoader::loadBlocking(file.path(), dataset, 1)) return 0;
  const auto collection = std::dynamic_pointer_cast<velmar::MapCollection>(dataset);
  if (!collection || collection->isEmpty()) return 0;
  std::shared_ptr<velmar::EdgeModel> model;
  {
    velmar::Map& map = collection->currentMap();
    velmar::MapReader reader(map);
    model = map.edgeModel();
  }
  if (model == nullptr) return 0;

  velmar::CameraModel_<float> camera;
  camera.setFromFieldOfView(width, height, 60.0f);
  velmar::EdgeVisibility visibility(model);
  visibility.setup(width, height, camera);
  for (int step = 0; step < 3; ++step) {
    const TooN::SE3<float> pose(
        TooN::SO3<float>(TooN::makeVector(0.4f * static_cast<float>(step), 0.3f, 0.0f)),
        TooN::makeVector(0.0f, 0.0f, distance * static_cast<float>(step + 1)));
    visibility.renderVisibility(pose);
    visibility.updateVisibility(pose);
    visibility.selectTrackingEdges();
  }
  return 0;
}
