/*
 * Checks the camera classes without a capture device: source formats written by hand go into frame
 * formats, those go into cameras, and the results are read back through the interfaces. The cases
 * cover frame rates, ownership and selection of formats, text kept byte for byte, and the sizes of
 * the resolutions. A stub module at the end exercises the module interface with a camera passed as
 * the core type. Each test builds its own objects, so the order of the tests does not matter.
 */
#include "platform/camera/native_camera_internal.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/camera/camera_resolution.h"
#include "platform/camera/native_camera_frame_format_internal.h"
#include "platform/camera/native_camera_module.h"

namespace zentavio::platform {
namespace {

using host::SourceFormat;

// The rate is passed as a fraction, as the source reports it, so 30000 over 1001 stays exact.
SourceFormat format(int width, int height, uint32_t numerator, uint32_t denominator) {
  return SourceFormat{width, height, numerator, denominator, "NV12"};
}

TEST(NativeCameraFrameFormatTest, SizeAndFrameRateComeFromTheSourceFormat) {
  struct Case {
    uint32_t numerator;
    uint32_t denominator;
    float rate;
  };
  // 30000/1001 gives about 29.97003, and 15/2 gives 7.5. A zero denominator must give a rate of 0
  // rather than a division by zero, while the numerator and denominator still come back as they
  // were given.
  const Case cases[] = {{30000, 1001, 29.97003f}, {30, 1, 30.0f}, {15, 2, 7.5f},
                        {30, 0, 0.0f},            {0, 0, 0.0f},   {0, 1, 0.0f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.numerator << "/" << c.denominator);
    const NativeCameraFrameFormatInternal f(format(1280, 720, c.numerator, c.denominator));
    EXPECT_FLOAT_EQ(f.getFrameRate(), c.rate);
    EXPECT_EQ(f.getSize(), sdk::Size<int>(1280, 720));
    EXPECT_EQ(f.getFrameRateNumerator(), c.numerator);
    EXPECT_EQ(f.getFrameRateDenominator(), c.denominator);
  }
}

// A format of another kind, and a format that counts its destruction.
class ForeignFormat : public NativeCameraFrameFormat {
 public:
  // Size and rate equal those of the camera's own format in the selection test, so only the type
  // or the object can tell the two apart.
  sdk::Size<int> getSize() const override { return {1280, 720}; }
  float getFrameRate() const override { return 30.0f; }
};

// Adds one to the caller's counter on destruction, so the counter must outlive the format. The
// camera holds these as base pointers, and the count also shows that deletion reaches the derived
// destructor.
class CountedFormat : public NativeCameraFrameFormatInternal {
 public:
  CountedFormat(const SourceFormat& source, int* destroyed)
      : NativeCameraFrameFormatInternal(source), destroyed_(destroyed) {}
  ~CountedFormat() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(NativeCameraTest, FormatsKeepTheSourceOrderAndDieWithTheCamera) {
  int destroyed = 0;
  {
    auto camera = std::make_shared<NativeCameraInternal>("dev", "src", "name",
                                                         sdk::CameraPosition::Back);
    EXPECT_TRUE(camera->getFormats().empty());
    EXPECT_EQ(camera->getSelectedFormat(), nullptr);
    camera->addFormat(std::make_unique<CountedFormat>(format(640, 480, 30, 1), &destroyed));
    camera->addFormat(std::make_unique<CountedFormat>(format(1280, 720, 30, 1), &destroyed));
    camera->addFormat(std::make_unique<CountedFormat>(format(1280, 720, 15, 1), &destroyed));
    // A null format is dropped without taking a slot, so the size below stays 3.
    camera->addFormat(nullptr);
    std::vector<NativeCameraFrameFormat*> formats = camera->getFormats();
    ASSERT_EQ(formats.size(), 3u);
    EXPECT_EQ(formats[0]->getSize(), sdk::Size<int>(640, 480));
    // Two formats share the size 1280x720. The rate of 15 at index 2 shows that both are kept, in
    // the order they were added.
    EXPECT_EQ(formats[2]->getFrameRate(), 15.0f);
    formats.clear();  // a copy: the camera keeps its formats
    EXPECT_EQ(camera->getFormats().size(), 3u);
    EXPECT_EQ(destroyed, 0);
  }
  // The only shared pointer went out of scope with the block, so each of the three formats was
  // destroyed exactly once.
  EXPECT_EQ(destroyed, 3);
}

TEST(NativeCameraTest, SelectionTakesOnlyFormatsOfItsOwnKind) {
  NativeCameraInternal camera("dev", "src", "name", sdk::CameraPosition::Front);
  camera.addFormat(std::make_unique<NativeCameraFrameFormatInternal>(format(1280, 720, 30, 1)));
  // The vector is a temporary, but the format it points to belongs to the camera, so the pointer
  // stays valid for the whole test.
  NativeCameraFrameFormat* own = camera.getFormats()[0];
  camera.setSelectedFormat(own);
  EXPECT_EQ(camera.getSelectedFormat(), own);
  ForeignFormat foreign;
  camera.setSelectedFormat(&foreign);
  // A foreign format clears the earlier selection instead of leaving it in place.
  EXPECT_EQ(camera.getSelectedFormat(), nullptr);
  // Selects a real format first, so that the null below has something to clear.
  camera.setSelectedFormat(own);
  camera.setSelectedFormat(nullptr);
  EXPECT_EQ(camera.getSelectedFormat(), nullptr);
}

TEST(NativeCameraTest, TextsComeBackByteForByteAndCamerasAreDistinct) {
  // The id mixes backslashes and a hash sign with two-byte and three-byte UTF-8 sequences, and the
  // name adds a four-byte one, so any re-encoding or escaping on the way would show.
  const std::string id = "\\\\?\\USB#VID_046D&PID_0825#\xC3\xA9t\xC3\xA9\xE2\x98\xBA";
  const std::string name = "Cam\xC3\xA9ra arri\xC3\xA8re \xF0\x9F\x93\xB7";
  std::shared_ptr<sdk::Camera> first =
      std::make_shared<NativeCameraInternal>(id, "source#0", name, sdk::CameraPosition::Back);
  std::shared_ptr<sdk::Camera> second = std::make_shared<NativeCameraInternal>(
      id, "source#0", name, sdk::CameraPosition::Unspecified);
  // Compares the pointers: an equal id, source and name do not make two cameras one.
  EXPECT_NE(first, second);
  EXPECT_EQ(first->getIdentifier(), id);
  EXPECT_EQ(first->getName(), name);
  EXPECT_EQ(first->getPosition(), sdk::CameraPosition::Back);
  EXPECT_EQ(second->getPosition(), sdk::CameraPosition::Unspecified);
  const auto* native = dynamic_cast<const NativeCameraInternal*>(first.get());
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(native->getDeviceId(), id);
  EXPECT_EQ(native->getSourceId(), "source#0");
}

TEST(CameraResolutionTest, FrameSizesOfTheResolutions) {
  struct Case {
    int32_t value;
    std::optional<sdk::Size<int>> size;
  };
  // Values 1 and 3 share a size, so a size cannot be mapped back to one resolution. 7 and -1 lie
  // outside the table and give no size.
  const Case cases[] = {{0, sdk::Size<int>(640, 480)},
                        {1, sdk::Size<int>(1280, 720)},
                        {2, sdk::Size<int>(1920, 1080)},
                        {3, sdk::Size<int>(1280, 720)},
                        {7, std::nullopt},
                        {-1, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(frameSizeOf(static_cast<CameraResolution>(c.value)), c.size);
  }
}

// The module interface as the public layer sees it: openCamera takes any core camera.
class RecordingModule : public NativeCameraModule {
 public:
  RecordingModule() : NativeCameraModule(nullptr) {}
  void connect() override {}
  void disconnect() override {}
  void findMatchingCamera(sdk::CameraPosition, CameraResolution, CameraResolutionMatchMode,
                          std::function<void(std::shared_ptr<NativeCamera>&&)>,
                          std::function<void(sdk::Error&&)>) override {}
  void discoverCameras(std::function<void(std::unordered_set<std::shared_ptr<NativeCamera>>&&)>,
                       std::function<void(sdk::Error&&)>) override {}
  sdk::CallStatus openCamera(std::shared_ptr<sdk::Camera> camera) override {
    // The cast shares ownership and gives null for a camera of another kind, so opening such a
    // camera still succeeds but leaves no current one.
    current_ = std::dynamic_pointer_cast<NativeCamera>(camera);
    return sdk::CallStatus::makeSuccess();
  }
  std::shared_ptr<NativeCamera> getCurrentCamera() override { return current_; }
  NativeCameraControls* getCameraControls() override { return nullptr; }
  void setCameraEventHandlers(std::function<void()>, std::function<void()>,
                              std::function<void(sdk::Error&&)>) override {}
  void setCameraPosition(sdk::CameraPosition) override {}
  void setCameraResolution(CameraResolution) override {}
  void setSpatialCoordinateSystem(std::shared_ptr<const host::CoordinateSystem>) override {}

 private:
  std::shared_ptr<NativeCamera> current_;
};

TEST(NativeCameraModuleTest, OpenCameraTakesCoreCamerasThroughTheInterface) {
  RecordingModule module;
  // Calling through the base reference makes the test fail to compile if the interface stops
  // accepting what a native camera converts to.
  NativeCameraModule& asInterface = module;
  auto camera = std::make_shared<NativeCameraInternal>("d", "s", "n", sdk::CameraPosition::Back);
  EXPECT_TRUE(asInterface.openCamera(camera).succeeded());
  EXPECT_EQ(asInterface.getCurrentCamera(), camera);
}

}  // namespace
}  // namespace zentavio::platform
