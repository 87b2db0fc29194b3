/*
 * Forwards plane requests to the reconstruction service, and the instant tracking orientation to
 * the engine service, then answers with the value obtained or with plain completion.
 */
#include "engine/service/plane_commands.h"

#include <vector>

#include "engine/reconstruction/reconstruction_service.h"
#include "engine/service/dovrel_ir3d_service.h"
#include "engine/tracking/frame_result.h"

namespace velmar {

void GetPlanesCommand::execute() {
  // A local result serves only as the container getPlanes fills; its planes are then moved out to
  // the callback.
  FrameResult result;
  result.frameId = -1;
  reconstruction_->getPlanes(result);
  answer(done_, ReturnStatus{true, ""}, std::move(result.planes));
}

void SetPlaneDetectionModeCommand::execute() {
  // The mask turns 257 into 1 and -1 into 255.
  answer(done_, reconstruction_->setPlaneDetectionMode(static_cast<uint8_t>(mode_ & 0xff)));
}

void GetPlaneDetectionModeCommand::execute() {
  answer(done_, reconstruction_->getPlaneDetectionMode());
}

void SetPlaneFilterCommand::execute() {
  reconstruction_->setPlaneFilter(static_cast<uint8_t>(filter_ & 0xff));
  answer(done_);
}

void GetPlaneFilterCommand::execute() { answer(done_, reconstruction_->getPlaneFilter()); }

void ResetPlaneDetectionCommand::execute() {
  reconstruction_->resetPlanes();
  answer(done_);
}

void SetInstantTrackingPlaneOrientationCommand::execute() {
  service_->setPlaneOrientation(degrees_);
  answer(done_);
}

}  // namespace velmar
