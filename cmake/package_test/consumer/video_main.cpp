// An application that links velmar::video and calls nothing of it: the library must still be
// loaded, so that a "video:" camera opens. Installs a video camera for the file it is given and
// removes it again.
#include <cstdio>
#include <string>

#include "platform/capture/camera_registry.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: velmar_video_consumer VIDEO\n");
    return 2;
  }
  namespace host = zentavio::platform::host;
  host::CameraInstallation camera;
  camera.choice = std::string("video:") + argv[1] + ";fov=60;pace=lockstep";
  std::string reason;
  if (!host::installCamera(camera, &reason)) {
    std::fprintf(stderr, "video camera refused: %s\n", reason.c_str());
    return 1;
  }
  const bool listed = host::installedCameras().size() == 1;
  std::printf("video camera installed: %s\n", listed ? "yes" : "no");
  if (!host::removeCamera("camera")) return 1;
  return listed ? 0 : 1;
}
