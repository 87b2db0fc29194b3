/*
 * Each command hands its stored value to the service it was built with and answers once that call
 * has returned, so the callback never runs ahead of the switch. The time budget goes through the
 * service's frame timer.
 */
#include "engine/service/mode_commands.h"

#include "engine/recognition/recognizer_service.h"
#include "engine/service/dovrel_ir3d_service.h"

namespace velmar {

void SetLowPowerModeCommand::execute() {
  service_->setLowPowerMode(enabled_);
  answer(done_);
}

void SetRecognitionOnlyCommand::execute() {
  service_->setRecognitionOnly(enabled_);
  answer(done_);
}

void SetHDTrackingCommand::execute() {
  service_->setHDTracking(enabled_);
  answer(done_);
}

void SetHDRecognitionCommand::execute() {
  recognizer_->setHDRecognition(enabled_);
  answer(done_);
}

void SetTimeBudgetCommand::execute() {
  service_->frameTimer().setBudget(milliseconds_);
  answer(done_, ReturnStatus{true, ""});
}

}  // namespace velmar
