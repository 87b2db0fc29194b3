// The readers of target images on their own: a zip archive of images with its ".metadata"
// entry, one image file, encoded bytes on a stream, and a stream built into a classification
// with the caller's name and physical height.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/recognition/model2d.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_image_reader.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/target_build_budget.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmar::fuzz::useSmallWorkingSize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The library stays initialised for the run, as an engine that loads targets keeps it.
  static const zentavio::common_code::FreeImageUser imageLibrary;
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.takeByte();
  std::vector<velmar::Model2d> models;
  switch (mode % 4) {
    case 0: {
      const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".zip");
      (void)velmar::readZipArchive(file.path(), models);
      break;
    }
    case 1: {
      const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".png");
      (void)velmar::readImageFile(file.path(), models);
      break;
    }
    case 2: {
      std::istringstream stream(
          std::string(reinterpret_cast<const char*>(input.rest()), input.restSize()));
      (void)velmar::readImageStream(stream, models);
      break;
    }
    case 3: {
      const int16_t physicalHeight = static_cast<int16_t>(input.takeUint16());
      const std::string bytes(reinterpret_cast<const char*>(input.rest()), input.restSize());
      std::istringstream stream(bytes);
      const bool read = velmar::readImageStream(stream, models);
      if (!read || velmar::fuzz::workingPixels(models) > velmar::fuzz::kMaxBuiltPixels) break;
      std::istringstream again(bytes);
      velmar::TargetImageSource source{&again, mode >= 128 ? "named" : "", physicalHeight};
      velmar::ZTMTClassification classification;
      if (classification.loadFromImageSource(source) && !classification.isLoaded()) std::abort();
      break;
    }
  }
  return 0;
}
