#pragma once

#include <cstdint>

#include "sdk/core/types/error.h"

namespace zentavio::sdk {

// The result of a synchronous SDK operation: a success flag (1 success, 0 failure) and the
// failure's Error (a default Error on success). A plain value.
struct CallStatus {
  CallStatus(int32_t success, Error error);

  // A status with success 1 and a default Error.
  static CallStatus makeSuccess();

  bool succeeded() const { return success == 1; }

  int32_t success;
  Error error;
};

}  // namespace zentavio::sdk
