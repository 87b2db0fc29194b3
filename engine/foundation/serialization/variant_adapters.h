#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>

#include "engine/foundation/serialization/variant.h"

// Value-tree forms of the engine's small geometry types. A vector of n values is a fixed-length
// array (no prototype) of n elements; a matrix is an array of rows, each such a vector
// (row-major). Values are stored as doubles (D), widened from float, except fromVector3F,
// which stores floats (F) and is read back with toVector3 only: readers never convert between
// D and F (the other kind reads as 0). A rigid transform is a compound of "translation" (a
// vector of 3) and "rotation" (the 3 x 3 matrix). Readers take elements by position; missing
// elements (a short or non-array value) read as 0.
// Free functions beside Variant: the value tree's own header belongs to the serialisation
// layer.

Variant fromVector2(const TooN::Vector<2, float>& v);
Variant fromVector2(const std::array<float, 2>& v);
Variant fromVector3(const TooN::Vector<3, float>& v);
Variant fromVector4(const TooN::Vector<4, float>& v);
Variant fromVector6(const TooN::Vector<6, float>& v);
Variant fromVector3F(const TooN::Vector<3, float>& v);
Variant fromMatrix2x2(const TooN::Matrix<2, 2, float>& m);
Variant fromMatrix2x6(const TooN::Matrix<2, 6, float>& m);
Variant fromMatrix3x3(const TooN::Matrix<3, 3, float>& m);
Variant fromMatrix4x4(const TooN::Matrix<4, 4, float>& m);
// Each value is first narrowed to float (0.1 is stored as 0.10000000149011612).
Variant fromMatrix4x4(const TooN::Matrix<4, 4, double>& m);
void setVector2(Variant& target, const TooN::Vector<2, float>& v);
void setVector2(Variant& target, const std::array<float, 2>& v);
void setMatrix3x3(Variant& target, const TooN::Matrix<3, 3, float>& m);
Variant serializeSE3(const TooN::SE3<float>& transform);

TooN::Vector<2, float> deserializeVector2(const Variant& array);
TooN::Vector<3, float> deserializeVector3(const Variant& array);
TooN::Vector<4, float> toVector4(const Variant& array);
TooN::Vector<6, float> toVector6(const Variant& array);
TooN::Vector<3, float> toVector3(const Variant& array);  // the F form of fromVector3F
TooN::Matrix<2, 2, float> toMatrix2x2(const Variant& array);
TooN::Matrix<2, 6, float> toMatrix2x6(const Variant& array);
TooN::Matrix<3, 3, float> toMatrix3x3(const Variant& array);
void toMatrix4x4(const Variant& array, TooN::Matrix<4, 4, float>& out);
void toMatrix4x4(const Variant& array, TooN::Matrix<4, 4, double>& out);  // narrowed, widened

// Reads "translation", then "rotation" (std::out_of_range when either is missing), and
// re-orthonormalises the rotation rows by Gram-Schmidt in row order (TooN's coercion).
// A rotation that cannot be made a proper rotation (degenerate rows, or a reflection) is
// refused with std::invalid_argument.
TooN::SE3<float> deserializeSE3(const Variant& compound);
