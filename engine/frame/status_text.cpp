#include "engine/frame/status_text.h"

#include <mutex>
#include <utility>

namespace velmar {
namespace {

struct StatusLine {
  std::mutex mutex;
  std::string text;

  void set(std::string value) {
    std::lock_guard<std::mutex> lock(mutex);
    text = std::move(value);
  }
  std::string get() {
    std::lock_guard<std::mutex> lock(mutex);
    return text;
  }
};

StatusLine& mapLine() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static StatusLine* const line = new StatusLine;
  return *line;
}

StatusLine& trackingLine() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static StatusLine* const line = new StatusLine;
  return *line;
}

}  // namespace

void setMapStatusText(std::string text) { mapLine().set(std::move(text)); }
std::string mapStatusText() { return mapLine().get(); }
void setTrackingStatusText(std::string text) { trackingLine().set(std::move(text)); }
std::string trackingStatusText() { return trackingLine().get(); }

}  // namespace velmar
