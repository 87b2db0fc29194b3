#include "engine/configuration/cv_config.h"

#include <cmath>

#include "engine/configuration/configuration_set_hooks.h"

namespace velmar {

CVConfig::CVConfig() { fillConfigurationRecord(*this); }

VELMAR_DEFINE_CONFIGURATION_SET_HOOKS(CVConfig)

unsigned int maskingScaleExponent(int workingWidth) {
  const float ratio = static_cast<float>(workingWidth) / 640.0f;
  const float exponent = std::ceil(std::log(ratio) / std::log(2.0f));
  // A width of 0 gives -inf and a negative width NaN; neither may reach the integer conversion.
  if (!(exponent > 0.0f)) return 0;
  return static_cast<unsigned int>(exponent);
}

unsigned int applyMaskingScaleExponent(int workingWidth) {
  const unsigned int exponent = maskingScaleExponent(workingWidth);
  ConfigurationStore::Defaults<CVConfig>::MASKING_SCALE_EXP.setOverride(exponent);
  return exponent;
}

}  // namespace velmar
