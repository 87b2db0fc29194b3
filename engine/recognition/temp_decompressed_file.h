#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

namespace velmar {

// An LZMA-compressed file (the ".lzma" form: 5 property bytes, 8 size bytes, LZMA data)
// decoded into a temporary file of its own in the system's temporary folder, and opened for
// reading. The stream's state is bad when the source cannot be read, is not LZMA data, is
// cut short, needs more decoder memory than kMaxDecoderMemoryBytes, or decodes to more than
// its limit (a decompression bomb must not fill the disk, nor the memory of its reader). The
// limit is kMaxDecompressedBytes, and for a small source less: kDecompressedAllowanceBytes
// plus kMaxInflationRatio times the source's size. What a collection holds (encoded images,
// descriptors, key points) shrinks by a small factor at most, so only a bomb reaches it. A
// size the header declares beyond the limit is refused once the decoder has taken the header,
// before a byte is written. The
// temporary file is removed on destruction, and at once when decoding fails. Used by one
// thread.
class TempDecompressedFile {
 public:
  static constexpr uint64_t kMaxDecompressedBytes = uint64_t{1} << 30;
  static constexpr uint64_t kMaxDecoderMemoryBytes = uint64_t{1} << 28;
  static constexpr uint64_t kDecompressedAllowanceBytes = uint64_t{64} << 20;
  static constexpr uint64_t kMaxInflationRatio = 8;
  static constexpr std::size_t kLzmaHeaderBytes = 13;

  // maxDecompressedBytes lowers the limit (for tests); it never raises it.
  explicit TempDecompressedFile(const std::string& sourcePath,
                                uint64_t maxDecompressedBytes = kMaxDecompressedBytes);
  TempDecompressedFile(const TempDecompressedFile&) = delete;
  TempDecompressedFile& operator=(const TempDecompressedFile&) = delete;
  ~TempDecompressedFile();

  std::istream& stream() { return stream_; }
  bool decoded() const { return decoded_; }
  // The temporary file's path; empty when none could be created.
  const std::string& path() const { return path_; }
  uint64_t decodedBytes() const { return decodedBytes_; }
  // The limit this source was decoded under.
  uint64_t limit() const { return maxDecompressedBytes_; }
  // Why decoding failed, for the caller's error ("is not LZMA data", "is cut short", ...);
  // empty when it succeeded.
  const std::string& failure() const { return failure_; }
  // True when the source was refused at its LZMA header, before a byte was decoded (most
  // likely another kind of file).
  bool notLzma() const { return notLzma_; }

 private:
  bool decode(const std::string& sourcePath, int descriptor);

  uint64_t maxDecompressedBytes_;
  std::string path_;
  std::ifstream stream_;
  bool decoded_ = false;
  uint64_t decodedBytes_ = 0;
  std::string failure_;
  bool notLzma_ = false;
};

}  // namespace velmar
