/*
 * Converts small TooN vectors, matrices and rigid transforms to Variant trees and back. Writers
 * build on doubleArray, which rowArray calls for each matrix row; readers mirror this with
 * readDoubles and readRows. Reads fetch through element, so a short or non-array value gives zeros
 * instead of an out-of-range access. The float form has its own writer and reader, because Variant
 * getters do not convert between kinds. deserializeSE3 is stricter than the other readers: it
 * throws on a missing member or an improper rotation.
 */
#include "engine/foundation/serialization/variant_adapters.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// An array of n D elements (no prototype).
template <int N>
Variant doubleArray(const TooN::Vector<N, float>& v) {
  std::vector<Variant> elements;
  elements.reserve(N);
  // The cast picks the element kind: a plain float would make a Float element, which readDoubles
  // reads as 0.
  for (int i = 0; i < N; ++i) elements.emplace_back(static_cast<double>(v[i]));
  Variant result;
  result.setArray(std::move(elements));
  return result;
}

template <int R, int C>
Variant rowArray(const TooN::Matrix<R, C, float>& m) {
  std::vector<Variant> rows;
  rows.reserve(R);
  // C is spelled out because m[r] is a TooN row view, from which the template argument could not
  // be deduced.
  for (int r = 0; r < R; ++r) rows.push_back(doubleArray<C>(m[r]));
  Variant result;
  result.setArray(std::move(rows));
  return result;
}

// Element i of an array, or a null value when there is none.
const Variant& element(const Variant& array, std::size_t i) {
  // Static because a reference to it is returned and must outlive the call.
  static const Variant kNull;
  const std::vector<Variant>& elements = array.asArray();
  return i < elements.size() ? elements[i] : kNull;
}

template <int N>
TooN::Vector<N, float> readDoubles(const Variant& array) {
  TooN::Vector<N, float> v;
  // TooN leaves a new vector uninitialised, so the loop writes each component, missing ones as 0.
  // Narrowing gives back exactly a value that was widened from float.
  for (int i = 0; i < N; ++i) v[i] = static_cast<float>(element(array, i).asDouble());
  return v;
}

template <int R, int C>
TooN::Matrix<R, C, float> readRows(const Variant& array) {
  TooN::Matrix<R, C, float> m;
  // A missing row is the null value, whose own elements are missing too, so the whole row becomes
  // zeros.
  for (int r = 0; r < R; ++r) m[r] = readDoubles<C>(element(array, r));
  return m;
}

}  // namespace

Variant fromVector2(const TooN::Vector<2, float>& v) { return doubleArray<2>(v); }
Variant fromVector2(const std::array<float, 2>& v) {
  return doubleArray<2>(TooN::makeVector(v[0], v[1]));
}
Variant fromVector3(const TooN::Vector<3, float>& v) { return doubleArray<3>(v); }
Variant fromVector4(const TooN::Vector<4, float>& v) { return doubleArray<4>(v); }
Variant fromVector6(const TooN::Vector<6, float>& v) { return doubleArray<6>(v); }

Variant fromVector3F(const TooN::Vector<3, float>& v) {
  std::vector<Variant> elements;
  // No cast here: v[i] is a float, so the elements are of kind Float.
  for (int i = 0; i < 3; ++i) elements.emplace_back(v[i]);
  Variant result;
  result.setArray(std::move(elements));
  return result;
}

Variant fromMatrix2x2(const TooN::Matrix<2, 2, float>& m) { return rowArray<2, 2>(m); }
Variant fromMatrix2x6(const TooN::Matrix<2, 6, float>& m) { return rowArray<2, 6>(m); }
Variant fromMatrix3x3(const TooN::Matrix<3, 3, float>& m) { return rowArray<3, 3>(m); }
Variant fromMatrix4x4(const TooN::Matrix<4, 4, float>& m) { return rowArray<4, 4>(m); }

Variant fromMatrix4x4(const TooN::Matrix<4, 4, double>& m) {
  TooN::Matrix<4, 4, float> narrowed;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) narrowed[r][c] = static_cast<float>(m[r][c]);
  }
  return rowArray<4, 4>(narrowed);
}

void setVector2(Variant& target, const TooN::Vector<2, float>& v) { target = fromVector2(v); }
void setVector2(Variant& target, const std::array<float, 2>& v) { target = fromVector2(v); }
void setMatrix3x3(Variant& target, const TooN::Matrix<3, 3, float>& m) {
  target = fromMatrix3x3(m);
}

Variant serializeSE3(const TooN::SE3<float>& transform) {
  VariantMap members;
  // The two keys must match those deserializeSE3 asks for.
  members["translation"] = fromVector3(transform.get_translation());
  members["rotation"] = fromMatrix3x3(transform.get_rotation().get_matrix());
  Variant result;
  result.setCompound(members);
  return result;
}

TooN::Vector<2, float> deserializeVector2(const Variant& array) { return readDoubles<2>(array); }
TooN::Vector<3, float> deserializeVector3(const Variant& array) { return readDoubles<3>(array); }
TooN::Vector<4, float> toVector4(const Variant& array) { return readDoubles<4>(array); }
TooN::Vector<6, float> toVector6(const Variant& array) { return readDoubles<6>(array); }

TooN::Vector<3, float> toVector3(const Variant& array) {
  return TooN::makeVector(element(array, 0).asFloat(), element(array, 1).asFloat(),
                          element(array, 2).asFloat());
}

TooN::Matrix<2, 2, float> toMatrix2x2(const Variant& array) { return readRows<2, 2>(array); }
TooN::Matrix<2, 6, float> toMatrix2x6(const Variant& array) { return readRows<2, 6>(array); }
TooN::Matrix<3, 3, float> toMatrix3x3(const Variant& array) { return readRows<3, 3>(array); }

// Overloads cannot differ by return type alone, so the result goes out through a parameter whose
// type selects the precision.
void toMatrix4x4(const Variant& array, TooN::Matrix<4, 4, float>& out) {
  out = readRows<4, 4>(array);
}

void toMatrix4x4(const Variant& array, TooN::Matrix<4, 4, double>& out) {
  const TooN::Matrix<4, 4, float> values = readRows<4, 4>(array);
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) out[r][c] = static_cast<double>(values[r][c]);
  }
}

TooN::SE3<float> deserializeSE3(const Variant& compound) {
  const VariantMap& members = compound.members();
  const TooN::Vector<3, float> translation =
      deserializeVector3(requiredMember(members, "translation"));
  const TooN::Matrix<3, 3, float> rotation = toMatrix3x3(requiredMember(members, "rotation"));

  // The coercion below, done first to check that it yields a proper rotation: TooN asserts
  // on a reflection and divides by zero on degenerate rows.
  TooN::Matrix<3, 3, float> rows = rotation;
  // A row (2, 0.1, 0) becomes about (0.9988, 0.0499, 0). A zero row becomes NaN, which carries
  // through to handedness.
  rows[0] = TooN::unit(rows[0]);
  // Between vectors, * is the dot product: this removes the part of row 1 that lies along row 0,
  // which must already have unit length.
  rows[1] -= rows[0] * (rows[0] * rows[1]);
  rows[1] = TooN::unit(rows[1]);
  rows[2] -= rows[0] * (rows[0] * rows[2]);
  rows[2] -= rows[1] * (rows[1] * rows[2]);
  rows[2] = TooN::unit(rows[2]);
  // The triple product equals the determinant: about 1 for a rotation, about -1 for a reflection.
  const float handedness = (rows[0] ^ rows[1]) * rows[2];
  if (!std::isfinite(handedness) || !(handedness > 0.0f)) {
    throw std::invalid_argument("deserializeSE3: the stored rotation is not a rotation");
  }
  // The stored matrix is passed, not rows: SO3 repeats the coercion itself.
  return TooN::SE3<float>(TooN::SO3<float>(rotation), translation);
}
