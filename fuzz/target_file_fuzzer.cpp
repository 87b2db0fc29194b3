// A target file of any form through the resource loader's dispatch: a target collection
// (".lzma"), else a zip archive of target images with its ".metadata", else one image; the
// image forms are built into a classification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "engine/recognition/dataset_base.h"
#include "engine/recognition/resource_loader.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const int allowCylinders = input.takeByte() % 2;
  const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize());
  std::shared_ptr<velmar::DatasetBase> dataset;
  const bool loaded = velmar::DovrelIrResourceLoader::loadTargetCollectionFile(
      file.path(), "/tmp", dataset, allowCylinders);
  if (loaded && (!dataset || !dataset->isLoaded())) std::abort();  // success means a dataset
  if (dataset) {
    velmar::DatasetDescription description;
    dataset->collectTargetInfos(description);
    (void)dataset->targetNames();
  }
  return 0;
}
