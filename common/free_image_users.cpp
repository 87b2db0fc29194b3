#include "common/free_image_users.h"

#include <FreeImage.h>

#include <mutex>

namespace zentavio::common_code {
namespace {

// Guards userCount and the library's initialisation state together, so that the
// transition 0 -> 1 (initialise) and 1 -> 0 (de-initialise) never interleave.
std::mutex& usersMutex() {
  static std::mutex mutex;
  return mutex;
}
int userCount = 0;  // guarded by usersMutex()

}  // namespace

void acquireFreeImage() {
  std::lock_guard<std::mutex> lock(usersMutex());
  if (userCount++ == 0) FreeImage_Initialise(FALSE);
}

void releaseFreeImage() {
  std::lock_guard<std::mutex> lock(usersMutex());
  if (userCount == 0) return;  // unbalanced release: nothing to undo
  if (--userCount == 0) FreeImage_DeInitialise();
}

int freeImageUserCount() {
  std::lock_guard<std::mutex> lock(usersMutex());
  return userCount;
}

}  // namespace zentavio::common_code
