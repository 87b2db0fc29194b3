/*
 * Looks up the file status of a path and turns each outcome except a regular file into a short
 * reason.
 */
#include "common/regular_file.h"

#include <filesystem>
#include <system_error>

namespace zentavio::common_code {

std::string whyNotRegularFile(const std::string& path) {
  namespace fs = std::filesystem;
  if (path.empty()) return "is an empty path";
  std::error_code error;
  // With an error_code this call does not throw on a failed lookup: the type then comes back as
  // not_found, none or unknown.
  const fs::file_status status = fs::status(path, error);
  switch (status.type()) {
    case fs::file_type::regular:
      return std::string();
    case fs::file_type::not_found:
      return "does not exist";
    case fs::file_type::directory:
      return "is a directory";
    case fs::file_type::none:
    case fs::file_type::unknown:
      return "cannot be examined: " + error.message();
    default:
      return "is not a regular file (a pipe, socket or device)";
  }
}

}  // namespace zentavio::common_code
