#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>

namespace velmar {

// The recursive reader/writer lock inside every map and map collection. Read and write holds
// are counted per thread: a writer may also read, a thread whose read holds are the only ones
// may also write (an upgrade), and readers are never held back by a writer that waits for
// other readers to leave. Only `mutex_` is a real lock, held inside the lock operations alone;
// the holds are bookkeeping under it. Callers take holds through the scoped guards of
// ReadWriteAccess<T>, never directly.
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
  // Each removes one hold of the calling thread; releasing a hold the thread does not have is
  // not detected.
  void unlockRead() const;
  void unlockWrite() const;

  // The number the lock keys the calling thread's holds by: non-zero, drawn from a
  // process-wide counter the first time the thread asks.
  static uint32_t threadId();

  // Snapshots of the bookkeeping, for tests and diagnostics.
  int32_t readerCount() const;
  int32_t waitingCount() const;
  uint32_t writerThread() const;

 private:
  // True when threads other than `me` hold read holds. Called with mutex_ held.
  bool hasOtherReaders(uint32_t me) const;

  mutable int32_t readerCount_ = 0;   // read holds of all threads; guarded by mutex_
  mutable int32_t waitingCount_ = 0;  // threads waiting in lockRead or lockWrite; guarded by mutex_
  mutable std::mutex mutex_;          // guards every field of the lock
  mutable std::condition_variable condition_;
  mutable std::map<uint32_t, int32_t> readHolds_;   // per thread; guarded by mutex_
  mutable std::map<uint32_t, int32_t> writeHolds_;  // per thread; guarded by mutex_
  mutable uint32_t writerThread_ = 0;               // 0 when nobody writes; guarded by mutex_
  // The thread with read holds that waits in lockWrite, 0 when none; guarded by mutex_.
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
