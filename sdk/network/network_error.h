#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/types/error.h"

namespace zentavio::common_code {

// A failed network request, in the domain "com.zentavio.network"; the transfer's own error
// (domain "com.zentavio.network_implementation") lies underneath. Writes an ERROR log line.
class NetworkError : public sdk::Error {
 public:
  static constexpr const char* kDomain = "com.zentavio.network";
  static constexpr const char* kImplementationDomain = "com.zentavio.network_implementation";
  static constexpr int32_t kRequestFailed = 1002;

  NetworkError(int32_t code, const std::string& message,
               std::unique_ptr<sdk::Error> underlyingError);
};

}  // namespace zentavio::common_code
