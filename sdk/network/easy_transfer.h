#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sdk/network/connection_share.h"
#include "sdk/network/network_request.h"
#include "sdk/network/transfer_guard.h"

struct curl_slist;

namespace zentavio::common_code {

// A libcurl transfer and the request it performs. Built once per network operation with fixed
// options (verified TLS, no signals, HTTP errors delivered as responses, the three callables
// below); `configure` applies a request's options on top, so one object can perform many
// requests. Each transfer after the first runs on a fresh easy handle, so nothing of an earlier
// answer reaches the next transfer, while the connections stay cached in a ConnectionShare.
// Each transfer is held to its request's TransferLimits: a stalled or dripping answer, a body
// past its bound and an answer cut inside its header section end as failures. Used by one
// thread at a time.
class EasyTransfer {
 public:
  // Receives body bytes or one header line: data, item size, item count; returns the bytes
  // consumed (their product, or libcurl aborts).
  using DataCallable = std::function<std::size_t(const char*, std::size_t, std::size_t)>;
  // Download total, downloaded, upload total, uploaded; non-zero aborts the transfer.
  using ProgressCallable = std::function<int(double, double, double, double)>;

  struct Timings {
    double total = 0.0;      // seconds of the whole transfer
    double connect = 0.0;    // seconds until the connection stood
    double firstByte = 0.0;  // seconds until the first response byte
  };

  static constexpr std::size_t kErrorBufferSize = 256;
  // The error text of a POST with two or more parts, which is refused without a transfer.
  static constexpr const char* kSeveralPartsText = "several body parts are not supported";

  EasyTransfer(std::shared_ptr<NetworkRequest> request, DataCallable write, DataCallable header,
               ProgressCallable progress);
  ~EasyTransfer();
  EasyTransfer(const EasyTransfer&) = delete;
  EasyTransfer& operator=(const EasyTransfer&) = delete;

  void setRequest(std::shared_ptr<NetworkRequest> request) { request_ = std::move(request); }
  const std::shared_ptr<NetworkRequest>& getRequest() const { return request_; }

  // Applies the request's time-outs, URL, method, header list and body (to a fresh handle when
  // the current one has performed a transfer).
  void configure();
  // Runs the transfer (configured first when `configure` was not called since the last
  // transfer): libcurl's result code (0 on success) and the HTTP status in
  // `statusCode` (0 when no response came). A POST with several parts is refused with
  // CURLE_BAD_FUNCTION_ARGUMENT and kSeveralPartsText, before anything is sent.
  int perform(int32_t& statusCode);
  // The error text of the last failed perform.
  std::string errorText() const { return errorBuffer_; }
  Timings timings() const;
  // Frees the header list; with `resetOptions` also replaces the handle by a fresh one with the
  // fixed options.
  void reset(bool resetOptions);

 private:
  struct Trampolines;  // libcurl's C callbacks, forwarding to the callables
  void setFixedOptions();
  void renewHandle();
  void setHeaderList();
  void freeHeaderList();

  std::shared_ptr<NetworkRequest> request_;
  ConnectionShare connections_;  // outlives handle_
  void* handle_ = nullptr;       // CURL*
  bool performed_ = false;       // handle_ has performed a transfer
  curl_slist* headerList_ = nullptr;
  char errorBuffer_[kErrorBufferSize] = {};
  TransferGuard guard_;
  DataCallable write_;
  DataCallable header_;
  ProgressCallable progress_;
};

// A scoped libcurl easy handle, for percent-encoding.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  // The text percent-encoded by libcurl; empty when libcurl fails.
  std::string escape(const std::string& text) const;

 private:
  void* handle_;  // CURL*
};

}  // namespace zentavio::common_code
