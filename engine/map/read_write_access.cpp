#include "engine/map/read_write_access.h"

#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmar {
namespace {

// The holds one thread has on one lock. A thread's records live in its own storage, so the
// common holds touch no shared table; a record goes when its thread's last hold goes.
struct HoldRecord {
  const ReadWriteInternal* lock;
  int32_t reads;
  int32_t writes;
};

// The first records sit in plain thread storage (no initialisation guard on the hot path);
// a thread holding more locks at once than that keeps the rest in a list.
constexpr int kInlineRecords = 16;
struct ThreadHolds {
  HoldRecord records[kInlineRecords];
  int count;
};
thread_local ThreadHolds tHolds;

std::vector<HoldRecord>& overflowRecords() {
  thread_local std::vector<HoldRecord> records;
  return records;
}

HoldRecord* findRecord(const ReadWriteInternal* lock) {
  for (int i = tHolds.count; i-- > 0;) {
    if (tHolds.records[i].lock == lock) return &tHolds.records[i];
  }
  if (tHolds.count < kInlineRecords) return nullptr;
  for (HoldRecord& record : overflowRecords()) {
    if (record.lock == lock) return &record;
  }
  return nullptr;
}

void addRecord(const ReadWriteInternal* lock, int32_t reads, int32_t writes) {
  if (tHolds.count < kInlineRecords) {
    tHolds.records[tHolds.count++] = {lock, reads, writes};
  } else {
    overflowRecords().push_back({lock, reads, writes});
  }
}

// Drops a record that holds nothing any more.
void dropRecord(HoldRecord* record) {
  if (record >= tHolds.records && record < tHolds.records + kInlineRecords) {
    const bool wasFull = tHolds.count == kInlineRecords;
    // Most often the record is the last one (holds are released in reverse order): nothing
    // to move.
    HoldRecord* last = &tHolds.records[--tHolds.count];
    if (record != last) *record = *last;
    // The list holds records only while the inline ones are full: refill from it.
    if (wasFull) {
      std::vector<HoldRecord>& overflow = overflowRecords();
      if (!overflow.empty()) {
        tHolds.records[tHolds.count++] = overflow.back();
        overflow.pop_back();
      }
    }
  } else {
    std::vector<HoldRecord>& overflow = overflowRecords();
    *record = overflow.back();
    overflow.pop_back();
  }
}

// Holds are short: a thread that finds the lock taken tries again this many times, pausing
// between looks, before it sleeps on the condition (a sleep and a wake cost microseconds).
constexpr int kSpins = 64;

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

}  // namespace

uint32_t ReadWriteInternal::threadId() {
  static std::atomic<uint32_t> nextThreadId{1};
  thread_local const uint32_t id = [] {
    uint32_t drawn = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    while (drawn == 0) drawn = nextThreadId.fetch_add(1, std::memory_order_relaxed);
    return drawn;
  }();
  return id;
}

bool ReadWriteInternal::tryRead() const {
  uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & kWriter) == 0) {
    if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool ReadWriteInternal::tryWrite(int32_t ownReads) const {
  uint64_t state = state_.load(std::memory_order_relaxed);
  while ((state & kWriter) == 0 && (state & kReaderMask) == static_cast<uint64_t>(ownReads)) {
    if (state_.compare_exchange_weak(state, state | kWriter, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

bool ReadWriteInternal::spinToRead() const {
  for (int spin = 0; spin < kSpins; ++spin) {
    pause();
    if ((state_.load(std::memory_order_relaxed) & kWriter) == 0 && tryRead()) return true;
  }
  return false;
}

bool ReadWriteInternal::spinToWrite(int32_t ownReads) const {
  for (int spin = 0; spin < kSpins; ++spin) {
    pause();
    const uint64_t state = state_.load(std::memory_order_relaxed);
    if ((state & kWriter) == 0 && (state & kReaderMask) == static_cast<uint64_t>(ownReads) &&
        tryWrite(ownReads)) {
      return true;
    }
  }
  return false;
}

void ReadWriteInternal::waitToRead() const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Announce the wait before looking again: a release after this sees the flag and wakes us.
  ++waitingCount_;
  state_.fetch_or(kWaiters, std::memory_order_relaxed);
  while (!tryRead()) condition_.wait(lock);
  if (--waitingCount_ == 0) state_.fetch_and(~kWaiters, std::memory_order_relaxed);
}

void ReadWriteInternal::waitToWrite(int32_t ownReads) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (tryWrite(ownReads)) return;
  const bool upgrading = ownReads > 0;
  if (upgrading) {
    if (upgradingThread_ != 0) {
      throw std::logic_error(
          "lockWrite: another thread that holds read holds already waits to write; "
          "release the read holds before asking for the write lock");
    }
    upgradingThread_ = threadId();
  }
  ++waitingCount_;
  state_.fetch_or(kWaiters, std::memory_order_relaxed);
  while (!tryWrite(ownReads)) condition_.wait(lock);
  if (--waitingCount_ == 0) state_.fetch_and(~kWaiters, std::memory_order_relaxed);
  if (upgrading) upgradingThread_ = 0;
}

void ReadWriteInternal::wakeWaiters(uint64_t previous) const {
  if ((previous & kWaiters) == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  condition_.notify_all();
}

void ReadWriteInternal::lockRead() const {
  if (HoldRecord* record = findRecord(this)) {
    // A thread that holds the lock in any way may read at once: no other thread writes.
    state_.fetch_add(1, std::memory_order_relaxed);
    ++record->reads;
    return;
  }
  if (!tryRead() && !spinToRead()) waitToRead();
  addRecord(this, 1, 0);
}

void ReadWriteInternal::lockWrite() const {
  HoldRecord* record = findRecord(this);
  if (record != nullptr && record->writes > 0) {
    ++record->writes;
    return;
  }
  const int32_t ownReads = record != nullptr ? record->reads : 0;
  if (!tryWrite(ownReads) && !spinToWrite(ownReads)) waitToWrite(ownReads);
  writerThread_.store(threadId(), std::memory_order_relaxed);
  if (record != nullptr) {
    record->writes = 1;
  } else {
    addRecord(this, 0, 1);
  }
}

void ReadWriteInternal::unlockRead() const {
  HoldRecord* record = findRecord(this);
  if (record == nullptr || record->reads == 0) return;
  // The counts are tested one by one: they were just stored apart, and one wide load of
  // both would wait for those stores to retire.
  if (--record->reads == 0 && record->writes == 0) dropRecord(record);
  wakeWaiters(state_.fetch_sub(1, std::memory_order_release));
}

void ReadWriteInternal::unlockWrite() const {
  HoldRecord* record = findRecord(this);
  if (record == nullptr || record->writes == 0) return;
  if (--record->writes != 0) return;
  if (record->reads == 0) dropRecord(record);
  writerThread_.store(0, std::memory_order_relaxed);
  wakeWaiters(state_.fetch_and(~kWriter, std::memory_order_release));
}

int32_t ReadWriteInternal::readerCount() const {
  return static_cast<int32_t>(state_.load(std::memory_order_acquire) & kReaderMask);
}

int32_t ReadWriteInternal::waitingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitingCount_;
}

uint32_t ReadWriteInternal::writerThread() const {
  return writerThread_.load(std::memory_order_acquire);
}

}  // namespace velmar
