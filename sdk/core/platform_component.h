#pragma once

namespace zentavio::universal_sdk {
class PlatformRuntimeInterface;
class UniversalCameraInterface;
}  // namespace zentavio::universal_sdk

namespace zentavio::sdk {

class Plugin;
class PlatformCameraModule;
class PlatformDeviceMotionModule;
class PlatformMetadataModule;
class PlatformRenderingModule;
class PlatformRuntimeModule;
class PlatformTrackingModule;

// The platform as the SDK object sees it: the modules it holds (each getter returns a pointer
// the component keeps owning; only the device-motion module may be null), the connection to
// the core's runtime and camera interfaces, and the plugin notifications. Connecting binds the
// component's own setup and teardown as the runtime interface's platform handlers, sets the
// camera interface's frame handlers and connects every module; disconnecting undoes it (the
// SDK object's destructor calls it first). Construction, connection and plugin notifications
// run on the thread that owns the SDK object.
class ZentavioPlatformComponent {
 public:
  virtual ~ZentavioPlatformComponent() = default;

  virtual PlatformMetadataModule* getMetadataModule() = 0;
  virtual PlatformRuntimeModule* getRuntimeModule() = 0;
  virtual PlatformCameraModule* getCameraModule() = 0;
  virtual PlatformTrackingModule* getTrackingModule() = 0;
  virtual PlatformRenderingModule* getRenderingModule() = 0;
  virtual PlatformDeviceMotionModule* getDeviceMotionModule() = 0;

  virtual void connect(universal_sdk::PlatformRuntimeInterface& runtimeInterface,
                       universal_sdk::UniversalCameraInterface& cameraInterface) = 0;
  virtual void disconnect(universal_sdk::PlatformRuntimeInterface& runtimeInterface) = 0;

  virtual void pluginAdded(Plugin& plugin) = 0;
  virtual void pluginRemoved(Plugin& plugin) = 0;
  virtual void pluginEnabled(Plugin& plugin) = 0;
  virtual void pluginDisabled(Plugin& plugin) = 0;
};

}  // namespace zentavio::sdk
