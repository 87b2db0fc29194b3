#pragma once

namespace velmar {

// A command of the SDK side to the engine: it carries its arguments and a completion callable
// and acts on the engine service's parts when it runs. The service runs it either queued (at
// the start of the next update, on the update thread, before the trackers) or at once on the
// caller's thread, and deletes it afterwards; a command still queued when the service goes is
// deleted without running.
class DvBaseCommand {
 public:
  virtual ~DvBaseCommand() = default;
  virtual void execute() = 0;
};

}  // namespace velmar
