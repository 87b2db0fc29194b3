#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

namespace zentavio::platform::host {

// The application's local settings: a persistent map from text keys to booleans, kept in the
// file "local_settings" of a folder. Every call reads the file; a change rewrites it whole to
// a temporary file that then replaces it, under an exclusive lock of "local_settings.lock", so
// concurrent processes and a crash never leave a damaged store. A call that cannot read or
// write the store throws std::runtime_error; setFailing makes every call of this object throw.
class LocalSettings {
 public:
  // The store in `folder`, created on first write when missing.
  explicit LocalSettings(std::string folder);

  // `$XDG_DATA_HOME/<app>/` when XDG_DATA_HOME is an absolute path, else
  // `$HOME/.local/share/<app>/`; empty when neither is known.
  static std::string applicationDataFolder(const std::string& applicationName);
  // The running executable's file name.
  static std::string applicationName();

  std::optional<bool> lookup(const std::string& key) const;
  bool contains(const std::string& key) const { return lookup(key).has_value(); }
  // Adds the key or replaces its value.
  void insert(const std::string& key, bool value);
  const std::string& folder() const { return folder_; }

  void setFailing(bool failing) { failing_.store(failing); }

 private:
  std::map<std::string, bool> readLocked() const;
  void checkFailing(const char* operation) const;

  std::string folder_;
  std::atomic<bool> failing_{false};
};

}  // namespace zentavio::platform::host
