#pragma once

namespace zentavio::sdk {

// A pair of scale factors along x and y (`Scale2D<float>`: the aspect-fill scale of the camera
// image on the rendering surface). A plain value.
template <typename T>
struct Scale2D {
  constexpr Scale2D() = default;
  constexpr Scale2D(T x_, T y_) : x(x_), y(y_) {}

  constexpr bool operator==(const Scale2D& other) const = default;

  T x{};
  T y{};
};

}  // namespace zentavio::sdk
