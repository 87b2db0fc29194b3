/*
 * Renders the box from poses on a ring and turns the results into what the hybrid tracker's tests
 * consume: maps, an edge model, a cached image sequence, prepared frames and a managed tracker.
 * BoxTarget::setUp() has to succeed first, as the maps, edge model and sequence are built from
 * what it loads. The process-wide tracking mask is shared state: SharedMask sizes and releases it,
 * and trackingFrame() uses and then clears it under its lock. ManagedBox instead leaves frame
 * preparation to the tracker manager, driven through recognise() and update().
 */
#include "engine/objecttracking/hybrid_sequence_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/image/sub_image.h"
#include "engine/objecttracking/hybrid_tracker_factory.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/tracking/patch_tracker_test_support.h"

namespace velmar::hybrid_sequence_test {

using Vector3d = TooN::Vector<3, double>;

CameraModel_<float> vgaCamera() {
  CameraModel_<float> camera;
  camera.setFromFieldOfView(640, 480, 60.0f);
  return camera;
}

Pose ringPose(double azimuthDegrees, double distance, double elevationDegrees) {
  const double azimuth = azimuthDegrees * M_PI / 180.0;
  const double elevation = elevationDegrees * M_PI / 180.0;
  // Up is negative z: at distance 0.8 and elevation 30 degrees the camera is 0.693 out from the z
  // axis, at z = -0.4.
  const Vector3d centre = TooN::makeVector(distance * std::cos(elevation) * std::cos(azimuth),
                                           distance * std::cos(elevation) * std::sin(azimuth),
                                           -distance * std::sin(elevation));
  return object_model_test::lookAtOrigin(centre);
}

Pose sequencePose(int i) {
  // t runs from 0 to 1 over the sequence. The cosine eases the azimuth from -15 through 10 at the
  // middle to 35 degrees, with no angular speed at either end.
  const double t = static_cast<double>(i) / (kSequenceFrames - 1);
  return ringPose(-15.0 + 25.0 * (1.0 - std::cos(M_PI * t)), 0.8 + 0.04 * std::sin(3.0 * M_PI * t),
                  30.0 + 2.0 * std::sin(2.0 * M_PI * t));
}

bool BoxTarget::setUp(std::string& error) {
  if (!object_model_test::makeBox(box_, error)) return false;
  if (!box_.scene(ringPose(0.0), 1.0, faces_, error)) return false;
  faces_.rectangles.resize(6);  // the box alone
  // Empty images mark frames not rendered yet; sequenceImage() fills them on demand.
  sequence_.assign(kSequenceFrames, Layer<unsigned char>());
  return photos::loadPhoto("coffee.png", occluder_, true, error);
}

void BoxTarget::buildMap(Map& map, int minObservations, int supersampling) const {
  std::vector<Pose> keyPoses;
  // Azimuths -20, 25, 70 and so on to 295, so the sequence's -15 to 35 degrees passes the key
  // frame at 25.
  for (int i = 0; i < 8; ++i) keyPoses.push_back(ringPose(45.0 * i - 20.0));
  std::vector<rendered_scene_test::PreparedFrame> prepared;
  rendered_scene_test::buildGroundTruthMap(faces_, vgaCamera(), keyPoses, map, prepared,
                                           minObservations,
                                           rendered_scene_test::GroundTruthMeasurements::kDetected,
                                           supersampling);
  map.setEdgeModel(edgeModel());
  map.setName("box");
}

Map& BoxTarget::denseMap() {
  if (denseMap_ == nullptr) {
    denseMap_ = std::make_unique<Map>();
    buildMap(*denseMap_, 1);
  }
  return *denseMap_;
}

std::shared_ptr<EdgeModel> BoxTarget::edgeModel() const {
  auto model = std::make_shared<EdgeModel>();
  for (const auto& sample : box_.samples) {
    // Copies each sample, so per-frame fields written through this model do not reach box_ or
    // another model.
    model->lineModel.push_back(std::make_shared<EdgeTrackingPoint>(*sample));
  }
  model->updateScale();
  model->edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>(
      object_model_test::analyticTable(box_, object_model_test::sphereViewpoints(100, 0.8)));
  return model;
}

const Layer<unsigned char>& BoxTarget::sequenceImage(int i) {
  // at() throws for an index outside the sequence, and for any index before setUp() has sized it.
  Layer<unsigned char>& image = sequence_.at(static_cast<std::size_t>(i));
  if (image.width > 0) return image;
  Layer<unsigned char> sharp;
  std::string error;
  // Supersampled: point-sampled, the faces seen nearly edge-on alias and their texture does not
  // move with the surface.
  if (!box_.render(vgaCamera(), sequencePose(i), sharp, nullptr, error, 3)) return image;
  image = Layer<unsigned char>(sharp.width, sharp.height);
  // Seeded by the frame, so the noise is the same in whatever order the frames are requested.
  std::mt19937 random(1000 + i);
  std::normal_distribution<double> noise(0.0, 2.0);
  // Binomial 3x3 blur, clamped at the border (integer sums: exact).
  std::vector<int> columns(static_cast<std::size_t>(sharp.width));
  for (int y = 0; y < sharp.height; ++y) {
    const unsigned char* above = sharp.row(std::max(y - 1, 0));
    const unsigned char* centre = sharp.row(y);
    const unsigned char* below = sharp.row(std::min(y + 1, sharp.height - 1));
    for (int x = 0; x < sharp.width; ++x) {
      // The vertical 1-2-1 pass. The horizontal one below brings the weights to 16 in all: a flat
      // 100 gives 400 here, then 1600, then 100 again.
      columns[static_cast<std::size_t>(x)] = above[x] + 2 * centre[x] + below[x];
    }
    unsigned char* out = image.row(y);
    for (int x = 0; x < sharp.width; ++x) {
      const int sum = columns[static_cast<std::size_t>(std::max(x - 1, 0))] +
                      2 * columns[static_cast<std::size_t>(x)] +
                      columns[static_cast<std::size_t>(std::min(x + 1, sharp.width - 1))];
      // Clamped before the cast, because 250 plus noise of 7 would otherwise wrap to 1.
      out[x] = static_cast<unsigned char>(
          std::clamp(std::lround(sum / 16.0 + noise(random)), 0L, 255L));
    }
  }
  // Pasted after the blur and noise, so the patch gets neither. Its left edge moves one pixel a
  // frame, from 190 at frame 120 to 249 at frame 179, and its texture moves with it.
  if (i >= kOcclusionBegin && i < kOcclusionEnd) {
    const int size = 90;
    const int left = 190 + (i - kOcclusionBegin);
    const int top = 170;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        *image.pixelAddress(left + x, top + y) = *occluder_.pixelAddress(100 + x, 100 + y);
      }
    }
  }
  return image;
}

Layer<unsigned char> blankImage() {
  Layer<unsigned char> image(640, 480);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) *image.pixelAddress(x, y) = 90;
  }
  return image;
}

SharedMask::SharedMask() {
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  shared.image.assign(640, 480, nullptr, 0, BufferType::Grey);
  clear(shared);
}

SharedMask::~SharedMask() {
  SharedTrackingImage& shared = sharedTrackingImage();
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  shared.image = Image<unsigned char>();
  shared.region = zentavio::sdk::Rectangle<int>();
}

void SharedMask::clear(SharedTrackingImage& shared) {
  for (int row = 0; row < shared.image.height; ++row) {
    std::memset(shared.image.row(row), 0, static_cast<std::size_t>(shared.image.width));
  }
  // The empty region is this inverted rectangle; the default one in the destructor belongs to a
  // released mask.
  shared.region = zentavio::sdk::Rectangle<int>(640, 480, -640, -480);
}

KeyFrame trackingFrame(const Layer<unsigned char>& image) {
  KeyFrame frame;
  frame->levels[0].im = image;
  frame.setCameraModel(vgaCamera());
  SharedTrackingImage& shared = sharedTrackingImage();
  // Held from preparing the frame until the mask is cleared, so nothing that takes this lock can
  // paint in between. Clearing first would leave the frame an empty mask to pick features from.
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  ScaledSubImage<unsigned char> view(0, 0, shared.image.width, shared.image.height, shared.image,
                                     1.0f);
  frame.prepareForTracking(4, 700, &shared.region, &view);
  SharedMask::clear(shared);
  return frame;
}

void ErrorSummary::add(const Pose& estimate, const Pose& truth) {
  const auto error = joint_optimizer_test::poseError(estimate, truth);
  ++frames;
  // The two maxima are kept apart and may come from different frames.
  worstDegrees = std::max(worstDegrees, error.degrees);
  worstDistance = std::max(worstDistance, error.relativeDistance);
  sumDegrees += error.degrees;
  sumDistance += error.relativeDistance;
}

std::unique_ptr<HybridTracker> startRecognitionTracker(BoxTarget& target, Map& map,
                                                       const Pose& start, int first) {
  auto tracker = std::make_unique<HybridTracker>(3, &map, true, 7, false);
  InitResult init;
  init.mode = kInitRecognition3d;
  init.pose = start;
  init.firstKeyFrame = trackingFrame(target.sequenceImage(first));
  tracker->start(vgaCamera(), init);
  // The first frame is the recognised key frame itself: processFrame() has to succeed, yet leave
  // the tracker not tracking.
  EXPECT_TRUE(tracker->processFrame(patch_tracker_test::makeMultiFrame(init.firstKeyFrame)));
  EXPECT_FALSE(tracker->tracking);
  tracker->postProcess(Layer<unsigned char>());
  return tracker;
}

void printSequenceErrors(const char* run, const std::vector<int>& lost, const ErrorSummary& all,
                         const ErrorSummary (&phases)[3]) {
  std::string lostText;
  // Each number brings its own leading space, so frames 3 and 17 print as "lost at 3 17".
  for (int i : lost) lostText += ' ' + std::to_string(i);
  std::printf("%s: %d frames tracked, lost at%s; worst %.3f degrees %.3f %%, mean %.3f degrees "
              "%.3f %%\n",
              run, all.frames, lostText.c_str(), all.worstDegrees, 100.0 * all.worstDistance,
              all.meanDegrees(), 100.0 * all.meanDistance());
  for (const ErrorSummary& phase : phases) {
    std::printf("  %d frames: worst %.3f degrees %.3f %%, mean %.3f degrees %.3f %%\n",
                phase.frames, phase.worstDegrees, 100.0 * phase.worstDistance,
                phase.meanDegrees(), 100.0 * phase.meanDistance());
  }
}

// Members are built in the order the class declares them, so the timer, settings and map manager
// have to stay declared before the manager that is built from them.
ManagedBox::ManagedBox(const Map& map, int dataset, int recognitionKind)
    : dataset_(dataset),
      fakeMapManager_(std::make_shared<recognition_test::FakeMapManager>()),
      mapManager_(fakeMapManager_),
      manager_(timer_, settings_, mapManager_, recognizer_, feed_),
      collection_(std::make_shared<MapCollection>()) {
  installHybridTrackerHook(manager_.factory);
  collection_->addMap();
  collection_->mapAt(0) = map;
  fakeMapManager_->active[dataset] = collection_;
  // The key has to carry the name that buildMap() gives the map.
  fakeMapManager_->properties[{dataset, "box"}].recognitionKind = recognitionKind;
  manager_.targetModes[dataset] = 11;
}

void ManagedBox::update(const KeyFrame& frame, const Pose& pose) {
  // Activation comes first, so a box reported since the last update can be processed on this frame
  // and counts in the hybrid tracker check below.
  manager_.activatePendingTrackers();
  manager_.frame.levels.assign(1, frame);
  manager_.frame.hasFrames = true;
  manager_.frame.pyramidBuilt = true;
  // Incremented before use, so the first frame has id 1.
  manager_.frame.currentFrameId = ++frameIndex_;
  bool active = false;
  manager_.processFrame(pose, active, manager_.hybridTrackerCount() > 0);
  manager_.postProcess(Layer<unsigned char>());
}

void ManagedBox::recognise(const Pose& pose) {
  Result3D recognised;
  recognised.found = true;
  // Index 0 is the entry the constructor added to the collection and filled with the box's map.
  recognised.mapIndex = 0;
  recognised.pose = pose;
  manager_.onTargetRecognized3D({dataset_, collection_}, recognised);
}

}  // namespace velmar::hybrid_sequence_test
