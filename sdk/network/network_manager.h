#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sdk/network/network_connection.h"
#include "sdk/network/network_operation.h"
#include "sdk/network/network_request.h"
#include "sdk/network/network_session.h"

namespace zentavio::common_code {

// The HTTP client layer of one SDK object: initialises libcurl, hands out sessions (queued
// requests on one thread each) and connections (one request on a thread of its own), and owns
// a reaper thread that joins connections once they have finished. Its destructor closes every
// session still listed, cancels every live connection (their error callables run before it
// returns) and stops the reaper. Any thread may call it; callables of its operations must not
// remove their own session.
class NetworkManager : public NetworkOperationCallbackInterface {
 public:
  NetworkManager();
  ~NetworkManager() override;
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // A started session, listed until removeSession or the manager's destructor.
  std::shared_ptr<NetworkSession> createSession();
  // Closes the session (its thread is joined on return) and drops it from the list; a
  // session that is not listed is closed all the same.
  void removeSession(const std::shared_ptr<NetworkSession>& session);
  // Starts one request on a thread of its own. The manager keeps the connection until it has
  // finished; the caller gets a weak reference to cancel or detach it.
  std::weak_ptr<NetworkConnection> createConnection(std::shared_ptr<NetworkRequest> request,
                                                    NetworkConnection::ResponseCallable onResponse,
                                                    NetworkConnection::ErrorCallable onError);

  void operationFinished(NetworkOperation* operation) override;

 private:
  void reapOperations();

  std::atomic<bool> running_{true};
  std::atomic<bool> stopping_{false};
  // Guards operations_ and finished_; taken after wakeMutex_ when both are held.
  std::mutex operationsMutex_;
  std::unordered_map<NetworkOperation*, std::shared_ptr<NetworkOperation>> operations_;
  std::vector<std::shared_ptr<NetworkOperation>> finished_;
  std::mutex sessionsMutex_;  // guards sessions_
  std::vector<std::shared_ptr<NetworkSession>> sessions_;
  std::mutex wakeMutex_;                      // the wait mutex of the two conditions below
  std::condition_variable wakeCondition_;     // wakes the reaper
  std::condition_variable drainedCondition_;  // told after each reaper pass
  std::thread reaper_;
};

}  // namespace zentavio::common_code
