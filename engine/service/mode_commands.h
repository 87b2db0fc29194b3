/*
 * Carries a mode switch from the caller to the service that applies it. Construction only stores
 * the value, the callback and a raw service pointer; nothing changes until execute runs. The
 * pointer is borrowed, so the service must outlive the command.
 */
#pragma once

#include <utility>

#include "engine/service/dv_command_factory.h"

namespace velmar {

// Commands that switch the engine's modes and its time budget.

class SetLowPowerModeCommand : public DvBaseCommand {
 public:
  SetLowPowerModeCommand(bool enabled, DoneCallback done, DovrelIr3dService* service)
      : enabled_(enabled), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  bool enabled_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

class SetRecognitionOnlyCommand : public DvBaseCommand {
 public:
  SetRecognitionOnlyCommand(bool enabled, DoneCallback done, DovrelIr3dService* service)
      : enabled_(enabled), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  bool enabled_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

class SetHDTrackingCommand : public DvBaseCommand {
 public:
  SetHDTrackingCommand(bool enabled, DoneCallback done, DovrelIr3dService* service)
      : enabled_(enabled), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  bool enabled_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

class SetHDRecognitionCommand : public DvBaseCommand {
 public:
  SetHDRecognitionCommand(bool enabled, DoneCallback done, RecognizerService* recognizer)
      : enabled_(enabled), done_(std::move(done)), recognizer_(recognizer) {}
  void execute() override;

 private:
  bool enabled_;
  DoneCallback done_;
  // The recognizer itself takes this switch, so the command holds that service instead of the
  // engine service.
  RecognizerService* recognizer_;
};

// A negative budget removes it; the answer is always success.
class SetTimeBudgetCommand : public DvBaseCommand {
 public:
  SetTimeBudgetCommand(float milliseconds, StatusCallback done, DovrelIr3dService* service)
      : milliseconds_(milliseconds), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  float milliseconds_;
  // A StatusCallback, unlike the DoneCallback of the mode switches, so execute has to supply a
  // ReturnStatus with the answer.
  StatusCallback done_;
  DovrelIr3dService* service_;
};

}  // namespace velmar
