/*
 * Bounds a transfer by size and time and corrects its final result. Part of the work is left to
 * libcurl through options on the handle; the rest is state that begin resets, that the header,
 * body and progress calls update, and that finish reads once the transfer is over.
 */
#include "sdk/network/transfer_guard.h"

#include <curl/curl.h>

#include <cstdio>

namespace zentavio::common_code {

void TransferGuard::applyTo(void* handle) const {
  CURL* curl = static_cast<CURL*>(handle);
  if (curl == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                   static_cast<long>(limits_.lowSpeedBytesPerSecond));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits_.lowSpeedSeconds));
  // libcurl refuses an announced length above this before the body starts.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.maxBodyBytes));
}

void TransferGuard::begin() {
  started_ = std::chrono::steady_clock::now();
  bodyBytes_ = 0;
  headerSectionOpen_ = false;
  headerSectionEnded_ = false;
  ended_ = Ended::No;
}

void TransferGuard::noteHeaderLine(const char* data, std::size_t size) {
  const bool blank =
      (size == 2 && data[0] == '\r' && data[1] == '\n') || (size == 1 && data[0] == '\n');
  if (blank) {
    // Only a blank line that closes an open section counts, so finish can tell a whole head from
    // one cut short.
    if (headerSectionOpen_) headerSectionEnded_ = true;
    headerSectionOpen_ = false;
    return;
  }
  // A status line opens a section: an interim answer (100 Continue) is followed by another.
  if (!headerSectionOpen_) {
    headerSectionOpen_ = true;
    headerSectionEnded_ = false;
  }
}

bool TransferGuard::acceptBody(std::size_t bytes) {
  // Subtracting avoids the overflow that adding a huge size could cause; the second test covers a
  // count already above the limit, where the subtraction itself would wrap. With a limit of 16 and
  // 10 bytes taken, 6 more pass and 7 are refused.
  if (bytes > static_cast<uint64_t>(limits_.maxBodyBytes) - bodyBytes_ ||
      bodyBytes_ > static_cast<uint64_t>(limits_.maxBodyBytes)) {
    ended_ = Ended::TooLarge;
    return false;
  }
  bodyBytes_ += bytes;
  return true;
}

bool TransferGuard::overdue(int64_t downloadTotal, int64_t downloaded) {
  // Without an announced length the bytes so far decide, so a growing body leaves this rule once
  // it passes smallResourceBytes.
  const int64_t size = downloadTotal > 0 ? downloadTotal : downloaded;
  if (size > limits_.smallResourceBytes) return false;
  if (std::chrono::steady_clock::now() - started_ <
      std::chrono::seconds(limits_.smallResourceSeconds)) {
    return false;
  }
  ended_ = Ended::TooSlow;
  return true;
}

int TransferGuard::finish(int result, char* errorBuffer, std::size_t errorBufferSize) const {
  const auto write = [&](int code, const std::string& text) {
    if (errorBuffer != nullptr && errorBufferSize > 0) {
      std::snprintf(errorBuffer, errorBufferSize, "%s", text.c_str());
    }
    return code;
  };
  // An abort by this guard reaches libcurl as a callback failure, so the recorded reason replaces
  // that code; a success is not overridden by it.
  if (result != CURLE_OK && ended_ == Ended::TooLarge) {
    return write(CURLE_FILESIZE_EXCEEDED, "Maximum file size exceeded: the body passed " +
                                              std::to_string(limits_.maxBodyBytes) + " bytes");
  }
  if (result != CURLE_OK && ended_ == Ended::TooSlow) {
    return write(CURLE_OPERATION_TIMEDOUT,
                 "Operation timed out: a resource of at most " +
                     std::to_string(limits_.smallResourceBytes) + " bytes took more than " +
                     std::to_string(limits_.smallResourceSeconds) + " seconds");
  }
  if (result == CURLE_OK && !headerSectionEnded_) {
    return write(CURLE_PARTIAL_FILE, "The response ended inside its header section");
  }
  return result;
}

}  // namespace zentavio::common_code
