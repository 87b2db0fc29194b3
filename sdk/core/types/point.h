#pragma once

namespace zentavio::sdk {

// A 2-D point: screen coordinates, convex hulls of planes (`Point<float>`), pixel positions in a
// surface or a camera frame (`Point<int>`). A plain value.
template <typename T>
struct Point {
  constexpr Point() = default;
  constexpr Point(T x_, T y_) : x(x_), y(y_) {}

  constexpr bool operator==(const Point& other) const = default;

  T x{};
  T y{};
};

}  // namespace zentavio::sdk
