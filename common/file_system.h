#pragma once

#include <string>

namespace zentavio::common_code {

// Removes `path`: an empty directory as a directory, anything else (a symbolic link
// included) as a file. Returns 0 on success, non-zero when the path does not exist, is a
// directory that is not empty, or cannot be removed.
int removePath(const std::string& path);

}  // namespace zentavio::common_code
