/*
 * Keeps fetched resources by URL in two separate tiers, byte buffers in memory and files on disk,
 * each with a running total that has to match the sizes recorded in its map. A store handles the
 * memory tier first and the file tier second, and evicts before it adds, so a tier may stand over
 * its limit by the entry added last. Lookups, counters and store take the mutex, and the private
 * helpers rely on store holding it. The mutex is not recursive, so the clock callable must not
 * call back into the cache.
 */
#include "sdk/network/resource_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "common/file_system.h"
#include "common/fnv1a_hash.h"

namespace zentavio::universal_sdk {

int64_t wallClockSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

namespace {

// Entries ordered newest first; equal stored times by insertion, the later first.
template <typename Entry>
bool newerFirst(const std::pair<std::string, Entry>& left,
                const std::pair<std::string, Entry>& right) {
  // Example: times 1007, 1000 and 1000 with sequences 5, 4 and 3 stay in that order, which puts
  // sequence 3 last, where the evictions take from.
  if (left.second.time != right.second.time) return left.second.time > right.second.time;
  return left.second.sequence > right.second.sequence;
}

bool writeAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    // One call may write fewer bytes than asked, so the loop moves on by what was taken; an
    // interrupted call wrote nothing and is repeated.
    const ssize_t written = ::write(descriptor, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

ResourceCache::ResourceCache(std::string directory, ResourceClock clock, int64_t memoryLimit,
                             int64_t fileLimit)
    : directory_(std::move(directory)),
      clock_(clock ? std::move(clock) : wallClockSeconds),
      memoryLimit_(memoryLimit),
      fileLimit_(fileLimit) {}

std::string ResourceCache::fileName(const std::string& url) {
  // The result is digits only, so a slash in the URL cannot change the directory. Two URLs may
  // share a name; storeFile then drops the other one's entry.
  return std::to_string(common_code::fnv1a64(url));
}

std::optional<ResourceCache::BytesEntry> ResourceCache::findBytes(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto found = memoryEntries_.find(url);
  if (found == memoryEntries_.end()) return std::nullopt;
  // The copy shares ownership of the buffer, so the caller's bytes stay valid after the entry is
  // evicted or replaced.
  return found->second;
}

std::optional<ResourceCache::FileEntry> ResourceCache::findFile(const std::string& url) const {
  std::lock_guard lock(mutex_);
  const auto found = fileEntries_.find(url);
  if (found == fileEntries_.end()) return std::nullopt;
  return found->second;
}

bool ResourceCache::store(Request& request) {
  std::lock_guard lock(mutex_);
  const int64_t now = clock_();
  if (request.options & ResourceRequestOption::Bytes) {
    // Checked before adding: with a 5 MiB limit and 2 MiB entries the total goes 2, 4, 6, then the
    // fourth store evicts one, down to 4, and ends at 6 again.
    if (memoryTotal_ > memoryLimit_) evictMemory();
    const auto size = static_cast<int64_t>(request.bytes->size());
    if (size > memoryLimit_) {
      // Too large to keep; an older entry of the URL no longer holds its bytes either.
      const auto found = memoryEntries_.find(request.url);
      if (found != memoryEntries_.end()) {
        memoryTotal_ -= found->second.size;
        memoryEntries_.erase(found);
      }
      return storeFile(request, now);
    }
    // A new URL gets a default entry of size 0, so the same difference serves both insert and
    // replace; replacing 300 bytes by 200 changes the total by -100.
    BytesEntry& entry = memoryEntries_[request.url];
    // A replaced entry's size leaves the total, so the total stays what the tier holds.
    memoryTotal_ += size - entry.size;
    entry = {request.bytes, now, size, nextSequence_++};
  }
  return storeFile(request, now);
}

bool ResourceCache::storeFile(Request& request, int64_t now) {
  if (request.options & ResourceRequestOption::File) {
    if (fileTotal_ > fileLimit_) evictFiles();
    // The old file goes first and its size leaves the total, so a URL is counted once. If the new
    // write then fails, the URL has no file entry left.
    removeFileEntry(request.url);
    int64_t written = 0;
    if (request.localPath.empty()) {
      if (static_cast<int64_t>(request.bytes->size()) > fileLimit_) return false;
      request.localPath = writeFile(request.url, *request.bytes);
      // Only a file written here counts toward the total; a path the request brought along is
      // recorded with size 0.
      if (!request.localPath.empty()) written = static_cast<int64_t>(request.bytes->size());
    }
    if (request.localPath.empty()) return false;
    // Another URL of the same hash named this file: its entry no longer holds its own bytes.
    for (auto it = fileEntries_.begin(); it != fileEntries_.end(); ++it) {
      if (it->second.path == request.localPath) {
        fileTotal_ -= it->second.size;
        fileEntries_.erase(it);
        break;
      }
    }
    fileTotal_ += written;
    fileEntries_[request.url] = {request.localPath, now, written, nextSequence_++};
  }
  return true;
}

void ResourceCache::evictMemory() {
  std::vector<std::pair<std::string, BytesEntry>> entries(memoryEntries_.begin(),
                                                          memoryEntries_.end());
  std::sort(entries.begin(), entries.end(), newerFirst<BytesEntry>);
  while (memoryTotal_ > memoryLimit_ && !entries.empty()) {
    memoryTotal_ -= entries.back().second.size;
    memoryEntries_.erase(entries.back().first);
    entries.pop_back();
  }
}

void ResourceCache::evictFiles() {
  std::vector<std::pair<std::string, FileEntry>> entries(fileEntries_.begin(), fileEntries_.end());
  std::sort(entries.begin(), entries.end(), newerFirst<FileEntry>);
  while (fileTotal_ > fileLimit_ && !entries.empty()) {
    removeFileEntry(entries.back().first);
    entries.pop_back();
  }
}

void ResourceCache::removeFileEntry(const std::string& url) {
  const auto found = fileEntries_.find(url);
  if (found == fileEntries_.end()) return;
  fileTotal_ -= found->second.size;
  common_code::removePath(found->second.path);
  fileEntries_.erase(found);
}

std::string ResourceCache::writeFile(const std::string& url, const std::vector<char>& bytes) {
  if (directory_.empty()) return {};
  if (!common_code::openDirectory(directory_)) {
    if (common_code::makeDirectory(directory_) != 0) return {};
    ::chmod(directory_.c_str(), 0700);
  }
  const std::string path = directory_ + "/" + fileName(url);
  // No link is followed: a link planted at the name makes the store fail instead.
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) return {};
  const bool written = writeAll(descriptor, bytes.data(), bytes.size());
  // Closing can report a delayed write error, so its result counts too, and a partly written file
  // is removed instead of being recorded.
  const bool closed = ::close(descriptor) == 0;
  if (!written || !closed) {
    common_code::removePath(path);
    return {};
  }
  return path;
}

int64_t ResourceCache::memoryTotal() const {
  std::lock_guard lock(mutex_);
  return memoryTotal_;
}

int64_t ResourceCache::fileTotal() const {
  std::lock_guard lock(mutex_);
  return fileTotal_;
}

std::size_t ResourceCache::memoryEntryCount() const {
  std::lock_guard lock(mutex_);
  return memoryEntries_.size();
}

std::size_t ResourceCache::fileEntryCount() const {
  std::lock_guard lock(mutex_);
  return fileEntries_.size();
}

}  // namespace zentavio::universal_sdk
