#pragma once

#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/configuration/configuration_container.h"
#include "engine/configuration/engine_configuration_sets.h"
#include "engine/foundation/logging/logging.h"

// Helpers shared by the configuration tests.
namespace velmar::configuration_test {

// Calls f(std::type_identity<X>{}) for each of the engine's eight sets.
template <class F>
void forEachEngineSet(F&& f) {
  f(std::type_identity<ImageRecognitionConfiguration>{});
  f(std::type_identity<CVConfig>{});
  f(std::type_identity<ReconstructionConfiguration>{});
  f(std::type_identity<ImageTrackerConfiguration>{});
  f(std::type_identity<SlamDescriptorTrackerConfiguration>{});
  f(std::type_identity<TrevalonConfiguration>{});
  f(std::type_identity<LocalizerConfiguration>{});
  f(std::type_identity<ModelBasedTrackerConfiguration>{});
}

// A record of set X built with every flag false.
template <class X>
X recordWithFlagsOff() {
  if constexpr (std::is_default_constructible_v<X>) {
    return X();
  } else if constexpr (std::is_constructible_v<X, bool>) {
    return X(false);
  } else {
    return X(false, false);
  }
}

struct OverrideCount {
  int keys = 0;
  int overridden = 0;
  int overriddenAtDefault = 0;
};

// Counts, over all eight sets, the keys, those with an override in force, and those whose
// override equals the built-in default.
inline OverrideCount countOverrides() {
  OverrideCount count;
  forEachEngineSet([&](auto set) {
    using X = typename decltype(set)::type;
    ConfigurationStore::Defaults<X>::forEachKey([&](const auto& parameter, auto...) {
      ++count.keys;
      if (parameter.hasOverride()) {
        ++count.overridden;
        if (parameter.overrideValue() == parameter.defaultValue()) ++count.overriddenAtDefault;
      }
    });
  });
  return count;
}

// Collects the ERROR lines logged while it lives.
class ErrorLogCapture {
 public:
  ErrorLogCapture()
      : listenerId_(addLogListener(LogLevel::Error, [this](const char* line) {
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  ~ErrorLogCapture() { removeLogListener(listenerId_); }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  int listenerId_;
};

}  // namespace velmar::configuration_test
