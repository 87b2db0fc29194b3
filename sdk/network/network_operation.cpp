/*
 * Runs an operation's work on one thread and gathers the headers and body its transfers deliver.
 * cancel and detach only set flags and return at once, while close blocks until run ends.
 * endTransfer empties both stores between transfers.
 */
#include "sdk/network/network_operation.h"

#include <system_error>

#include "sdk/network/easy_transfer.h"

namespace zentavio::common_code {

NetworkOperation::NetworkOperation(NetworkOperationCallbackInterface* owner)
    : bodyBuffer_(std::make_shared<std::vector<char>>()), owner_(owner) {}

bool NetworkOperation::start() {
  std::lock_guard lock(threadMutex_);
  if (started_) return false;
  // Comes before started_ is set: if thread creation throws, started_ stays false and start can be
  // tried again.
  thread_ = std::thread([this] { run(); });
  started_ = true;
  threadId_.store(thread_.get_id());
  return true;
}

void NetworkOperation::cancel() { cancelled_.exchange(true); }

void NetworkOperation::detach() { detached_.exchange(true); }

bool NetworkOperation::onOwnThread() const {
  return threadId_.load() == std::this_thread::get_id();
}

void NetworkOperation::close() {
  // Tested before taking the lock, which another closer may hold while it joins this very thread.
  if (onOwnThread()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  std::lock_guard lock(threadMutex_);
  if (!thread_.joinable()) return;
  thread_.join();
  threadId_.store(std::thread::id());  // a later thread may reuse the id
}

std::size_t NetworkOperation::receiveBody(const char* data, std::size_t size, std::size_t count) {
  const std::size_t bytes = size * count;
  bodyBuffer_->insert(bodyBuffer_->end(), data, data + bytes);
  return bytes;
}

std::size_t NetworkOperation::receiveHeader(const char* data, std::size_t size, std::size_t count) {
  const std::size_t bytes = size * count;
  auto [name, value] = parseHeaderLine(data, bytes);
  headers_.emplace(std::move(name), std::move(value));
  return bytes;
}

void NetworkOperation::endTransfer(EasyTransfer& transfer) {
  transfer.reset(false);
  headers_ = HeaderMap();
  // Clears in place, so other holders of this shared vector see it emptied too.
  bodyBuffer_->clear();
}

}  // namespace zentavio::common_code
