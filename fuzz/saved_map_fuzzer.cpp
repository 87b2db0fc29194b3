// Saved maps (".zto" archives of object and instant targets) through the resource loader's
// blocking load: the archive check, the map collection's records and the version and
// edge-model checks, with and without edge-model support.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/recognition/dataset_base.h"
#include "engine/recognition/resource_loader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const int hybridSupported = input.takeByte() % 2;
  const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".zto");
  std::shared_ptr<velmar::DatasetBase> dataset;
  if (velmar::DovrelIrResourceLoader::loadBlocking(file.path(), dataset, hybridSupported)) {
    if (!dataset) std::abort();  // a load reported as done must hand over its dataset
    velmar::DatasetDescription description;
    dataset->collectTargetInfos(description);
    (void)dataset->targetNames();
  }
  return 0;
}
