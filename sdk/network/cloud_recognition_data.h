#pragma once

#include <cstdint>
#include <istream>
#include <string>

namespace zentavio::universal_sdk {

// One target the cloud server recognised, as the cloud-recognition client hands it to the
// image trackers (by const reference, during the notification only).
class CloudRecognitionData {
 public:
  virtual ~CloudRecognitionData() = default;

  // The target's binary data as the server sent it; not owned, alive while the record is used.
  std::istream* targetData = nullptr;
  std::string targetName;
  int32_t physicalHeight = -1;    // millimetres; -1 when the server gave none
  std::string targetJson = "{}";  // one-line JSON about the target from the answer
};

}  // namespace zentavio::universal_sdk
