#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sdk/core/types/error.h"

namespace zentavio::sdk {

// A file the trackers need (an image target collection, an object-target file, a saved
// instant target), named by a URL and fetched once by the SDK's resource manager. The
// completion of `load` receives (true, null) on success, (false, error) on failure and
// (false, null) when the load was cancelled.
class TargetCollectionResource {
 public:
  using Completion = std::function<void(bool, std::unique_ptr<Error>)>;

  virtual ~TargetCollectionResource() = default;
  virtual const std::string& getUrl() const = 0;
  virtual void load(Completion completion) = 0;
  virtual bool isLoading() const = 0;
  virtual void cancelLoading() = 0;
};

}  // namespace zentavio::sdk
