#include "engine/foundation/logging/profiling_timer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "engine/foundation/logging/high_resolution_counter.h"

namespace velmar {
namespace {

}  // namespace
}  // namespace velmar
