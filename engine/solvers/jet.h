#pragma once

#include <Eigen/Core>
#include <cmath>

// Jet operations are a few float operations each and run dozens of times per residual.
// Forced inline, with element loops rather than Eigen expressions (whose evaluators the
// inliner gives up on inside a whole residual), the jets of a residual stay in registers.
#define VELMAR_JET_INLINE inline __attribute__((always_inline))

namespace velmar {

// Dual number for forward-mode automatic differentiation: a + sum_i v[i] e_i, where e_i is
// the infinitesimal of the i-th parameter of a residual block. Residual functors written
// over a numeric type T run on floats for values and on Jet<N> for values and derivatives.
// N is fixed at compile time (4 or 6 in the calibration), so jets are plain stack values;
// with N = 4 the derivative vector is one 4-wide SSE register. All arithmetic is float,
// one IEEE operation per derivative in the order of the formula.
template <int N>
struct Jet {
  using Derivatives = Eigen::Matrix<float, N, 1>;

  VELMAR_JET_INLINE Jet() : a(0.0f) { fill(0.0f); }
  // A constant: zero derivatives.
  VELMAR_JET_INLINE explicit Jet(float value) : a(value) { fill(0.0f); }
  VELMAR_JET_INLINE Jet(float value, const Derivatives& derivatives) : a(value) {
    for (int i = 0; i < N; ++i) d(i) = derivatives.data()[i];
  }
  // The k-th parameter of the block: derivative 1 at index k, 0 elsewhere.
  VELMAR_JET_INLINE Jet(float value, int k) : a(value) {
    for (int i = 0; i < N; ++i) d(i) = i == k ? 1.0f : 0.0f;
  }

  VELMAR_JET_INLINE Jet& operator+=(const Jet& y) { return *this = *this + y; }
  VELMAR_JET_INLINE Jet& operator-=(const Jet& y) { return *this = *this - y; }
  VELMAR_JET_INLINE Jet& operator*=(const Jet& y) { return *this = *this * y; }
  VELMAR_JET_INLINE Jet& operator/=(const Jet& y) { return *this = *this / y; }
  VELMAR_JET_INLINE Jet& operator+=(float c) { return *this = *this + c; }
  VELMAR_JET_INLINE Jet& operator-=(float c) { return *this = *this - c; }
  VELMAR_JET_INLINE Jet& operator*=(float c) { return *this = *this * c; }
  VELMAR_JET_INLINE Jet& operator/=(float c) { return *this = *this / c; }

  // Derivative i, without going through Eigen's coefficient accessors.
  VELMAR_JET_INLINE float& d(int i) { return v.data()[i]; }
  VELMAR_JET_INLINE float d(int i) const { return v.data()[i]; }

  float a;
  Derivatives v;

 private:
  VELMAR_JET_INLINE void fill(float c) {
    for (int i = 0; i < N; ++i) d(i) = c;
  }
};

template <int N>
VELMAR_JET_INLINE Jet<N> operator+(const Jet<N>& x) {
  return x;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator-(const Jet<N>& x) {
  Jet<N> r(-x.a);
  for (int i = 0; i < N; ++i) r.d(i) = -x.d(i);
  return r;
}

template <int N>
VELMAR_JET_INLINE Jet<N> operator+(const Jet<N>& x, const Jet<N>& y) {
  Jet<N> r(x.a + y.a);
  for (int i = 0; i < N; ++i) r.d(i) = x.d(i) + y.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator-(const Jet<N>& x, const Jet<N>& y) {
  Jet<N> r(x.a - y.a);
  for (int i = 0; i < N; ++i) r.d(i) = x.d(i) - y.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator*(const Jet<N>& x, const Jet<N>& y) {
  Jet<N> r(x.a * y.a);
  for (int i = 0; i < N; ++i) r.d(i) = x.a * y.d(i) + y.a * x.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator/(const Jet<N>& x, const Jet<N>& y) {
  const float q = x.a / y.a;
  Jet<N> r(q);
  for (int i = 0; i < N; ++i) r.d(i) = (x.d(i) - q * y.d(i)) / y.a;
  return r;
}

// Mixed forms: the float is a jet with zero derivatives.
template <int N>
VELMAR_JET_INLINE Jet<N> operator+(const Jet<N>& x, float c) {
  Jet<N> r = x;
  r.a = x.a + c;
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator+(float c, const Jet<N>& x) {
  Jet<N> r = x;
  r.a = c + x.a;
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator-(const Jet<N>& x, float c) {
  Jet<N> r = x;
  r.a = x.a - c;
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator-(float c, const Jet<N>& x) {
  Jet<N> r(c - x.a);
  for (int i = 0; i < N; ++i) r.d(i) = -x.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator*(const Jet<N>& x, float c) {
  Jet<N> r(x.a * c);
  for (int i = 0; i < N; ++i) r.d(i) = c * x.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator*(float c, const Jet<N>& x) {
  Jet<N> r(c * x.a);
  for (int i = 0; i < N; ++i) r.d(i) = c * x.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator/(const Jet<N>& x, float c) {
  Jet<N> r(x.a / c);
  for (int i = 0; i < N; ++i) r.d(i) = x.d(i) / c;
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> operator/(float c, const Jet<N>& y) {
  const float q = c / y.a;
  Jet<N> r(q);
  for (int i = 0; i < N; ++i) r.d(i) = (-q * y.d(i)) / y.a;
  return r;
}

template <int N>
VELMAR_JET_INLINE Jet<N> sqrt(const Jet<N>& x) {
  const float s = std::sqrt(x.a);
  const float twiceS = 2.0f * s;
  Jet<N> r(s);
  for (int i = 0; i < N; ++i) r.d(i) = x.d(i) / twiceS;
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> sin(const Jet<N>& x) {
  const float c = std::cos(x.a);
  Jet<N> r(std::sin(x.a));
  for (int i = 0; i < N; ++i) r.d(i) = c * x.d(i);
  return r;
}
template <int N>
VELMAR_JET_INLINE Jet<N> cos(const Jet<N>& x) {
  const float minusS = -std::sin(x.a);
  Jet<N> r(std::cos(x.a));
  for (int i = 0; i < N; ++i) r.d(i) = minusS * x.d(i);
  return r;
}

// The value part, so that branches test floats and jets alike.
inline float jetValue(float x) { return x; }
template <int N>
VELMAR_JET_INLINE float jetValue(const Jet<N>& x) {
  return x.a;
}

}  // namespace velmar
