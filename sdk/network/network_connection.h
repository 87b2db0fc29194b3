#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/network/easy_transfer.h"
#include "sdk/network/http_response.h"
#include "sdk/network/network_error.h"
#include "sdk/network/network_operation.h"
#include "sdk/network/network_request.h"

namespace zentavio::common_code {

// A single request on a thread of its own, started by `open`. When the transfer has ended it
// calls its response or error callable (a cancelled or closed-while-working connection gets
// the error with the reason; a detached one calls nothing) and tells its owner, which joins
// and releases it. Created by NetworkManager::createConnection, which keeps it alive.
class NetworkConnection : public NetworkOperation {
 public:
  using ResponseCallable = std::function<void(const HTTPResponse&)>;
  using ErrorCallable = std::function<void(const NetworkError&)>;

  static constexpr const char* kCanceledReason = "Network connection intentionally canceled";
  static constexpr const char* kClosedReason = "Network connection closed while working";
  static constexpr const char* kRequestFailedMessage = "Error executing network connection";

  NetworkConnection(std::shared_ptr<NetworkRequest> request,
                    NetworkOperationCallbackInterface* owner);
  ~NetworkConnection() override;

  // Connections start only through open.
  bool start() override { return false; }
  void cancel() override;
  void close() override;

  // Stores the callables (either may be empty) and starts the thread; a second open does
  // nothing.
  void open(ResponseCallable onResponse, ErrorCallable onError);

 protected:
  void run() override;

 private:
  std::shared_ptr<NetworkRequest> request_;
  EasyTransfer transfer_;  // the connection's thread only
  std::mutex reasonMutex_;
  std::string reason_;  // guarded by reasonMutex_
  std::atomic<bool> opened_{false};
  ResponseCallable onResponse_;  // set once by open, before the thread starts
  ErrorCallable onError_;        // set once by open, before the thread starts
};

}  // namespace zentavio::common_code
