#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zentavio::platform::host {

enum class TestVideoCodec { Ffv1, Mpeg4, H264 };

// Writes RGB frames as a video for tests and sample data (libavcodec; in
// velmar_video_test_support): FFV1 (lossless), MPEG-4 or H.264 (when this libavcodec has an
// encoder for it), in the container the file name selects (".mkv", ".avi", ".mp4", ...),
// with BT.601 video-range 4:2:0 pictures converted by rgbToNv12 (odd sides repeat the last
// column or row for the chroma), so that an FFV1 file decodes to exactly rgbToNv12's planes.
class TestVideoWriter {
 public:
  // Null with a reason when the file or the encoder cannot be opened.
  static std::unique_ptr<TestVideoWriter> open(const std::string& path, int width, int height,
                                               int rateNumerator, int rateDenominator,
                                               TestVideoCodec codec, std::string* reason);
  ~TestVideoWriter();

  // Appends one width x height RGB frame, rows `stride` bytes apart.
  bool write(const uint8_t* rgb, std::ptrdiff_t stride, std::string* reason = nullptr);
  // The next packet the encoder gives is written with its payload zeroed: the container stays
  // sound. FFV1 reads such a packet as a frame that needs the key frame before it, so at the
  // start of a file it does not decode.
  void damageNextPacket();
  // Flushes the encoder and writes the trailer; the destructor closes without checking.
  bool close(std::string* reason = nullptr);

 private:
  struct State;
  TestVideoWriter();
  bool encode(bool flush, std::string* reason);

  std::unique_ptr<State> state_;
};

}  // namespace zentavio::platform::host
