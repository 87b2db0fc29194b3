/*
 * Defines both interfaces' virtual destructors out of line, in one place.
 */
#include "engine/solvers/cost_function.h"

namespace velmar {

CostFunction::~CostFunction() = default;

ParameterUpdateFunction::~ParameterUpdateFunction() = default;

}  // namespace velmar
