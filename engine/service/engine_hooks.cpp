#include "engine/service/engine_hooks.h"

#include "engine/service/dovrel_ir3d_service.h"

namespace velmar {

// Installers of SLAM, initialisation, relocalisation and object tracking go here as their
// layers land; none is built yet.
void installEngineHooks(DovrelIr3dService& /*service*/) {}

}  // namespace velmar
