#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/network/http_header.h"
#include "sdk/network/transfer_guard.h"

namespace zentavio::common_code {

// One part of a request body, or one part of a multipart response.
struct BodyPart {
  HeaderMap headers;
  std::vector<char> data;
};

// What one HTTP request asks for. Shared by its creator, the session queue and the transfer
// that performs it; not changed once handed to the network layer.
class NetworkRequest {
 public:
  static constexpr int32_t kMethodPost = 1;  // every other method value is sent as GET

  NetworkRequest(std::string url, int32_t method, std::shared_ptr<HeaderMap> headers,
                 std::shared_ptr<std::vector<BodyPart>> parts);

  int64_t getConnectTimeout() const { return connectTimeout_; }
  // Seconds allowed for the whole transfer; 0 means no limit.
  int64_t getTimeout() const { return timeout_; }
  int32_t getMethod() const { return method_; }
  const std::string& getUrl() const { return url_; }
  const std::shared_ptr<HeaderMap>& getHeaders() const { return headers_; }
  const std::shared_ptr<std::vector<BodyPart>>& getParts() const { return parts_; }

  // Seconds allowed for the connection and TLS handshake.
  void setConnectTimeout(int64_t seconds) { connectTimeout_ = seconds; }
  // What a server may make the transfer cost besides the time-outs above: a stalled or
  // dripping answer ends, and the body is bounded.
  const TransferLimits& getLimits() const { return limits_; }
  void setLimits(const TransferLimits& limits) { limits_ = limits; }

  bool hasBody() const { return parts_ && !parts_->empty(); }
  bool hasSeveralParts() const { return parts_ && parts_->size() >= 2; }

 private:
  int64_t connectTimeout_ = 2;
  int64_t timeout_ = 0;
  TransferLimits limits_;
  int32_t method_;
  std::string url_;
  std::shared_ptr<HeaderMap> headers_;  // never null
  std::shared_ptr<std::vector<BodyPart>> parts_;
};

}  // namespace zentavio::common_code
