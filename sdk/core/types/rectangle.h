#pragma once

#include <cstdint>

namespace zentavio::sdk {

// An axis-aligned rectangle: x (left column), y (top row), width and height. A plain value;
// `Rectangle<int>` is four 32-bit integers. x + width and y + height are the right and
// bottom edges (exclusive).
template <typename T>
struct Rectangle {
  constexpr Rectangle() = default;
  constexpr Rectangle(T x_, T y_, T width_, T height_)
      : x(x_), y(y_), width(width_), height(height_) {}

  constexpr bool operator==(const Rectangle& other) const = default;

  T x{};
  T y{};
  T width{};
  T height{};
};

}  // namespace zentavio::sdk
