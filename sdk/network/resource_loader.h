#pragma once

#include <memory>
#include <string>

#include "sdk/network/connection_share.h"
#include "sdk/network/resource_request.h"
#include "sdk/network/thread.h"
#include "sdk/network/transfer_guard.h"

namespace zentavio::universal_sdk {

class ResourceManagerImpl;

// One of the resource manager's two loader threads: the file loader reads "file" URLs from
// the local file system, the download loader fetches everything else, each transfer on a fresh
// libcurl easy handle that reuses the loader's cached connections (TLS verified, no redirects, 30-second connect time-out, held to its
// TransferLimits: a stalled or dripping server and an oversized body end the transfer). Each
// takes its own kind of request, one at a time, and hands it back to the manager; so a local
// file never waits behind a download. A cancelled download aborts through the progress
// callable.
class ResourceLoader : public Thread {
 public:
  enum class Kind { Files, Downloads };

  // Starts the thread at once. The manager joins it before destroying the loader.
  ResourceLoader(ResourceManagerImpl& manager, std::string cacheDirectory, Kind kind,
                 const common_code::TransferLimits& limits);
  ~ResourceLoader() override;

  void run() override;

  const std::string& cacheDirectory() const { return cacheDirectory_; }
  Kind kind() const { return kind_; }

 private:
  enum class Outcome { Finished, Aborted };
  struct Callbacks;  // libcurl's C callbacks

  void setFixedOptions();
  Outcome loadFile(Request& request);
  Outcome download(Request& request);
  static void fail(Request& request, int32_t code, const std::string& text,
                   const char* domain = Request::kSystemErrorDomain);

  ResourceManagerImpl& manager_;
  common_code::ConnectionShare connections_;  // outlives handle_
  void* handle_ = nullptr;                    // CURL*, used by the loader thread alone
  Request* currentRequest_ = nullptr;  // loader thread only
  std::string userAgent_;
  std::string cacheDirectory_;
  const Kind kind_;
  common_code::TransferGuard guard_;  // loader thread only
};

}  // namespace zentavio::universal_sdk
