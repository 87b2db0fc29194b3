/*
 * Builds the inputs and the expected outputs of the image sequence tests. A test creates a
 * TemporaryFolder, fills it through writePng or writeText and opens it with make; nv12Of converts
 * the same pattern directly, giving the bytes the producer should deliver. The folder has to
 * outlive the producer's reads, because its destructor deletes the files.
 */
#pragma once

// Image sequences for the producer's tests: a temporary folder, images written into it, a
// producer over it and a frame's NV12 bytes.

#include <gtest/gtest.h>

#include <FreeImage.h>
#include <filesystem>
#include <fstream>
#include <future>

#include "engine/foundation/image/image_library_bridge.h"
#include "platform/capture/capture_test_support.h"
#include "platform/capture/image_sequence_producer.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host::image_sequence_producer_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed afterwards.
class TemporaryFolder {
 public:
  // The test name, process id and counter keep folders apart, also when one test makes several.
  // Anything left under the same name is removed first. It must be constructed while a test is
  // running, since current_test_info() is null otherwise.
  TemporaryFolder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ =
        fs::temp_directory_path() / (std::string("velmar_images_") + test->name() + "_" +
                                     std::to_string(::getpid()) + "_" + std::to_string(counter_++));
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
inline RgbImage pattern(int width, int height, int seed) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * width + x);
      // The casts wrap modulo 256: x = 33 with seed 4 gives 231 + 124 = 355, stored as 99.
      p[0] = static_cast<uint8_t>(x * 7 + seed * 31);
      p[1] = static_cast<uint8_t>(y * 5 + seed * 17);
      p[2] = static_cast<uint8_t>((x ^ y) + seed * 3);
    }
  }
  return image;
}

// Writes PNG data whatever the path's extension. The library user is declared first so that it
// outlives the bitmap.
inline void writePng(const RgbImage& image, const std::string& path) {
  zentavio::common_code::FreeImageUser imageLibrary;
  velmar::Layer<unsigned char> layer(image.width, image.height, image.pixels.data(),
                                     velmar::BufferType::Rgb);
  FIBITMAP* bitmap = velmar::toImageLibraryBitmap(layer);
  ASSERT_NE(bitmap, nullptr);
  // The bridge's bitmaps hold the top row first; the library's files want the bottom row first.
  FreeImage_FlipVertical(bitmap);
  // The result is kept until the bitmap is unloaded, because a failed ASSERT returns at once and
  // would leak it.
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_DEFAULT) != 0;
  FreeImage_Unload(bitmap);
  ASSERT_TRUE(saved) << path;
}

// Binary mode and the string's own length let damaged image bytes, zeros included, through
// unchanged.
inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A failed creation is reported with its reason but does not stop the test, so callers check for
// null before using the producer.
inline std::shared_ptr<ImageSequenceProducer> make(const std::string& folder, double rate = 30.0,
                                                   std::optional<double> fov = std::nullopt) {
  std::string reason;
  auto producer = ImageSequenceProducer::create({folder, rate, fov}, &reason);
  EXPECT_NE(producer, nullptr) << reason;
  return producer;
}

// Clearing the low bit crops an odd last column or row, while the stride stays that of the full
// row: a 33 pixel wide image converts 32 pixels out of every 99 bytes.
inline std::vector<uint8_t> nv12Of(const RgbImage& image) {
  std::vector<uint8_t> nv12(nv12ByteSize(image.width & ~1, image.height & ~1));
  rgbToNv12(image.pixels.data(), image.width & ~1, image.height & ~1,
            static_cast<std::ptrdiff_t>(image.width) * 3, nv12.data());
  return nv12;
}

}  // namespace zentavio::platform::host::image_sequence_producer_test
