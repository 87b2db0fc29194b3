/*
 * Checks the handle's state and then the caller's identity before blocking, so each misuse raises
 * a fixed error code instead of waiting.
 */
#include "sdk/network/thread.h"

#include <system_error>

namespace zentavio::universal_sdk {

void Thread::join() {
  if (!thread.joinable()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument));
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread.join();
}

}  // namespace zentavio::universal_sdk
