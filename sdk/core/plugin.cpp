/*
 * Stores a plugin's modules in owning slots, and lists the tracking ones a second time in a set of
 * plain pointers used for iteration. Setters for tracking modules go through one helper that
 * changes slot and set together; the other setters just assign their slot. Getters, setters and
 * iteration take the same non-recursive mutex, so none of them may be called from inside another.
 */
#include "sdk/core/plugin.h"

#include <utility>

namespace zentavio::sdk {

Plugin::Plugin(std::string identifier) : identifier_(std::move(identifier)) {}

Plugin::~Plugin() {
  // The resets fix the deletion order whatever order the members are declared in. No lock is
  // taken, so no other thread may still be using the plugin.
  renderingModule_.reset();
  deviceMotionInputModule_.reset();
  cameraFrameInputModule_.reset();
  arBridgeModule_.reset();
  objectTrackingModule_.reset();
  instantTrackingModule_.reset();
  imageTrackingModule_.reset();
}

// The lock covers reading the pointer, not using it afterwards: a setter on another thread can
// delete the module once the getter has returned.
#define VELMAR_PLUGIN_MODULE_GETTER(Type, getter, slot) \
  Type* Plugin::getter() const {                        \
    std::lock_guard lock(moduleMutex_);                 \
    return slot.get();                                  \
  }

VELMAR_PLUGIN_MODULE_GETTER(ImageTrackingPluginModule, getImageTrackingPluginModule,
                            imageTrackingModule_)
VELMAR_PLUGIN_MODULE_GETTER(InstantTrackingPluginModule, getInstantTrackingPluginModule,
                            instantTrackingModule_)
VELMAR_PLUGIN_MODULE_GETTER(ObjectTrackingPluginModule, getObjectTrackingPluginModule,
                            objectTrackingModule_)
VELMAR_PLUGIN_MODULE_GETTER(ARBridgePluginModule, getARBridgePluginModule, arBridgeModule_)
VELMAR_PLUGIN_MODULE_GETTER(CameraFrameInputPluginModule, getCameraFrameInputPluginModule,
                            cameraFrameInputModule_)
VELMAR_PLUGIN_MODULE_GETTER(DeviceMotionInputPluginModule, getDeviceMotionInputPluginModule,
                            deviceMotionInputModule_)
VELMAR_PLUGIN_MODULE_GETTER(RenderingPluginModule, getRenderingPluginModule, renderingModule_)

#undef VELMAR_PLUGIN_MODULE_GETTER

template <typename Module>
void Plugin::replaceTrackingModule(std::unique_ptr<Module>& slot, std::unique_ptr<Module> module) {
  std::lock_guard lock(moduleMutex_);
  // The old module's address is its key in the set, so it must be erased before the slot is
  // overwritten. With a null replacement, the set only loses an entry.
  if (slot != nullptr) modules_.erase(slot.get());
  std::unique_ptr<Module> previous = std::exchange(slot, std::move(module));
  if (slot != nullptr) modules_.insert(slot.get());
  // The old module is deleted only after the set has stopped listing it, so modules_ holds no
  // pointer to a deleted module.
  previous.reset();
}

void Plugin::setImageTrackingPluginModule(std::unique_ptr<ImageTrackingPluginModule> module) {
  replaceTrackingModule(imageTrackingModule_, std::move(module));
}

void Plugin::setInstantTrackingPluginModule(std::unique_ptr<InstantTrackingPluginModule> module) {
  replaceTrackingModule(instantTrackingModule_, std::move(module));
}

void Plugin::setObjectTrackingPluginModule(std::unique_ptr<ObjectTrackingPluginModule> module) {
  replaceTrackingModule(objectTrackingModule_, std::move(module));
}

// This slot and the three after it stay out of modules_, so iteratePluginModules does not visit
// them and a plain assignment is enough.
void Plugin::setARBridgePluginModule(std::unique_ptr<ARBridgePluginModule> module) {
  std::lock_guard lock(moduleMutex_);
  arBridgeModule_ = std::move(module);
}

void Plugin::setCameraFrameInputPluginModule(std::unique_ptr<CameraFrameInputPluginModule> module) {
  std::lock_guard lock(moduleMutex_);
  cameraFrameInputModule_ = std::move(module);
}

void Plugin::setDeviceMotionInputPluginModule(
    std::unique_ptr<DeviceMotionInputPluginModule> module) {
  std::lock_guard lock(moduleMutex_);
  deviceMotionInputModule_ = std::move(module);
}

void Plugin::setRenderingPluginModule(std::unique_ptr<RenderingPluginModule> module) {
  std::lock_guard lock(moduleMutex_);
  renderingModule_ = std::move(module);
}

void Plugin::iteratePluginModules(const std::function<void(PluginModule&)>& visit) const {
  std::lock_guard lock(moduleMutex_);
  // The set orders modules by address, not by kind or by when they were added, so callers must not
  // rely on a particular order.
  for (PluginModule* module : modules_) {
    // The flag is read just before each visit, so it reflects what earlier visits changed.
    if (module->isEnabled()) visit(*module);
  }
}

}  // namespace zentavio::sdk
