// Uses the installed SDK the way an application does: only its public headers and
// velmar::api.
#include <cstdio>

#include "api/component/module.h"
#include "api/component/ref.h"
#include "api/component/runtime_string.h"
#include "api/matrix_interface.h"
#include "platform/capture/camera_registry.h"

using namespace zentavio;

int main() {
  component::Ref<component::IActivationFactory> factory;
  component::String name(sdk::api::kMatrixClassName);
  if (DllGetActivationFactory(name.get(), factory.put()) != component::S_OK) return 1;
  component::Ref<component::IInspectable> instance;
  if (factory->ActivateInstance(instance.put()) != component::S_OK) return 1;
  sdk::api::MatrixValues values{};
  if (instance.as<sdk::api::IMatrixPublicNonVirtuals>()->get_Values(&values) != component::S_OK)
    return 1;
  std::printf("matrix: %g\n", values.elements[0]);
  std::printf("cameras: %zu\n", platform::host::installedCameras().size());
  return 0;
}
