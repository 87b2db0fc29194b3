/*
 * Loads ".zto" map collections on a thread of their own, waits for such a load when asked, and
 * writes collections back to archives. loadAsync() starts a thread that opens the stream and hands
 * it to loadMapCollection(), whose outcome goes through report(), the one place that calls the
 * caller's callbacks. Handle and thread share a Status of two atomics: the handle sets the cancel
 * request, the thread clears the running flag. loadBlocking() is the same load with its handle
 * destroyed straight away, which joins the thread. saveDataset() turns down unsuitable input
 * before it changes the map.
 */
#include "engine/recognition/resource_loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "engine/configuration/load_engine_configuration.h"
#include "engine/foundation/logging/logging.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"

namespace velmar {

namespace {

constexpr const char* kUnexpectedFormatMessage =
    "Invalid/Unexpected MapCollection format. 'maps/0', 'majorTree' or 'forest' is missing.";
constexpr const char* kHybridMessage =
    "MapCollection contains map for Hybrid Tracking, but SDK Vesk is not supported";
constexpr const char* kUnreadablePrefix = "Unable to read MapCollection: ";
constexpr const char* kZtoSuffix = ".zto";

// The system's reason why a path cannot be opened for reading (0 when it looks openable).
int openErrorNumber(const std::string& path) {
  // stat() follows symbolic links, so a link is judged by what it points to. The file kind is
  // checked before access(), because a readable directory would pass R_OK.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  return ::access(path.c_str(), R_OK) == 0 ? 0 : errno;
}

// With 0 only the first sentence is returned. ENOENT, for example, gives "Unable to create input
// stream. No such file or directory."
std::string noInputStreamMessage(int errorNumber) {
  std::string message = "Unable to create input stream.";
  if (errorNumber > 0) {
    // Appended piecewise: GCC 12 warns falsely (-Wrestrict) on " " + string + ".".
    message.append(" ")
        .append(std::error_code(errorNumber, std::generic_category()).message())
        .append(".");
  }
  return message;
}

// Calls the callback unless the load was cancelled; the status stops running first. The load
// has one outcome: what the caller's callback throws is logged, never reported as a failure
// of the load.
template <class Callback, class... Args>
void report(DovrelIrResourceLoader::Status& status, const Callback& callback, Args&&... args) {
  // The loading thread looks at the cancel request only here, once it has an outcome: a cancel
  // silences the load but does not interrupt the reading.
  if (status.cancelRequested.load()) return;
  status.running.exchange(0);
  // Calling an empty std::function would throw std::bad_function_call, so a caller may leave a
  // callback out.
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (const std::exception& error) {
    logMessage(LogLevel::Error, LogCategory::Resource, "map load callback threw: %s",
               error.what());
  } catch (...) {
    logMessage(LogLevel::Error, LogCategory::Resource, "map load callback threw");
  }
}

// "maps/a.zto" gives "maps", "a.zto" gives "." and "/a.zto" gives "/", so the result is never
// empty for these forms and can go straight to stat().
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool folderIsWritable(const std::string& folder) {
  struct stat info {};
  // Creating a file in a folder takes write and search permission together, hence both bits.
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         ::access(folder.c_str(), W_OK | X_OK) == 0;
}

// The file name without its directory, cut at its last ".zto" when longer than 3 characters.
std::string fileStem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  std::string stem = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stem.size() > 3) {
    // Everything from the last ".zto" on is dropped, not just a trailing one: "room.zto" and
    // "room.zto.bak" both give "room".
    const std::size_t suffix = stem.rfind(kZtoSuffix);
    if (suffix != std::string::npos) stem.resize(suffix);
  }
  return stem;
}

}  // namespace

bool DovrelIrResourceLoader::LoadHandle::requestCancel() {
  if (!status) return false;
  // exchange() hands back the old value, so the first cancel returns false and a repeated one
  // true.
  return status->cancelRequested.exchange(1) != 0;
}

bool DovrelIrResourceLoader::LoadHandle::isRunning() const {
  return status && status->running.load() != 0;
}

void DovrelIrResourceLoader::LoadHandle::release() {
  if (thread.joinable()) {
    const bool cancelled = status && status->cancelRequested.load();
    // A callback that destroys its own handle runs on the thread it would wait for.
    if (cancelled || thread.get_id() == std::this_thread::get_id()) {
      // The detached thread can outlive this handle because its lambda owns copies of the path and
      // callbacks and its own share of the status.
      thread.detach();
    } else {
      thread.join();
    }
  }
  status.reset();
}

void DovrelIrResourceLoader::loadMapCollection(const std::shared_ptr<MapCollection>& collection,
                                               const ErrorCallback& onError, Status& status,
                                               const LoadedCallback& onLoaded,
                                               int hybridSupported, ZipBinInputStream& stream) {
  if (!stream.isValid()) {
    report(status, onError, kNoInputStream, noInputStreamMessage(openErrorNumber(stream.path())));
    return;
  }
  // Either entry is enough; the format is refused only when both are absent.
  if (!stream.hasEntry("majorTree") && !stream.hasEntry("forest")) {
    report(status, onError, kUnexpectedFormat, std::string(kUnexpectedFormatMessage));
    return;
  }

  std::string failure;
  // Without hybrid support a map with an edge model is refused before it is built.
  collection->refuseEdgeModels = hybridSupported == 0;
  try {
    stream.readObject(*collection);
    // The stream is asked again after reading, since it can turn invalid without readObject()
    // throwing. Both ways of failing end up in the same string, and an empty string means success
    // from here on.
    if (!stream.isValid()) failure = "corrupt or truncated archive";
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (failure.empty()) {
    for (auto map = collection->mapsBegin(); map != collection->mapsEnd(); ++map) {
      // Older and equal versions pass; the first newer map fails the whole collection.
      if (map->mapVersion() > Map::kCurrentVersion) {
        failure = Map::versionError(map->mapVersion());
        break;
      }
    }
  }
  if (!failure.empty()) {
    report(status, onError, kUnreadableCollection, kUnreadablePrefix + failure);
    return;
  }

  // A refused edge model counts as hybrid although the map may not hold it, so the refusal still
  // reaches the error below. Otherwise the loop stops at the first map that has one, with a reader
  // held for each map while it is looked at.
  bool hybrid = collection->edgeModelRefused();
  for (auto map = collection->mapsBegin(); map != collection->mapsEnd() && !hybrid; ++map) {
    MapReader reader(*map);
    hybrid = map->edgeModel() != nullptr;
  }
  if (hybrid && hybridSupported == 0) {
    report(status, onError, kHybridUnsupported, std::string(kHybridMessage));
    return;
  }
  report(status, onLoaded, std::shared_ptr<DatasetBase>(collection), hybrid);
}

void DovrelIrResourceLoader::loadAsync(LoadHandle& handle, const std::string& path,
                                       LoadedCallback onLoaded, ErrorCallback onError,
                                       int hybridSupported) {
  // Assigning to a std::thread that is still joinable terminates the program, so the earlier load
  // must be joined or detached first.
  handle.release();
  auto status = std::make_shared<Status>();
  handle.status = status;
  handle.thread = std::thread([status, path, onLoaded = std::move(onLoaded),
                               onError = std::move(onError), hybridSupported] {
    // Nothing thrown here may cross the thread's boundary. Only the reading can throw here:
    // the callbacks' own exceptions stay inside report().
    try {
      auto collection = std::make_shared<MapCollection>();
      ZipBinInputStream stream(path);
      loadMapCollection(collection, onError, *status, onLoaded, hybridSupported, stream);
    } catch (const std::exception& error) {
      // Building the message allocates and can throw as well; then no callback runs, and just the
      // running flag is cleared.
      try {
        report(*status, onError, kUnreadableCollection, kUnreadablePrefix + std::string(error.what()));
      } catch (...) {
        status->running.exchange(0);
      }
    } catch (...) {
      status->running.exchange(0);
    }
  });
}

bool DovrelIrResourceLoader::loadBlocking(const std::string& path,
                                          std::shared_ptr<DatasetBase>& out,
                                          int hybridSupported) {
  // Both variables are declared outside the handle's scope because the callbacks write to them by
  // reference from the loader thread. The join at the end of that scope makes reading them
  // afterwards free of races. As loaded starts false, a load that ends without a callback counts
  // as failed, and `out` is then left alone.
  bool loaded = false;
  std::shared_ptr<DatasetBase> result;
  {
    LoadHandle handle;
    loadAsync(
        handle, path,
        [&](std::shared_ptr<DatasetBase> dataset, bool) {
          result = std::move(dataset);
          loaded = true;
        },
        [&](int, const std::string&) { loaded = false; }, hybridSupported);
  }  // joins the loader thread
  if (loaded) out = std::move(result);
  return loaded;
}

zentavio::sdk::CallStatus DovrelIrResourceLoader::loadConfiguration(std::istream& document) {
  return loadEngineConfiguration(document);
}

bool DovrelIrResourceLoader::saveDataset(const std::shared_ptr<DatasetBase>& dataset,
                                         const std::string& path) {
  // The cast gives null for a null dataset as well as for one of another type, so one test covers
  // both.
  const auto collection = std::dynamic_pointer_cast<MapCollection>(dataset);
  if (!collection || collection->isEmpty()) return false;
  Map& map = collection->currentMap();

  std::string name;
  {
    // The reader's scope closes before the MapWriter on the same map is created. The name is only
    // worked out here and set later, so a refused save does not rename the map.
    MapReader reader(map);
    name = map.name().empty() ? fileStem(path) : map.name();
    if (map.mapPoints().empty() && map.edgeModelLineCount() == 0) return false;
  }
  // Nothing is changed for an archive that cannot be written where asked.
  if (!folderIsWritable(folderOf(path))) return false;

  MapWriter writer(map);
  // The map is named and pruned before the collection's own stamps are made, so whatever these
  // take from the map is its final state. Keep the archive last, as it writes what the steps above
  // have set.
  map.setName(name);
  map.pruneUnobserved();
  collection->setCreationDateNow();
  collection->updateVersionFromFirstMap();
  collection->rebuildInfoList();
  collection->generateCollectionId();
  ZipBinOutputStream output(path);
  return output.writeObject(*collection).success;
}

}  // namespace velmar
