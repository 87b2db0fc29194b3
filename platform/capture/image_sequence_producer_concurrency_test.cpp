#include "platform/capture/image_sequence_producer.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "engine/foundation/image/image_library_bridge.h"
#include "platform/capture/capture_test_support.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed afterwards.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() /
            (std::string("velmar_images_") + test->name() + "_" + std::to_string(::getpid()) + "_" +
             std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::string path() const { return path_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// An RGB picture whose pixels follow from its seed.
RgbImage pattern(int width, int height, int seed) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * width + x);
      p[0] = static_cast<uint8_t>(x * 7 + seed * 31);
      p[1] = static_cast<uint8_t>(y * 5 + seed * 17);
      p[2] = static_cast<uint8_t>((x ^ y) + seed * 3);
    }
  }
  return image;
}

void writePng(const RgbImage& image, const std::string& path) {
  zentavio::common_code::FreeImageUser imageLibrary;
  velmar::Layer<unsigned char> layer(image.width, image.height, image.pixels.data(),
                                     velmar::BufferType::Rgb);
  FIBITMAP* bitmap = velmar::toImageLibraryBitmap(layer);
  ASSERT_NE(bitmap, nullptr);
  // The bridge's bitmaps hold the top row first; the library's files want the bottom row first.
  FreeImage_FlipVertical(bitmap);
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_DEFAULT) != 0;
  FreeImage_Unload(bitmap);
  ASSERT_TRUE(saved) << path;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::shared_ptr<ImageSequenceProducer> make(const std::string& folder, double rate = 30.0,
                                            std::optional<double> fov = std::nullopt) {
  std::string reason;
  auto producer = ImageSequenceProducer::create({folder, rate, fov}, &reason);
  EXPECT_NE(producer, nullptr) << reason;
  return producer;
}

std::vector<uint8_t> nv12Of(const RgbImage& image) {
  std::vector<uint8_t> nv12(nv12ByteSize(image.width & ~1, image.height & ~1));
  rgbToNv12(image.pixels.data(), image.width & ~1, image.height & ~1,
            static_cast<std::ptrdiff_t>(image.width) * 3, nv12.data());
  return nv12;
}

class ImageSequenceDeviceConcurrencyTest : public CaptureFixture {};

TEST_F(ImageSequenceDeviceConcurrencyTest, UnreadableFileCostsItsFrameOnly) {
  TemporaryFolder folder;
  for (int k = 1; k <= 8; ++k) {
    const std::string name = "f" + std::to_string(k) + ".png";
    if (k == 5) {
      writeText(folder.file(name), "\x89PNG\r\n\x1a\n broken");
    } else {
      writePng(pattern(8, 6, k), folder.file(name));
    }
  }
  auto producer = make(folder.path());
  ASSERT_NE(producer, nullptr);
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description =
      describeImageSequenceDevice("images", "Images", producer, Pace::LockStep);
  std::promise<void> finished;
  description.finished = [&] { finished.set_value(); };
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("images");
  std::mutex failuresMutex;
  std::vector<AsyncError> failures;
  sessions_.back()->addFailed([&](const AsyncError& error) {
    std::lock_guard lock(failuresMutex);
    failures.push_back(error);
  });
  std::vector<uint8_t> lumaOfEach;
  reader->addFrameArrived([&](FrameReader& source) {
    FrameReference frame = source.tryAcquireLatestFrame();
    std::vector<uint8_t> bytes(nv12ByteSize(8, 6));
    ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(frame.videoMediaFrame()->softwareBitmap()->copyToBuffer(buffer));
    lumaOfEach.push_back(bytes[0]);
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  finished.get_future().wait();
  log->waitFor(8);
  const auto observations = log->observations();
  ASSERT_EQ(observations.size(), 8u);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(observations[k].sourceIndex, k);
    EXPECT_EQ(observations[k].readable, k != 4) << k;
  }
  {
    std::lock_guard lock(failuresMutex);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].code, kUnreadableFrameCode);
    EXPECT_NE(failures[0].message.find("f5.png"), std::string::npos) << failures[0].message;
  }
  // Seven frames arrive; the one after the broken file is f6's.
  ASSERT_EQ(lumaOfEach.size(), 7u);
  EXPECT_EQ(lumaOfEach[4], nv12Of(pattern(8, 6, 6))[0]);
}

}  // namespace
}  // namespace zentavio::platform::host
