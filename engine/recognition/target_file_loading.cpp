// The synchronous dataset loads of the resource loader: target-collection files, and target
// images (a zip archive of them or one image file) built into a classification.
#include <cstdint>
#include <exception>
#include <new>

#include "common/free_image_users.h"
#include "common/regular_file.h"
#include "engine/foundation/logging/logging.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/temp_decompressed_file.h"

namespace velmar {

namespace {

// Runs one load. Nothing thrown inside (memory running out, a library's exception) leaves the
// entry point: the load fails with a logged warning, `out` holding `onFailure`'s dataset.
template <class Load, class OnFailure>
bool guardedLoad(const std::string& path, std::shared_ptr<DatasetBase>& out, const Load& load,
                 const OnFailure& onFailure,
                 DovrelIrResourceLoader::LoadFailure* failure = nullptr) {
  std::string reason;
  try {
    // A plain false from the load passes straight through: nothing is logged here, and out and
    // failure stay as the load left them. The code below runs only after an exception.
    return load();
  } catch (const std::bad_alloc&) {
    // The reason is copied into a string because the exception object is gone once its handler
    // ends.
    reason = "out of memory";
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "unknown error";
  }
  logMessage(LogLevel::Warning, LogCategory::DataType, "cannot load dataset \"%s\": %s",
             path.c_str(), reason.c_str());
  if (failure != nullptr) {
    *failure = {DovrelIrResourceLoader::kUnreadableCollection, "the load stopped: " + reason};
  }
  // Building the fallback allocates and may throw as well, above all after memory ran out; out is
  // then null, so callers of the guarded loads can still meet a null dataset.
  try {
    out = onFailure();
  } catch (...) {
    out = nullptr;
  }
  return false;
}

std::shared_ptr<DatasetBase> emptyClassification() {
  return std::make_shared<ZTMTClassification>();
}

// The fallback for loads whose callers get a null dataset on failure instead of an empty
// classification.
std::shared_ptr<DatasetBase> noDataset() { return nullptr; }

// The target-collection load; images when the file is no collection. A failure says why.
bool loadCollectionOrImages(const std::string& path, const std::string& workingDirectory,
                            std::shared_ptr<DatasetBase>& out, int allowCylinders,
                            DovrelIrResourceLoader::LoadFailure& failure) {
  using Loader = DovrelIrResourceLoader;
  // The collection's name within this load (the temporary file has its own unique name).
  const std::string identifier =
      std::to_string(static_cast<int32_t>(reinterpret_cast<uintptr_t>(path.data())));
  // An empty string means a regular file; otherwise the text completes the sentence "the file
  // ...". The image load is still called, since it repeats this check and leaves an unloaded
  // classification in out.
  const std::string notRegular = zentavio::common_code::whyNotRegularFile(path);
  if (!notRegular.empty()) {
    const bool loaded = Loader::loadClassificationFromFile(path, out, allowCylinders);
    if (!loaded) failure = {Loader::kNoInputStream, "the file " + notRegular};
    return loaded;
  }
  auto collection = std::make_shared<ZTC>();
  ZTCHeader header;
  header.sourcePath = workingDirectory;
  header.collectionName = identifier;
  collection->setHeader(header);

  TempDecompressedFile decompressed(path);
  // No usable stream means the path may hold images, so these are tried before any failure is
  // reported. The image load has its own guard, so its exceptions come back here as false.
  if (!decompressed.stream().good()) {
    const bool loaded = Loader::loadClassificationFromFile(path, out, allowCylinders);
    if (loaded) return true;
    // Separates a file that is not LZMA at all from one that is but could not be decompressed, for
    // instance because it declares too large a size; the latter reports the decompressor's own
    // reason.
    if (decompressed.notLzma()) {
      failure = {Loader::kUnexpectedFormat,
                 "the file is neither a target collection nor target images"};
    } else {
      failure = {Loader::kUnreadableCollection,
                 "the target collection " + decompressed.failure()};
    }
    return false;
  }
  readTargetCollection(decompressed.stream(), *collection);
  // The reader's outcome is taken from isLoaded alone. A collection that did not load is dropped,
  // and out receives the image load's result instead.
  if (!collection->isLoaded()) {
    const bool loaded = Loader::loadClassificationFromFile(path, out, allowCylinders);
    if (!loaded) {
      failure = {Loader::kUnreadableCollection,
                 "the target collection's content is damaged, beyond its limits or of "
                 "another version"};
    }
    return loaded;
  }
  // Set again after the read, so the result carries this load's directory and identifier whatever
  // the read stored in the header.
  collection->header.sourcePath = workingDirectory;
  collection->header.collectionName = identifier;
  // The collection is published only here, so a partly read one never reaches the caller.
  out = collection;
  return true;
}

}  // namespace

bool DovrelIrResourceLoader::loadTargetCollectionFile(const std::string& path,
                                                      const std::string& workingDirectory,
                                                      std::shared_ptr<DatasetBase>& out,
                                                      int allowCylinders, LoadFailure* failure) {
  // Collected locally because the caller's pointer may be null; both the load and the guard write
  // to it.
  LoadFailure why;
  const bool loaded = guardedLoad(
      path, out,
      [&] { return loadCollectionOrImages(path, workingDirectory, out, allowCylinders, why); },
      emptyClassification, &why);
  // Success resets the caller's record, so a reason from an earlier load does not linger.
  if (failure != nullptr) *failure = loaded ? LoadFailure{} : why;
  return loaded;
}

bool DovrelIrResourceLoader::loadClassificationFromFile(const std::string& path,
                                                        std::shared_ptr<DatasetBase>& out,
                                                        int allowCylinders) {
  // Callers rely on the (empty) classification even on failure.
  return guardedLoad(
      path, out,
      [&] {
        // Declared first, so it is destroyed after the local classification pointer and covers the
        // whole load.
        zentavio::common_code::FreeImageUser imageLibrary;
        auto classification = std::make_shared<ZTMTClassification>();
        // The check short-circuits: loadFromFile is not called for a directory or any other path
        // that is not a regular file.
        const bool loaded = zentavio::common_code::whyNotRegularFile(path).empty() &&
                            classification->loadFromFile(path, allowCylinders);
        // Assigned whether or not loading worked, so a false result still comes with a
        // classification. If loading throws, this line is skipped and the guard supplies an empty
        // one.
        out = classification;
        return loaded;
      },
      emptyClassification);
}

bool DovrelIrResourceLoader::loadClassificationFromImage(const TargetImageSource& source,
                                                         std::shared_ptr<DatasetBase>& out) {
  // The name serves only the log message here; "image stream" stands in when the source has none.
  return guardedLoad(
      source.name.empty() ? std::string("image stream") : source.name, out,
      [&] {
        zentavio::common_code::FreeImageUser imageLibrary;
        auto classification = std::make_shared<ZTMTClassification>();
        const bool loaded = classification->loadFromImageSource(source);
        // Unlike the file load, failure gives null here, matching what noDataset supplies after an
        // exception.
        out = loaded ? std::shared_ptr<DatasetBase>(classification) : nullptr;
        return loaded;
      },
      noDataset);
}

}  // namespace velmar
