#include "examples/track_sequence/instant_mode.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "api/component/delegate.h"
#include "api/component/runtime_string.h"

namespace track_sequence {

namespace api = zentavio::sdk::api;
namespace component = zentavio::component;
using component::Ref;

namespace {

std::array<float, 16> valuesOf(api::IMatrixPublicNonVirtuals* matrix) {
  api::MatrixValues values{};
  component::check(matrix->get_Values(&values));
  std::array<float, 16> out{};
  std::copy(values.elements, values.elements + 16, out.begin());
  return out;
}

template <typename Object>
std::array<float, 16> matrixOf(Object* object) {
  Ref<api::IMatrixPublicNonVirtuals> matrix;
  component::check(object->get_Matrix(matrix.put()));
  return valuesOf(matrix.get());
}

// The inverse of a rigid pose (column-major).
std::array<double, 16> rigidInverse(const std::array<float, 16>& m) {
  std::array<double, 16> out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r + 4 * c] = m[c + 4 * r];
  }
  for (int r = 0; r < 3; ++r) {
    double t = 0.0;
    for (int k = 0; k < 3; ++k) t -= out[r + 4 * k] * m[12 + k];
    out[12 + r] = t;
  }
  out[15] = 1.0;
  return out;
}

template <typename Array>
std::string jsonArray(const Array& values) {
  std::ostringstream line;
  line << "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    line << (i ? ", " : "") << jsonNumber(static_cast<double>(values[i]));
  }
  line << "]";
  return line.str();
}

// How far apart two rigid poses are: the translation's distance and the relative rotation's
// angle in degrees.
std::pair<double, double> poseChange(const std::array<float, 16>& a,
                                     const std::array<float, 16>& b) {
  double distance = 0.0;
  for (int k = 12; k < 15; ++k) distance += (a[k] - b[k]) * (a[k] - b[k]);
  double trace = 0.0;  // of Ra · Rbᵀ
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) trace += a[r + 4 * c] * b[r + 4 * c];
  }
  const double cosine = std::clamp((trace - 1.0) / 2.0, -1.0, 1.0);
  return {std::sqrt(distance), std::acos(cosine) * 180.0 / 3.14159265358979323846};
}

const char* stateName(api::InstantTrackingState state) {
  return state == api::InstantTrackingState::Tracking ? "tracking" : "initializing";
}

}  // namespace

std::array<double, 3> cameraCentre(const std::array<double, 16>& m) {
  std::array<double, 3> centre{};
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) centre[c] -= m[r + 4 * c] * m[12 + r];
  }
  return centre;
}

std::optional<TrajectoryError> alignedTrajectoryError(
    const std::vector<std::array<double, 3>>& estimated,
    const std::vector<std::array<double, 3>>& truth) {
  const auto count = static_cast<Eigen::Index>(std::min(estimated.size(), truth.size()));
  if (count < 3) return std::nullopt;
  Eigen::Matrix3Xd from(3, count);
  Eigen::Matrix3Xd to(3, count);
  for (Eigen::Index i = 0; i < count; ++i) {
    for (int k = 0; k < 3; ++k) {
      from(k, i) = estimated[i][k];
      to(k, i) = truth[i][k];
    }
  }
  const Eigen::Matrix4d similarity = Eigen::umeyama(from, to, true);
  TrajectoryError error;
  error.frames = count;
  error.scale = similarity.block<3, 1>(0, 0).norm();
  double sum = 0.0;
  for (Eigen::Index i = 0; i < count; ++i) {
    const Eigen::Vector3d mapped =
        similarity.block<3, 3>(0, 0) * from.col(i) + similarity.block<3, 1>(0, 3);
    const double residual = (mapped - to.col(i)).norm();
    sum += residual * residual;
    error.max = std::max(error.max, residual);
  }
  error.rmse = std::sqrt(sum / static_cast<double>(count));
  if (!std::isfinite(error.rmse)) return std::nullopt;
  return error;
}

InstantRun::InstantRun(InstantModeOptions options, std::optional<GroundTruth> truth,
                       std::vector<std::string> files, bool sequence, Emit emit)
    : options_(options),
      truth_(std::move(truth)),
      files_(std::move(files)),
      sequence_(sequence),
      emit_(std::move(emit)) {}

void InstantRun::attach(Ref<api::IInstantTrackerPublicNonVirtuals> tracker) {
  using Tracker = api::IInstantTrackerPublicNonVirtuals;
  tracker_ = std::move(tracker);
  component::EventToken token = 0;
  component::check(tracker_->add_ChangedState(
      component::makeDelegate<api::ChangedStateEventHandler>([this](
                                                                 Tracker*,
                                                                 api::InstantTrackingState state) {
        std::lock_guard lock(mutex_);
        pending_.state = stateName(state);
      }).get(),
      &token));
  component::check(tracker_->add_ChangedInitializationPose(
      component::makeDelegate<api::ChangedInitializationPoseEventHandler>(
          [this](Tracker*, api::IInitializationPosePublicNonVirtuals* pose) {
            const std::array<float, 16> matrix = matrixOf(pose);
            std::lock_guard lock(mutex_);
            pending_.initializationPose = matrix;
          })
          .get(),
      &token));
  // The target of a StartedTracking event is not a tracked pose yet (the map's first pose
  // comes with the next frame): only DidTrack's count as tracked.
  component::check(
      tracker_->add_StartedTracking(component::makeDelegate<api::StartedTrackingEventHandler>(
                                        [this](Tracker*, api::IInstantTargetPublicNonVirtuals*) {
                                          std::lock_guard lock(mutex_);
                                          pending_.started = true;
                                        })
                                        .get(),
                                    &token));
  component::check(
      tracker_->add_DidTrack(component::makeDelegate<api::DidTrackEventHandler>(
                                 [this](Tracker*, api::IInstantTargetPublicNonVirtuals* instant) {
                                   const std::array<float, 16> matrix = matrixOf(instant);
                                   std::lock_guard lock(mutex_);
                                   pending_.target = matrix;
                                 })
                                 .get(),
                             &token));
  component::check(tracker_->add_StoppedTracking(
      component::makeDelegate<api::StoppedTrackingEventHandler>([this](Tracker*) {
        std::lock_guard lock(mutex_);
        pending_.stopped = true;
      }).get(),
      &token));
  component::check(tracker_->add_RecognizedPlane(
      component::makeDelegate<api::InstantTrackerRecognizedPlaneEventHandler>(
          [this](Tracker*, api::IPlanePublicNonVirtuals* plane) { addPlane("recognised", plane); })
          .get(),
      &token));
  component::check(tracker_->add_TrackedPlane(
      component::makeDelegate<api::InstantTrackerTrackedPlaneEventHandler>(
          [this](Tracker*, api::IPlanePublicNonVirtuals* plane) { addPlane("tracked", plane); })
          .get(),
      &token));
  component::check(tracker_->add_LostPlane(
      component::makeDelegate<api::InstantTrackerLostPlaneEventHandler>(
          [this](Tracker*, api::IPlanePublicNonVirtuals* plane) { addPlane("lost", plane); })
          .get(),
      &token));
  component::check(tracker_->add_FailedStateChange(
      component::makeDelegate<api::InstantTrackerFailedStateChangeHandler>(
          [this](Tracker*, api::InstantTrackingState, api::IErrorPublicNonVirtuals* error) {
            component::String message;
            if (error != nullptr) error->get_Message(message.put());
            std::lock_guard lock(mutex_);
            pending_.errors.push_back(component::toStdString(message));
          })
          .get(),
      &token));
}

void InstantRun::detach() { tracker_ = nullptr; }

void InstantRun::addPlane(const char* event, api::IPlanePublicNonVirtuals* plane) {
  PlaneEntry entry;
  entry.event = event;
  api::PlaneType type{};
  api::PlaneExtension x{};
  api::PlaneExtension y{};
  component::check(plane->get_UniqueId(&entry.id));
  component::check(plane->get_PlaneType(&type));
  component::check(plane->get_ExtensionX(&x));
  component::check(plane->get_ExtensionY(&y));
  entry.type = static_cast<int32_t>(type);
  entry.matrix = matrixOf(plane);
  entry.extentX = {x.minimum, x.maximum};
  entry.extentY = {y.minimum, y.maximum};
  std::lock_guard lock(mutex_);
  pending_.planes.push_back(std::move(entry));
}

void InstantRun::frameDone(const zentavio::platform::host::CameraFrameReport& report) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    pending = std::exchange(pending_, Pending());
  }
  const int64_t frame = report.sourceIndex;
  const std::string fileName =
      frame >= 0 && frame < static_cast<int64_t>(files_.size()) ? files_[frame] : std::string();
  std::ostringstream line;
  line << "{\"frame\": " << frame
       << ", \"file\": " << (sequence_ ? jsonString(fileName) : std::string("null"));
  if (!report.readable) {
    line << ", \"skipped\": \"unreadable\"}";
    emit_(line.str());
    return;
  }
  readable_ = true;
  const bool afterSwitch = switchFrame_.has_value();
  if (afterSwitch) {
    ++afterSwitch_;
    if (pending.target) ++trackedAfterSwitch_;
  }
  if (pending.initializationPose) ++initializationPoses_;
  line << ", \"state\": " << (pending.state ? jsonString(*pending.state) : std::string("null"));
  line << ", \"initialization_pose\": "
       << (pending.initializationPose ? jsonArray(*pending.initializationPose) : "null");
  line << ", \"instant_target\": " << (pending.target ? jsonArray(*pending.target) : "null");
  // The camera in the instant target's space: the inverse of the target's pose.
  if (pending.target) {
    const std::array<double, 16> camera = rigidInverse(*pending.target);
    line << ", \"camera_pose\": " << jsonArray(camera);
    const TruthFrame* truth = truth_ ? truth_->at(frame) : nullptr;
    if (truth != nullptr && afterSwitch) {
      std::array<double, 16> targetPose{};
      std::copy(pending.target->begin(), pending.target->end(), targetPose.begin());
      estimatedCentres_.push_back(cameraCentre(targetPose));
      trueCentres_.push_back(cameraCentre(truth->pose));
    }
  } else {
    line << ", \"camera_pose\": null";
  }
  line << ", \"planes\": [";
  for (std::size_t k = 0; k < pending.planes.size(); ++k) {
    const PlaneEntry& plane = pending.planes[k];
    planeIds_.insert(plane.id);
    if (plane.type == static_cast<int32_t>(api::PlaneType::HorizontalUpward)) {
      floorIds_.insert(plane.id);
    }
    line << (k ? ", " : "") << "{\"id\": " << plane.id << ", \"type\": " << plane.type
         << ", \"event\": " << jsonString(plane.event)
         << ", \"matrix\": " << jsonArray(plane.matrix)
         << ", \"extent\": {\"x\": " << jsonArray(plane.extentX)
         << ", \"y\": " << jsonArray(plane.extentY) << "}}";
  }
  line << "]";
  if (pending.started) line << ", \"started_tracking\": true";
  if (pending.stopped) line << ", \"stopped_tracking\": true";
  if (!pending.errors.empty()) {
    line << ", \"errors\": [";
    for (std::size_t k = 0; k < pending.errors.size(); ++k) {
      line << (k ? ", " : "") << jsonString(pending.errors[k]);
    }
    line << "]";
  }
  line << "}";
  emit_(line.str());

  ++handled_;
  bool switchNow = false;
  if (options_.whenStable) {
    if (pending.initializationPose && lastPose_) {
      const auto [metres, degrees] = poseChange(*pending.initializationPose, *lastPose_);
      const bool still = metres < InstantModeOptions::kStableMetres &&
                         degrees < InstantModeOptions::kStableDegrees;
      stableFrames_ = still ? stableFrames_ + 1 : 0;
    } else {
      stableFrames_ = 0;
    }
    if (pending.initializationPose) lastPose_ = pending.initializationPose;
    bool can = false;
    if (stableFrames_ >= InstantModeOptions::kStableFrames && tracker_) {
      component::check(tracker_->CanStartTracking(&can));
    }
    switchNow = can;
  } else {
    switchNow = handled_ >= options_.switchAfter;
  }
  if (!switchFrame_ && switchNow && tracker_) {
    switchFrame_ = frame + 1;
    component::check(tracker_->SetState(api::InstantTrackingState::Tracking));
  }
}

std::string InstantRun::summary() const {
  std::ostringstream line;
  line << "{\"summary\": {\"frames\": " << handled_
       << ", \"initialization_poses\": " << initializationPoses_ << ", \"switch_frame\": "
       << (switchFrame_ ? std::to_string(*switchFrame_) : std::string("null"))
       << ", \"frames_after_switch\": " << afterSwitch_
       << ", \"tracked_after_switch\": " << trackedAfterSwitch_ << ", \"tracked_fraction\": "
       << (afterSwitch_ == 0 ? std::string("null")
                             : jsonNumber(static_cast<double>(trackedAfterSwitch_) /
                                          static_cast<double>(afterSwitch_)))
       << ", \"planes\": " << planeIds_.size()
       << ", \"floor_found\": " << (floorIds_.empty() ? "false" : "true");
  if (truth_) {
    const std::optional<TrajectoryError> error =
        alignedTrajectoryError(estimatedCentres_, trueCentres_);
    line << ", \"trajectory_error\": ";
    if (error) {
      line << "{\"frames\": " << error->frames << ", \"rmse\": " << jsonNumber(error->rmse)
           << ", \"max\": " << jsonNumber(error->max) << ", \"scale\": " << jsonNumber(error->scale)
           << "}";
    } else {
      line << "null";
    }
  }
  line << "}}";
  return line.str();
}

}  // namespace track_sequence
