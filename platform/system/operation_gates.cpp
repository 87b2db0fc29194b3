/*
 * Decides for each gated operation whether its work runs at once, waits in a list, or is replaced
 * by a failure. The switches and lists are shared by the process under one mutex. That mutex
 * covers just the decision and the list handling: work runs and states are failed after it is
 * released, so the code they call may use the gates again.
 */
#include "platform/system/operation_gates.h"

#include <array>
#include <mutex>
#include <optional>
#include <vector>

namespace zentavio::platform::host {

namespace {

struct Held {
  std::shared_ptr<detail::AsyncStateBase> state;
  std::function<void()> work;
};

struct Gate {
  bool holding = false;
  std::optional<AsyncError> failure;
  std::vector<Held> held;
};

struct Gates {
  std::mutex mutex;
  std::array<Gate, static_cast<std::size_t>(GatedOperation::Count)> gates;  // guarded by mutex
};

// Never destroyed: camera operations of an SDK object alive at the process's exit pass them.
Gates& gates() {
  static Gates* const instance = new Gates;
  return *instance;
}

// Callers lock the mutex first. at() throws for Count or another value outside the array.
Gate& gateOf(GatedOperation kind) { return gates().gates.at(static_cast<std::size_t>(kind)); }

void runHeld(std::vector<Held>& held) {
  for (Held& entry : held) {
    // A cancelled entry stays in the list until it is released, so its status is checked here and
    // its work is skipped.
    if (entry.state->status() == AsyncStatus::Started) entry.work();
  }
}

}  // namespace

void OperationGates::hold(GatedOperation kind) {
  std::lock_guard lock(gates().mutex);
  gateOf(kind).holding = true;
}

void OperationGates::release(GatedOperation kind) {
  std::vector<Held> held;
  {
    std::lock_guard lock(gates().mutex);
    gateOf(kind).holding = false;
    // Swapping empties the gate's list under the lock, so an operation started from now on is not
    // mixed with those about to run.
    held.swap(gateOf(kind).held);
  }
  runHeld(held);
}

void OperationGates::fail(GatedOperation kind, int32_t code, std::string message) {
  std::lock_guard lock(gates().mutex);
  // Affects operations started from now on; those already held still do their work when released.
  gateOf(kind).failure = AsyncError{code, std::move(message)};
}

void OperationGates::stopFailing(GatedOperation kind) {
  std::lock_guard lock(gates().mutex);
  gateOf(kind).failure.reset();
}

void OperationGates::reset() {
  std::vector<Held> held;
  {
    std::lock_guard lock(gates().mutex);
    for (Gate& gate : gates().gates) {
      gate.holding = false;
      gate.failure.reset();
      // Entries are gathered kind by kind, in start order within each kind.
      for (Held& entry : gate.held) held.push_back(std::move(entry));
      gate.held.clear();
    }
  }
  runHeld(held);
}

int OperationGates::heldCount(GatedOperation kind) {
  std::lock_guard lock(gates().mutex);
  int pending = 0;
  for (const Held& entry : gateOf(kind).held) {
    // Entries cancelled while held are still listed but not counted.
    if (entry.state->status() == AsyncStatus::Started) ++pending;
  }
  return pending;
}

void OperationGates::run(GatedOperation kind, std::shared_ptr<detail::AsyncStateBase> state,
                         std::function<void()> work) {
  std::optional<AsyncError> failure;
  {
    std::lock_guard lock(gates().mutex);
    Gate& gate = gateOf(kind);
    failure = gate.failure;
    // A failure wins over a hold: an operation of a kind with both switches set fails at once.
    if (!failure && gate.holding) {
      gate.held.push_back(Held{std::move(state), std::move(work)});
      return;
    }
  }
  if (failure) {
    state->fail(failure->code, failure->message);
    return;
  }
  work();
}

}  // namespace zentavio::platform::host
