#pragma once

#include <cstdint>
#include <exception>

#include "api/velmar_api_export.h"

namespace zentavio::component {

// The 32-bit result code every entry of the component returns: negative values are failures.
using HResult = int32_t;

constexpr HResult makeResult(uint32_t bits) { return static_cast<HResult>(bits); }

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_OUTOFMEMORY = makeResult(0x8007000E);
inline constexpr HResult E_INVALIDARG = makeResult(0x80070057);
inline constexpr HResult E_ACCESSDENIED = makeResult(0x80070005);
inline constexpr HResult RPC_E_DISCONNECTED = makeResult(0x80010108);
inline constexpr HResult RPC_E_WRONG_THREAD = makeResult(0x8001010E);
inline constexpr HResult REGDB_E_CLASSNOTREG = makeResult(0x80040154);
inline constexpr HResult E_FAIL = makeResult(0x80004005);
inline constexpr HResult E_NOTIMPL = makeResult(0x80004001);
inline constexpr HResult E_BOUNDS = makeResult(0x8000000B);
inline constexpr HResult E_CHANGED_STATE = makeResult(0x8000000C);
inline constexpr HResult RO_E_CLOSED = makeResult(0x80000013);
inline constexpr HResult E_NOINTERFACE = makeResult(0x80004002);
inline constexpr HResult E_POINTER = makeResult(0x80004003);
inline constexpr HResult E_ABORT = makeResult(0x80004004);
// The remote end of a call is gone: with RPC_E_DISCONNECTED, the results after which an event
// drops the handler that returned them.
inline constexpr HResult RPC_S_SERVER_UNAVAILABLE = makeResult(0x800706BA);
inline constexpr HResult JSCRIPT_E_CANTEXECUTE = makeResult(0x89020001);

constexpr bool failed(HResult result) { return result < 0; }
constexpr bool succeeded(HResult result) { return result >= 0; }

// A failure that carries its result code. Thrown inside the component (by `check` on a call
// out, or by an implementation) and turned back into the code at the ABI entry that catches it.
class VELMAR_API_EXPORT ComponentError : public std::exception {
 public:
  explicit ComponentError(HResult result) : result_(result) {}
  HResult result() const noexcept { return result_; }
  const char* what() const noexcept override;

 private:
  HResult result_;
};

// One exception type per result of the translation table; `throwResult` picks the matching one.
template <HResult Result>
class ResultError : public ComponentError {
 public:
  ResultError() : ComponentError(Result) {}
};

using OutOfMemoryError = ResultError<E_OUTOFMEMORY>;
using InvalidArgumentError = ResultError<E_INVALIDARG>;
using AccessDeniedError = ResultError<E_ACCESSDENIED>;
using DisconnectedError = ResultError<RPC_E_DISCONNECTED>;
using WrongThreadError = ResultError<RPC_E_WRONG_THREAD>;
using ClassNotRegisteredError = ResultError<REGDB_E_CLASSNOTREG>;
using FailureError = ResultError<E_FAIL>;
using NotImplementedError = ResultError<E_NOTIMPL>;
using OutOfBoundsError = ResultError<E_BOUNDS>;
using ChangedStateError = ResultError<E_CHANGED_STATE>;
using ObjectDisposedError = ResultError<RO_E_CLOSED>;
using InvalidCastError = ResultError<E_NOINTERFACE>;
using NullReferenceError = ResultError<E_POINTER>;
using OperationCancelledError = ResultError<E_ABORT>;

// Throws the exception of the table for a failure code (a plain ComponentError for any other
// failure). The code must be a failure.
[[noreturn]] VELMAR_API_EXPORT void throwResult(HResult result);

// For calls out of the component: a failure code becomes its exception, success passes.
inline void check(HResult result) {
  if (failed(result)) throwResult(result);
}

// The code of the exception being handled (call inside a catch block): a ComponentError gives
// its own; std::bad_alloc E_OUTOFMEMORY, std::invalid_argument E_INVALIDARG, std::out_of_range
// E_BOUNDS; anything else E_FAIL.
VELMAR_API_EXPORT HResult resultOfCurrentException() noexcept;

// Runs body and returns S_OK, or the code of the exception that left it.
template <typename Body>
HResult callTranslated(Body&& body) noexcept {
  try {
    body();
    return S_OK;
  } catch (...) {
    return resultOfCurrentException();
  }
}

}  // namespace zentavio::component
