#pragma once

#include <string>

namespace velmar {

// The answer of engine operations and of command completions: a success flag and an English
// message, empty on success and for failures that carry no text.
struct ReturnStatus {
  bool success = false;
  std::string message;
};

}  // namespace velmar
