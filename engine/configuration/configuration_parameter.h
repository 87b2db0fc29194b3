#pragma once

#include <atomic>
#include <string_view>

namespace velmar {

// One engine configuration key: its built-in default, the override taken from the last loaded
// document (or, for MASKING_SCALE_EXP, set by the frame preparation) and whether that override is
// in force. Parameters are objects of static storage duration that are constant-initialised, so
// they are usable from any static initialiser. The override value and its flag are atomics: a
// document load may write them on one thread while engine threads read them on others. A reader
// racing with a load sees, key by key, either the old or the new effective value.
template <class T>
class ConfigurationParameter {
 public:
  constexpr ConfigurationParameter(std::string_view key, T defaultValue)
      : overrideValue_(T{}), defaultValue_(defaultValue), key_(key), hasOverride_(false) {}

  ConfigurationParameter(const ConfigurationParameter&) = delete;
  ConfigurationParameter& operator=(const ConfigurationParameter&) = delete;

  // The effective value: the override when one is in force, the built-in default otherwise.
  T value() const {
    // The flag is published after the value (setOverride), so a set flag implies a valid value.
    return hasOverride_.load(std::memory_order_acquire)
               ? overrideValue_.load(std::memory_order_relaxed)
               : defaultValue_;
  }
  T overrideValue() const { return overrideValue_.load(std::memory_order_relaxed); }
  constexpr T defaultValue() const { return defaultValue_; }
  // The key name exactly as documents spell it.
  constexpr std::string_view key() const { return key_; }
  bool hasOverride() const { return hasOverride_.load(std::memory_order_acquire); }

  // Puts `value` in force as the override.
  void setOverride(T value) {
    overrideValue_.store(value, std::memory_order_relaxed);
    hasOverride_.store(true, std::memory_order_release);
  }
  // Returns the key to its default; the last override value is kept but no longer in force.
  void clearOverride() { hasOverride_.store(false, std::memory_order_release); }

 private:
  std::atomic<T> overrideValue_;  // zero (false) until first set
  const T defaultValue_;
  const std::string_view key_;  // refers to a string literal of the set's key table
  std::atomic<bool> hasOverride_;
};

}  // namespace velmar
