#include "engine/map/read_write_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmar {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeout = 20s;

// A thread that runs the test's steps one after another, so that every hold is taken and
// released by the thread that owns it. A step that blocks holds back the steps queued after it.
class Actor {
 public:
  Actor() : thread_([this] { loop(); }) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  ~Actor() {
    {
      std::lock_guard<std::mutex> lock(stepsMutex_);
      stopping_ = true;
    }
    stepAdded_.notify_one();
    thread_.join();
  }

  std::future<void> run(std::function<void()> step) {
    std::packaged_task<void()> task(std::move(step));
    std::future<void> done = task.get_future();
    {
      std::lock_guard<std::mutex> lock(stepsMutex_);
      steps_.push_back(std::move(task));
    }
    stepAdded_.notify_one();
    return done;
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<void()> step;
      {
        std::unique_lock<std::mutex> lock(stepsMutex_);
        stepAdded_.wait(lock, [this] { return stopping_ || !steps_.empty(); });
        if (steps_.empty()) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

  std::mutex stepsMutex_;  // guards steps_ and stopping_
  std::condition_variable stepAdded_;
  std::deque<std::packaged_task<void()>> steps_;
  bool stopping_ = false;
  std::thread thread_;
};

bool finishes(const std::future<void>& step) {
  return step.wait_for(kTimeout) == std::future_status::ready;
}
bool stillBlocked(const std::future<void>& step) {
  return step.wait_for(0s) == std::future_status::timeout;
}

// Polls the lock's observable state (no sleeping) until the condition holds or time runs out.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ReadWriteInternalTest, ThreadIdsAreNonZeroAndDistinct) {
  const uint32_t mine = ReadWriteInternal::threadId();
  uint32_t other = 0;
  std::thread([&] { other = ReadWriteInternal::threadId(); }).join();
  EXPECT_NE(mine, 0u);
  EXPECT_NE(other, 0u);
  EXPECT_NE(mine, other);
  EXPECT_EQ(ReadWriteInternal::threadId(), mine);
}

TEST(ReadWriteInternalTest, WriterReadsAtOnce) {
  ReadWriteInternal lock;
  Actor writer;
  ASSERT_TRUE(finishes(writer.run([&] { lock.lockWrite(); })));
  auto read = writer.run([&] { lock.lockRead(); });
  ASSERT_TRUE(finishes(read));
  EXPECT_EQ(lock.readerCount(), 1);
  EXPECT_NE(lock.writerThread(), 0u);
  writer
      .run([&] {
        lock.unlockRead();
        lock.unlockWrite();
      })
      .get();
  EXPECT_EQ(lock.readerCount(), 0);
  EXPECT_EQ(lock.writerThread(), 0u);
}

TEST(ReadWriteInternalTest, SoleReaderWritesAtOnceAndHoldsOtherReadersBack) {
  ReadWriteInternal lock;
  Actor upgrader, reader;
  upgrader.run([&] { lock.lockRead(); }).get();
  auto write = upgrader.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(finishes(write));

  auto read = reader.run([&] { lock.lockRead(); });
  ASSERT_TRUE(eventually([&] { return lock.waitingCount() == 1; }));
  EXPECT_TRUE(stillBlocked(read));

  // Without its write hold the upgrader is a reader like any other.
  upgrader.run([&] { lock.unlockWrite(); }).get();
  ASSERT_TRUE(finishes(read));
  EXPECT_EQ(lock.readerCount(), 2);
  upgrader.run([&] { lock.unlockRead(); }).get();
  reader.run([&] { lock.unlockRead(); }).get();
  EXPECT_EQ(lock.readerCount(), 0);
}

TEST(ReadWriteInternalTest, ReadersPassAWaitingWriter) {
  ReadWriteInternal lock;
  Actor first, writer, third;
  first.run([&] { lock.lockRead(); }).get();
  auto write = writer.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(eventually([&] { return lock.waitingCount() == 1; }));

  auto read = third.run([&] { lock.lockRead(); });
  ASSERT_TRUE(finishes(read));
  EXPECT_EQ(lock.readerCount(), 2);

  first.run([&] { lock.unlockRead(); }).get();
  EXPECT_TRUE(stillBlocked(write));
  EXPECT_EQ(lock.writerThread(), 0u);

  third.run([&] { lock.unlockRead(); }).get();
  ASSERT_TRUE(finishes(write));
  EXPECT_NE(lock.writerThread(), 0u);
  writer.run([&] { lock.unlockWrite(); }).get();
}

TEST(ReadWriteInternalTest, SecondUpgradingReaderThrowsAndLeavesTheLockAsItWas) {
  ReadWriteInternal lock;
  Actor first, second;
  first.run([&] { lock.lockRead(); }).get();
  second.run([&] { lock.lockRead(); }).get();
  auto firstWrite = first.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(eventually([&] { return lock.waitingCount() == 1; }));

  auto secondWrite = second.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(finishes(secondWrite));
  EXPECT_THROW(secondWrite.get(), std::logic_error);
  EXPECT_EQ(lock.readerCount(), 2);
  EXPECT_EQ(lock.waitingCount(), 1);
  EXPECT_EQ(lock.writerThread(), 0u);
  EXPECT_TRUE(stillBlocked(firstWrite));

  // The refused thread gives up its read hold; the first upgrade then goes through.
  second.run([&] { lock.unlockRead(); }).get();
  ASSERT_TRUE(finishes(firstWrite));
  first
      .run([&] {
        lock.unlockWrite();
        lock.unlockRead();
      })
      .get();
  EXPECT_EQ(lock.readerCount(), 0);
  EXPECT_EQ(lock.waitingCount(), 0);
}

TEST(ReadWriteInternalTest, RecursiveReadHoldsKeepAWriterWaitingUntilTheLastRelease) {
  ReadWriteInternal lock;
  Actor reader, writer;
  reader
      .run([&] {
        for (int i = 0; i < 3; ++i) lock.lockRead();
      })
      .get();
  auto write = writer.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(eventually([&] { return lock.waitingCount() == 1; }));

  reader
      .run([&] {
        lock.unlockRead();
        lock.unlockRead();
      })
      .get();
  EXPECT_EQ(lock.readerCount(), 1);
  EXPECT_TRUE(stillBlocked(write));

  reader.run([&] { lock.unlockRead(); }).get();
  ASSERT_TRUE(finishes(write));
  writer.run([&] { lock.unlockWrite(); }).get();
}

TEST(ReadWriteInternalTest, WriterKeepingAReadHoldAdmitsReadersButNotWriters) {
  ReadWriteInternal lock;
  Actor owner, reader, writer;
  owner
      .run([&] {
        lock.lockWrite();
        lock.lockRead();
      })
      .get();
  auto read = reader.run([&] { lock.lockRead(); });
  auto write = writer.run([&] { lock.lockWrite(); });
  ASSERT_TRUE(eventually([&] { return lock.waitingCount() == 2; }));

  owner.run([&] { lock.unlockWrite(); }).get();
  ASSERT_TRUE(finishes(read));
  EXPECT_TRUE(stillBlocked(write));

  owner.run([&] { lock.unlockRead(); }).get();
  EXPECT_TRUE(stillBlocked(write));
  reader.run([&] { lock.unlockRead(); }).get();
  ASSERT_TRUE(finishes(write));
  writer.run([&] { lock.unlockWrite(); }).get();
}

// A thread keeps its holds on many locks at once (more than fit its first records), each
// counted apart: upgrades, recursion and releases in any order leave every lock as free as
// another thread then finds it.
TEST(ReadWriteInternalTest, HoldsOnManyLocksAtOnceAreCountedPerLock) {
  constexpr int kLocks = 40;
  std::vector<ReadWriteInternal> locks(kLocks);
  for (ReadWriteInternal& lock : locks) lock.lockRead();
  for (int i = 0; i < kLocks; i += 2) locks[i].lockWrite();  // sole reader: upgrades at once
  for (int i = 0; i < kLocks; i += 3) locks[i].lockRead();
  for (int i = 0; i < kLocks; ++i) {
    EXPECT_EQ(locks[i].readerCount(), i % 3 == 0 ? 2 : 1) << "lock " << i;
    EXPECT_EQ(locks[i].writerThread(), i % 2 == 0 ? ReadWriteInternal::threadId() : 0u);
  }
  // Release from the middle outwards, reads before writes on some, after on others.
  for (int k = 0; k < kLocks; ++k) {
    const int i = (k * 17 + 5) % kLocks;
    if (i % 3 == 0) locks[i].unlockRead();
    if (i % 2 == 0 && i % 4 == 0) locks[i].unlockWrite();
    locks[i].unlockRead();
    if (i % 2 == 0 && i % 4 != 0) locks[i].unlockWrite();
  }
  Actor other;
  for (int i = 0; i < kLocks; ++i) {
    EXPECT_EQ(locks[i].readerCount(), 0) << "lock " << i;
    EXPECT_EQ(locks[i].writerThread(), 0u) << "lock " << i;
    auto write = other.run([&, i] { locks[i].lockWrite(); });
    ASSERT_TRUE(finishes(write)) << "lock " << i;
    other.run([&, i] { locks[i].unlockWrite(); }).get();
  }
}

// Guards that share one lock: a pair of plain numbers written together under write holds is
// never seen half-written under read holds, with recursion, upgrades by one thread and plain
// writers mixed in. ThreadSanitizer checks that the holds order every access.
struct GuardedPair : ReadWriteInternal, ReadWriteAccess<GuardedPair> {
  int first = 0;
  int second = 0;
};

TEST(ReadWriteInternalTest, GuardsKeepAPairConsistentUnderConcurrentReadersAndWriters) {
  GuardedPair pair;
  constexpr int kRounds = 300;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        GuardedPair::Reader outer(pair);
        GuardedPair::Reader inner(pair);
        if (pair.first != pair.second) ++torn;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        GuardedPair::Writer writer(pair);
        GuardedPair::Reader readsOwnWrite(pair);
        ++pair.first;
        ++pair.second;
      }
    });
  }
  // The one thread that upgrades: it reads, then writes while its read hold lives.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      GuardedPair::Reader reader(pair);
      const int seen = pair.first;
      GuardedPair::Writer writer(pair);
      if (pair.first != seen) ++torn;
      ++pair.first;
      ++pair.second;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(pair.first, 3 * kRounds);
  EXPECT_EQ(pair.second, 3 * kRounds);
  EXPECT_EQ(pair.readerCount(), 0);
  EXPECT_EQ(pair.writerThread(), 0u);
}

}  // namespace
}  // namespace velmar
