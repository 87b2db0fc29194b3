/*
 * Stores boolean settings as text lines of escaped key, tab, and 1 or 0. A lookup takes a shared
 * lock and parses the file; an insert takes the exclusive lock, reads the current map, changes one
 * entry and swaps in a newly written file. No values are cached in memory, so changes by other
 * processes show up in the next call.
 */
#include "platform/system/local_settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zentavio::platform::host {

namespace {

constexpr char kStoreName[] = "local_settings";

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("local settings: " + what + ": " + std::strerror(errno));
}

// Keys are stored one per line; backslash, tab and line breaks are escaped.
std::string escape(const std::string& key) {
  // A key made of a, a tab and b is stored as a, backslash, t, b. This keeps real tabs and line
  // breaks free to separate fields and records.
  std::string out;
  for (char c : key) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A lone backslash at the end of the text has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    // Any other escaped character stands for itself, which also turns a doubled backslash back
    // into one.
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : next;
  }
  return out;
}

// An flock on the store's lock file, released when destroyed.
class FileLock {
 public:
  FileLock(const std::string& path, int operation, bool create) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd_ < 0) {
      // fd_ stays -1, so the reader goes on without a lock and the destructor has nothing to
      // close.
      if (!create && errno == ENOENT) return;  // nothing was ever written
      fail("cannot open " + path);
    }
    // A signal can interrupt the wait for the lock; the call is then repeated.
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fail("cannot lock " + path);
      }
    }
  }
  ~FileLock() {
    // Closing the descriptor drops the flock. Each FileLock opens the file itself, so two threads
    // of one process exclude each other just as two processes do.
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

LocalSettings::LocalSettings(std::string folder) : folder_(std::move(folder)) {
  // An empty folder stays empty, because lookup() and insert() treat that as having no store; a
  // slash added here would point them at the root directory.
  if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::string LocalSettings::applicationName() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.filename().empty()) return "zentavio";
  return executable.filename().string();
}

std::string LocalSettings::applicationDataFolder(const std::string& applicationName) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over, and HOME is tried next.
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/" + applicationName + "/";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/share/" + applicationName + "/";
  }
  return {};
}

void LocalSettings::checkFailing(const char* operation) const {
  if (failing_.load()) throw std::runtime_error(std::string("local settings: ") + operation + " failed");
}

std::map<std::string, bool> LocalSettings::readLocked() const {
  std::map<std::string, bool> values;
  std::ifstream in(folder_ + kStoreName);
  // Before the first insert there is no file, and the map stays empty.
  if (!in) return values;
  std::string line;
  while (std::getline(in, line)) {
    // Tabs within keys are escaped, so the last tab is the separator. A line without one is
    // skipped, and a repeated key takes its last value.
    const std::size_t tab = line.rfind('\t');
    if (tab == std::string::npos) continue;
    values[unescape(line.substr(0, tab))] = line.substr(tab + 1) == "1";
  }
  return values;
}

std::optional<bool> LocalSettings::lookup(const std::string& key) const {
  checkFailing("lookup");
  if (folder_.empty()) throw std::runtime_error("local settings: no application-data folder");
  // Passing false for create means that a lookup leaves no lock file behind in a folder that was
  // never written.
  FileLock lock(folder_ + kStoreName + ".lock", LOCK_SH, false);
  const std::map<std::string, bool> values = readLocked();
  auto found = values.find(key);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

void LocalSettings::insert(const std::string& key, bool value) {
  checkFailing("insert");
  if (folder_.empty()) throw std::runtime_error("local settings: no application-data folder");
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) throw std::runtime_error("local settings: cannot create " + folder_);
  // The lock covers both the read and the replacement, so two writers cannot lose each other's
  // keys. It sits on a separate file because rename() puts a new file in the store's place, and a
  // lock on the old one would no longer exclude newcomers.
  FileLock lock(folder_ + kStoreName + ".lock", LOCK_EX, true);
  std::map<std::string, bool> values = readLocked();
  values[key] = value;
  std::ostringstream text;
  for (const auto& [name, flag] : values) text << escape(name) << '\t' << (flag ? '1' : '0') << '\n';
  const std::string content = text.str();

  // The temporary file shares the store's folder, since rename() works within one file system.
  const std::string temporary = folder_ + kStoreName + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create " + temporary);
  std::size_t written = 0;
  while (written < content.size()) {
    // write() may accept part of the data, so the loop continues from the count reached.
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      ::unlink(temporary.c_str());
      fail("cannot write " + temporary);
    }
    written += static_cast<std::size_t>(n);
  }
  // The content is flushed before the rename, so that the store's name is not given to data still
  // waiting to reach the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot flush " + temporary);
  }
  if (::rename(temporary.c_str(), (folder_ + kStoreName).c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail("cannot replace the store");
  }
}

}  // namespace zentavio::platform::host
