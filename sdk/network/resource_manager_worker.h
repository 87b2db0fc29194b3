#pragma once

#include <string>

namespace zentavio::sdk {

// What the resource manager asks of the SDK that owns it: where its disk cache may live, and a
// notice while it shuts its loader down.
class ResourceManagerWorker {
 public:
  virtual ~ResourceManagerWorker() = default;
  // The folder under which the resource cache is kept.
  virtual std::string cacheDirectory() = 0;
  // Called once while the resource manager shuts down.
  virtual void willShutDown() = 0;
};

}  // namespace zentavio::sdk
