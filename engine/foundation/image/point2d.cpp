#include "engine/foundation/image/point2d.h"

#include <cstdint>

namespace velmar {

namespace {

// A numeric member as T; a value stored under another numeric kind (an int read from JSON
// for a float point) is converted.
template <typename T>
T numericValue(const Variant& value) {
  switch (value.kind()) {
    case Variant::Kind::Int:
      return static_cast<T>(value.asInt());
    case Variant::Kind::Unsigned:
      return static_cast<T>(value.asUnsigned());
    case Variant::Kind::Float:
      return static_cast<T>(value.asFloat());
    case Variant::Kind::Double:
      return static_cast<T>(value.asDouble());
    case Variant::Kind::Bool:
      return static_cast<T>(value.asBool() ? 1 : 0);
    default:
      return T(0);
  }
}

// Float to int keeps the truncation of a cast but never overflows.
template <>
int numericValue<int>(const Variant& value) {
  double number = 0.0;
  switch (value.kind()) {
    case Variant::Kind::Int:
      return value.asInt();
    case Variant::Kind::Unsigned:
      number = value.asUnsigned();
      break;
    case Variant::Kind::Float:
      number = value.asFloat();
      break;
    case Variant::Kind::Double:
      number = value.asDouble();
      break;
    case Variant::Kind::Bool:
      return value.asBool() ? 1 : 0;
    default:
      return 0;
  }
  if (!(number > -2147483649.0)) return number != number ? 0 : INT32_MIN;
  if (!(number < 2147483648.0)) return INT32_MAX;
  return static_cast<int>(number);
}

}  // namespace

template <typename T>
void Point2d_<T>::serialize(VariantMap& dictionary, SerializerCache& /*cache*/) const {
  dictionary["x"] = Variant(x);
  dictionary["y"] = Variant(y);
}

template <typename T>
void Point2d_<T>::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  x = numericValue<T>(requiredMember(dictionary, "x"));
  y = numericValue<T>(requiredMember(dictionary, "y"));
}

template class Point2d_<int>;
template class Point2d_<float>;

}  // namespace velmar
