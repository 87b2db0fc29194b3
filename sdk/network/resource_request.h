#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/network/http_header.h"
#include "sdk/network/resource_manager_callback_interface.h"

namespace zentavio::universal_sdk {

// Seconds since 1970; the resource manager, its cache and its address block read time
// through one of these so that tests can move it.
using ResourceClock = std::function<int64_t()>;
// The wall clock in whole seconds.
int64_t wallClockSeconds();

// One resource being fetched, with the requesters waiting for it. Created by the resource
// manager on the first request of a URL; the loader thread fills the result fields while it
// works on it; `callbacks`, `options` and `cancelled` change under the manager's mutex (the
// loader's progress callable reads `cancelled` without it).
struct Request {
  struct CallbackEntry {
    uint64_t tag = 0;
    ResourceManagerCallbackInterface* callback = nullptr;  // not owned
    uint32_t options = 0;
  };
  static constexpr std::size_t kErrorTextSize = 256;  // libcurl's error buffer size
  static constexpr const char* kTransferErrorDomain = "com.zentavio.network_implementation";
  static constexpr const char* kSystemErrorDomain = "com.zentavio.file_system";

  explicit Request(std::string requestUrl) : url(std::move(requestUrl)) {}
  virtual ~Request() = default;

  int64_t time = 0;      // set when the load succeeded
  uint32_t options = 0;  // merged over all requesters
  std::string url;
  std::shared_ptr<std::vector<char>> bytes = std::make_shared<std::vector<char>>();
  common_code::Header responseHeader;
  std::string localPath;  // the file read or the cache file written
  bool failed = false;
  int32_t errorCode = 0;  // libcurl's result or the C library's error number
  // kTransferErrorDomain for libcurl's results, kSystemErrorDomain for error numbers.
  const char* errorDomain = kTransferErrorDomain;
  char errorText[kErrorTextSize] = {};
  std::vector<CallbackEntry> callbacks;  // in arrival order
  std::atomic<bool> cancelled{false};
  // Some requester takes the bytes (option 2, or option 0): a "file" load then reads them.
  std::atomic<bool> wantsBytes{false};
  bool fromLocalFile = false;
};

}  // namespace zentavio::universal_sdk
