#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "engine/calibration/calibration_calculator.h"
#include "sdk/core/types/call_status.h"
#include "sdk/core/types/matrix4.h"

namespace zentavio::sdk {

// The calibration of a head-mounted stereo display: four alignment samples in, a view and a
// projection matrix per eye out, kept in a JSON file across runs.
class CalibrationManager {
 public:
  virtual ~CalibrationManager() = default;
  virtual CallStatus load(const std::string& path) = 0;
  virtual void beginSample(int slot, int tag) = 0;
  virtual bool isCollecting() const = 0;
  virtual void addSample() = 0;
  virtual CallStatus calibrate(int mode) = 0;
  virtual bool isCalibrated() const = 0;
  virtual CallStatus save() = 0;
  // The view, then the projection, for drawing one image.
  virtual const Matrix4* getMonoMatrices() const = 0;
  // Left view, right view, left projection, right projection.
  virtual const Matrix4* getStereoMatrices() const = 0;
};

}  // namespace zentavio::sdk

namespace zentavio::universal_sdk {

// The SDK object's calibration manager. Samples are the engine calculator's records: the
// sample matrix (target to tracking camera) row-major, then the tag given when the sample was
// begun (the pixel height of the rectangle shown). Slots 0 and 2 calibrate the left eye, 1 and
// 3 the right; each eye's projection is squeezed into its half of the normalised image.
//
// The file (key order, one line): "left", "leftProj", "right", "rightProj" (16 numbers each,
// row-major) and "size". A file that cannot be read, is damaged or is not a calibration is
// refused with an error and changes no matrix; missing elements of a present array read as 0.
//
// Threads: the surface size is written on the render thread by the SDK object's surface-size
// handler (atomics); everything else runs on the application's thread.
class CalibrationManagerInternal : public sdk::CalibrationManager {
 public:
  static constexpr const char* kErrorDomain = "com.zentavio.calibration_manager";
  static constexpr int kNoFile = 1;
  static constexpr int kDamagedFile = 2;
  static constexpr int kForeignFile = 3;
  static constexpr int kCalculationFailed = 4;
  static constexpr int kWriteFailed = 5;
  static constexpr int kNotCalibrated = 6;
  // Larger files are refused unread: a calibration takes about 2 KB.
  static constexpr long kMaxFileBytes = 64 * 1024;
  static constexpr int kSlotCount = 4;

  CalibrationManagerInternal();
  ~CalibrationManagerInternal() override;
  CalibrationManagerInternal(const CalibrationManagerInternal&) = delete;
  CalibrationManagerInternal& operator=(const CalibrationManagerInternal&) = delete;

  // Keeps the path for save. A missing file fails silently (code 1); an unreadable, damaged
  // or foreign one is reported. calibrated is the result.
  sdk::CallStatus load(const std::string& path) override;
  // Slots 0 to 3; another slot does nothing.
  void beginSample(int slot, int tag) override;
  bool isCollecting() const override { return collecting_; }
  // Records the sample matrix into the current slot's sample.
  void addSample() override;
  // Mode 1 halves the surface width first (side-by-side stereo). Fails, changing no matrix,
  // when a slot is empty or the calculator finds no calibration.
  sdk::CallStatus calibrate(int mode) override;
  bool isCalibrated() const override { return calibrated_; }
  // Writes the file when calibrated.
  sdk::CallStatus save() override;
  const sdk::Matrix4* getMonoMatrices() const override { return &matrices_[kMonoView]; }
  const sdk::Matrix4* getStereoMatrices() const override { return &matrices_[kLeftView]; }

  // What a display-calibration driver supplies: the matrix the next addSample records and
  // the eyes' diagonal field of view in degrees.
  void setSampleMatrix(const sdk::Matrix4& matrix) { matrices_[kSampleMatrix] = matrix; }
  void setFieldOfView(float degrees) { fieldOfView_ = degrees; }
  // The SDK object's surface-size handler.
  void setSurfaceSize(int width, int height);
  int surfaceWidth() const { return surfaceWidth_.load(); }
  int surfaceHeight() const { return surfaceHeight_.load(); }
  float size() const { return size_; }
  const std::string& calibrationFile() const { return calibrationFile_; }

 private:
  enum MatrixIndex {
    kMonoView,
    kMonoProjection,
    kLeftView,
    kRightView,
    kLeftProjection,
    kRightProjection,
    kSampleMatrix,
    kMatrixCount
  };
  using Sample = velmar::CalibrationCalculcator::AlignmentSample;

  std::array<std::unique_ptr<Sample>, kSlotCount> samples_;
  int currentSample_ = 0;
  std::array<sdk::Matrix4, kMatrixCount> matrices_;  // identity at construction
  std::string calibrationFile_;
  float fieldOfView_ = 0.0f;
  std::atomic<int> surfaceWidth_{0};
  std::atomic<int> surfaceHeight_{0};
  float size_ = -1.0f;
  bool collecting_ = false;
  bool calibrated_ = false;
};

}  // namespace zentavio::universal_sdk
