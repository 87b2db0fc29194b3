#include "sdk/network/network_session.h"

#include <curl/curl.h>

#include <utility>

namespace zentavio::common_code {

NetworkSession::NetworkSession(NetworkOperationCallbackInterface* owner)
    : NetworkOperation(owner),
      transfer_(
          nullptr,
          [this](const char* data, std::size_t size, std::size_t count) {
            return receiveBody(data, size, count);
          },
          [this](const char* data, std::size_t size, std::size_t count) {
            return receiveHeader(data, size, count);
          },
          [this](double, double, double, double) { return cancelled_.load() ? 1 : 0; }) {}

NetworkSession::~NetworkSession() { close(); }

bool NetworkSession::start() {
  // The new thread's loop reads the flag under the queue lock, so it waits until it is set. A
  // second start must not wait on the running loop: it only answers false.
  std::lock_guard queue(queueMutex_);
  if (!NetworkOperation::start()) return false;  // started before: leave the flag alone
  sessionRunning_ = true;
  return true;
}

void NetworkSession::close() {
  if (onOwnThread()) NetworkOperation::close();  // raises the resource-deadlock error
  if (working_.load()) cancelled_.exchange(true);
  {
    std::lock_guard queue(queueMutex_);
    sessionRunning_ = false;
    wakePending_ = true;
  }
  queueCondition_.notify_all();
  NetworkOperation::close();
}

void NetworkSession::enqueue(std::shared_ptr<NetworkRequest> request, ResponseCallable onResponse,
                             ErrorCallable onError) {
  {
    std::lock_guard queue(queueMutex_);
    queue_.push_back(Entry{std::move(request), std::move(onResponse), std::move(onError)});
    wakePending_ = true;
  }
  queueCondition_.notify_all();
}

void NetworkSession::run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      std::unique_lock queue(queueMutex_);
      if (!sessionRunning_) break;
      queueCondition_.wait(queue, [this] { return wakePending_; });
      batch.swap(queue_);
      wakePending_ = false;
    }
    working_.exchange(true);
    for (Entry& entry : batch) {
      perform(entry);
      endTransfer(transfer_);
      entry = Entry{};  // its callables are released here, on the session's thread
    }
    batch.clear();
    working_.exchange(false);
  }
}

void NetworkSession::perform(Entry& entry) {
  // A cancelled session sends nothing until clearCancel: the request would be aborted at its
  // first progress report anyway.
  if (cancelled_.load() || !entry.request) return;
  transfer_.setRequest(entry.request);
  transfer_.configure();
  int32_t statusCode = 0;
  int result = transfer_.perform(statusCode);
  if (cancelled_.load()) return;
  std::string errorText = transfer_.errorText();
  std::shared_ptr<ResponseBody> body;
  if (result == 0 && entry.onResponse) {
    body = makeResponseBody(headers_, bodyBuffer_);
    if (std::string damage = responseBodyError(*body); !damage.empty()) {
      result = CURLE_WEIRD_SERVER_REPLY;
      errorText = std::move(damage);
    }
  }
  if (result != 0) {
    if (!entry.onError) return;
    auto underlying =
        std::make_unique<sdk::Error>(result, NetworkError::kImplementationDomain, errorText);
    entry.onError(
        NetworkError(NetworkError::kRequestFailed, kRequestFailedMessage, std::move(underlying)));
    return;
  }
  if (!entry.onResponse) return;
  HTTPResponse response;
  response.statusCode = statusCode;
  response.totalTime = transfer_.timings().total;
  response.date = responseDate(headers_);
  response.body = std::move(body);
  response.bodyKind = response.body->kind;
  entry.onResponse(this, response);
}

}  // namespace zentavio::common_code
