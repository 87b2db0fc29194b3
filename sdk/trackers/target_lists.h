#pragma once

#include <iterator>
#include <list>

namespace zentavio::universal_sdk {

// The recognized, tracked and lost targets of one tracker and target type, updated once per
// frame. T offers `equals` (identity), `isLessThan` (order) and `updateFrom` (the per-frame
// update of a tracked target). Tracked targets are updated in place, so references to them
// stay valid while they are tracked. No synchronisation: the frame-delivering thread owns it.
template <typename T>
class TargetLists {
 public:
  // Moves the last frame's recognized targets into the tracked ones, clears the lost ones,
  // then matches the frame's targets (linear search): a tracked target equal to one of them is
  // updated, an unmatched frame target becomes recognized, and a tracked target the frame
  // does not report moves to the lost ones.
  void update(std::list<T> frameTargets) {
    adoptRecognized();
    lostTargets.clear();
    for (const T& target : frameTargets) {
      bool matched = false;
      for (T& tracked : trackedTargets) {
        if (tracked.equals(target)) {
          tracked.updateFrom(target);
          matched = true;
          break;
        }
      }
      if (!matched) recognizedTargets.push_back(target);
    }
    for (auto it = trackedTargets.begin(); it != trackedTargets.end();) {
      bool reported = false;
      for (const T& target : frameTargets) {
        if (it->equals(target)) {
          reported = true;
          break;
        }
      }
      const auto next = std::next(it);
      if (!reported) lostTargets.splice(lostTargets.end(), trackedTargets, it);
      it = next;
    }
  }

  // The recognized targets, in their order, each spliced in before the first tracked target
  // after the previous one's place that it orders before (else at the end): a merge's walk,
  // which neither list need be sorted for (both keep their frame order).
  void adoptRecognized() {
    auto place = trackedTargets.begin();
    while (!recognizedTargets.empty()) {
      const T& next = recognizedTargets.front();
      while (place != trackedTargets.end() && !next.isLessThan(*place)) ++place;
      trackedTargets.splice(place, recognizedTargets, recognizedTargets.begin());
    }
  }

  std::list<T> recognizedTargets;
  std::list<T> trackedTargets;
  std::list<T> lostTargets;
};

}  // namespace zentavio::universal_sdk
