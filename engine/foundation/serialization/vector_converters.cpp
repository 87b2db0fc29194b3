/*
 * Turns number vectors into Variant arrays whose prototype names the element kind even when no
 * element is written. The scalar writers share variantFromNumbers, and the nested writer builds
 * its inner arrays with variantFromDoubleVector under the same cache.
 */
#include "engine/foundation/serialization/vector_converters.h"

namespace {

// One scalar element per value (bool included: vector<bool> yields plain bools) and T{}
// as the prototype.
template <class T>
void variantFromNumbers(const std::vector<T>& values, Variant& target, SerializerCache& cache) {
  std::vector<Variant> elements;
  if (!cache.skipsContent()) {
    elements.reserve(values.size());
    for (const T value : values) elements.emplace_back(value);
  }
  // setArray gives target a new holder, so the prototype is set after it.
  target.setArray(std::move(elements));
  target.setElementPrototype(Variant(T{}));
}

}  // namespace

void variantFromIntVector(const std::vector<int>& values, Variant& target, SerializerCache& cache) {
  variantFromNumbers(values, target, cache);
}

void variantFromFloatVector(const std::vector<float>& values, Variant& target,
                            SerializerCache& cache) {
  variantFromNumbers(values, target, cache);
}

void variantFromDoubleVector(const std::vector<double>& values, Variant& target,
                             SerializerCache& cache) {
  variantFromNumbers(values, target, cache);
}

void variantFromBoolVector(const std::vector<bool>& values, Variant& target,
                           SerializerCache& cache) {
  variantFromNumbers(values, target, cache);
}

void variantFromDoubleVectorVector(const std::vector<std::vector<double>>& values, Variant& target,
                                   SerializerCache& cache) {
  std::vector<Variant> elements;
  if (!cache.skipsContent()) {
    // Creates null elements first, which the inner writer then fills in place.
    elements.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      variantFromDoubleVector(values[i], elements[i], cache);
    }
  }
  target.setArray(std::move(elements));
  Variant prototype;
  // An empty input gives an array without elements that still has a Double prototype, so the kind
  // of the innermost values is recorded too.
  variantFromDoubleVector({}, prototype, cache);
  target.setElementPrototype(prototype);
}
