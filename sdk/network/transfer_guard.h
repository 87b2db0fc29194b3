#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zentavio::common_code {

// How much a server may make one transfer cost. A transfer slower than
// `lowSpeedBytesPerSecond` for `lowSpeedSeconds` ends (a stall after the headers included); a
// resource of at most `smallResourceBytes` (by its announced length, or by what arrived when
// none was announced) must arrive within `smallResourceSeconds`; no body grows past
// `maxBodyBytes`, checked against "Content-Length" before a byte is kept and while bytes
// arrive. The defaults suit a phone on a slow network; tests set small ones.
struct TransferLimits {
  static constexpr int64_t kDefaultMaxBodyBytes = 50 * 1024 * 1024;
  static constexpr int64_t kDefaultLowSpeedBytesPerSecond = 1024;
  static constexpr int64_t kDefaultLowSpeedSeconds = 30;
  static constexpr int64_t kDefaultSmallResourceBytes = 1024 * 1024;
  static constexpr int64_t kDefaultSmallResourceSeconds = 120;

  int64_t maxBodyBytes = kDefaultMaxBodyBytes;
  int64_t lowSpeedBytesPerSecond = kDefaultLowSpeedBytesPerSecond;
  int64_t lowSpeedSeconds = kDefaultLowSpeedSeconds;
  int64_t smallResourceBytes = kDefaultSmallResourceBytes;
  int64_t smallResourceSeconds = kDefaultSmallResourceSeconds;
};

// Holds one libcurl easy handle's transfers to their TransferLimits and notices a response
// that ends inside its header section (libcurl reports that as a success). The owner calls
// `begin` before each perform, feeds it the header lines, body sizes and progress reports
// from libcurl's callables, and passes the result through `finish`. Used by the transfer's
// thread alone.
class TransferGuard {
 public:
  explicit TransferGuard(TransferLimits limits = {}) : limits_(limits) {}

  void setLimits(const TransferLimits& limits) { limits_ = limits; }
  const TransferLimits& limits() const { return limits_; }

  // Sets the handle's low-speed limit and maximum file size (a CURL*).
  void applyTo(void* handle) const;
  // Starts the clock and forgets the last transfer.
  void begin();
  // One raw header line as libcurl hands it over.
  void noteHeaderLine(const char* data, std::size_t size);
  // False when `bytes` more would take the body past its bound; the owner then returns 0 from
  // its write callable and libcurl ends the transfer.
  bool acceptBody(std::size_t bytes);
  // True when a small resource has taken too long; the owner aborts from its progress
  // callable.
  bool overdue(int64_t downloadTotal, int64_t downloaded);
  // libcurl's result of the transfer, corrected: a transfer this guard ended gets the
  // matching libcurl code (file size exceeded, timed out) and text; a success without the end
  // of the header section becomes CURLE_PARTIAL_FILE. The text goes to `errorBuffer` when the
  // result changes.
  int finish(int result, char* errorBuffer, std::size_t errorBufferSize) const;
  // True when the last transfer was ended by this guard (not by its owner's cancel).
  bool endedTransfer() const { return ended_ != Ended::No; }

 private:
  enum class Ended { No, TooLarge, TooSlow };

  TransferLimits limits_;
  std::chrono::steady_clock::time_point started_;
  uint64_t bodyBytes_ = 0;
  bool headerSectionOpen_ = false;
  bool headerSectionEnded_ = false;
  Ended ended_ = Ended::No;
};

}  // namespace zentavio::common_code
