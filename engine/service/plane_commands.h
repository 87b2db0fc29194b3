/*
 * Wraps plane requests as commands that keep their arguments until execute runs. Setters pair a
 * value with a callback, while getters hold only the callback that receives the value. The service
 * pointers are borrowed, so the service behind a command must still exist when it executes.
 */
#pragma once

#include <cstdint>
#include <utility>

#include "engine/service/dv_command_factory.h"

namespace velmar {

// Commands of plane detection: its mode, type filter, reset, the detected planes and the
// orientation of the plane instant tracking starts on.

class GetPlanesCommand : public DvBaseCommand {
 public:
  GetPlanesCommand(PlanesCallback done, ReconstructionService* reconstruction)
      : done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  PlanesCallback done_;
  ReconstructionService* reconstruction_;
};

// The mode and filter arrive as int32; plane detection keeps their low 8 bits.
class SetPlaneDetectionModeCommand : public DvBaseCommand {
 public:
  SetPlaneDetectionModeCommand(int32_t mode, StatusCallback done,
                               ReconstructionService* reconstruction)
      : mode_(mode), done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  // Kept at full width until execute narrows it, so a mode of 258 reaches plane detection as 2.
  int32_t mode_;
  // Passes on what setPlaneDetectionMode returns, whereas SetPlaneFilterCommand reports only
  // completion.
  StatusCallback done_;
  ReconstructionService* reconstruction_;
};

class GetPlaneDetectionModeCommand : public DvBaseCommand {
 public:
  GetPlaneDetectionModeCommand(ByteCallback done, ReconstructionService* reconstruction)
      : done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  // The answer is a single byte, so a mode sent with higher bits does not read back as it was
  // sent.
  ByteCallback done_;
  ReconstructionService* reconstruction_;
};

class SetPlaneFilterCommand : public DvBaseCommand {
 public:
  SetPlaneFilterCommand(int32_t filter, DoneCallback done, ReconstructionService* reconstruction)
      : filter_(filter), done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  // Narrowed like the mode: -1 becomes 255, with all eight filter bits set.
  int32_t filter_;
  DoneCallback done_;
  ReconstructionService* reconstruction_;
};

class GetPlaneFilterCommand : public DvBaseCommand {
 public:
  GetPlaneFilterCommand(ByteCallback done, ReconstructionService* reconstruction)
      : done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  ByteCallback done_;
  ReconstructionService* reconstruction_;
};

class ResetPlaneDetectionCommand : public DvBaseCommand {
 public:
  ResetPlaneDetectionCommand(DoneCallback done, ReconstructionService* reconstruction)
      : done_(std::move(done)), reconstruction_(reconstruction) {}
  void execute() override;

 private:
  // Signals only that resetPlanes has returned; there is no status to check.
  DoneCallback done_;
  ReconstructionService* reconstruction_;
};

class SetInstantTrackingPlaneOrientationCommand : public DvBaseCommand {
 public:
  SetInstantTrackingPlaneOrientationCommand(double degrees, DoneCallback done,
                                            DovrelIr3dService* service)
      : degrees_(degrees), done_(std::move(done)), service_(service) {}
  void execute() override;

 private:
  // Handed to the engine service unchanged, in degrees.
  double degrees_;
  DoneCallback done_;
  DovrelIr3dService* service_;
};

}  // namespace velmar
