#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace velmar {

// Trust-region step controller of the Levenberg-Marquardt iterations: gain ratio with an
// optional non-monotonic reference, acceptance, radius update and the count of invalid
// steps. The minimisers and the edge/feature optimisers embed one; it is reset at the
// start of every run and used by that run's thread only.
template <typename T>
class LMFunctions {
 public:
  // Settings, copied in before a run. parameterTolerance, functionTolerance, minRadius,
  // decreaseFactor, minCostChange and minStepNorm are carried for embedding optimisers;
  // the operations below do not read them.
  struct Settings {
    T parameterTolerance = T(1e-8);
    T functionTolerance = T(1e-6);
    T maxRadius = T(1e15);  // cap of the radius after an accepted step
    T minRadius = T(1e-15);
    T decreaseFactor = T(2.0);
    T minRelativeDecrease = T(1e-3);  // gain ratio an accepted step must exceed
    T minCostChange = T(1e-6);
    T minStepNorm = T(1e-6);
    bool scaleRadiusByGain = true;  // Nielsen's rule after acceptance; else halve
    bool acceptByGainRatio = true;  // else accept when the cost went down
    bool nonMonotonicSteps = true;  // also measure the gain against the reference cost
    int32_t maxNonMonotonicSteps = 0;
    int32_t maxInvalidSteps = 5;
  };

  virtual ~LMFunctions() = default;

  // Clears the running state (costs at the largest finite value, divisor 2).
  void reset() {
    currentCost = referenceCost = minimumCost = candidateCost = std::numeric_limits<T>::max();
    referenceModelChange = candidateModelChange = T(0);
    radiusDivisor = T(2);
    nonMonotonicCount = 0;
    invalidStepCount = 0;
  }

  // rho = (currentCost - candidate) / d, or the larger ratio against the reference cost.
  T gainRatio(T candidate, T modelChange) {
    T rho = (currentCost - candidate) / modelChange;
    if (settings.nonMonotonicSteps) {
      const T reference = (referenceCost - candidate) / (modelChange + referenceModelChange);
      if (reference > rho) rho = reference;
    }
    if (modelChange > T(0)) invalidStepCount = 0;
    return rho;
  }

  bool accepts(T rho, T candidate) const {
    return settings.acceptByGainRatio ? rho > settings.minRelativeDecrease
                                      : candidate < currentCost;
  }

  // Radius after an accepted step: radius / max(1/3, 1 - (2 rho - 1)^3), capped.
  T acceptedRadius(T rho, T radius) {
    const T v = T(2) * rho - T(1);
    const T a = T(1) - v * v * v;
    const T f = a > T(0.33333334) ? a : T(0.33333334);
    const T updated = settings.scaleRadiusByGain ? radius / f : radius * T(0.5);
    radiusDivisor = T(2);
    return updated < settings.maxRadius ? updated : settings.maxRadius;
  }

  // True for a usable model change (positive and finite); otherwise counts an invalid step
  // and says whether the run may go on.
  bool checkStep(T modelChange) {
    if (modelChange > T(0) && std::isfinite(modelChange)) return true;
    ++invalidStepCount;
    return invalidStepCount < settings.maxInvalidSteps;
  }

  void stepAccepted(T candidate, T modelChange) {
    candidateModelChange += modelChange;
    referenceModelChange += modelChange;
    if (candidate < minimumCost) {
      minimumCost = candidate;
      nonMonotonicCount = 0;
      candidateModelChange = T(0);
      candidateCost = candidate;
    } else {
      ++nonMonotonicCount;
      if (candidate > candidateCost) {
        candidateModelChange = T(0);
        candidateCost = candidate;
      }
    }
    if (nonMonotonicCount == settings.maxNonMonotonicSteps) {
      referenceCost = candidateCost;
      referenceModelChange = candidateModelChange;
    }
  }

  // Radius after a rejected or invalid step; the divisor doubles each time.
  T rejectedRadius(T radius) {
    const T updated = radius / radiusDivisor;
    radiusDivisor = T(2) * radiusDivisor;
    return updated;
  }

  Settings settings;
  T currentCost = std::numeric_limits<T>::max();
  T referenceCost = std::numeric_limits<T>::max();
  T minimumCost = std::numeric_limits<T>::max();
  T candidateCost = std::numeric_limits<T>::max();  // highest accepted since last minimum
  T referenceModelChange = T(0);
  T candidateModelChange = T(0);
  T radiusDivisor = T(2);
  int32_t nonMonotonicCount = 0;
  int32_t invalidStepCount = 0;
};

}  // namespace velmar
