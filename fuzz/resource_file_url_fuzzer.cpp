// The resource manager's "file" URLs: the input, after a control byte, is the rest of a URL
// whose path starts in a folder holding a small file, a directory, a FIFO and a link. Every
// request must be answered exactly once and at once (a FIFO or a device must never block the
// loader), with bytes only for a regular file and never more than the bound.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/resource_manager_worker.h"

using namespace zentavio;

namespace {

constexpr int64_t kMaxBytes = 4096;

class Worker : public sdk::ResourceManagerWorker {
 public:
  std::string cacheDirectory() override { return {}; }
  void willShutDown() override {}
};

class Answers : public universal_sdk::ResourceManagerCallbackInterface {
 public:
  void didLoadData(uint64_t, std::shared_ptr<std::vector<char>> bytes, int64_t) override {
    if (bytes && bytes->size() > static_cast<std::size_t>(kMaxBytes)) __builtin_trap();
    add();
  }
  void didLoadFile(uint64_t, const std::string& path, int64_t) override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) __builtin_trap();
    add();
  }
  void didFailLoading(uint64_t, const sdk::Error& error) override {
    if (error.getCode() < 3002 || error.getCode() > 3006) __builtin_trap();
    add();
  }
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_ >= count; });
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  void add() {
    std::lock_guard lock(mutex_);
    ++answers_;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  int answers_ = 0;
};

// A folder of things a path may name, made once.
std::string makeFolder() {
  char pattern[] = "/tmp/velmar_fuzz_files_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  const std::string folder = pattern;
  std::ofstream(folder + "/small.zip", std::ios::binary) << "PK small";
  std::ofstream(folder + "/large.zip", std::ios::binary) << std::string(kMaxBytes + 1, 'x');
  ::mkdir((folder + "/folder").c_str(), 0700);
  ::mkfifo((folder + "/fifo").c_str(), 0600);
  if (::symlink("small.zip", (folder + "/link").c_str()) != 0) std::abort();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const std::string folder = makeFolder();
  static auto* resources = [] {
    universal_sdk::ResourceManagerLimits limits;
    limits.transfer.maxBodyBytes = kMaxBytes;
    return new universal_sdk::ResourceManager(new Worker, {}, limits);
  }();
  static uint64_t nextTag = 0;

  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t control = input.takeByte();
  const std::string rest(reinterpret_cast<const char*>(input.rest()), input.restSize());
  // Relative to the folder, or the whole URL after "file:" as given.
  const std::string url = (control & 4) != 0 ? "file:" + rest : "file://" + folder + "/" + rest;
  const uint32_t options = (control & 1) != 0 ? 2 : 4;
  Answers answers;
  resources->request(url, ++nextTag, &answers, options);
  if (!answers.waitFor(1)) __builtin_trap();  // the loader is blocked
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  if (answers.answers() != 1) __builtin_trap();
  return 0;
}
