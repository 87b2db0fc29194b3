#pragma once

// The textured box as an object target for the hybrid tracker's tests: its map from key frames
// rendered at known poses, its edge model, a long rendered sequence round it (noise, blur and a
// sliding photograph patch), and frames prepared the way the tracker manager prepares them
// while a hybrid tracker runs.

#include <TooN/se3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/layer.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/key_frame.h"
#include "engine/map/map.h"
#include "engine/map/object_model_test_support.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/tracking/tracker_manager.h"

namespace velmar::hybrid_sequence_test {

using Pose = TooN::SE3<float>;

CameraModel_<float> vgaCamera();

// The camera on a ring around the box at `azimuthDegrees`, `distance` units from its centre,
// `elevationDegrees` up, looking at the centre.
Pose ringPose(double azimuthDegrees, double distance = 0.8, double elevationDegrees = 30.0);

// The long sequence: a smooth path that starts almost at rest, 50 degrees round the box,
// 2 degrees up and down and 5 % nearer and farther.
inline constexpr int kSequenceFrames = 300;
Pose sequencePose(int i);
// Frames of the sequence covered by the photograph patch.
inline constexpr int kOcclusionBegin = 120;
inline constexpr int kOcclusionEnd = 180;

class BoxTarget {
 public:
  // Loads the box's textures and the occluding photograph; false with `error` set otherwise.
  bool setUp(std::string& error);

  const object_model_test::BoxObject& box() const { return box_; }
  // The box's faces alone (no background): map points lie on them.
  const rendered_scene_test::Scene& faces() const { return faces_; }

  // The box's map from 8 key frames 45 degrees apart on the ring, named "box", with the edge
  // model; a feature becomes a point when at least `minObservations` key frames see it. The
  // key frames are rendered with `supersampling` x `supersampling` rays a pixel.
  void buildMap(Map& map, int minObservations, int supersampling = 1) const;
  // Every face feature as a point (about 2,600 against 57 seen twice: 45 degrees apart, few
  // features match across key frames), built on first use.
  Map& denseMap();
  // The box's edge samples with a viewpoint table of the analytic visibility rule.
  std::shared_ptr<EdgeModel> edgeModel() const;

  // Frame i of the long sequence, rendered on first use (3 x 3 rays a pixel): a slight blur,
  // noise of sigma 2 seeded by the frame index, and over frames kOcclusionBegin..kOcclusionEnd-1
  // a 90 px photograph patch sliding over the box's left half.
  const Layer<unsigned char>& sequenceImage(int i);

 private:
  object_model_test::BoxObject box_;
  rendered_scene_test::Scene faces_;
  Layer<unsigned char> occluder_;
  std::unique_ptr<Map> denseMap_;
  std::vector<Layer<unsigned char>> sequence_;
};

// A uniform grey 640 x 480 image: no edges, no features.
Layer<unsigned char> blankImage();

// The process-wide tracking mask at the frame size while it lives, released after.
class SharedMask {
 public:
  SharedMask();
  ~SharedMask();
  SharedMask(const SharedMask&) = delete;
  SharedMask& operator=(const SharedMask&) = delete;

  // Empties the mask and its painted region (the caller holds the image's lock).
  static void clear(SharedTrackingImage& shared);
};

// A frame as the tracker manager prepares it while a hybrid tracker runs: at most 700 tracking
// features, inside the mask the tracker's candidate selection painted; the mask is then cleared
// for the tracker to paint anew. Needs a live SharedMask.
KeyFrame trackingFrame(const Layer<unsigned char>& image);

// Worst and mean pose errors over the frames added.
struct ErrorSummary {
  int frames = 0;
  double worstDegrees = 0.0;
  double worstDistance = 0.0;  // relative to the camera's distance from the object
  double sumDegrees = 0.0;
  double sumDistance = 0.0;

  void add(const Pose& estimate, const Pose& truth);
  double meanDegrees() const { return frames > 0 ? sumDegrees / frames : 0.0; }
  double meanDistance() const { return frames > 0 ? sumDistance / frames : 0.0; }
};

// A recognition-mode tracker on `map`, started at `start` with sequence frame `first` as the
// recognised key frame, after its empty first frame and post-processing. Needs a live
// SharedMask.
std::unique_ptr<HybridTracker> startRecognitionTracker(BoxTarget& target, Map& map,
                                                       const Pose& start, int first = 0);

// Which part of the sequence frame i is in: 0 before the photograph patch, 1 under it, 2 after.
inline int sequencePhase(int i) { return (i >= kOcclusionBegin) + (i >= kOcclusionEnd); }

// Prints a run's lost frames and its errors, over every tracked frame and per part.
void printSequenceErrors(const char* run, const std::vector<int>& lost, const ErrorSummary& all,
                         const ErrorSummary (&phases)[3]);

// A tracker manager with the hybrid tracker's hook installed, as the engine service runs it
// (not the service itself, which lies in a layer above this folder; the service's own road
// for an object target is tested in engine/service):
// the shared tracking mask at the working size, and `map` (named "box") active for `dataset`
// with the given recognition kind and target mode 11.
class ManagedBox {
 public:
  ManagedBox(const Map& map, int dataset, int recognitionKind);

  // One engine update: activation, the trackers on `frame` (an image and a camera; the manager
  // prepares it) with `pose` as the recogniser's pose, then post-processing.
  void update(const KeyFrame& frame, const Pose& pose);
  // The recogniser reports the box at `pose`; the next update activates its tracker.
  void recognise(const Pose& pose);

  TrackerManager& manager() { return manager_; }
  int frameIndex() const { return frameIndex_; }

 private:
  int dataset_;
  FrameTimer timer_;
  ServiceSettings settings_{true};
  std::shared_ptr<recognition_test::FakeMapManager> fakeMapManager_;
  std::shared_ptr<MapManager> mapManager_;
  std::shared_ptr<RecognizerService> recognizer_;
  std::shared_ptr<ReconstructionFeed> feed_;
  TrackerManager manager_;
  SharedMask mask_;
  std::shared_ptr<MapCollection> collection_;
  int frameIndex_ = 0;
};

}  // namespace velmar::hybrid_sequence_test
