/*
 * Anchors the virtual destructor of Minimizer in one translation unit.
 */
#include "engine/solvers/minimizer.h"

namespace velmar {

Minimizer::~Minimizer() = default;

}  // namespace velmar
