#pragma once

#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk {

// A 3-D point or vector (`Point3D<float>`). A plain value.
template <typename T>
struct Point3D {
  constexpr Point3D() = default;
  constexpr Point3D(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}

  // Component by index: 0 is x, 1 is y, any other index is z.
  T& operator[](int index) { return index == 0 ? x : index == 1 ? y : z; }
  T operator[](int index) const { return index == 0 ? x : index == 1 ? y : z; }

  Point3D operator*(T factor) const { return {x * factor, y * factor, z * factor}; }
  Point3D& operator+=(const Point3D& other) {
    x += other.x;
    y += other.y;
    z += other.z;
    return *this;
  }
  Point3D& operator-=(const Point3D& other) {
    x -= other.x;
    y -= other.y;
    z -= other.z;
    return *this;
  }

  // Replaces the point by the matrix applied to (x, y, z, 1), divided by the resulting w.
  void transform(const Matrix4& m) {
    const T w = m.elementAt(3) * x + m.elementAt(7) * y + m.elementAt(11) * z + m.elementAt(15);
    const T tx = m.elementAt(0) * x + m.elementAt(4) * y + m.elementAt(8) * z + m.elementAt(12);
    const T ty = m.elementAt(1) * x + m.elementAt(5) * y + m.elementAt(9) * z + m.elementAt(13);
    const T tz = m.elementAt(2) * x + m.elementAt(6) * y + m.elementAt(10) * z + m.elementAt(14);
    x = tx / w;
    y = ty / w;
    z = tz / w;
  }

  constexpr bool operator==(const Point3D& other) const = default;

  T x{};
  T y{};
  T z{};
};

}  // namespace zentavio::sdk
