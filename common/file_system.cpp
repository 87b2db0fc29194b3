#include "common/file_system.h"

#include <sys/stat.h>
#include <unistd.h>

namespace zentavio::common_code {

int removePath(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) return -1;
  return S_ISDIR(status.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str());
}

}  // namespace zentavio::common_code
