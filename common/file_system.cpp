/*
 * Wraps POSIX directory and path calls, reducing their errors to small return values or a null
 * handle. ensureDirectory combines the status check with the creation; the other functions work
 * independently.
 */
#include "common/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zentavio::common_code {

int makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0777) == 0 ? 0 : -1; }

int pathStatus(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 2;
  return S_ISDIR(status.st_mode) ? 0 : 1;
}

void ensureDirectory(const std::string& path) {
  if (pathStatus(path) == 2) makeDirectory(path);
}

void DirectoryCloser::operator()(DIR* directory) const {
  if (directory != nullptr) closedir(directory);
}

DirectoryHandle openDirectory(const std::string& path) {
  return DirectoryHandle(opendir(path.c_str()));
}

int removePath(const std::string& path) {
  // lstat examines the link itself, so a link to a directory goes to unlink; rmdir would refuse
  // it.
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return -1;
  return S_ISDIR(status.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
}

}  // namespace zentavio::common_code
