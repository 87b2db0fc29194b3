/*
 * Stores the application's region and conflict solver, and translates them into the core
 * configuration when applyTo is called. On a conflict, the core's callable finds the solver again,
 * wraps both core targets in public objects and passes them on with a solution delegate. Invoking
 * that delegate sends the chosen target back through the core's continuation. A mutex guards the
 * stored settings, while a solver already applied is reached through its own link and no longer
 * depends on them.
 */
#include "api/cloud_recognition_service_configuration.h"

#include <functional>
#include <memory>
#include <utility>

#include "api/cloud_recognition_service_response.h"
#include "api/component/delegate.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/cloud/cloud_recognition_regions.h"

namespace zentavio::sdk::api {

using component::makeDelegate;
using component::makeObject;
using component::Ref;

namespace {

// How the core's conflict callable reaches the application's solver.
class SolverLink {
 public:
  // Expects a non-null solver, which applyTo ensures. The strong reference is kept only if no weak
  // one could be had, so after construction one of the two is in use.
  explicit SolverLink(const Ref<CloudRecognitionTargetConflictSolver>& solver) {
    if (auto source = solver.tryAs<component::IWeakReferenceSource>()) {
      source->GetWeakReference(weak_.put());
    }
    if (!weak_) strong_ = solver;
  }

  // The solver, or null once the application let it go.
  Ref<CloudRecognitionTargetConflictSolver> resolve() const {
    // A weak link yields a strong reference for the caller, or null if the solver is gone; the
    // caller must therefore test the result each time.
    if (strong_) return strong_;
    Ref<CloudRecognitionTargetConflictSolver> solver;
    if (weak_) weak_->Resolve(CloudRecognitionTargetConflictSolver::kIid, solver.putVoid());
    return solver;
  }

 private:
  Ref<component::IWeakReference> weak_;
  Ref<CloudRecognitionTargetConflictSolver> strong_;
};

}  // namespace

HResult CloudRecognitionServiceConfiguration::SetServerRegion(StringHandle region) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    // Null removes the setting, while an empty string is stored; applyTo skips both, so the core's
    // own server address stays in place.
    if (region == nullptr) {
      region_.reset();
    } else {
      region_ = component::toStdString(region);
    }
  });
}

HResult CloudRecognitionServiceConfiguration::SetTargetConflictSolver(
    CloudRecognitionTargetConflictSolver* solver) {
  return invoke([&] {
    std::lock_guard lock(mutex_);
    solver_ = Ref<CloudRecognitionTargetConflictSolver>(solver);
  });
}

// Core configurations already filled in keep their region and link. A weakly linked solver may
// still vanish if the reference dropped here was its last.
void CloudRecognitionServiceConfiguration::close() {
  std::lock_guard lock(mutex_);
  region_.reset();
  solver_ = nullptr;
}

void CloudRecognitionServiceConfiguration::applyTo(
    sdk::CloudRecognitionServiceConfiguration& core) const {
  // Held throughout, so the region and the solver are read as one consistent pair even if another
  // thread is changing them.
  std::lock_guard lock(mutex_);
  if (region_ && !region_->empty()) core.setServerUrl(*region_);
  if (!solver_) return;
  // Shared, so copies of the callable use the same link.
  auto link = std::make_shared<SolverLink>(solver_);
  core.setTargetConflictSolver(
      [link](std::shared_ptr<sdk::TargetInformations> cloud,
             std::shared_ptr<sdk::TargetInformations> local,
             std::function<void(std::shared_ptr<sdk::TargetInformations>)> continuation) {
        // Resolved anew for each conflict; the local reference then keeps the solver alive until
        // Invoke returns.
        const Ref<CloudRecognitionTargetConflictSolver> solver = link->resolve();
        if (!solver) return;  // the conflict stays unanswered
        // The continuation is captured by copy, so the solver may keep the solution and invoke it
        // after this callable has returned. A null choice is passed on as a null core target.
        auto solution = makeDelegate<CloudRecognitionTargetConflictSolution>(
            [continuation](ITargetInformationsPublicNonVirtuals* chosen) {
              std::shared_ptr<sdk::TargetInformations> core;
              if (chosen != nullptr) core = static_cast<TargetInformations*>(chosen)->coreReference();
              if (!continuation) throw std::bad_function_call();
              continuation(std::move(core));
            });
        const Ref<ITargetInformationsPublicNonVirtuals> cloudTarget(
            makeObject<TargetInformations>(*cloud, cloud));
        const Ref<ITargetInformationsPublicNonVirtuals> localTarget(
            makeObject<TargetInformations>(*local, local));
        const HResult result = solver->Invoke(cloudTarget.get(), localTarget.get(), solution.get());
        // A failure is only logged: the continuation is not called here, so the answer still
        // depends on the solution being invoked.
        if (component::failed(result)) {
          velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::CloudRecognition,
                             "The target conflict solver failed with 0x%08X",
                             static_cast<uint32_t>(result));
        }
      });
}

Ref<IInspectable> CloudRecognitionServiceConfigurationActivationFactory::activate() {
  Ref<CloudRecognitionServiceConfiguration> made =
      makeObject<CloudRecognitionServiceConfiguration>();
  // The class implements two interfaces, so inspectable() picks the IInspectable to return;
  // CloudServerRegion has a single one and converts directly.
  return Ref<IInspectable>(made->inspectable());
}

Ref<IInspectable> CloudServerRegionActivationFactory::activate() {
  return Ref<IInspectable>(makeObject<CloudServerRegion>());
}

// Gives the region key and not an address, the same string an application passes to
// SetServerRegion.
HResult CloudServerRegionActivationFactory::get_Europe(StringHandle* region) {
  return get(region, [] { return component::toRuntimeString(universal_sdk::kCloudRegionEurope); });
}

HResult CloudServerRegionActivationFactory::get_Americas(StringHandle* region) {
  return get(region,
             [] { return component::toRuntimeString(universal_sdk::kCloudRegionAmericas); });
}

}  // namespace zentavio::sdk::api
