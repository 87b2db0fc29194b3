#pragma once

#include <dirent.h>

#include <memory>
#include <string>

namespace zentavio::common_code {

// Creates one directory level (mode 0777 less the umask). 0 on success, -1 on failure (the
// path exists, its parent is missing, or access is denied).
int makeDirectory(const std::string& path);

// What the path names, following symbolic links: 2 when it cannot be accessed (it does not
// exist), 0 for a directory, 1 for anything else.
int pathStatus(const std::string& path);

// Creates the directory (one level) when the path cannot be accessed; leaves an existing path,
// a file included, as it is. Reports nothing.
void ensureDirectory(const std::string& path);

// Owns an open directory listing and closes it.
struct DirectoryCloser {
  void operator()(DIR* directory) const;
};
using DirectoryHandle = std::unique_ptr<DIR, DirectoryCloser>;

// A listing of the directory's entries (read with readdir), or null when it cannot be opened.
DirectoryHandle openDirectory(const std::string& path);

// Removes `path`: an empty directory as a directory, anything else (a symbolic link
// included) as a file. Returns 0 on success, non-zero when the path does not exist, is a
// directory that is not empty, or cannot be removed.
int removePath(const std::string& path);

}  // namespace zentavio::common_code
