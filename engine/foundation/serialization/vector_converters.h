#pragma once

#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

// Writers of variable-length number arrays: one scalar element per value (none while the
// cache skips content) and a scalar of the element's kind as the prototype. Read them back
// with Variant::toIntVector, toFloatVector and toDoubleVector.
void variantFromIntVector(const std::vector<int>& values, Variant& target, SerializerCache& cache);
void variantFromFloatVector(const std::vector<float>& values, Variant& target,
                            SerializerCache& cache);
void variantFromDoubleVector(const std::vector<double>& values, Variant& target,
                             SerializerCache& cache);
// One B element per bit.
void variantFromBoolVector(const std::vector<bool>& values, Variant& target,
                           SerializerCache& cache);
// Each inner vector an array written by variantFromDoubleVector; the prototype is such an
// array of no elements.
void variantFromDoubleVectorVector(const std::vector<std::vector<double>>& values, Variant& target,
                                   SerializerCache& cache);
