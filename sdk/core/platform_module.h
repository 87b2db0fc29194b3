#pragma once

namespace zentavio::sdk {

// The base of every platform module. The platform's module implements connect and disconnect
// (adding its own state, such as a running flag) and calls doConnect and doDisconnect, which
// bind the module's operations as handlers of the core interface it was attached to and clear
// them again. Each module base has an attachInterface typed for its core interface.
class PlatformModule {
 public:
  virtual ~PlatformModule() = default;
  virtual void connect() = 0;
  virtual void disconnect() = 0;

 protected:
  virtual void doConnect() {}
  virtual void doDisconnect() {}
};

}  // namespace zentavio::sdk
