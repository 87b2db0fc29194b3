#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velmar {

// The recursive reader/writer lock inside every map and map collection. Read and write holds
// are counted per thread: a writer may also read, a thread whose read holds are the only ones
// may also write (an upgrade), and readers are never held back by a writer that waits for
// other readers to leave. One atomic word holds the read holds of all threads and the writer
// flag; each thread keeps the count of its own holds in a record of its own, so an uncontended
// hold is one atomic operation to take and one to give back. Only a thread that has to wait
// takes `mutex_`, which orders the waiting and the upgrade rule. Callers take holds through
// the scoped guards of ReadWriteAccess<T>, never directly.
class ReadWriteInternal {
 public:
  ReadWriteInternal() = default;
  ReadWriteInternal(const ReadWriteInternal&) = delete;
  ReadWriteInternal& operator=(const ReadWriteInternal&) = delete;

  // Waits while another thread writes, then adds a read hold of the calling thread.
  void lockRead() const;
  // Waits while another thread writes or holds read holds, then adds a write hold of the
  // calling thread. A thread that holds read holds and would have to wait while another such
  // thread already waits here throws std::logic_error instead (both would wait for each other
  // forever); the lock is then unchanged.
  void lockWrite() const;
  // Each removes one hold of the calling thread; releasing a hold the thread does not have
  // changes nothing.
  void unlockRead() const;
  void unlockWrite() const;

  // The number the lock names the writing thread by: non-zero, drawn from a process-wide
  // counter the first time the thread asks.
  static uint32_t threadId();

  // Snapshots of the bookkeeping, for tests and diagnostics.
  int32_t readerCount() const;
  int32_t waitingCount() const;
  uint32_t writerThread() const;

 private:
  static constexpr uint64_t kReaderMask = 0xffffffffu;     // read holds of all threads
  static constexpr uint64_t kWriter = uint64_t{1} << 32;   // a thread writes
  static constexpr uint64_t kWaiters = uint64_t{1} << 33;  // a thread waits on condition_

  // Take the state word's hold when the rule allows it now; false otherwise.
  bool tryRead() const;
  bool tryWrite(int32_t ownReads) const;
  // Look again a bounded number of times before sleeping; true once the hold is taken.
  bool spinToRead() const;
  bool spinToWrite(int32_t ownReads) const;
  void waitToRead() const;
  void waitToWrite(int32_t ownReads) const;
  // Wakes the waiting threads when `previous` (the word before a release) says there are any.
  void wakeWaiters(uint64_t previous) const;

  mutable std::atomic<uint64_t> state_{0};
  mutable std::atomic<uint32_t> writerThread_{0};  // 0 when nobody writes
  mutable std::mutex mutex_;                       // guards the two fields below and waiting
  mutable std::condition_variable condition_;
  mutable int32_t waitingCount_ = 0;  // threads waiting in lockRead or lockWrite
  // The thread with read holds that waits in lockWrite, 0 when none.
  mutable uint32_t upgradingThread_ = 0;
};

// Empty base of every lockable type T (which also derives from ReadWriteInternal), declaring
// its scoped guards: a Reader holds a read hold of the object for its lifetime, a Writer a
// write hold. Guards live on the stack of the operation that needs the object, are neither
// copied nor moved, and are released in reverse order of construction.
template <class T>
class ReadWriteAccess {
 public:
  class Reader {
   public:
    explicit Reader(const T& object) : object_(&object) { lock().lockRead(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    virtual ~Reader() { lock().unlockRead(); }

   protected:
    const T& object() const { return *object_; }

   private:
    const ReadWriteInternal& lock() const { return *object_; }

    const T* object_;
  };

  class Writer {
   public:
    explicit Writer(T& object) : object_(&object) { lock().lockWrite(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    virtual ~Writer() { lock().unlockWrite(); }

   protected:
    T& object() const { return *object_; }

   private:
    const ReadWriteInternal& lock() const { return *object_; }

    T* object_;
  };
};

}  // namespace velmar
