/*
 * Decodes an LZMA file chunk by chunk into a uniquely named temporary file, then opens that file
 * as an input stream. The constructor does all the work: it creates the file, lets the decoding
 * loop fill it through a raw descriptor, and opens the stream only after that descriptor has
 * closed without error. Failures leave a message and a bad stream state for the caller to inspect.
 * The path doubles as the ownership mark: while it is non-empty, the destructor has a file to
 * remove.
 */
#include "engine/recognition/temp_decompressed_file.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "common/file_system.h"

namespace velmar {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 16;

// A write may take only part of the data: of 65536 bytes it may accept 40000, and the next pass
// sends the other 25536. An interrupted call is retried, while a zero result counts as failure so
// the loop cannot spin. Size 0 succeeds at once, as when a decoder call yields no output.
bool writeAll(int descriptor, const uint8_t* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(descriptor, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

TempDecompressedFile::TempDecompressedFile(const std::string& sourcePath,
                                           uint64_t maxDecompressedBytes)
    : maxDecompressedBytes_(std::min(maxDecompressedBytes, kMaxDecompressedBytes)) {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  std::string pattern =
      ((error ? std::filesystem::path("/tmp") : folder) / "velmar_ztc_XXXXXX").string();
  // mkstemp replaces the X's in the pattern's own buffer and creates the file in the same step, so
  // two objects decoding one source get separate files.
  const int descriptor = ::mkstemp(pattern.data());
  if (descriptor < 0) {
    failure_ = std::string("cannot have a temporary file: ") + std::strerror(errno);
    stream_.setstate(std::ios::badbit);
    return;
  }
  path_ = pattern;
  decoded_ = decode(sourcePath, descriptor);
  // Closing can still report a write error, so success depends on it too. The message is set only
  // if decoding succeeded, which keeps an earlier, more precise one.
  const bool closed = ::close(descriptor) == 0;
  if (decoded_ && !closed) failure_ = "cannot be written to a temporary file";
  decoded_ = decoded_ && closed;
  if (!decoded_) {
    zentavio::common_code::removePath(path_);
    // An empty path tells the destructor that nothing is left to remove.
    path_.clear();
    stream_.setstate(std::ios::badbit);
    return;
  }
  stream_.open(path_, std::ios::in | std::ios::binary);
}

TempDecompressedFile::~TempDecompressedFile() {
  stream_.close();
  if (!path_.empty()) zentavio::common_code::removePath(path_);
}

bool TempDecompressedFile::decode(const std::string& sourcePath, int descriptor) {
  std::unique_ptr<std::FILE, FileCloser> source(std::fopen(sourcePath.c_str(), "rb"));
  if (!source) {
    failure_ = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (::fstat(::fileno(source.get()), &status) != 0 || status.st_size < 0) {
    failure_ = std::string("cannot be examined: ") + std::strerror(errno);
    return false;
  }
  // A small source cannot hold a large collection: what a collection holds barely compresses.
  const uint64_t sourceBytes = static_cast<uint64_t>(status.st_size);
  // With these constants the threshold is (1024 - 64) / 8 = 120 MiB. A 1 MiB source gets 64 + 8 =
  // 72 MiB; from 120 MiB up the limit stays as it was, and the multiplication cannot overflow.
  if (sourceBytes < (kMaxDecompressedBytes - kDecompressedAllowanceBytes) / kMaxInflationRatio) {
    maxDecompressedBytes_ = std::min(maxDecompressedBytes_,
                                     kDecompressedAllowanceBytes + kMaxInflationRatio * sourceBytes);
  }
  lzma_stream coder = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&coder, kMaxDecoderMemoryBytes) != LZMA_OK) {
    failure_ = "cannot be decoded: no decoder";
    return false;
  }
  std::vector<uint8_t> input(kBufferBytes);
  std::vector<uint8_t> output(kBufferBytes);
  lzma_action action = LZMA_RUN;
  lzma_ret result = LZMA_OK;
  bool ok = true;
  uint64_t declared = UINT64_MAX;
  bool headerChecked = false;
  while (ok) {
    if (coder.avail_in == 0 && action == LZMA_RUN) {
      coder.next_in = input.data();
      coder.avail_in = std::fread(input.data(), 1, input.size(), source.get());
      if (std::ferror(source.get())) {
        failure_ = "cannot be read";
        ok = false;
        break;
      }
      // LZMA_FINISH ends refilling and tells the decoder that no more input will come, so a
      // truncated source ends in LZMA_BUF_ERROR instead of looping forever.
      if (std::feof(source.get())) action = LZMA_FINISH;
      if (coder.total_in == 0 && coder.avail_in >= kLzmaHeaderBytes) {
        uint64_t size = 0;  // little-endian after the 5 property bytes
        // Starts at the highest byte: bytes 5 to 7 of 00 00 10 with zeros after them give
        // 0x100000, or 1 MiB.
        for (int i = 12; i >= 5; --i) size = (size << 8) | input[static_cast<std::size_t>(i)];
        declared = size;
      }
    }
    coder.next_out = output.data();
    coder.avail_out = output.size();
    result = lzma_code(&coder, action);
    // The header's decoded size (all ones: not declared), once the decoder took the header as
    // LZMA's: more than the limit stops before more than one buffer is decoded.
    if (!headerChecked && coder.total_in >= kLzmaHeaderBytes &&
        (result == LZMA_OK || result == LZMA_STREAM_END)) {
      headerChecked = true;
      if (declared != UINT64_MAX && declared > maxDecompressedBytes_) {
        failure_ = "declares " + std::to_string(declared) +
                   " decompressed bytes, more than its size allows (" +
                   std::to_string(maxDecompressedBytes_) + ")";
        ok = false;
        break;
      }
    }
    const std::size_t produced = output.size() - coder.avail_out;
    decodedBytes_ += produced;
    // Tested before writing, so the file never outgrows the limit, though the count may pass it by
    // up to one buffer.
    if (decodedBytes_ > maxDecompressedBytes_) {
      failure_ = "decompresses to more than " + std::to_string(maxDecompressedBytes_) + " bytes";
      ok = false;
      break;
    }
    if (!writeAll(descriptor, output.data(), produced)) {
      failure_ = "cannot be written to a temporary file";
      ok = false;
    }
    if (result == LZMA_STREAM_END) break;
    // Requiring ok here keeps a write failure's message from being replaced.
    if (result != LZMA_OK && ok) {
      ok = false;
      switch (result) {
        case LZMA_FORMAT_ERROR:
          notLzma_ = true;
          failure_ = "is not LZMA data";
          break;
        case LZMA_MEMLIMIT_ERROR:
        case LZMA_OPTIONS_ERROR:
          // Refused at its header, before a byte came out: most likely another kind of file.
          notLzma_ = decodedBytes_ == 0;
          failure_ = notLzma_ ? "is not LZMA data" : "needs more decoder memory than allowed";
          break;
        case LZMA_BUF_ERROR:
          failure_ = "is cut short";
          break;
        default:
          failure_ = "is damaged LZMA data";
          break;
      }
    }
  }
  // Loop failures break rather than return, so the decoder's memory is released here.
  lzma_end(&coder);
  return ok && result == LZMA_STREAM_END;
}

}  // namespace velmar
