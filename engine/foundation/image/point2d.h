#pragma once

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

namespace velmar {

// A 2D point of int or float coordinates (pixel positions, normalised image coordinates).
// Persisted as "x" and "y" of the variant kind of T; reading a missing key throws
// std::out_of_range ("invalid map<K, T> key") after the coordinates read so far are set.
template <typename T>
class Point2d_ : public Serializable {
 public:
  Point2d_() = default;
  Point2d_(T xValue, T yValue) : x(xValue), y(yValue) {}
  Point2d_(const Point2d_&) = default;
  Point2d_& operator=(const Point2d_&) = default;
  ~Point2d_() override = default;

  bool operator==(const Point2d_& other) const { return x == other.x && y == other.y; }

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  T x = 0;
  T y = 0;
};

extern template class Point2d_<int>;
extern template class Point2d_<float>;

}  // namespace velmar
