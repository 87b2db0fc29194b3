/*
 * Ties image trackers to engine datasets and turns their calls into engine commands.
 * registerTracker gives a tracker handlers that reach the module through callModule; a load
 * assigns a dataset id, enabling activates that dataset, and onEngineUpdate stores converted
 * results which getTrackerResults filters by id. Cloud answers follow a second path to a dataset
 * keyed by the cloud client. trackerMutex_ guards the tracker list, the dataset ids and the last
 * cloud name, resultsMutex_ the records and the camera pose. Where both are held, resultsMutex_ is
 * taken first.
 */
#include "sdk/trackers/dovrel_ir_image_tracking_plugin_module.h"

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "common/file_system.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"
#include "engine/service/dv_command_factory.h"
#include "sdk/network/cloud_recognition_data.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/image_tracker_internal.h"

namespace zentavio::universal_sdk {

DovrelIrImageTrackingPluginModule::DovrelIrImageTrackingPluginModule(
    DovrelIrPlugin* plugin, const std::string& pluginDirectory)
    : sdk::ImageTrackingPluginModule(false),
      workingDirectory_(pluginDirectory + "/dovrelir_image_tracking/"),
      plugin_(plugin),
      lifeline_(std::make_shared<Lifeline>()) {
  // The handlers find the module through this pointer, which the destructor clears under the
  // lifeline's mutex.
  lifeline_->module = this;
  trackerDatasets_.max_load_factor(1.0f);
  // With a load factor of 1, eight buckets take eight entries before the table has to grow.
  trackerDatasets_.rehash(8);
  cloudDatasets_.max_load_factor(1.0f);
  cloudDatasets_.rehash(8);
  common_code::ensureDirectory(workingDirectory_);
}

DovrelIrImageTrackingPluginModule::~DovrelIrImageTrackingPluginModule() {
  // Waits for handler calls in progress on other threads; later calls of trackers still
  // holding the handlers find no module.
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock lock(lifeline_->mutex);
  lifeline_->module = nullptr;
  lifeline_->idle.wait(lock, [&] {
    // Calls on the destroying thread itself are left out, because a handler that leads to this
    // destructor cannot end before it returns and waiting for it would never finish. With no calls
    // running, the condition holds at once.
    return std::all_of(lifeline_->running.begin(), lifeline_->running.end(),
                       [&](std::thread::id id) { return id == self; });
  });
}

// Runs call on the module if it still exists and otherwise does nothing. The thread is entered in
// running under the same lock that reads the pointer, so the destructor either sees the call and
// waits for it, or has already cleared the pointer.
template <typename Call>
void DovrelIrImageTrackingPluginModule::callModule(const std::shared_ptr<Lifeline>& lifeline,
                                                   Call&& call) {
  DovrelIrImageTrackingPluginModule* module = nullptr;
  {
    std::lock_guard lock(lifeline->mutex);
    module = lifeline->module;
    if (module == nullptr) return;
    lifeline->running.push_back(std::this_thread::get_id());
  }
  // A destructor does the removal so that it also happens when call throws; an entry left behind
  // would keep the module's destructor waiting.
  struct EndCall {
    Lifeline& lifeline;
    ~EndCall() {
      {
        std::lock_guard lock(lifeline.mutex);
        // Takes out one entry only: a thread that is inside two nested calls is listed twice and
        // must stay listed until the outer one ends.
        lifeline.running.erase(std::find(lifeline.running.begin(), lifeline.running.end(),
                                         std::this_thread::get_id()));
      }
      lifeline.idle.notify_all();
    }
  } endCall{*lifeline};
  // Runs without the lifeline's mutex, so handlers can nest and run on several threads at once.
  call(*module);
}

// The caller holds trackerMutex_. The answer -1 means that the tracker has no dataset, so callers
// test for a negative id.
int32_t DovrelIrImageTrackingPluginModule::datasetOf(const BaseTracker* tracker) const {
  const auto found = trackerDatasets_.find(tracker);
  return found == trackerDatasets_.end() ? -1 : found->second;
}

void DovrelIrImageTrackingPluginModule::registerTracker(BaseTracker* tracker) {
  auto* image = dynamic_cast<ImageTrackerInternal*>(tracker);
  if (image == nullptr) return;
  {
    std::lock_guard lock(trackerMutex_);
    trackers_.push_back(tracker);
  }
  // Through the lifeline: a tracker may outlive this module (and the SDK).
  const std::shared_ptr<Lifeline> lifeline = lifeline_;
  ImageTrackerInternalHandlers handlers(
      [lifeline](ImageTrackerInternal& t, const std::string& path,
                 std::function<void(sdk::CallStatus)> completion) {
        callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
          module.loadTargetCollection(t, path, completion);
        });
      },
      [lifeline](ImageTrackerInternal& t) {
        callModule(lifeline,
                   [&](DovrelIrImageTrackingPluginModule& module) { module.removeDataset(t); });
      },
      [lifeline](ImageTrackerInternal& t, bool enabled) {
        callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
          module.trackerEnabledChanged(t, enabled);
        });
      },
      [] {},
      [lifeline](const CloudRecognitionServiceInterface& service, const CloudRecognitionData& data) {
        // Stays null when the module is gone, the same answer as for no conflict.
        std::unique_ptr<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict> conflict;
        callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
          conflict = module.resolveCloudRecognitionConflict(service, data);
        });
        return conflict;
      },
      // Bound to this tracker: only its own dataset stops extended tracking.
      [lifeline, image] {
        callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
          module.stopExtendedTracking(*image);
        });
      });
  image->setHandlers(std::move(handlers));
  // Reached for image trackers only; any other kind has returned above without joining the list.
  setEnabled(true);
}

void DovrelIrImageTrackingPluginModule::unregisterTracker(BaseTracker* tracker) {
  // Out of the list first: a load finishing on another thread afterwards sets no dataset, and
  // one that finished before has its dataset destroyed below.
  {
    std::lock_guard lock(trackerMutex_);
    trackers_.erase(std::remove(trackers_.begin(), trackers_.end(), tracker), trackers_.end());
  }
  if (auto* image = dynamic_cast<ImageTrackerInternal*>(tracker)) {
    removeDataset(*image);
    // The tracker may outlive this module: nothing of it may call back here.
    image->unbindHandlers();
    // trackerEnabledChanged adds this listener under the module's address; a tracker that leaves
    // while enabled would otherwise keep it.
    image->getState().removeListener(this);
  }
}

// Reads the file without a lock, so a slow load holds up neither results nor other trackers. Only
// the check of the registration and the queueing of the commands run under trackerMutex_.
void DovrelIrImageTrackingPluginModule::loadTargetCollection(
    ImageTrackerInternal& tracker, const std::string& localPath,
    const std::function<void(sdk::CallStatus)>& completion) {
  std::shared_ptr<velmar::DatasetBase> dataset;
  velmar::DovrelIrResourceLoader::LoadFailure failure;
  const bool loaded = velmar::DovrelIrResourceLoader::loadTargetCollectionFile(
      localPath, workingDirectory_, dataset, loadOption_.load() == 1 ? 1 : 0, &failure);
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  {
    std::lock_guard lock(trackerMutex_);
    const BaseTracker* base = &tracker;
    // The tracker may have been unregistered during the load; then the loaded dataset is dropped,
    // nothing is queued and the completion does not run.
    if (std::find(trackers_.begin(), trackers_.end(), base) == trackers_.end()) return;
    if (loaded) {
      // A reload keeps the tracker's id. If the first load received 7, it queued set(7); the
      // second queues destroy(7) and then set(7) and leaves the map as it is, so whatever
      // remembers the 7 stays valid. The lock keeps the two commands of one load together when
      // another load runs in parallel.
      const int32_t existing = datasetOf(base);
      int32_t id = existing;
      if (existing < 0) {
        id = plugin_->nextDatasetId();
        trackerDatasets_.emplace(base, id);
      } else {
        // The engine refuses a second dataset under a live id: the old one goes first.
        service->enqueueCommand(
            service->commandFactory()->createDestroyDatasetCommand(id, nullptr));
      }
      service->enqueueCommand(
          service->commandFactory()->createSetDatasetCommand(id, std::move(dataset), nullptr));
    }
  }
  // The lock is released by now, so the completion may call back into the tracker and its
  // handlers.
  if (!completion) return;
  if (loaded) {
    completion(sdk::CallStatus::makeSuccess());
  } else {
    completion(sdk::CallStatus(
        0, makeComputerVisionError(
               1001,
               "Unable to create dataset from given target collection resource '" + localPath +
                   "'.",
               // The engine loader's cause (unreadable file, damaged or oversized collection,
               // no collection at all), so the application can tell them apart.
               std::make_unique<sdk::Error>(failure.code, kDatasetLoaderErrorDomain,
                                            failure.message))));
  }
}

// Takes trackerMutex_ itself, so a caller must not hold it. A second call finds no entry and
// queues nothing.
void DovrelIrImageTrackingPluginModule::removeDataset(ImageTrackerInternal& tracker) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  std::lock_guard lock(trackerMutex_);
  const auto found = trackerDatasets_.find(&tracker);
  if (found == trackerDatasets_.end()) return;
  service->enqueueCommand(
      service->commandFactory()->createDestroyDatasetCommand(found->second, nullptr));
  trackerDatasets_.erase(found);
}

void DovrelIrImageTrackingPluginModule::sendExtendedChange(int32_t datasetId,
                                                           const std::string& name,
                                                           bool extended) {
  velmar::TargetTrackingProperties properties;
  properties.pyramidRequired = false;
  properties.extended = extended;
  properties.auxiliaryFlag = false;
  properties.targetName = name;
  properties.recognitionKind = 1;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createChangeDatasetPropertiesForTargetCommand(
      datasetId, std::move(properties), nullptr));
}

// Copies the id under trackerMutex_ and releases it before touching the tracker's state. Enabling
// queues the settings ahead of the activation; disabling deactivates the dataset, withdraws the
// extended targets and drops the stored records.
void DovrelIrImageTrackingPluginModule::trackerEnabledChanged(ImageTrackerInternal& tracker,
                                                              bool enabled) {
  int32_t id = -1;
  {
    std::lock_guard lock(trackerMutex_);
    id = datasetOf(&tracker);
  }
  if (id < 0) return;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  velmar::DvCommandFactory* factory = service->commandFactory();
  if (enabled) {
    service->enqueueCommand(
        factory->createSetMaxNumberOfTargetsCommand(id, tracker.getMaxTrackedTargets(), nullptr));
    // The listener keeps the id as a number, which stays right across reloads because they reuse
    // it.
    tracker.getState().addListener(
        this, [lifeline = lifeline_, id](const std::set<std::string>& removed,
                                         const std::set<std::string>& added) {
          callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
            // Removals go first, so a name found in both sets ends up extended.
            for (const std::string& name : removed) module.sendExtendedChange(id, name, false);
            for (const std::string& name : added) module.sendExtendedChange(id, name, true);
          });
        });
    service->enqueueCommand(factory->createSetLowPowerModeCommand(tracker.getTrackerMode() == 1,
                                                                  nullptr));
    // The completion makes onEngineUpdate pass over the next frame result, whatever status the
    // activation reports.
    service->enqueueCommand(factory->createActivateDatasetCommand(
        id, [this](velmar::ReturnStatus) { skipNextResult_.store(true); }));
  } else {
    service->enqueueCommand(factory->createDeactivateDatasetCommand(id, nullptr));
    for (const std::string& name : tracker.getState().extendedTargets()) {
      sendExtendedChange(id, name, false);
    }
    // From here on, changes of the tracker's extended targets queue no more commands for the
    // deactivated dataset.
    tracker.getState().removeListener(this);
    // Only this tracker's records go; the other trackers keep theirs.
    std::lock_guard lock(resultsMutex_);
    // Without this, getTrackerResults would go on returning the last converted records until
    // another update replaced them.
    auto& records = results_.records;
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [id](const ImageTargetRecord& r) { return r.datasetId == id; }),
                  records.end());
  }
}

void DovrelIrImageTrackingPluginModule::stopExtendedTracking(ImageTrackerInternal& tracker) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  // Held until the command is queued, so removeDataset cannot queue the destruction of this
  // dataset in between.
  std::lock_guard lock(trackerMutex_);
  const int32_t id = datasetOf(&tracker);
  if (id < 0) return;
  service->enqueueCommand(service->commandFactory()->createStopExtendedTrackingCommand(id, nullptr));
}

void DovrelIrImageTrackingPluginModule::cameraFrameAvailable(
    std::vector<sdk::ManagedCameraFrame>& frames) {
  if (frames.empty()) return;
  const sdk::ManagedCameraFrame& frame = frames.front();
  // Reading the flag also clears it, so the choice is made once after a size change, on the first
  // frame that follows. A change that arrives meanwhile sets the flag again for a later frame.
  if (frameSizeChanged_.exchange(false)) {
    const sdk::Size<int> size = frame.getMetadata().getFrameSize();
    // One setting serves the whole engine, so a single willing tracker is enough. With kinds 1 and
    // 2 and a width of 1280 the second tracker turns it on; at 640 both decline and it is turned
    // off.
    bool hd = false;
    {
      std::lock_guard lock(trackerMutex_);
      for (const BaseTracker* tracker : trackers_) {
        if (tracker->allowsHDRecognition(size.width, size.height)) {
          hd = true;
          break;
        }
      }
    }
    velmar::DovrelIr3dInterface* service = plugin_->getService();
    service->enqueueCommand(service->commandFactory()->createSetHDRecognitionCommand(hd, nullptr));
  }
  if (frame.hasCameraTransform()) {
    // The inverse of the frame's camera transform is what gets stored; a frame without a transform
    // leaves the previous pose in place.
    sdk::Matrix4 pose = frame.getCameraTransform();
    pose.invert();
    std::lock_guard lock(resultsMutex_);
    lastCameraPose_ = pose;
  }
}

void DovrelIrImageTrackingPluginModule::frameSizeChanged(sdk::Size<int> /*size*/) {
  // The size itself is not needed, since cameraFrameAvailable reads it from the next frame.
  frameSizeChanged_.store(true);
}

void DovrelIrImageTrackingPluginModule::onEngineUpdate(const velmar::FrameResult& result) {
  std::lock_guard lock(resultsMutex_);
  // Clearing the flag while reading it drops one result, even if several activations completed
  // since the last update.
  if (skipNextResult_.exchange(false)) return;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  // The callback refers to result and writes results_ under the lock taken above, so this relies
  // on it running before executeCommand returns.
  service->executeCommand(service->commandFactory()->createGetBoundingBoxesCommand(
      [this, &result](velmar::BoundingBoxes boxes) {
        convertImageResults(results_, result, std::move(boxes));
      }));
}

// With nothing tracked the new target is loaded at once and null is returned. While something is
// tracked, an unnamed target or the one loaded last is ignored, and any other becomes a conflict.
// If "A" was loaded last and "B" arrives, the conflict holds A first and B second; choosing B
// loads it, and choosing A or null changes nothing.
std::unique_ptr<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict>
DovrelIrImageTrackingPluginModule::resolveCloudRecognitionConflict(
    const CloudRecognitionServiceInterface& service, const CloudRecognitionData& data) {
  bool tracking = false;
  {
    std::lock_guard lock(resultsMutex_);
    // Records of every dataset count here, not just those of the cloud target.
    tracking = !results_.records.empty();
  }
  std::string bytes;
  if (data.targetData != nullptr) {
    std::ostringstream copy;
    copy << data.targetData->rdbuf();
    bytes = copy.str();
  }
  if (!tracking) {
    loadCloudTarget(&service, data.targetName, data.physicalHeight, bytes);
    return nullptr;
  }
  std::string current;
  {
    std::lock_guard lock(trackerMutex_);
    current = lastCloudTargetName_;
  }
  if (data.targetName.empty() || data.targetName == current) return nullptr;
  auto conflict = std::make_unique<ImageTrackerInternalHandlers::CloudRecognitionTargetConflict>();
  conflict->first = std::make_shared<TargetInformationsInternal>(current, 3, data.physicalHeight);
  conflict->second =
      std::make_shared<TargetInformationsInternal>(data.targetName, 3, data.physicalHeight);
  // The resolve may come after the notification: it holds a copy of the target, and reaches
  // the module through the lifeline.
  const CloudRecognitionServiceInterface* key = &service;
  conflict->resolve = [lifeline = lifeline_, key, name = data.targetName,
                       height = data.physicalHeight,
                       bytes = std::move(bytes)](std::shared_ptr<sdk::TargetInformations> chosen) {
    // The choice is compared by name, so the application may hand back an object of its own.
    if (!chosen || chosen->getName() != name) return;
    callModule(lifeline, [&](DovrelIrImageTrackingPluginModule& module) {
      module.loadCloudTarget(key, name, height, bytes);
    });
  };
  return conflict;
}

// Replaces the cloud dataset, whichever client it belonged to, so there is one at most. The image
// is processed between the two locked sections, so that results and other trackers need not wait
// for it.
void DovrelIrImageTrackingPluginModule::loadCloudTarget(
    const CloudRecognitionServiceInterface* service, const std::string& name,
    int32_t physicalHeight, const std::string& imageBytes) {
  velmar::DovrelIr3dInterface* engine = plugin_->getService();
  velmar::DvCommandFactory* factory = engine->commandFactory();
  int32_t id = -1;
  {
    std::lock_guard lock(trackerMutex_);
    for (const auto& [owner, dataset] : cloudDatasets_) {
      engine->enqueueCommand(factory->createDeactivateDatasetCommand(dataset, nullptr));
      engine->enqueueCommand(factory->createDestroyDatasetCommand(dataset, nullptr));
    }
    cloudDatasets_.clear();
    // The replacement gets a new id instead of reusing the old one as a reload does.
    id = plugin_->nextDatasetId();
    cloudDatasets_[service] = id;
  }
  std::istringstream stream(imageBytes);
  velmar::TargetImageSource source;
  source.stream = &stream;
  source.name = name;
  source.physicalHeight = physicalHeight;
  std::shared_ptr<velmar::DatasetBase> dataset;
  if (!velmar::DovrelIrResourceLoader::loadClassificationFromImage(source, dataset)) return;
  std::lock_guard lock(trackerMutex_);
  engine->enqueueCommand(factory->createSetDatasetCommand(id, std::move(dataset), nullptr));
  engine->enqueueCommand(factory->createActivateDatasetCommand(
      id, [this](velmar::ReturnStatus) { skipNextResult_.store(true); }));
  engine->enqueueCommand(factory->createSetMaxNumberOfTargetsCommand(id, 1, nullptr));
  // The next cloud answer is compared with this name, so a repeat of the same target raises no
  // conflict.
  lastCloudTargetName_ = name;
}

ConvertedFrameResult<ImageTargetRecord> DovrelIrImageTrackingPluginModule::getTrackerResults(
    BaseTracker* tracker) {
  // Both mutexes are held here, this one first; code that nests them the other way round could
  // deadlock with this method.
  std::lock_guard resultsLock(resultsMutex_);
  int32_t id = -1;
  {
    std::lock_guard trackerLock(trackerMutex_);
    id = datasetOf(tracker);
    if (id < 0) {
      // A cloud tracker sees the dataset of its client's last cloud target.
      if (auto* image = dynamic_cast<ImageTrackerInternal*>(tracker)) {
        // A dataset loaded from a file takes precedence, as this runs only without one. A tracker
        // that has no client looks up null, which is never a key because loadCloudTarget is given
        // the addresses of existing services.
        const auto found = cloudDatasets_.find(image->getCloudRecognitionService().get());
        if (found != cloudDatasets_.end()) id = found->second;
      }
    }
  }
  ConvertedFrameResult<ImageTargetRecord> answer;
  if (id < 0) return answer;
  // The frame's data is filled in even if no record matches, so a frame without targets differs
  // from the default answer of a tracker without a dataset.
  answer.frameId = results_.frameId;
  answer.timestamp = results_.timestamp;
  answer.timescale = results_.timescale;
  for (const ImageTargetRecord& record : results_.records) {
    // With records of datasets 4, 7 and 4, the tracker that owns 4 receives the first and the
    // third, in that order.
    if (record.datasetId == id) answer.records.push_back(record);
  }
  return answer;
}

sdk::Matrix4 DovrelIrImageTrackingPluginModule::getLastCameraPose() {
  // The pose is copied under the lock, so a frame arriving on another thread cannot change it
  // halfway.
  std::lock_guard lock(resultsMutex_);
  return lastCameraPose_;
}

}  // namespace zentavio::universal_sdk
