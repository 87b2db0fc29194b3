#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "sdk/core/types/call_status.h"

namespace zentavio::platform {

// A set of device features an application asks about. Bits 1, 2 and 4 need a camera and 2, 4
// or 4 processor cores (4 also an orientation sensor); bit 8 (geo tracking) needs a camera and
// is never supported here. Other bits need nothing.
struct DeviceSupportFeatures {
  uint32_t bits = 0;

  DeviceSupportFeatures& operator|=(uint32_t more) {
    bits |= more;
    return *this;
  }
  // True when every bit of `feature` is in the set.
  bool has(uint32_t feature) const { return (bits & feature) == feature; }
};

// Answers once, through `handler`, whether the device has what the features need: success with
// an empty Error, or failure with an Error of the domain "com.zentavio.feature" — 1001 for an
// empty set (nothing is asked of the platform then), 1002 listing every unmet need a line each
// (processors, camera, orientation sensor, geo, in this order), 1003 when a platform call
// failed. The camera enumeration is asynchronous: when it has already ended, the handler runs
// before this returns, otherwise on the thread that ends it.
void queryDeviceSupport(DeviceSupportFeatures features,
                        std::function<void(sdk::CallStatus)> handler);

// The processor count the query sees: the online processors unless a test set one (nullopt
// goes back to the machine's count).
uint32_t deviceProcessorCount();
void setDeviceProcessorCount(std::optional<uint32_t> count);

}  // namespace zentavio::platform
