/*
 * Fixes the domain of a network error and passes ownership of the underlying one to sdk::Error.
 */
#include "sdk/network/network_error.h"

#include <utility>

namespace zentavio::common_code {

NetworkError::NetworkError(int32_t code, const std::string& message,
                           std::unique_ptr<sdk::Error> underlyingError)
    : sdk::Error(code, kDomain, message, std::move(underlyingError)) {}

}  // namespace zentavio::common_code
