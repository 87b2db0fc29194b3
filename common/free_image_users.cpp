#include "common/free_image_users.h"

#include <FreeImage.h>

#include <mutex>

#include "engine/foundation/logging/logging.h"

namespace zentavio::common_code {
namespace {

// Guards userCount and the library's initialisation state together, so that the
// transition 0 -> 1 (initialise) and 1 -> 0 (de-initialise) never interleave.
std::mutex& usersMutex() {
  // Never destroyed: an SDK object may go while the process exits.
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}
int userCount = 0;  // guarded by usersMutex()

// The innermost message counter of each thread.
thread_local FreeImageMessages* currentMessages = nullptr;

// The library calls this on the thread whose call it complains about.
void routeMessage(FREE_IMAGE_FORMAT format, const char* message) {
  if (message == nullptr) message = "";
  FreeImageMessages* counter = currentMessages;
  if (counter != nullptr) counter->record(message);
  if (counter == nullptr || counter->logsMessages()) {
    const char* formatName = format == FIF_UNKNOWN ? nullptr : FreeImage_GetFormatFromFIF(format);
    velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::DataType,
                       "image library (%s): %s", formatName != nullptr ? formatName : "any format",
                       message);
  }
}

}  // namespace

FreeImageMessages::FreeImageMessages(bool logThem) : outer_(currentMessages), logThem_(logThem) {
  currentMessages = this;
}

FreeImageMessages::~FreeImageMessages() { currentMessages = outer_; }

void FreeImageMessages::record(const char* message) {
  if (count_++ == 0) first_ = message;
}

void acquireFreeImage() {
  std::lock_guard<std::mutex> lock(usersMutex());
  if (userCount++ == 0) {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(routeMessage);
  }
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
