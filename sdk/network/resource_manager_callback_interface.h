#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sdk/core/types/error.h"

namespace zentavio::universal_sdk {

// The requester's side of a resource request: the resource as shared bytes, as a local file,
// or the reason it could not be had. Each call carries the requester's tag unchanged and, on
// success, the time (seconds since 1970) the resource was fetched or cached. Calls come on the
// loader thread or, for answers known at once, on the thread that made the request; never
// after `ResourceManager::cancelRequest` with the tag has returned.
class ResourceManagerCallbackInterface {
 public:
  virtual ~ResourceManagerCallbackInterface() = default;
  virtual void didLoadData(uint64_t tag, std::shared_ptr<std::vector<char>> bytes,
                           int64_t time) = 0;
  virtual void didLoadFile(uint64_t tag, const std::string& path, int64_t time) = 0;
  virtual void didFailLoading(uint64_t tag, const sdk::Error& error) = 0;
};

// Request options, a bit set.
namespace ResourceRequestOption {
inline constexpr uint32_t Bytes = 2;    // deliver the bytes (didLoadData)
inline constexpr uint32_t File = 4;     // deliver a local file (didLoadFile)
inline constexpr uint32_t NoCache = 8;  // skip the cache lookup and always load
}  // namespace ResourceRequestOption

}  // namespace zentavio::universal_sdk
