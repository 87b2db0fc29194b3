// The shared libraries as an application loads them: the video library, once loaded, adds the
// "video" kind to the registry inside libvelmar_api, and a camera installed through the API
// library's entries plays a file.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/capture/camera_registry.h"
#include "platform/capture/test_video_writer.h"

namespace zentavio::platform::host {
namespace {

namespace fs = std::filesystem;

using InstallCamera = bool (*)(const CameraInstallation&, std::string*);
using RemoveCamera = bool (*)(const std::string&);

template <typename Function>
Function entry(void* library, Function, const char* name) {
  return reinterpret_cast<Function>(dlsym(library, name));
}

TEST(VideoLibraryTest, LoadingItRegistersTheVideoKindInTheApiLibrary) {
  void* api = dlopen(VELMAR_API_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(api, nullptr) << dlerror();
  auto install = entry(api, InstallCamera{},
                       "_ZN8zentavio8platform4host13installCameraERKNS1_18CameraInstallationEPN"
                       "St7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
  auto remove = entry(api, RemoveCamera{},
                      "_ZN8zentavio8platform4host12removeCameraERKNSt7__cxx1112basic_stringIcSt11"
                      "char_traitsIcESaIcEEE");
  ASSERT_NE(install, nullptr);
  ASSERT_NE(remove, nullptr);

  const fs::path path =
      fs::temp_directory_path() / ("velmar_clip_" + std::to_string(::getpid()) + ".mkv");
  std::string reason;
  {
    auto writer = TestVideoWriter::open(path.string(), 64, 48, 30, 1, TestVideoCodec::Ffv1, &reason);
    ASSERT_TRUE(writer) << reason;
    const std::vector<uint8_t> rgb(64 * 48 * 3, 120);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->write(rgb.data(), 64 * 3, &reason)) << reason;
    ASSERT_TRUE(writer->close(&reason)) << reason;
  }
  const std::string choice = "video:" + path.string();

  // Without the video library the API library names it.
  EXPECT_FALSE(install({choice, {}, {}, {}}, &reason));
  EXPECT_NE(reason.find("velmar_video"), std::string::npos) << reason;

  void* video = dlopen(VELMAR_VIDEO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(video, nullptr) << dlerror();
  reason.clear();
  EXPECT_TRUE(install({choice, {}, {}, {}}, &reason)) << reason;
  EXPECT_TRUE(remove("camera"));
  // A file that cannot be opened is now the video producer's refusal.
  EXPECT_FALSE(install({"video:" + (path.string() + ".missing"), {}, {}, {}}, &reason));
  EXPECT_EQ(reason.find("velmar_video"), std::string::npos) << reason;
  fs::remove(path);
  // The libraries stay loaded: the registry holds the video library's factory.
}

}  // namespace
}  // namespace zentavio::platform::host
