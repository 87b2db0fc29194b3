#pragma once

#include <string>

namespace zentavio::common_code {

// Why a path cannot be read as a file: empty when it names a regular file (symbolic links
// followed); otherwise a short reason ("does not exist", "is a directory", "is not a
// regular file"). Readers ask before they open a path, so that a FIFO or a device given
// by mistake is refused at once instead of blocking the reading thread.
std::string whyNotRegularFile(const std::string& path);

}  // namespace zentavio::common_code
