/*
 * Builds call results; nothing here checks that the flag and the Error agree.
 */
#include "sdk/core/types/call_status.h"

#include <utility>

namespace zentavio::sdk {

CallStatus::CallStatus(int32_t success, Error error) : success(success), error(std::move(error)) {}

CallStatus CallStatus::makeSuccess() { return CallStatus(1, Error()); }

}  // namespace zentavio::sdk
