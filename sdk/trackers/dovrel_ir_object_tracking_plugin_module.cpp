/*
 * Turns calls on object trackers into commands queued for the engine, and gives each tracker its
 * share of the converted frame results. Registration binds handlers that enter the module through
 * the lifeline; a load then runs on its own thread and returns the same way into loaded or
 * loadFailed. A successful load enters a dataset id in datasetIds_, and that id is what enabling,
 * property changes and result reads look up, so before it exists they send or return nothing
 * useful. Calls through the lifeline take its mutex first and trackerMutex_ second; keep that
 * order in new code.
 */
#include "sdk/trackers/dovrel_ir_object_tracking_plugin_module.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "engine/service/dv_command_factory.h"
#include "sdk/trackers/dovrel_ir_plugin.h"
#include "sdk/trackers/object_result_conversion.h"
#include "sdk/trackers/object_tracker_internal.h"

namespace zentavio::universal_sdk {
namespace {

// Outer codes handed to completions. A failed load reports 1002 whatever the cause; the underlying
// error, where there is one, tells the causes apart.
constexpr int32_t kLoadFailedCode = 1002;
constexpr int32_t kChangeFailedCode = 1006;
constexpr int32_t kNoDatasetCode = 1007;

std::string unreadableMessage(const std::string& path) {
  return "Unable to create dataset from given target collection resource '" + path + "'.";
}

// Takes ownership of the underlying error and nests it: a loader error keeps its own code and
// message inside, while the caller sees one of the module's codes outside.
sdk::CallStatus failure(int32_t code, std::string message,
                        std::unique_ptr<sdk::Error> underlying = nullptr) {
  return sdk::CallStatus(0, makeComputerVisionError(code, std::move(message), std::move(underlying)));
}

}  // namespace

DovrelIrObjectTrackingPluginModule::DovrelIrObjectTrackingPluginModule(DovrelIrPlugin* plugin)
    : sdk::ObjectTrackingPluginModule(false),
      plugin_(plugin),
      lifeline_(std::make_shared<Lifeline>()) {
  lifeline_->module = this;
  // With at least eight buckets at load factor 1.0, the first eight datasets are entered without a
  // rehash.
  datasetIds_.max_load_factor(1.0f);
  datasetIds_.rehash(8);
}

DovrelIrObjectTrackingPluginModule::~DovrelIrObjectTrackingPluginModule() {
  // First the lifeline (waiting for calls in progress), so that no load finishing from here
  // on reaches the module; then the loads.
  {
    std::lock_guard lock(lifeline_->mutex);
    lifeline_->module = nullptr;
  }
  std::vector<std::unique_ptr<velmar::DovrelIrResourceLoader::LoadHandle>> handles;
  {
    std::lock_guard lock(loaderMutex_);
    handles.swap(loadHandles_);
  }
  // Running loads are cancelled and every loader thread is joined: none outlives the module
  // (a cancelled one calls nothing and ends with its read). Nothing here is held that a
  // loader's callback waits for.
  for (auto& handle : handles) {
    if (handle->isRunning()) handle->requestCancel();
    // Joining a thread that is not joinable would throw, so such a handle is passed over.
    if (!handle->thread.joinable()) continue;
    // A module released from a load's own callback cannot wait for that thread.
    if (handle->thread.get_id() == std::this_thread::get_id()) {
      handle->thread.detach();
    } else {
      handle->thread.join();
    }
  }
  // Destroying a std::thread that is still joinable ends the process, so the handles go only after
  // each thread was joined or detached.
  handles.clear();
}

// The lock covers only the lookup, so the id is a snapshot taken at that moment. Callers test for
// a negative value before they send anything.
int32_t DovrelIrObjectTrackingPluginModule::datasetOf(const BaseTracker* tracker) const {
  std::lock_guard lock(trackerMutex_);
  const auto found = datasetIds_.find(tracker);
  return found == datasetIds_.end() ? -1 : found->second;
}

// Compares addresses and dereferences nothing, so it can be asked about a tracker that left while
// its load was running.
bool DovrelIrObjectTrackingPluginModule::isRegistered(const BaseTracker* tracker) const {
  return std::find(trackers_.begin(), trackers_.end(), tracker) != trackers_.end();
}

void DovrelIrObjectTrackingPluginModule::registerTracker(BaseTracker* tracker) {
  auto* object = dynamic_cast<ObjectTrackerInternal*>(tracker);
  // A null pointer or a tracker of another kind ends here, without being listed or enabling the
  // module.
  if (object == nullptr) return;
  {
    std::lock_guard lock(trackerMutex_);
    // Listed before the handlers are bound: a load started through them is dropped on its return
    // if the tracker is not in this list.
    trackers_.push_back(tracker);
  }
  // Through the lifeline: a tracker may outlive this module (and the SDK).
  const std::shared_ptr<Lifeline> lifeline = lifeline_;
  // Each handler owns a share of the lifeline, so the mutex it locks still exists when the module
  // does not. The inner lambdas may capture by reference because callModule runs them before it
  // returns. Once the module is gone a call does nothing, and a completion passed with it is
  // dropped uncalled.
  ObjectTrackerInternalHandlers handlers(
      [lifeline](ObjectTrackerInternal& t, const std::string& path,
                 ObjectTrackerInternalHandlers::Completion completion) {
        callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
          module.loadDataset(t, path, std::move(completion));
        });
      },
      [lifeline](ObjectTrackerInternal& t) {
        callModule(lifeline,
                   [&](DovrelIrObjectTrackingPluginModule& module) { module.removeDataset(t); });
      },
      [lifeline](ObjectTrackerInternal& t, bool enabled) {
        callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
          module.trackerEnabledChanged(t, enabled);
        });
      },
      [lifeline] {
        callModule(lifeline,
                   [](DovrelIrObjectTrackingPluginModule& module) { module.stopExtendedTracking(); });
      },
      [lifeline](ObjectTrackerInternal& t, const std::string& name,
                 sdk::ObjectTrackerRecognitionType type,
                 ObjectTrackerInternalHandlers::Completion completion) {
        callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
          module.changeRecognitionType(t, name, type, std::move(completion));
        });
      },
      [lifeline](sdk::Matrix4 pose) {
        callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
          module.updateAlignmentPose(pose);
        });
      });
  object->setHandlers(std::move(handlers));
  setEnabled(true);
}

// Disabling comes first because it looks up the dataset id that removeDataset erases; the engine
// thus gets the deactivation before the destruction. Without a dataset both calls return at once.
void DovrelIrObjectTrackingPluginModule::unregisterTracker(BaseTracker* tracker) {
  auto* object = dynamic_cast<ObjectTrackerInternal*>(tracker);
  if (object == nullptr) return;
  trackerEnabledChanged(*object, false);
  removeDataset(*object);
  {
    // Out of the list: a load finishing afterwards sets no dataset and calls no completion.
    std::lock_guard lock(trackerMutex_);
    datasetIds_.erase(tracker);
    trackers_.erase(std::remove(trackers_.begin(), trackers_.end(), tracker), trackers_.end());
  }
  // The tracker may outlive this module: nothing of it may call back here.
  object->unbindHandlers();
  // The listener was added under this same key when the tracker was enabled, and disabling leaves
  // it in place, so it has to be taken off here.
  object->getState().removeListener(this);
}

// Returns as soon as the load is started; the outcome comes later through one of the two
// callbacks. Both hold a copy of the completion, so either can call it, and a pointer to the
// tracker that does not keep it alive.
void DovrelIrObjectTrackingPluginModule::loadDataset(
    ObjectTrackerInternal& tracker, const std::string& path,
    std::function<void(sdk::CallStatus)> completion) {
  const std::shared_ptr<Lifeline> lifeline = lifeline_;
  ObjectTrackerInternal* target = &tracker;
  auto onLoaded = [lifeline, target, path, completion](std::shared_ptr<velmar::DatasetBase> dataset,
                                                       bool hasEdgeModel) {
    callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
      module.loaded(*target, path, std::move(dataset), hasEdgeModel, completion);
    });
  };
  auto onError = [lifeline, target, path, completion](int code, const std::string& message) {
    callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
      module.loadFailed(*target, path, code, message, completion);
    });
  };
  // Kept until the module goes (one per load): their threads are joined there, never here,
  // where a finished load may still be in its callback, waiting for the lifeline this call holds.
  std::lock_guard lock(loaderMutex_);
  // On the heap, because the loader is given a reference to the handle and the vector may move its
  // elements when it grows.
  auto handle = std::make_unique<velmar::DovrelIrResourceLoader::LoadHandle>();
  // Object targets are model-based: the loader is asked to keep their edge models.
  velmar::DovrelIrResourceLoader::loadAsync(*handle, path, std::move(onLoaded), std::move(onError),
                                            1);
  loadHandles_.push_back(std::move(handle));
}

// Holds trackerMutex_ from the registration check through the completion, so the tracker cannot be
// taken off the list halfway. Both failure cases leave datasetIds_ and the engine alone: a failed
// reload keeps the earlier dataset. No activation is sent here; that is trackerEnabledChanged's
// part.
void DovrelIrObjectTrackingPluginModule::loaded(
    ObjectTrackerInternal& tracker, const std::string& path,
    std::shared_ptr<velmar::DatasetBase> dataset, bool hasEdgeModel,
    const std::function<void(sdk::CallStatus)>& completion) {
  std::lock_guard lock(trackerMutex_);
  if (!isRegistered(&tracker)) return;
  std::optional<sdk::CallStatus> status;
  if (!hasEdgeModel) {
    // A map without an edge model is no object target: the model-based tracker cannot follow it.
    status = failure(kLoadFailedCode, unreadableMessage(path),
                     std::make_unique<sdk::Error>(
                         velmar::DovrelIrResourceLoader::kUnexpectedFormat, kComputerVisionErrorDomain,
                         "The file holds no object target: none of its maps has an edge model",
                         nullptr));
  } else {
    const std::shared_ptr<DovrelIrGraphicsProcessingPluginModule> graphics =
        plugin_->getGraphicsProcessingPluginModule();
    if (graphics == nullptr || !graphics->isSupported()) {
      status = failure(kLoadFailedCode,
                       "The given target collection resource contains a hybrid map. "
                       "Hybrid maps are not currently supported on the rendering API you've "
                       "chosen.");
    }
  }
  if (!status) {
    // The 0 is a placeholder, replaced at once for a new entry, so a fresh id is drawn only on a
    // tracker's first load. If that gives 3, the engine is sent "set 3"; a reload sends "destroy
    // 3", then "set 3", and the id held by the selection listener stays valid.
    const auto [entry, added] = datasetIds_.try_emplace(&tracker, 0);
    if (added) entry->second = plugin_->nextDatasetId();
    velmar::DovrelIr3dInterface* service = plugin_->getService();
    if (!added) {
      // The engine refuses a second dataset under a live id: the old one goes first.
      service->enqueueCommand(
          service->commandFactory()->createDestroyDatasetCommand(entry->second, nullptr));
    }
    service->enqueueCommand(service->commandFactory()->createSetDatasetCommand(
        entry->second, std::move(dataset), nullptr));
    // Success means the dataset was queued; the engine's own outcome is not waited for, as the
    // command carries no callback.
    status = sdk::CallStatus::makeSuccess();
  }
  if (completion) completion(std::move(*status));
}

// Changes no dataset, so one loaded earlier stays in use. The loader's code and message travel as
// the underlying error of 1002.
void DovrelIrObjectTrackingPluginModule::loadFailed(
    ObjectTrackerInternal& tracker, const std::string& path, int code, const std::string& message,
    const std::function<void(sdk::CallStatus)>& completion) {
  std::lock_guard lock(trackerMutex_);
  if (!isRegistered(&tracker) || !completion) return;
  completion(failure(kLoadFailedCode, unreadableMessage(path),
                     std::make_unique<sdk::Error>(code, kComputerVisionErrorDomain, message,
                                                  nullptr)));
}

// The destroy command is queued and the id erased under one lock, so a load finishing at the same
// time comes wholly before or wholly after. A load after this draws a new id.
void DovrelIrObjectTrackingPluginModule::removeDataset(ObjectTrackerInternal& tracker) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  std::lock_guard lock(trackerMutex_);
  const auto found = datasetIds_.find(&tracker);
  if (found == datasetIds_.end()) return;
  service->enqueueCommand(
      service->commandFactory()->createDestroyDatasetCommand(found->second, nullptr));
  datasetIds_.erase(found);
}

// Sends the full property set, not a difference: a change of the extended flag also carries a
// recognition kind, and a change of kind also carries an extended flag.
void DovrelIrObjectTrackingPluginModule::sendProperties(int32_t datasetId, const std::string& name,
                                                        bool extended, int32_t recognitionKind,
                                                        std::function<void(velmar::ReturnStatus)> done) {
  velmar::TargetTrackingProperties properties;
  properties.pyramidRequired = false;
  properties.extended = extended;
  properties.auxiliaryFlag = false;
  properties.targetName = name;
  properties.recognitionKind = recognitionKind;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createChangeDatasetPropertiesForTargetCommand(
      datasetId, std::move(properties), std::move(done)));
}

// Does nothing for a tracker without a dataset, so the load has to succeed before enabling has an
// effect.
void DovrelIrObjectTrackingPluginModule::trackerEnabledChanged(ObjectTrackerInternal& tracker,
                                                               bool enabled) {
  const int32_t id = datasetOf(&tracker);
  if (id < 0) return;
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  velmar::DvCommandFactory* factory = service->commandFactory();
  if (enabled) {
    service->enqueueCommand(
        factory->createSetMaxNumberOfTargetsCommand(id, tracker.getMaxTrackedTargets(), nullptr));
    // Switches off all previous names before switching on the next ones, so the order matters for
    // a name in both sets. From {a, b} to {b, c} it sends a off, b off, b on, c on, and b ends up
    // extended; the other way round b would be lost.
    tracker.getState().addListener(
        this, [lifeline = lifeline_, id](const std::set<std::string>& previous,
                                         const std::set<std::string>& next) {
          callModule(lifeline, [&](DovrelIrObjectTrackingPluginModule& module) {
            for (const std::string& name : previous) module.sendProperties(id, name, false, 1, nullptr);
            for (const std::string& name : next) module.sendProperties(id, name, true, 1, nullptr);
          });
        });
    // Mode 1 asks for low power; any other mode sends false, which also undoes an earlier request.
    service->enqueueCommand(
        factory->createSetLowPowerModeCommand(tracker.getTrackerMode() == 1, nullptr));
    // Activation is queued last, so the target limit and power mode are already set when the
    // dataset becomes active.
    service->enqueueCommand(factory->createActivateDatasetCommand(id, nullptr));
  } else {
    service->enqueueCommand(factory->createDeactivateDatasetCommand(id, nullptr));
    {
      std::lock_guard lock(resultsMutex_);
      // results_ is shared by all trackers, so the others also read an empty frame until the next
      // engine update.
      results_ = ConvertedFrameResult<ObjectTargetRecord>();
    }
    service->enqueueCommand(factory->createResetCommand(nullptr));
  }
}

// Copies the ids under the lock and queues the commands after releasing it. With no datasets
// nothing is sent.
void DovrelIrObjectTrackingPluginModule::stopExtendedTracking() {
  std::vector<int32_t> ids;
  {
    std::lock_guard lock(trackerMutex_);
    for (const auto& [tracker, id] : datasetIds_) ids.push_back(id);
  }
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  for (int32_t id : ids) {
    service->enqueueCommand(service->commandFactory()->createStopExtendedTrackingCommand(id, nullptr));
  }
}

// The completion runs in one of two places: at once on the caller's thread when there is no
// dataset (1007), otherwise when the engine reports the command's outcome.
void DovrelIrObjectTrackingPluginModule::changeRecognitionType(
    ObjectTrackerInternal& tracker, const std::string& targetName,
    sdk::ObjectTrackerRecognitionType type, std::function<void(sdk::CallStatus)> completion) {
  const int32_t id = datasetOf(&tracker);
  if (id < 0) {
    if (completion) {
      completion(failure(kNoDatasetCode, "Unable to find the dataset for the selected object tracker"));
    }
    return;
  }
  // Type 0 stays 0 and every other value becomes 1, so a type of 2 would be sent as 1.
  const int32_t kind = static_cast<int>(type) == 0 ? 0 : 1;
  // Captures only the completion and the name, not the module, so it can still run after the
  // module is gone.
  sendProperties(id, targetName, false, kind,
                 [completion = std::move(completion), targetName](velmar::ReturnStatus status) {
                   if (!completion) return;
                   if (status.success) {
                     completion(sdk::CallStatus::makeSuccess());
                   } else {
                     completion(failure(kChangeFailedCode,
                                        "Unable to change the recognition type for the target " +
                                            targetName));
                   }
                 });
}

void DovrelIrObjectTrackingPluginModule::updateAlignmentPose(const sdk::Matrix4& pose) {
  velmar::DovrelIr3dInterface* service = plugin_->getService();
  service->enqueueCommand(service->commandFactory()->createUpdateAlignmentPoseCommand(pose, nullptr));
}

// Only the first frame counts. An empty list or a frame without a transform leaves the last pose
// as it was.
void DovrelIrObjectTrackingPluginModule::cameraFrameAvailable(
    std::vector<sdk::ManagedCameraFrame>& frames) {
  if (frames.empty() || !frames.front().hasCameraTransform()) return;
  sdk::Matrix4 pose = frames.front().getCameraTransform();
  // What is kept is the inverse of the camera transform: a pure shift of (0, 0, 2) is stored as
  // (0, 0, -2). It is computed on a local copy, before the lock is taken.
  pose.invert();
  std::lock_guard lock(resultsMutex_);
  lastCameraPose_ = pose;
}

void DovrelIrObjectTrackingPluginModule::onEngineUpdate(const velmar::FrameResult& result) {
  // Held for the whole conversion, which writes into results_ in place, so a reader cannot see a
  // half-converted frame.
  std::lock_guard lock(resultsMutex_);
  convertObjectResults(results_, result);
}

ConvertedFrameResult<ObjectTargetRecord> DovrelIrObjectTrackingPluginModule::getTrackerResults(
    BaseTracker* tracker) {
  // Looked up before resultsMutex_ is taken. The other way round, this thread could wait for
  // trackerMutex_ while a load's completion holds it and waits for the results: a deadlock.
  const int32_t id = datasetOf(tracker);
  ConvertedFrameResult<ObjectTargetRecord> answer;
  if (id < 0) return answer;
  std::lock_guard lock(resultsMutex_);
  // The frame header is copied even when no record matches. With records of datasets 1, 2, 1 and
  // id 1, the answer holds the first and third, in that order.
  answer.frameId = results_.frameId;
  answer.timestamp = results_.timestamp;
  answer.timescale = results_.timescale;
  for (const ObjectTargetRecord& record : results_.records) {
    if (record.datasetId == id) answer.records.push_back(record);
  }
  return answer;
}

sdk::Matrix4 DovrelIrObjectTrackingPluginModule::getLastCameraPose() {
  std::lock_guard lock(resultsMutex_);
  return lastCameraPose_;
}

}  // namespace zentavio::universal_sdk
