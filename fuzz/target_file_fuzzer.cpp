// A target file of any form through the resource loader's dispatch: a target collection
// (".lzma"), else a zip archive of target images with its ".metadata", else one image; the
// image forms are built into a classification.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/free_image_users.h"
#include "engine/recognition/dataset_base.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_image_reader.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/target_build_budget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmar::fuzz::useSmallWorkingSize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const int allowCylinders = input.takeByte() % 2;
  const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize());
  {
    // Image forms whose classification would take too long in this build are left out.
    const zentavio::common_code::FreeImageUser imageLibrary;
    std::vector<velmar::Model2d> models;
    if (velmar::isZipArchive(file.path())) {
      (void)velmar::readZipArchive(file.path(), models);
    } else {
      (void)velmar::readImageFile(file.path(), models);
    }
    if (velmar::fuzz::workingPixels(models) > velmar::fuzz::kMaxBuiltPixels) return 0;
  }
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
