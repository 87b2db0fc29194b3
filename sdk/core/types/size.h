#pragma once

#include <cstdint>

namespace zentavio::sdk {

// A width and a height (camera frame sizes, surface sizes). A plain value; `Size<int>` is two
// 32-bit integers and travels by value.
template <typename T>
struct Size {
  constexpr Size() = default;
  constexpr Size(T width_, T height_) : width(width_), height(height_) {}

  constexpr bool operator==(const Size& other) const = default;

  T width{};
  T height{};
};

}  // namespace zentavio::sdk
