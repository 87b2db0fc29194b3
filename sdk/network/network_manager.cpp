#include "sdk/network/network_manager.h"

#include <curl/curl.h>

#include <algorithm>
#include <utility>

namespace zentavio::common_code {

NetworkManager::NetworkManager() {
  curl_global_init(CURL_GLOBAL_ALL);
  reaper_ = std::thread([this] { reapOperations(); });
}

NetworkManager::~NetworkManager() {
  // Sessions first, so that no session callable runs once the manager is gone. A callable may
  // still create a session meanwhile: repeat until none is left.
  for (;;) {
    std::vector<std::shared_ptr<NetworkSession>> sessions;
    {
      std::lock_guard lock(sessionsMutex_);
      sessions.swap(sessions_);
    }
    if (sessions.empty()) break;
    for (const auto& session : sessions) session->close();
  }

  stopping_.store(true);
  {
    std::lock_guard lock(operationsMutex_);
    for (const auto& [pointer, operation] : operations_) operation->cancel();
  }
  { std::lock_guard wake(wakeMutex_); }
  wakeCondition_.notify_all();
  {
    std::unique_lock wake(wakeMutex_);
    drainedCondition_.wait(wake, [this] {
      std::lock_guard lock(operationsMutex_);
      return operations_.empty();
    });
    running_.store(false);
  }
  wakeCondition_.notify_all();
  reaper_.join();
}

std::shared_ptr<NetworkSession> NetworkManager::createSession() {
  auto session = std::make_shared<NetworkSession>(this);
  session->start();
  std::lock_guard lock(sessionsMutex_);
  sessions_.push_back(session);
  return session;
}

void NetworkManager::removeSession(const std::shared_ptr<NetworkSession>& session) {
  if (!session) return;
  session->close();
  std::lock_guard lock(sessionsMutex_);
  const auto found = std::find(sessions_.begin(), sessions_.end(), session);
  if (found != sessions_.end()) sessions_.erase(found);
}

std::weak_ptr<NetworkConnection> NetworkManager::createConnection(
    std::shared_ptr<NetworkRequest> request, NetworkConnection::ResponseCallable onResponse,
    NetworkConnection::ErrorCallable onError) {
  auto connection = std::make_shared<NetworkConnection>(std::move(request), this);
  {
    std::lock_guard lock(operationsMutex_);
    operations_.emplace(connection.get(), connection);
    // Created by a callable while the destructor drains: cancelled like the others.
    if (stopping_.load()) connection->cancel();
  }
  connection->open(std::move(onResponse), std::move(onError));
  return connection;
}

void NetworkManager::operationFinished(NetworkOperation* operation) {
  {
    std::lock_guard lock(operationsMutex_);
    const auto found = operations_.find(operation);
    if (found != operations_.end()) finished_.push_back(found->second);
  }
  // Taking the wait mutex orders this after the reaper's test or before its wait.
  { std::lock_guard wake(wakeMutex_); }
  wakeCondition_.notify_one();
}

void NetworkManager::reapOperations() {
  for (;;) {
    {
      std::unique_lock wake(wakeMutex_);
      wakeCondition_.wait(wake, [this] {
        std::lock_guard lock(operationsMutex_);
        return !finished_.empty() || !running_.load();
      });
      if (!running_.load()) {
        std::lock_guard lock(operationsMutex_);
        if (finished_.empty()) return;
      }
    }
    // Joined without any of the manager's locks: a finishing thread still takes the wait
    // mutex in operationFinished, and the destructor tests the map under it.
    std::vector<std::shared_ptr<NetworkOperation>> reaped;
    {
      std::lock_guard lock(operationsMutex_);
      reaped.swap(finished_);
    }
    for (const auto& operation : reaped) operation->close();
    {
      std::lock_guard lock(operationsMutex_);
      for (const auto& operation : reaped) operations_.erase(operation.get());
    }
    reaped.clear();  // connections and their callables go without the manager's locks
    { std::lock_guard wake(wakeMutex_); }
    drainedCondition_.notify_all();
  }
}

}  // namespace zentavio::common_code
