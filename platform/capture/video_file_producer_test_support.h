/*
 * Supplies producer tests with pictures whose every pixel is computable. pattern derives an RGB
 * image from a seed, writeVideo encodes a list of them under a path from TemporaryFolder, and make
 * opens that path as a producer. The two lumaOf overloads bring a produced NV12 frame and a source
 * image to the same form, so they can be compared byte by byte. The folder object must outlive the
 * use of its files.
 */
#pragma once

// Video files for the producer's tests: a temporary folder, videos written into it, a producer
// over one and the luma of a frame.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/capture/camera_choice.h"
#include "platform/capture/capture_test_support.h"
#include "platform/capture/image_sequence_producer.h"
#include "platform/capture/synthetic_producer.h"
#include "platform/capture/test_video_writer.h"
#include "platform/capture/video_file_producer.h"

namespace zentavio::platform::host::video_file_producer_test {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary directory, removed afterwards.
class TemporaryFolder {
 public:
  // The process id separates test processes and the counter separates folders within one; clearing
  // first drops leftovers of an earlier process with the same id.
  TemporaryFolder()
      : path_(fs::temp_directory_path() /
              ("velmar_video_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// Values wrap modulo 256. With seed 1 the pixel at x 10, y 20 is (30 + 29, 40 + 11, 15 + 5) = (59,
// 51, 20).
inline RgbImage pattern(int width, int height, int seed) {
  RgbImage image{width, height, std::vector<uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = image.pixels.data() + 3 * (static_cast<std::size_t>(y) * width + x);
      p[0] = static_cast<uint8_t>(x * 3 + seed * 29);
      p[1] = static_cast<uint8_t>(y * 2 + seed * 11);
      p[2] = static_cast<uint8_t>((x + y) / 2 + seed * 5);
    }
  }
  return image;
}

// A failed ASSERT leaves only this function, so the caller goes on. The first frame sets the
// video's size: the others must match it, and an empty list throws from at(0).
inline void writeVideo(const std::string& path, const std::vector<RgbImage>& frames,
                       TestVideoCodec codec, int rateNumerator = 25, int rateDenominator = 1) {
  std::string reason;
  auto writer = TestVideoWriter::open(path, frames.at(0).width, frames.at(0).height, rateNumerator,
                                      rateDenominator, codec, &reason);
  ASSERT_NE(writer, nullptr) << reason;
  for (const RgbImage& frame : frames) {
    ASSERT_TRUE(writer->write(frame.pixels.data(), frame.width * 3, &reason)) << reason;
  }
  ASSERT_TRUE(writer->close(&reason)) << reason;
}

inline std::vector<RgbImage> patterns(int count, int width, int height) {
  std::vector<RgbImage> frames;
  for (int k = 0; k < count; ++k) frames.push_back(pattern(width, height, k));
  return frames;
}

// Records a failure but still returns the null producer, so check before dereferencing.
inline std::shared_ptr<VideoFileProducer> make(const std::string& path,
                                               std::optional<double> fov = std::nullopt) {
  std::string reason;
  auto producer = VideoFileProducer::create({path, fov}, &reason);
  EXPECT_NE(producer, nullptr) << reason;
  return producer;
}

inline std::vector<uint8_t> lumaOf(const std::vector<uint8_t>& nv12, int width, int height) {
  return {nv12.begin(), nv12.begin() + static_cast<std::ptrdiff_t>(width) * height};
}

// The stride comes from the image's own width, so a smaller width and height take the top left
// corner; larger ones would read past the pixels.
inline std::vector<uint8_t> lumaOf(const RgbImage& image, int width, int height) {
  std::vector<uint8_t> nv12(nv12ByteSize(width, height));
  rgbToNv12(image.pixels.data(), width, height, static_cast<std::ptrdiff_t>(image.width) * 3,
            nv12.data());
  return lumaOf(nv12, width, height);
}

}  // namespace zentavio::platform::host::video_file_producer_test
