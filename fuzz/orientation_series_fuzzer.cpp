// Orientation series files (JSON lines of [milliseconds, M11, ..., M33]) through the
// sensor's reader: a damaged file is refused with std::runtime_error naming the line; any
// other exception escaping is a finding, and so is a series read that breaks its own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/orientation_sensor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using zentavio::platform::host::OrientationSensor;
  using zentavio::platform::host::OrientationSensorSample;
  const velmar::fuzz::TemporaryInputFile file(data, size, ".jsonl");
  std::vector<OrientationSensorSample> series;
  try {
    series = OrientationSensor::loadSeries(file.path());
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (series.size() > OrientationSensor::kMaxSeriesLength) std::abort();
  for (std::size_t i = 0; i < series.size(); ++i) {
    if (series[i].milliseconds < 0) std::abort();
    if (i > 0 && series[i].milliseconds < series[i - 1].milliseconds) std::abort();
  }
  return 0;
}
