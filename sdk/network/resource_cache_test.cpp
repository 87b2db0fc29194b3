/*
 * Tests the cache against a real temporary directory and a clock that stands still until a test
 * moves it, so stored times and eviction order are exact. The fixture's store helper builds a
 * request filled with one repeated byte and remembers the path the cache gave it, so that teardown
 * can delete the file. Totals are compared both with worked figures and with what the entries and
 * the files on disk really hold.
 */
#include "sdk/network/resource_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/file_system.h"

namespace zentavio::universal_sdk {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int64_t fileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<int64_t>(status.st_size) : -1;
}

// A cache over a fresh private directory and a clock the test moves.
class ResourceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "resource_cache_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    // The callable reads now_ through the fixture, so the cache must not outlive it; teardown
    // drops the cache first.
    cache_ = std::make_unique<ResourceCache>(directory_, [this] { return now_.load(); });
  }
  void TearDown() override {
    cache_.reset();
    for (const std::string& path : written_) common_code::removePath(path);
    common_code::removePath(directory_);
  }

  // Stores `size` bytes of `fill` for the URL with the given options.
  bool store(const std::string& url, int64_t size, uint32_t options, char fill = 'x') {
    Request request(url);
    request.options = options;
    request.bytes->assign(static_cast<std::size_t>(size), fill);
    const bool stored = cache_->store(request);
    // A failed store leaves the path empty and adds nothing to the clean-up list; a URL stored
    // twice adds the same path twice.
    if (!request.localPath.empty()) written_.push_back(request.localPath);
    return stored;
  }

  std::string directory_;
  std::atomic<int64_t> now_{1000};
  std::unique_ptr<ResourceCache> cache_;
  std::vector<std::string> written_;
};

// Written-out values pin both the hash and its unsigned decimal form; they exceed the signed
// 64-bit range, so a signed conversion would show.
TEST(ResourceCacheFileNameTest, IsTheDecimalFnv1aHashOfTheUrl) {
  EXPECT_EQ(ResourceCache::fileName("a"), "12638187200555641996");
  EXPECT_EQ(ResourceCache::fileName(""), "14695981039346656037");
}

TEST_F(ResourceCacheTest, StoringOneUrlTwiceAsAFileLeavesOneEntryAndOneFile) {
  ASSERT_TRUE(store("https://res.zentavio.test/a", 300, ResourceRequestOption::File, 'a'));
  now_ += 7;
  ASSERT_TRUE(store("https://res.zentavio.test/a", 200, ResourceRequestOption::File, 'b'));

  EXPECT_EQ(cache_->fileEntryCount(), 1u);
  // The second store takes 300 off and adds 200; the entry's time is that of the second store,
  // 1000 + 7.
  EXPECT_EQ(cache_->fileTotal(), 200);
  const auto entry = cache_->findFile("https://res.zentavio.test/a");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->path, directory_ + "/" + ResourceCache::fileName("https://res.zentavio.test/a"));
  EXPECT_EQ(entry->time, 1007);
  EXPECT_EQ(readFile(entry->path), std::string(200, 'b'));
  // Nothing but that one file in the directory.
  std::size_t files = 0;
  auto listing = common_code::openDirectory(directory_);
  ASSERT_TRUE(listing);
  while (const dirent* item = ::readdir(listing.get())) {
    if (std::string(item->d_name) != "." && std::string(item->d_name) != "..") ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST_F(ResourceCacheTest, FileTierEvictsTheOldestFilesOnceOverItsLimit) {
  int64_t largest = 0;
  std::vector<std::string> urls;
  for (int i = 0; i < 12; ++i) {
    urls.push_back("http://host/big" + std::to_string(i));
    // After five stores the total is 60 MiB. Each later store first evicts one file, down to 48,
    // then adds 12, so 60 is also the peak and the last five files remain.
    ASSERT_TRUE(store(urls.back(), 12 * kMiB, ResourceRequestOption::File));
    const int64_t total = cache_->fileTotal();
    largest = std::max(largest, total);
    EXPECT_LE(total, ResourceCache::kFileLimit + 12 * kMiB) << "after store " << i;
    // The total is what the files left behind weigh.
    int64_t onDisk = 0;
    for (const std::string& url : urls) {
      if (const auto entry = cache_->findFile(url)) {
        EXPECT_EQ(fileSize(entry->path), entry->size);
        onDisk += fileSize(entry->path);
      } else {
        EXPECT_EQ(fileSize(directory_ + "/" + ResourceCache::fileName(url)), -1)
            << url << " left its file behind";
      }
    }
    EXPECT_EQ(total, onDisk) << "after store " << i;
    now_ += 1;
  }
  // Shows that the limit was really passed: a tier that evicted after adding would never get here.
  EXPECT_GT(largest, ResourceCache::kFileLimit);
  // The oldest went first, the newest are all there.
  EXPECT_FALSE(cache_->findFile(urls.front()).has_value());
  for (std::size_t i = urls.size() - 4; i < urls.size(); ++i) {
    EXPECT_TRUE(cache_->findFile(urls[i]).has_value()) << urls[i];
  }
}

TEST_F(ResourceCacheTest, MemoryTierEvictsTheOldestFirstAndCountsReplacements) {
  std::vector<std::string> urls;
  for (int i = 0; i < 8; ++i) {
    urls.push_back("http://host/m" + std::to_string(i));
    // The clock is not moved here, so all entries have time 1000. The third store brings the total
    // to 6 MiB, above the 5 MiB limit, and each further store drops the entry with the lowest
    // sequence before adding its own.
    ASSERT_TRUE(store(urls.back(), 2 * kMiB, ResourceRequestOption::Bytes));
    EXPECT_LE(cache_->memoryTotal(), ResourceCache::kMemoryLimit + 2 * kMiB) << i;
    // Equal stored times: insertion order decides.
  }
  EXPECT_FALSE(cache_->findBytes(urls[0]).has_value());
  EXPECT_TRUE(cache_->findBytes(urls.back()).has_value());
  int64_t held = 0;
  for (const std::string& url : urls) {
    if (const auto entry = cache_->findBytes(url))
      held += static_cast<int64_t>(entry->bytes->size());
  }
  EXPECT_EQ(cache_->memoryTotal(), held);
}

TEST_F(ResourceCacheTest, ReplacingABytesEntryChangesTheTotalByTheDifference) {
  ASSERT_TRUE(store("http://host/r1", kMiB, ResourceRequestOption::Bytes));
  ASSERT_TRUE(store("http://host/r2", kMiB, ResourceRequestOption::Bytes));
  ASSERT_EQ(cache_->memoryTotal(), 2 * kMiB);
  // Going from 1 MiB to 1 MiB + 5000 adds 5000; going down to 10 bytes then leaves r1's 1 MiB plus
  // 10. The total stays below 5 MiB, so no eviction blurs the figures.
  ASSERT_TRUE(store("http://host/r2", kMiB + 5000, ResourceRequestOption::Bytes));
  EXPECT_EQ(cache_->memoryTotal(), 2 * kMiB + 5000);
  ASSERT_TRUE(store("http://host/r2", 10, ResourceRequestOption::Bytes));
  EXPECT_EQ(cache_->memoryTotal(), kMiB + 10);
  EXPECT_EQ(cache_->memoryEntryCount(), 2u);
}

TEST_F(ResourceCacheTest, BytesAreSharedNotCopied) {
  Request request("http://host/shared");
  request.options = ResourceRequestOption::Bytes;
  request.bytes->assign(10, 'q');
  ASSERT_TRUE(cache_->store(request));
  // Compares the shared pointers, not the contents: the cache holds the very buffer of the
  // request, so later changes to it would show in the cache.
  EXPECT_EQ(cache_->findBytes("http://host/shared")->bytes, request.bytes);
}

TEST_F(ResourceCacheTest, AFileStoreFailsWithoutAWritableDirectory) {
  const std::string blocker = directory_ + "/plain";
  std::ofstream(blocker) << "x";
  // A directory cannot be made beneath a plain file, so the file store fails, while the memory
  // tier, served first, has already taken the bytes.
  ResourceCache underFile(blocker + "/cache", [] { return int64_t{1}; });
  Request request("http://host/x");
  request.options = ResourceRequestOption::File | ResourceRequestOption::Bytes;
  request.bytes->assign(4, 'z');
  EXPECT_FALSE(underFile.store(request));
  EXPECT_TRUE(request.localPath.empty());
  // The bytes were kept all the same.
  EXPECT_TRUE(underFile.findBytes("http://host/x").has_value());
  EXPECT_EQ(underFile.fileTotal(), 0);

  ResourceCache withoutDirectory("", [] { return int64_t{1}; });
  Request other("http://host/y");
  other.options = ResourceRequestOption::File;
  EXPECT_FALSE(withoutDirectory.store(other));
  common_code::removePath(blocker);
}

TEST_F(ResourceCacheTest, ALinkPlantedAtACacheFileNameIsNotFollowed) {
  const std::string url = "https://res.zentavio.test/linked";
  const std::string target = directory_ + "/target";
  std::ofstream(target) << "keep";
  const std::string link = directory_ + "/" + ResourceCache::fileName(url);
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // Opening the name fails on the link, so the target keeps its text; no path is recorded for
  // teardown, hence the removals by hand below.
  EXPECT_FALSE(store(url, 100, ResourceRequestOption::File));
  EXPECT_EQ(readFile(target), "keep");
  common_code::removePath(link);
  common_code::removePath(target);
}

}  // namespace
}  // namespace zentavio::universal_sdk
