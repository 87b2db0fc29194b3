/*
 * Translates between result codes and exceptions in both directions, and gives each code of the
 * table a fixed text. A failure can thus cross an ABI entry as a number and travel as an exception
 * on either side of it.
 */
#include "api/component/result.h"

#include <new>
#include <stdexcept>

namespace zentavio::component {

// Returns string literals, so nothing is allocated and the text outlives the exception. The cases
// match those of throwResult; a code added to one belongs in the other.
const char* ComponentError::what() const noexcept {
  switch (result_) {
    case E_OUTOFMEMORY:
      return "out of memory";
    case E_INVALIDARG:
      return "invalid argument";
    case E_ACCESSDENIED:
      return "access denied";
    case RPC_E_DISCONNECTED:
      return "disconnected";
    case RPC_E_WRONG_THREAD:
      return "wrong thread";
    case REGDB_E_CLASSNOTREG:
      return "class not registered";
    case E_FAIL:
      return "failure";
    case E_NOTIMPL:
      return "not implemented";
    case E_BOUNDS:
      return "out of bounds";
    case E_CHANGED_STATE:
      return "changed state";
    case RO_E_CLOSED:
      return "object disposed";
    case E_NOINTERFACE:
      return "invalid cast";
    case E_POINTER:
      return "null reference";
    case E_ABORT:
      return "operation cancelled";
    default:
      return "component failure";
  }
}

void throwResult(HResult result) {
  switch (result) {
    case E_OUTOFMEMORY:
      throw OutOfMemoryError();
    case E_INVALIDARG:
      throw InvalidArgumentError();
    case E_ACCESSDENIED:
      throw AccessDeniedError();
    case RPC_E_DISCONNECTED:
      throw DisconnectedError();
    case RPC_E_WRONG_THREAD:
      throw WrongThreadError();
    case REGDB_E_CLASSNOTREG:
      throw ClassNotRegisteredError();
    case E_FAIL:
      throw FailureError();
    case E_NOTIMPL:
      throw NotImplementedError();
    case E_BOUNDS:
      throw OutOfBoundsError();
    case E_CHANGED_STATE:
      throw ChangedStateError();
    case RO_E_CLOSED:
      throw ObjectDisposedError();
    case E_NOINTERFACE:
      throw InvalidCastError();
    case E_POINTER:
      throw NullReferenceError();
    case E_ABORT:
      throw OperationCancelledError();
    default:
      // A code outside the table, such as RPC_S_SERVER_UNAVAILABLE, is kept in the exception, so
      // result() still gives it back unchanged.
      throw ComponentError(result);
  }
}

HResult resultOfCurrentException() noexcept {
  try {
    // Rethrows the exception being handled so that the clauses below can sort it by type. With
    // none being handled, this ends the program through std::terminate.
    throw;
  } catch (const ComponentError& error) {
    return error.result();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::invalid_argument&) {
    return E_INVALIDARG;
  } catch (const std::out_of_range&) {
    return E_BOUNDS;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace zentavio::component
