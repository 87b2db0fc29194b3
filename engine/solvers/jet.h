#pragma once

#include <Eigen/Core>
#include <cmath>

namespace velmar {

// Dual number for forward-mode automatic differentiation: a + sum_i v[i] e_i, where e_i is
// the infinitesimal of the i-th parameter of a residual block. Residual functors written
// over a numeric type T run on floats for values and on Jet<N> for values and derivatives.
// N is fixed at compile time (4 or 6 in the calibration), so jets are plain stack values;
// with N = 4 the derivative vector is one 4-wide SSE register. All arithmetic is float.
template <int N>
struct Jet {
  using Derivatives = Eigen::Matrix<float, N, 1>;

  Jet() : a(0.0f), v(Derivatives::Zero()) {}
  // A constant: zero derivatives.
  explicit Jet(float value) : a(value), v(Derivatives::Zero()) {}
  Jet(float value, const Derivatives& derivatives) : a(value), v(derivatives) {}
  // The k-th parameter of the block: derivative 1 at index k, 0 elsewhere.
  Jet(float value, int k) : a(value), v(Derivatives::Zero()) { v[k] = 1.0f; }

  Jet& operator+=(const Jet& y) { return *this = *this + y; }
  Jet& operator-=(const Jet& y) { return *this = *this - y; }
  Jet& operator*=(const Jet& y) { return *this = *this * y; }
  Jet& operator/=(const Jet& y) { return *this = *this / y; }
  Jet& operator+=(float c) { return *this = *this + c; }
  Jet& operator-=(float c) { return *this = *this - c; }
  Jet& operator*=(float c) { return *this = *this * c; }
  Jet& operator/=(float c) { return *this = *this / c; }

  float a;
  Derivatives v;
};

template <int N>
Jet<N> operator+(const Jet<N>& x) {
  return x;
}
template <int N>
Jet<N> operator-(const Jet<N>& x) {
  return Jet<N>(-x.a, -x.v);
}

template <int N>
Jet<N> operator+(const Jet<N>& x, const Jet<N>& y) {
  return Jet<N>(x.a + y.a, x.v + y.v);
}
template <int N>
Jet<N> operator-(const Jet<N>& x, const Jet<N>& y) {
  return Jet<N>(x.a - y.a, x.v - y.v);
}
template <int N>
Jet<N> operator*(const Jet<N>& x, const Jet<N>& y) {
  return Jet<N>(x.a * y.a, x.a * y.v + y.a * x.v);
}
template <int N>
Jet<N> operator/(const Jet<N>& x, const Jet<N>& y) {
  const float q = x.a / y.a;
  return Jet<N>(q, (x.v - q * y.v) / y.a);
}

// Mixed forms: the float is a jet with zero derivatives.
template <int N>
Jet<N> operator+(const Jet<N>& x, float c) {
  return Jet<N>(x.a + c, x.v);
}
template <int N>
Jet<N> operator+(float c, const Jet<N>& x) {
  return Jet<N>(c + x.a, x.v);
}
template <int N>
Jet<N> operator-(const Jet<N>& x, float c) {
  return Jet<N>(x.a - c, x.v);
}
template <int N>
Jet<N> operator-(float c, const Jet<N>& x) {
  return Jet<N>(c - x.a, -x.v);
}
template <int N>
Jet<N> operator*(const Jet<N>& x, float c) {
  return Jet<N>(x.a * c, c * x.v);
}
template <int N>
Jet<N> operator*(float c, const Jet<N>& x) {
  return Jet<N>(c * x.a, c * x.v);
}
template <int N>
Jet<N> operator/(const Jet<N>& x, float c) {
  return Jet<N>(x.a / c, x.v / c);
}
template <int N>
Jet<N> operator/(float c, const Jet<N>& y) {
  const float q = c / y.a;
  return Jet<N>(q, (-q * y.v) / y.a);
}

template <int N>
Jet<N> sqrt(const Jet<N>& x) {
  const float s = std::sqrt(x.a);
  return Jet<N>(s, x.v / (2.0f * s));
}
template <int N>
Jet<N> sin(const Jet<N>& x) {
  return Jet<N>(std::sin(x.a), std::cos(x.a) * x.v);
}
template <int N>
Jet<N> cos(const Jet<N>& x) {
  return Jet<N>(std::cos(x.a), -std::sin(x.a) * x.v);
}

// The value part, so that branches test floats and jets alike.
inline float jetValue(float x) { return x; }
template <int N>
float jetValue(const Jet<N>& x) {
  return x.a;
}

}  // namespace velmar
