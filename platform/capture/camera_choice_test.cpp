/*
 * Exercises the road from a VELMAR_CAMERA text to an installed device, entirely through
 * CaptureDevices. A test sets the variable, rearms the one-time read, enumerates, and then
 * inspects the resulting device or the line on standard error. The variable, the device registry
 * and the read flag are process-wide, so the tests must clear them between enumerations. A device
 * installed in code is checked to take precedence over the variable.
 */
#include "platform/capture/camera_choice.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/free_image_users.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/photo_test_support.h"
#include "platform/capture/capture_test_support.h"

namespace zentavio::platform::host {
namespace {

namespace fs = std::filesystem;

std::string photo(const char* name) { return velmar::photos::photoPath(name); }

// A folder of two 10 x 8 PNG files, removed afterwards.
class ImageFolder {
 public:
  // The process id keeps test programs running at the same time out of each other's folder. Two
  // live instances within one process would share a path, and the first destructor would delete
  // the other's files.
  ImageFolder() : path_(fs::temp_directory_path() / ("velmar_choice_" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
    zentavio::common_code::FreeImageUser imageLibrary;
    // 10 * 8 * 3 = 240 bytes, three per pixel with no row padding, all of the same grey.
    const std::vector<uint8_t> pixels(10 * 8 * 3, 90);
    velmar::Layer<unsigned char> layer(10, 8, pixels.data(), velmar::BufferType::Rgb);
    for (const char* name : {"a1.png", "a2.png"}) {
      FIBITMAP* bitmap = velmar::toImageLibraryBitmap(layer);
      FreeImage_Save(FIF_PNG, bitmap, (path_ / name).c_str(), PNG_DEFAULT);
      // The bitmap belongs to this loop and has to be freed for each file once it is saved.
      FreeImage_Unload(bitmap);
    }
  }
  ~ImageFolder() { fs::remove_all(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Sets VELMAR_CAMERA for one enumeration, as a program started with it would see it.
class CameraChoiceTest : public CaptureFixture {
 protected:
  // The variable and the read flag outlive the fixture. Left as they are, they would decide what
  // the next test's first enumeration finds.
  void TearDown() override {
    CaptureFixture::TearDown();
    ::unsetenv("VELMAR_CAMERA");
    CaptureDevices::rearmEnvironment();
  }

  // The devices enumeration finds and what standard error received.
  std::pair<std::vector<CaptureDeviceInfo>, std::string> enumerateWith(const std::string& value) {
    ::setenv("VELMAR_CAMERA", value.c_str(), 1);
    // Without this the text would be ignored from the second call on, because the variable is read
    // once until rearmed.
    CaptureDevices::rearmEnvironment();
    ::testing::internal::CaptureStderr();
    // This first enumeration is what reads the variable, so it has to run while standard error is
    // captured.
    std::vector<CaptureDeviceInfo> devices = CaptureDevices::findAll().getResults();
    std::string errors = ::testing::internal::GetCapturedStderr();
    // Read once: a second enumeration installs nothing more and writes nothing.
    ::testing::internal::CaptureStderr();
    // Holds for refused texts too: the read is marked as done before the text is parsed, so a
    // failure is neither retried nor reported again.
    EXPECT_EQ(CaptureDevices::findAll().getResults().size(), devices.size());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    return {devices, errors};
  }
};

// Runs each text through a fresh enumeration and compares the full description with the expected
// one, covering both the defaults and explicit options.
TEST_F(CameraChoiceTest, EachKindGivesOneDeviceWithItsFormatPositionAndPace) {
  ImageFolder folder;
  struct Case {
    std::string value;
    SourceFormat format;
    Panel panel;
    Pace pace;
    bool loop;
    // Empty when the device has no field of view: an image folder without fov gives none, while a
    // synthetic camera falls back to 60 degrees.
    std::optional<uint32_t> focalLength;
  };
  const std::string target = photo("chelsea.png");
  // The focal lengths fit a 36 mm wide frame: 18 / tan(30°) = 31.2 gives 31 for 60 degrees, and 18
  // / tan(45°) = 18 for 90. Fractional rates become exact fractions, 29.97 as 2997/100 and 12.5 as
  // 25/2. The third text also has spaces around the path, which must not become part of it. The
  // folder cases take their 10 x 8 size from the images.
  const Case cases[] = {
      {"synthetic:" + target, nv12Format(1280, 720), Panel::Back, Pace::RealTime, false, 31u},
      {"synthetic:" + target + ";size=640x480;fps=15;fov=90;frames=100;trajectory=tour;noise=2;"
                               "blur=2;seed=7;position=front;pace=lockstep",
       nv12Format(640, 480, 15), Panel::Front, Pace::LockStep, false, 18u},
      {"synthetic: " + target + " ;background=" + photo("chelsea.png") + ";fps=29.97",
       nv12Format(1280, 720, 2997, 100), Panel::Back, Pace::RealTime, false, 31u},
      {"images:" + folder.path(), nv12Format(10, 8), Panel::Back, Pace::RealTime, false, {}},
      {"images:" + folder.path() + ";fps=12.5;fov=60;loop;pace=lockstep;position=back",
       nv12Format(10, 8, 25, 2), Panel::Back, Pace::LockStep, true, 31u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [devices, errors] = enumerateWith(c.value);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].panel, c.panel);
    // The enumerated info has no formats, pace or loop, so the device itself is looked up by id.
    std::shared_ptr<CaptureDevice> device = CaptureDevices::find(devices[0].id);
    ASSERT_NE(device, nullptr);
    const CaptureDeviceDescription& description = device->description();
    ASSERT_EQ(description.sources.size(), 1u);
    EXPECT_EQ(description.sources[0].formats, std::vector<SourceFormat>{c.format});
    EXPECT_EQ(description.pace, c.pace);
    EXPECT_EQ(description.loop, c.loop);
    EXPECT_EQ(description.focalLength35mm, c.focalLength);
    // The next text yields the same id, "camera", and would be refused as a duplicate if this
    // device stayed.
    CaptureDevices::removeAll();
  }
}

// Every text here must leave the registry empty and produce a single line naming the part that is
// wrong.
TEST_F(CameraChoiceTest, AValueThatChoosesNoDeviceGivesOneMessage) {
  ImageFolder folder;
  const std::string target = photo("chelsea.png");
  struct Case {
    std::string value;
    const char* messagePart;
  };
  // Some cases pin down less obvious rules. A width of 641 must be refused with a message naming
  // size, which installDevice's own message about even dimensions does not do. A repeated option
  // is refused whatever its values, and loop is unknown to the synthetic kind although images
  // accepts it. The video case expects the name of the library that would provide the kind.
  const Case cases[] = {
      {"synthetic", "KIND:LOCATION"},
      {":" + target, "KIND:LOCATION"},
      {"synthetic:", "KIND:LOCATION"},
      {"webcam:0", "unknown kind \"webcam\""},
      {"video:/tmp/clip.mkv;fov=60", "velmar_video"},
      {"synthetic:" + target + ";size=641x480", "size"},
      {"synthetic:" + target + ";size=big", "size"},
      {"synthetic:" + target + ";frames=abc", "frames"},
      {"synthetic:" + target + ";frames=0", "frames"},
      {"synthetic:" + target + ";trajectory=spiral", "trajectory"},
      {"synthetic:" + target + ";loop", "unknown option loop"},
      {"synthetic:" + target + ";noise", "noise needs a value"},
      {"synthetic:/no/such/photo.png", "photo.png"},
      {"images:" + folder.path() + ";position=left", "position"},
      {"images:" + folder.path() + ";pace=fast", "pace"},
      {"images:" + folder.path() + ";pace=lockstep;pace=realtime", "pace is given twice"},
      {"images:" + folder.path() + ";fps=30;fps=20", "fps is given twice"},
      {"images:" + folder.path() + ";fps=0", "fps"},
      {"images:" + folder.path() + ";speed=2", "unknown option speed"},
      {"images:" + folder.path() + ";loop=yes", "loop takes no value"},
      {"images:" + folder.path() + ";=3", "without a name"},
      {"images:/no/such/folder", "cannot list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto [devices, errors] = enumerateWith(c.value);
    EXPECT_TRUE(devices.empty());
    // One line of ours (the engine's log may add its own lines about a file it could not read).
    const auto ours = errors.find("VELMAR_CAMERA: ");
    // An assertion, since the position is used below as an offset into the text.
    ASSERT_NE(ours, std::string::npos) << errors;
    // Starting one character further on skips the prefix just found, so a hit would be a second
    // message.
    EXPECT_EQ(errors.find("VELMAR_CAMERA: ", ours + 1), std::string::npos) << errors;
    // The second argument of substr is a length, hence the subtraction. The search for the text is
    // confined to this line because log lines around it could contain the same file name.
    const std::string line = errors.substr(ours, errors.find('\n', ours) - ours);
    EXPECT_NE(line.find(c.messagePart), std::string::npos) << line;
  }
}

TEST_F(CameraChoiceTest, UnsetOrOverriddenByAnInstalledDeviceMeansNoChosenCamera) {
  ::unsetenv("VELMAR_CAMERA");
  // An enumeration in an earlier test may already have used up the single read.
  CaptureDevices::rearmEnvironment();
  EXPECT_TRUE(CaptureDevices::findAll().getResults().empty());

  // A device installed in code before the first enumeration wins over the variable.
  ::setenv("VELMAR_CAMERA", ("synthetic:" + photo("chelsea.png")).c_str(), 1);
  // Has to come before install(): rearming also clears the flag that install() sets, and in the
  // reverse order the variable would be read and a second device, "camera", would appear.
  CaptureDevices::rearmEnvironment();
  ASSERT_TRUE(CaptureDevices::install(
      testDevice("mine", std::make_shared<IndexProducer>(std::nullopt), Pace::LockStep)));
  // Here the flag set by install() ends the environment check before the variable is looked up.
  const auto devices = CaptureDevices::findAll().getResults();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "mine");
}

}  // namespace
}  // namespace zentavio::platform::host
