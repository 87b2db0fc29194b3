#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <thread>

#include "engine/recognition/dataset_base.h"
#include "sdk/core/types/call_status.h"

class ZipBinInputStream;

namespace velmar {

class MapCollection;
struct TargetImageSource;

// Turns files into datasets: target collections and target images synchronously, ".zto" map
// collections on a loader thread of their own that can be cancelled, and saves map
// collections to ".zto" archives. Holds no state between calls; every asynchronous load owns
// its thread and its status.
class DovrelIrResourceLoader {
 public:
  // Shared by a load's handle and its thread; only atomics.
  struct Status {
    std::atomic<uint8_t> running{1};          // cleared just before a callback is called
    std::atomic<uint8_t> cancelRequested{0};  // set by a cancel: no callback will be called
  };

  // The caller's side of an asynchronous load. Destroying it joins a running or finished load
  // and detaches a cancelled one (or one destroyed on its own loader thread, in a callback).
  class LoadHandle {
   public:
    LoadHandle() = default;
    LoadHandle(const LoadHandle&) = delete;
    LoadHandle& operator=(const LoadHandle&) = delete;
    ~LoadHandle() { release(); }

    // Sets the cancel request; returns whether it was already set.
    bool requestCancel();
    bool isRunning() const;
    // Joins or detaches the thread as the destructor does and drops the status.
    void release();

    std::shared_ptr<Status> status;
    std::thread thread;
  };

  using LoadedCallback = std::function<void(std::shared_ptr<DatasetBase>, bool hasEdgeModel)>;
  using ErrorCallback = std::function<void(int code, const std::string& message)>;

  // Error codes of asynchronous loads.
  static constexpr int kUnexpectedFormat = 1001;    // neither "majorTree" nor "forest"
  static constexpr int kNoInputStream = 1002;       // the file does not open as an archive
  static constexpr int kHybridUnsupported = 1003;   // a map has an edge model
  static constexpr int kUnreadableCollection = 1004;  // damaged or too new content

  // Why a synchronous load failed: one of the codes above (1002 the path is no readable file,
  // 1004 a damaged or too large collection, 1001 neither a collection nor target images) and a
  // message naming the cause.
  struct LoadFailure {
    int code = 0;
    std::string message;
  };

  // A target-collection file (".lzma" form); failing that, a zip archive of target images or
  // one target image. `out` receives the dataset; the classification forms store theirs
  // even when they fail. Nothing thrown while loading leaves these calls: the load fails
  // with a logged warning. A failed load says why in `failure` when one is given.
  static bool loadTargetCollectionFile(const std::string& path,
                                       const std::string& workingDirectory,
                                       std::shared_ptr<DatasetBase>& out, int allowCylinders,
                                       LoadFailure* failure = nullptr);
  static bool loadClassificationFromFile(const std::string& path,
                                         std::shared_ptr<DatasetBase>& out, int allowCylinders);
  static bool loadClassificationFromImage(const TargetImageSource& source,
                                          std::shared_ptr<DatasetBase>& out);

  // Starts loading a ".zto" file on a new thread; the callbacks run on that thread, at most
  // one of them, none after a cancel. A handle still holding a load releases it first.
  static void loadAsync(LoadHandle& handle, const std::string& path, LoadedCallback onLoaded,
                        ErrorCallback onError, int hybridSupported);
  // The same load, waited for: true and the collection in `out` when it loaded.
  static bool loadBlocking(const std::string& path, std::shared_ptr<DatasetBase>& out,
                           int hybridSupported);

  // Applies an engine configuration document (see loadEngineConfiguration).
  static zentavio::sdk::CallStatus loadConfiguration(std::istream& document);

  // Saves a map collection whose current map has points or edge-model lines: names an
  // unnamed current map after the file, prunes it, stamps the collection (date, version,
  // summaries, id) and writes the archive. False, with the file untouched, for anything else
  // and when the archive cannot be written completely.
  static bool saveDataset(const std::shared_ptr<DatasetBase>& dataset, const std::string& path);

  // The check-and-read step of an asynchronous load, on the loader thread.
  static void loadMapCollection(const std::shared_ptr<MapCollection>& collection,
                                const ErrorCallback& onError, Status& status,
                                const LoadedCallback& onLoaded, int hybridSupported,
                                ZipBinInputStream& stream);
};

}  // namespace velmar
