#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/network/resource_request.h"

namespace zentavio::universal_sdk {

// The resource manager's two-tier cache: bytes in memory (at most 5 MiB) and files in the
// cache directory (at most 50 MiB), each tier plus the entry just stored. A store first evicts
// the oldest entries of a tier that is over its limit, until it is at or below it. An entry
// larger than its tier's limit is never kept: such bytes are not cached, and such a file
// store fails. Files are
// named by the decimal 64-bit FNV-1a hash of the URL, opened without following links. The
// cache starts empty; files of earlier runs are ignored. Any thread; one mutex guards it.
class ResourceCache {
 public:
  static constexpr int64_t kMemoryLimit = 5242880;  // 5 MiB
  static constexpr int64_t kFileLimit = 52428800;   // 50 MiB

  struct BytesEntry {
    std::shared_ptr<std::vector<char>> bytes;
    int64_t time = 0;  // stored, seconds since 1970
    int64_t size = 0;
    uint64_t sequence = 0;  // insertion order, for equal times
  };
  struct FileEntry {
    std::string path;
    int64_t time = 0;
    int64_t size = 0;
    uint64_t sequence = 0;
  };

  // An empty directory means no file tier: file stores fail.
  ResourceCache(std::string directory, ResourceClock clock, int64_t memoryLimit = kMemoryLimit,
                int64_t fileLimit = kFileLimit);
  virtual ~ResourceCache() = default;
  ResourceCache(const ResourceCache&) = delete;
  ResourceCache& operator=(const ResourceCache&) = delete;

  std::optional<BytesEntry> findBytes(const std::string& url) const;
  std::optional<FileEntry> findFile(const std::string& url) const;
  // Stores the request's bytes (options with 2) and, for options with 4, its file: a cache
  // file is written when the request has no local path yet, and `localPath` is set to it.
  // False when the file could not be written.
  bool store(Request& request);

  // The cache file name of a URL: its FNV-1a hash in decimal.
  static std::string fileName(const std::string& url);

  const std::string& directory() const { return directory_; }
  int64_t memoryTotal() const;
  int64_t fileTotal() const;
  std::size_t memoryEntryCount() const;
  std::size_t fileEntryCount() const;

 private:
  // The file tier's part of `store`, under mutex_.
  bool storeFile(Request& request, int64_t now);
  void evictMemory();
  void evictFiles();
  void removeFileEntry(const std::string& url);
  // Writes the bytes to the cache file of the URL; the path, or empty on failure.
  std::string writeFile(const std::string& url, const std::vector<char>& bytes);

  const std::string directory_;
  const ResourceClock clock_;
  const int64_t memoryLimit_;
  const int64_t fileLimit_;
  mutable std::mutex mutex_;  // guards everything below
  int64_t memoryTotal_ = 0;
  int64_t fileTotal_ = 0;
  uint64_t nextSequence_ = 0;
  std::unordered_map<std::string, BytesEntry> memoryEntries_;
  std::unordered_map<std::string, FileEntry> fileEntries_;
};

}  // namespace zentavio::universal_sdk
