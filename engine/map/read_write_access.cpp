#include "engine/map/read_write_access.h"

#include <atomic>
#include <stdexcept>

namespace velmar {

uint32_t ReadWriteInternal::threadId() {
  static std::atomic<uint32_t> nextThreadId{1};
  thread_local const uint32_t id = [] {
    uint32_t drawn = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    while (drawn == 0) drawn = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return drawn;
  }();
  return id;
}

void ReadWriteInternal::lockRead() const {
  const uint32_t me = threadId();
  std::unique_lock<std::mutex> lock(mutex_);
  if (writerThread_ != 0 && writerThread_ != me) {
    ++waitingCount_;
    condition_.wait(lock, [&] { return writerThread_ == 0 || writerThread_ == me; });
    --waitingCount_;
  }
  ++readHolds_[me];
  ++readerCount_;
}

void ReadWriteInternal::lockWrite() const {
  const uint32_t me = threadId();
  std::unique_lock<std::mutex> lock(mutex_);
  const auto mayWrite = [&] {
    return (writerThread_ == 0 || writerThread_ == me) && !hasOtherReaders(me);
  };
  if (!mayWrite()) {
    const auto ownReads = readHolds_.find(me);
    const bool upgrading = ownReads != readHolds_.end() && ownReads->second > 0;
    if (upgrading) {
      if (upgradingThread_ != 0) {
        throw std::logic_error(
            "lockWrite: another thread that holds read holds already waits to write; "
            "release the read holds before asking for the write lock");
      }
      upgradingThread_ = me;
    }
    ++waitingCount_;
    condition_.wait(lock, mayWrite);
    --waitingCount_;
    if (upgrading) upgradingThread_ = 0;
  }
  ++writeHolds_[me];
  writerThread_ = me;
}

void ReadWriteInternal::unlockRead() const {
  const uint32_t me = threadId();
  std::lock_guard<std::mutex> lock(mutex_);
  --readHolds_[me];
  --readerCount_;
  if (waitingCount_ != 0) condition_.notify_all();
}

void ReadWriteInternal::unlockWrite() const {
  const uint32_t me = threadId();
  std::lock_guard<std::mutex> lock(mutex_);
  if (--writeHolds_[me] == 0) {
    writerThread_ = 0;
    if (waitingCount_ != 0) condition_.notify_all();
  }
}

bool ReadWriteInternal::hasOtherReaders(uint32_t me) const {
  const auto own = readHolds_.find(me);
  return readerCount_ != (own == readHolds_.end() ? 0 : own->second);
}

int32_t ReadWriteInternal::readerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return readerCount_;
}

int32_t ReadWriteInternal::waitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingCount_;
}

uint32_t ReadWriteInternal::writerThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writerThread_;
}

}  // namespace velmar
