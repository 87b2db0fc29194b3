#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmar::fuzz {

// Splits a fuzz input into leading control values and the rest: reads past the end give
// zeros, so every input drives the target somewhere.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  uint8_t takeByte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t takeUint16() {
    const uint16_t low = takeByte();
    return static_cast<uint16_t>(low | (takeByte() << 8));
  }
  const uint8_t* rest() const { return data_ + position_; }
  std::size_t restSize() const { return size_ - position_; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The bytes in a new file of the temporary folder, removed with the object; for readers that
// open a path. An empty path() means the file could not be written, which aborts the run: a
// target that silently tests nothing must not pass.
class TemporaryInputFile {
 public:
  TemporaryInputFile(const uint8_t* data, std::size_t size, const char* suffix = "") {
    std::string pattern = std::string("/tmp/velmar_fuzz_XXXXXX") + suffix;
    const int descriptor = mkstemps(pattern.data(), static_cast<int>(std::strlen(suffix)));
    if (descriptor < 0) std::abort();
    std::size_t written = 0;
    while (written < size) {
      const ssize_t step = write(descriptor, data + written, size - written);
      if (step <= 0) std::abort();
      written += static_cast<std::size_t>(step);
    }
    close(descriptor);
    path_ = pattern;
  }
  TemporaryInputFile(const TemporaryInputFile&) = delete;
  TemporaryInputFile& operator=(const TemporaryInputFile&) = delete;
  ~TemporaryInputFile() { std::remove(path_.c_str()); }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace velmar::fuzz
