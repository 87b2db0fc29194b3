/*
 * Defines the defaulted Minimizer destructor out of line, in one translation unit.
 */
#include "engine/features/minimizer.h"

namespace velmar {

Minimizer::~Minimizer() = default;

}  // namespace velmar
