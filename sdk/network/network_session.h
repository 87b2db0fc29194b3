#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/network/easy_transfer.h"
#include "sdk/network/http_response.h"
#include "sdk/network/network_error.h"
#include "sdk/network/network_operation.h"
#include "sdk/network/network_request.h"

namespace zentavio::common_code {

// A long-lived operation: one thread performs the queued requests in batches, one after
// another, with one easy handle (so requests to one host reuse its connection), and calls each
// request's response or error callable on that thread. Callables may enqueue further requests
// (served in the next batch) but must not close the session. After `cancel`, every request
// taken ends without a callable until `clearCancel`. Created by NetworkManager::createSession.
class NetworkSession : public NetworkOperation {
 public:
  using ResponseCallable = std::function<void(NetworkSession*, const HTTPResponse&)>;
  using ErrorCallable = std::function<void(const NetworkError&)>;

  static constexpr const char* kRequestFailedMessage = "Error executing network session request";

  explicit NetworkSession(NetworkOperationCallbackInterface* owner);
  // Closes the session when its thread still runs (never from the session's own thread).
  ~NetworkSession() override;

  bool start() override;
  // Aborts the current batch without callables when the session is working; otherwise
  // performs what is queued at this moment with its callables. Returns once the thread ended.
  void close() override;

  // Queues a request; the thread takes it with its next batch. Either callable may be empty.
  void enqueue(std::shared_ptr<NetworkRequest> request, ResponseCallable onResponse,
               ErrorCallable onError);

 protected:
  void run() override;

 private:
  struct Entry {
    std::shared_ptr<NetworkRequest> request;
    ResponseCallable onResponse;
    ErrorCallable onError;
  };

  void perform(Entry& entry);

  EasyTransfer transfer_;  // the session's thread only
  std::mutex queueMutex_;  // guards queue_, wakePending_ and sessionRunning_; held by start
  std::condition_variable queueCondition_;
  bool sessionRunning_ = false;
  bool wakePending_ = false;
  std::vector<Entry> queue_;
};

}  // namespace zentavio::common_code
