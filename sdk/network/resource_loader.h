#pragma once

#include <memory>
#include <string>

#include "sdk/network/resource_request.h"
#include "sdk/network/thread.h"

namespace zentavio::universal_sdk {

class ResourceManagerImpl;

// The resource manager's loader thread: takes requests one at a time, reads "file" URLs
// from the local file system and downloads everything else with its own libcurl easy handle
// (TLS verified, no redirects, 30-second connect time-out, no total time-out), then hands the
// request back to the manager. A cancelled download aborts through the progress callable.
class ResourceLoader : public Thread {
 public:
  // Starts the thread at once. The manager joins it before destroying the loader.
  ResourceLoader(ResourceManagerImpl& manager, std::string cacheDirectory);
  ~ResourceLoader() override;

  void run() override;

  const std::string& cacheDirectory() const { return cacheDirectory_; }

 private:
  enum class Outcome { Finished, Aborted };

  void setFixedOptions();
  Outcome loadFile(Request& request);
  Outcome download(Request& request);
  static void fail(Request& request, int32_t code, const std::string& text);

  ResourceManagerImpl& manager_;
  void* handle_ = nullptr;             // CURL*, used by the loader thread alone
  Request* currentRequest_ = nullptr;  // loader thread only
  std::string userAgent_;
  std::string cacheDirectory_;
};

}  // namespace zentavio::universal_sdk
