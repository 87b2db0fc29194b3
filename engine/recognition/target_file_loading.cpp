// The synchronous dataset loads of the resource loader: target-collection files, and target
// images (a zip archive of them or one image file) built into a classification.
#include <cstdint>

#include "common/free_image_users.h"
#include "common/regular_file.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/temp_decompressed_file.h"

namespace velmar {

bool DovrelIrResourceLoader::loadTargetCollectionFile(const std::string& path,
                                                      const std::string& workingDirectory,
                                                      std::shared_ptr<DatasetBase>& out,
                                                      int allowCylinders) {
  // The collection's name within this load (the temporary file has its own unique name).
  const std::string identifier =
      std::to_string(static_cast<int32_t>(reinterpret_cast<uintptr_t>(path.data())));
  if (!zentavio::common_code::whyNotRegularFile(path).empty()) {
    return loadClassificationFromFile(path, out, allowCylinders);
  }
  auto collection = std::make_shared<ZTC>();
  ZTCHeader header;
  header.sourcePath = workingDirectory;
  header.collectionName = identifier;
  collection->setHeader(header);

  TempDecompressedFile decompressed(path);
  if (!decompressed.stream().good()) {
    return loadClassificationFromFile(path, out, allowCylinders);
  }
  readTargetCollection(decompressed.stream(), *collection);
  if (!collection->isLoaded()) return loadClassificationFromFile(path, out, allowCylinders);
  collection->header.sourcePath = workingDirectory;
  collection->header.collectionName = identifier;
  out = collection;
  return true;
}

bool DovrelIrResourceLoader::loadClassificationFromFile(const std::string& path,
                                                        std::shared_ptr<DatasetBase>& out,
                                                        int allowCylinders) {
  zentavio::common_code::FreeImageUser imageLibrary;
  auto classification = std::make_shared<ZTMTClassification>();
  const bool loaded = zentavio::common_code::whyNotRegularFile(path).empty() &&
                      classification->loadFromFile(path, allowCylinders);
  out = classification;  // callers rely on the (empty) classification even on failure
  return loaded;
}

bool DovrelIrResourceLoader::loadClassificationFromImage(const TargetImageSource& source,
                                                         std::shared_ptr<DatasetBase>& out) {
  zentavio::common_code::FreeImageUser imageLibrary;
  auto classification = std::make_shared<ZTMTClassification>();
  const bool loaded = classification->loadFromImageSource(source);
  out = loaded ? std::shared_ptr<DatasetBase>(classification) : nullptr;
  return loaded;
}

}  // namespace velmar
