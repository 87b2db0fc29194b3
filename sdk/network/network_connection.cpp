/*
 * Runs one HTTP request on the connection's own thread and reports how it ended. open() stores the
 * callables and starts the thread; run() performs the transfer, chooses between response and
 * error, and tells the owner last. cancel() and close() may come from other threads, so they leave
 * their reason under a mutex for run() to pick up.
 */
#include "sdk/network/network_connection.h"

#include <curl/curl.h>

#include <utility>

namespace zentavio::common_code {

// The request is copied into request_ before std::move hands it to transfer_; members are
// initialised in their declared order, so swapping the two could leave request_ null.
NetworkConnection::NetworkConnection(std::shared_ptr<NetworkRequest> request,
                                     NetworkOperationCallbackInterface* owner)
    : NetworkOperation(owner),
      request_(request),
      transfer_(
          std::move(request),
          [this](const char* data, std::size_t size, std::size_t count) {
            return receiveBody(data, size, count);
          },
          [this](const char* data, std::size_t size, std::size_t count) {
            return receiveHeader(data, size, count);
          },
          [this](double, double, double, double) { return shouldAbort() ? 1 : 0; }) {}

NetworkConnection::~NetworkConnection() {
  if (!onOwnThread()) NetworkOperation::close();
}

void NetworkConnection::cancel() {
  {
    std::lock_guard lock(reasonMutex_);
    reason_ = kCanceledReason;
  }
  NetworkOperation::cancel();
}

void NetworkConnection::close() {
  // When the reaper closes a finished connection, working_ is already false, so no reason is
  // stored.
  if (working_.load()) {
    {
      std::lock_guard lock(reasonMutex_);
      reason_ = kClosedReason;
    }
    cancelled_.exchange(true);
  }
  NetworkOperation::close();
}

void NetworkConnection::open(ResponseCallable onResponse, ErrorCallable onError) {
  if (opened_.exchange(true)) return;
  onResponse_ = std::move(onResponse);
  onError_ = std::move(onError);
  NetworkOperation::start();
}

void NetworkConnection::run() {
  transfer_.configure();
  working_.exchange(true);
  int32_t statusCode = 0;
  int result = transfer_.perform(statusCode);
  working_.exchange(false);
  std::string errorText = transfer_.errorText();
  std::shared_ptr<ResponseBody> body;
  if (result == 0 && !detached_.load() && !cancelled_.load() && onResponse_) {
    // Parsed before the branches below because a damaged body turns a successful transfer into an
    // error.
    body = makeResponseBody(headers_, bodyBuffer_);
    if (std::string damage = responseBodyError(*body); !damage.empty()) {
      result = CURLE_WEIRD_SERVER_REPLY;
      errorText = std::move(damage);
    }
  }
  if (!detached_.load()) {
    if (result != 0) {
      if (onError_) {
        std::string message;
        {
          std::lock_guard lock(reasonMutex_);
          message = reason_.empty() ? kRequestFailedMessage : reason_;
        }
        auto underlying =
            std::make_unique<sdk::Error>(result, NetworkError::kImplementationDomain, errorText);
        onError_(NetworkError(NetworkError::kRequestFailed, message, std::move(underlying)));
      }
    } else if (!cancelled_.load() && onResponse_) {
      HTTPResponse response;
      response.statusCode = statusCode;
      response.date = responseDate(headers_);
      response.body = std::move(body);
      response.bodyKind = response.body->kind;
      onResponse_(response);
    }
  }
  endTransfer(transfer_);
  // Last, since the owner may have this object joined and released from here on.
  if (owner_ != nullptr) owner_->operationFinished(this);
}

}  // namespace zentavio::common_code
