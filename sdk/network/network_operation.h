#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sdk/network/http_header.h"

namespace zentavio::common_code {

class EasyTransfer;
class NetworkOperation;

// Told by an operation's own thread when its run has ended; the network manager implements it
// to join and release finished connections.
class NetworkOperationCallbackInterface {
 public:
  virtual ~NetworkOperationCallbackInterface() = default;
  virtual void operationFinished(NetworkOperation* operation) = 0;
};

// Base of the network layer's sessions and connections: one thread that runs `run`, the flags
// other threads set to stop its transfers, and the header map and body buffer its current
// transfer fills. An operation must be closed (its thread joined) before its last reference
// goes; its callables must not close it.
class NetworkOperation {
 public:
  explicit NetworkOperation(NetworkOperationCallbackInterface* owner);
  virtual ~NetworkOperation() = default;
  NetworkOperation(const NetworkOperation&) = delete;
  NetworkOperation& operator=(const NetworkOperation&) = delete;

  // Starts the thread on `run`; true. A second start does nothing and answers false. A thread
  // that cannot be created raises std::system_error.
  virtual bool start();
  virtual void cancel();
  virtual void detach();
  // Joins the thread, once; later calls and calls before start do nothing. Called from the
  // operation's own thread it raises std::system_error (resource deadlock).
  virtual void close();

  bool isWorking() const { return working_.load(); }
  void clearCancel() { cancelled_.exchange(false); }
  bool shouldAbort() const { return cancelled_.load() || detached_.load(); }

 protected:
  virtual void run() {}

  // Transfer callables: body bytes into the buffer, header lines into the map (the first
  // value of a name is kept).
  std::size_t receiveBody(const char* data, std::size_t size, std::size_t count);
  std::size_t receiveHeader(const char* data, std::size_t size, std::size_t count);
  // Frees the transfer's header list and empties the header map and the body buffer.
  void endTransfer(EasyTransfer& transfer);
  // True when called on the operation's own thread.
  bool onOwnThread() const;

  std::atomic<bool> working_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> detached_{false};
  HeaderMap headers_;                              // the operation's thread only
  std::shared_ptr<std::vector<char>> bodyBuffer_;  // the operation's thread only
  NetworkOperationCallbackInterface* owner_;       // not owned

 private:
  std::mutex threadMutex_;  // guards thread_ and started_
  std::thread thread_;
  bool started_ = false;
  std::atomic<std::thread::id> threadId_{};  // of the running thread; empty once joined
};

}  // namespace zentavio::common_code
