/*
 * Times updates and checks remembered tracker runtimes against the budget. A timed update runs
 * from start() to stopAndRecord().
 */
#include "engine/frame/frame_timer.h"

namespace velmar {

FrameTimer::FrameTimer() { timer.restart(); }

void FrameTimer::start() { timer.restart(); }

void FrameTimer::stopAndRecord() {
  samples[static_cast<std::size_t>(next)] = static_cast<float>(timer.elapsedMilliseconds());
  // Wraps from slot 4 to 0, so a sixth duration replaces the first.
  next = static_cast<int32_t>((static_cast<std::size_t>(next) + 1) % samples.size());
}

bool FrameTimer::withinTimeBudget(int32_t kind) {
  if (budget == -1.0f) return true;
  // operator[] adds an unseen kind with five empty slots.
  const KindRuntimes& runtimes = kindRuntimes[kind];
  double sum = 0.0;
  int count = 0;
  for (const float sample : runtimes.samples) {
    if (sample == -1.0f) continue;
    sum += sample;
    ++count;
  }
  double mean = count > 0 ? sum / count : kDefaultKindRuntimeMs;
  if (mean == -1.0) mean = kDefaultKindRuntimeMs;
  // Strictly below: a budget of 15 refuses a kind without history.
  return static_cast<double>(budget) > timer.millisecondsSinceStart() + mean;
}

void FrameTimer::recordKindRuntime(int32_t kind, float milliseconds) {
  KindRuntimes& runtimes = kindRuntimes[kind];
  runtimes.samples[static_cast<std::size_t>(runtimes.next)] = milliseconds;
  runtimes.next =
      static_cast<int32_t>((static_cast<std::size_t>(runtimes.next) + 1) % runtimes.samples.size());
}

}  // namespace velmar
