// Two-view initialisation: linear triangulation, descriptor ratio matching, the two competing
// hypotheses of a start, the two-view initialiser following a rendered frame, the generic
// initialiser's frame against its first key frame; relocalisation against a rendered room's map,
// and the colour image of an NV12 camera frame. OpenCV's counterparts sit beside them where
// OpenCV is installed.
#include <benchmark/benchmark.h>

#include <TooN/se3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/initialization_pose.h"
#include "engine/initialization/localizer.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/initialization/slam_descriptor_initializer.h"
#include "engine/initialization/two_view_geometry.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/map_collection.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "sdk/core/types/camera_frame.h"

namespace {

using velmar::CameraModel;
using velmar::KeyFrame;
using velmar::Layer;

// Takes a point from the first view's coordinates to the second's, q = kMotion * p. The rotation
// vector has length sqrt(0.0001 + 0.0064 + 0.0004), about 0.083 rad or 4.8 degrees, and the
// translation is about 0.305 long. The synthetic points, the hypothesis fixture and the OpenCV
// projection matrix share it, so a change here moves them together.
const TooN::SE3<float> kMotion(TooN::SO3<float>(TooN::makeVector(0.01f, -0.08f, 0.02f)),
                               TooN::makeVector(-0.3f, 0.02f, 0.05f));

// Normalised observations of random points in both views.
struct Correspondences {
  // first[i] and second[i] are the same point seen from the two views, stored as x/z and y/z
  // without any camera intrinsics.
  std::vector<std::array<float, 2>> first;
  std::vector<std::array<float, 2>> second;
};

const Correspondences& correspondences() {
  // Built on the first call and kept, so the engine's benchmark and its OpenCV peer triangulate
  // the same 1,000 pairs. The fixed seed repeats them from run to run.
  static const Correspondences c = [] {
    std::mt19937 random(1);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::uniform_real_distribution<float> depth(2.0f, 4.0f);
    Correspondences out;
    for (int i = 0; i < 1000; ++i) {
      // Depth is drawn first and x and y are scaled by it, so the first view's observation is the
      // drawn value itself: z = 3 and u = 0.2 give x = 0.6 and x/z = 0.2. Depths of 2 to 4 also
      // keep q[2] positive after the small motion, so the division below never meets zero.
      const float z = depth(random);
      const TooN::Vector<3, float> p = TooN::makeVector(u(random) * z, u(random) * z, z);
      const TooN::Vector<3, float> q = kMotion * p;
      out.first.push_back({p[0] / z, p[1] / z});
      out.second.push_back({q[0] / q[2], q[1] / q[2]});
    }
    return out;
  }();
  return c;
}

void BM_TriangulatePointLinear(benchmark::State& state) {
  const Correspondences& c = correspondences();
  TooN::Vector<3, float> point;
  for (auto _ : state) {
    // One benchmark iteration covers the whole set; SetItemsProcessed below multiplies by the
    // set's size so that the reported rate is per point.
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      benchmark::DoNotOptimize(
          velmar::triangulatePointLinear(kMotion, c.first[i].data(), c.second[i].data(), point));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.first.size()));
}
BENCHMARK(BM_TriangulatePointLinear);

// Rows are 32 bytes, or 256 bits, so two unrelated rows differ in about 128 bits on average.
// Different seeds for the two sets keep them unrelated until MatchingRows plants its copies.
Layer<unsigned char> randomRows(int rows, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  Layer<unsigned char> layer(32, rows);
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < 32; ++b) layer.row(r)[b] = static_cast<unsigned char>(byte(random));
  }
  return layer;
}

// 500 queries of which every other one has a near copy among the 1,000 train rows.
struct MatchingRows {
  // Both layers are filled by their member initialisers before the constructor body runs, so the
  // body can overwrite chosen train rows.
  Layer<unsigned char> query = randomRows(500, 2);
  Layer<unsigned char> train = randomRows(1000, 3);
  MatchingRows() {
    // Query rows 0, 2, ..., 498 go to train rows 0, 4, ..., 996, which plants 250 true matches and
    // leaves the odd query rows without a partner.
    for (int r = 0; r < 500; r += 2) {
      std::copy_n(query.row(r), 32, train.row(2 * r));
      // Flipping bits 0 and 2 of the first byte puts the copy at Hamming distance 2 instead of 0,
      // still far below the roughly 128 bits between unrelated rows.
      train.row(2 * r)[0] ^= 0x5;
    }
  }
};

const MatchingRows& matchingRows() {
  static const MatchingRows rows;
  return rows;
}

void BM_MatchDescriptorsWithRatioTest(benchmark::State& state) {
  const MatchingRows& rows = matchingRows();
  std::vector<velmar::PointMatch> out;
  for (auto _ : state) {
    out.clear();
    velmar::matchDescriptorsWithRatioTest(rows.query, rows.train, out, 256.0f, 0.7f, {});
    benchmark::DoNotOptimize(out.data());
  }
  // Read after the loop, so this is the last iteration's count; the 250 planted pairs are the
  // figure to compare it with.
  state.counters["matches"] = static_cast<double>(out.size());
}
BENCHMARK(BM_MatchDescriptorsWithRatioTest);

// A two-view initialiser holding 500 matched correspondences of a known motion.
struct HypothesisFixture {
  std::shared_ptr<velmar::SlamDescriptorInitializer> initializer =
      std::make_shared<velmar::SlamDescriptorInitializer>(1, "bench", true);
  // Entry i belongs to feature i and descriptor row i of both key frames; peerCorrespondences()
  // hands the same values to OpenCV.
  std::vector<std::array<float, 2>> first;  // truncated pixels, as the initialiser has them
  std::vector<std::array<float, 2>> second;
  CameraModel camera;

  // Projects random points with a focal length of 500 and centre (320, 240), fills two key frames
  // in step, then runs the initialiser over them so that stereoInitData() has a matched pair to
  // return.
  HypothesisFixture() {
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 320.0f, 240.0f}, 0);
    std::mt19937 random(4);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::uniform_real_distribution<float> depth(2.0f, 4.0f);
    std::uniform_int_distribution<int> byte(0, 255);
    KeyFrame a;
    KeyFrame b;
    // The descriptor layers get their full 500 rows up front because the loop below writes rows by
    // index, while the feature lists grow by push_back.
    for (KeyFrame* frame : {&a, &b}) {
      frame->setCameraModel(camera);
      frame->get()->descriptors = Layer<unsigned char>(32, 500);
    }
    int count = 0;
    // A while loop rather than a for loop, since rejected points are drawn again: count rises only
    // for an accepted point, which keeps features, descriptor rows and the two pixel lists on one
    // index.
    while (count < 500) {
      const float z = depth(random);
      const TooN::Vector<3, float> p = TooN::makeVector(u(random) * z, u(random) * z, z);
      const TooN::Vector<3, float> q = kMotion * p;
      const float u1 = 500.0f * p[0] / p[2] + 320.0f, v1 = 500.0f * p[1] / p[2] + 240.0f;
      const float u2 = 500.0f * q[0] / q[2] + 320.0f, v2 = 500.0f * q[1] / q[2] + 240.0f;
      // Rejection does happen: y/z = -0.49 gives v1 = 500 * -0.49 + 240 = -5, above the image.
      // Horizontally the first view stays within about 70 to 570, but the motion shifts the second
      // view, so both are tested.
      if (u1 < 0 || v1 < 0 || u2 < 0 || v2 < 0 || u1 >= 640 || u2 >= 640 || v1 >= 480 ||
          v2 >= 480) {
        continue;
      }
      velmar::InterestPoint point;
      point.coordsPixel = {u1, v1};
      a->features.push_back(point);
      point.coordsPixel = {u2, v2};
      b->features.push_back(point);
      // Both views get the same random bytes, so a true pair is at distance 0 and the matching
      // step has no reason to lose correspondences.
      for (int k = 0; k < 32; ++k) {
        const auto value = static_cast<unsigned char>(byte(random));
        a->descriptors.row(count)[k] = value;
        b->descriptors.row(count)[k] = value;
      }
      // The casts go through int to drop the fraction, 413.7 becoming 413. The bounds test has
      // already excluded negative values, so this rounds down.
      first.push_back({static_cast<float>(static_cast<int>(u1)),
                       static_cast<float>(static_cast<int>(v1))});
      second.push_back({static_cast<float>(static_cast<int>(u2)),
                        static_cast<float>(static_cast<int>(v2))});
      ++count;
    }
    // The order matters: the first view has to be in place before the second can be tracked
    // against it.
    initializer->processFrame(a);
    initializer->trackFrame(b);
  }
};

// Returns the one shared fixture, which the OpenCV peers also reach through peerCorrespondences().
// Its construction happens on the first call, which the benchmarks make before their timed loops.
HypothesisFixture& hypothesisFixture() {
  static HypothesisFixture fixture;
  return fixture;
}

void BM_TwoViewHypotheses(benchmark::State& state) {
  HypothesisFixture& fixture = hypothesisFixture();
  // Taken once before the loop, so the timing covers estimating the two hypotheses and not
  // gathering their input.
  const auto data = fixture.initializer->stereoInitData();
  velmar::EngineRandomEngine random;
  // Seeded once per call of this function and not per iteration, so the first iteration is the one
  // sure to start from the seed's state. That is why the digest below is taken there and repeats
  // between runs.
  random.seed(5);
  uint64_t digest = 0;
  for (auto _ : state) {
    velmar::InitResult epipolar;
    velmar::InitResult planar;
    benchmark::DoNotOptimize(fixture.initializer->estimateEpipolarHypothesis(data, epipolar, random));
    benchmark::DoNotOptimize(fixture.initializer->estimatePlanarHypothesis(data, planar, random));
    // The first iteration's results, bit for bit, folded into one figure.
    if (digest == 0) {
      for (const velmar::InitResult* r : {&epipolar, &planar}) {
        const TooN::Vector<6, float> motion = r->pose.ln();
        // The exact float bits are folded in, so a change in the last bit of a pose or score
        // changes the digest: 1.0f enters as 0x3F800000. The multiplication wraps modulo 2^64,
        // which is well defined for unsigned values, and the order of the folds is part of the
        // result.
        for (int k = 0; k < 6; ++k) digest = digest * 1000003u + std::bit_cast<uint32_t>(motion[k]);
        digest = digest * 1000003u + std::bit_cast<uint32_t>(r->score);
        digest = digest * 1000003u + static_cast<uint32_t>(r->inlierCount);
      }
    }
  }
  // Counters are doubles, which hold integers exactly only up to 2^53, so the digest is reported
  // as its top 24 bits and its low 20 bits, both of which fit.
  state.counters["digest_hi"] = static_cast<double>(digest >> 40);
  state.counters["digest_lo"] = static_cast<double>(digest & 0xFFFFFu);
}
BENCHMARK(BM_TwoViewHypotheses)->Unit(benchmark::kMillisecond);

// Following one rendered 640 x 480 frame of about 1,000 features from the previous one.
void BM_InitializerTrackFrame(benchmark::State& state) {
  namespace rs = velmar::rendered_scene_test;
  rs::Scene scene;
  std::string error;
  // The floor lies at y = 1.2 and the wall spans y = -2.0 to -2.0 + 3.2 = 1.2, so the two planes
  // meet. The || stops at the first photo that fails to load, leaving its message in error.
  if (!scene.add("gravel.png", TooN::makeVector(-3.0, 1.2, 0.8), TooN::makeVector(6.0, 0.0, 0.0),
                 TooN::makeVector(0.0, 0.0, 3.2), error) ||
      !scene.add("brick.png", TooN::makeVector(-3.0, -2.0, 3.5), TooN::makeVector(6.0, 0.0, 0.0),
                 TooN::makeVector(0.0, 3.2, 0.0), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  CameraModel camera;
  camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  std::mt19937 random(2);
  std::vector<rs::PreparedFrame> frames;
  // Frame 0 gets x = 0.00 and frame 1 gets x = 0.01 for the position, while the point looked at
  // stays the same, so the tracked frame is a very small step from the first.
  for (int i = 0; i < 2; ++i) {
    const TooN::SE3<float> pose = rs::pathPose(
        TooN::makeVector(0.01 * i, 0.0, 0.0), TooN::makeVector(0.01 * i, 0.0, 0.0),
        TooN::makeVector(0.0, 0.5, 3.0), TooN::makeVector(0.0, 0.5, 3.0), 0.0,
        TooN::makeVector(0.0, 1.0, 0.0));
    Layer<unsigned char> image = rs::render(scene, camera, pose, nullptr);
    rs::RenderEffects effects;
    effects.noiseSigma = 2.0;
    rs::applyEffects(image, effects, random);
    frames.push_back(rs::prepareFrame(image, camera, pose));
  }
  velmar::SlamDescriptorInitializer initializer(1, "bench", true);
  // Puts the first frame in place before timing starts; the untimed part of the loop restores this
  // same state after every tracked frame.
  initializer.processFrame(frames[0].keyFrame);
  int32_t tracked = 0;
  for (auto _ : state) {
    initializer.trackFrame(frames[1].keyFrame);
    // Only trackFrame is timed. Without the pause the figure would also include restarting and
    // processing the first frame again.
    state.PauseTiming();
    // The result has to be read before restart() below.
    tracked = initializer.initResult().value0;
    initializer.restart();
    initializer.processFrame(frames[0].keyFrame);
    state.ResumeTiming();
  }
  state.counters["features"] = static_cast<double>(frames[1].keyFrame->features.size());
  state.counters["tracked"] = static_cast<double>(tracked);
}
BENCHMARK(BM_InitializerTrackFrame)->Unit(benchmark::kMillisecond);

// The generic initialiser's floor: photographs tiled on z = 0, a first key frame of 600
// features at the default start pose and a frame of 1,000 features slid 3 cm sideways. The first
// key frame's depth scale is set so that this small baseline passes the ratio: few points reach
// the new-point parallax, so the frame goes through the trial adjustment (branch A), which leaves
// the map as it found it.
struct GenericFrameFixture {
  // Exposes the prediction so that every run starts from the same pose.
  struct Initializer : velmar::GenericInitializer {
    using velmar::GenericInitializer::GenericInitializer;
    // Puts the current pose back to that of the first frame. Without it an iteration would start
    // from the pose the previous one had found, and the work measured would depend on the
    // iteration count.
    void resetPrediction() { currentPose_ = firstFramePose_; }
  };

  std::shared_ptr<velmar::MapCollection> collection = std::make_shared<velmar::MapCollection>();
  std::shared_ptr<Initializer> initializer;
  KeyFrame first;
  KeyFrame frame;
  // Empty when the fixture is usable. After a failed photo the initializer pointer is still null,
  // so callers must test this before touching the other members.
  std::string error;
};

GenericFrameFixture& genericFrameFixture() {
  // A failed setup is kept as well: the early returns hand back a fixture with error set, and
  // later calls see that same result without trying again.
  static GenericFrameFixture fixture = [] {
    namespace rs = velmar::rendered_scene_test;
    using TooN::makeVector;
    GenericFrameFixture f;
    rs::Scene scene;
    const char* photos[] = {"gravel.png", "brick.png", "grass.png",  "coffee.png",
                            "astronaut.png", "chelsea.png", "camera.png", "motorcycle_left.png"};
    // Lays the photos out as four columns and two rows, k % 4 giving the column and k / 4 the row.
    // For k = 5 the corner is (-2.6 + 1.3, -2.4 + 1.7) = (-1.3, -0.7). The steps equal the tile
    // size, so there are no gaps between x = -2.6 and 2.6 or y = -2.4 and 1.0.
    for (int k = 0; k < 8; ++k) {
      if (!scene.add(photos[k], makeVector(-2.6 + 1.3 * (k % 4), -2.4 + 1.7 * (k / 4), 0.0),
                     makeVector(1.3, 0.0, 0.0), makeVector(0.0, 1.7, 0.0), f.error)) {
        return f;
      }
    }
    CameraModel camera;
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    const TooN::SE3<float> start = velmar::defaultStartPose();
    // With a pose x = R * X + t, subtracting R * d from t gives R * (X - d) + t, which is the same
    // camera moved by d in map coordinates. Here d is 0.03 along x, and the rotation is unchanged.
    const TooN::SE3<float> moved(
        start.get_rotation(),
        start.get_translation() - start.get_rotation() * makeVector(0.03f, 0.0f, 0.0f));
    std::mt19937 random(5);
    const auto prepare = [&](const TooN::SE3<float>& pose, int features) {
      // The right-hand factor acts first: scene points go through upMapFromScene() and then
      // through the pose, which is expressed in the map's coordinates.
      Layer<unsigned char> image = rs::render(scene, camera, pose * rs::upMapFromScene(), nullptr);
      rs::RenderEffects effects;
      effects.noiseSigma = 1.0;
      effects.blur = true;
      rs::applyEffects(image, effects, random);
      KeyFrame keyFrame;
      // The level must exist before levels[0] can be assigned, and the image and camera are set
      // before the features are extracted from them.
      keyFrame->levels.resize(1);
      keyFrame->levels[0].im = image;
      keyFrame.setCameraModel(camera);
      // Parentheses make this four entries of value 3; braces would make the two entries 4 and 3.
      std::vector<int> thresholds(4, 3);
      keyFrame.extractFeatures(true, 6, features, true, thresholds, 1, nullptr, nullptr, true,
                               -1.0);
      return keyFrame;
    };
    f.first = prepare(start, 600);
    f.frame = prepare(moved, 1000);
    // The map is added and made current before the initialiser receives its first frame, because
    // that frame starts the map the benchmark later reads through collection.
    f.collection->setCurrentMapIndex(f.collection->addMap());
    f.initializer = std::make_shared<GenericFrameFixture::Initializer>(1, "bench", f.collection);
    f.initializer->processFrame(f.first);
    if (f.initializer->state() != velmar::Initializer::kRunning) {
      f.error = "the first frame did not start the map";
      return f;
    }
    // Set after processFrame so that this value is the one the next frames meet. Against a depth
    // of 0.25 the 0.03 slide is a ratio of 0.12.
    f.first->sceneDepthMedian = 0.25f;
    return f;
  }();
  return fixture;
}

// One frame of the generic initialiser after its first key frame: matching with the conflict
// pass, the pose, the observation check, new points and the trial adjustment.
void BM_GenericInitializerFrame(benchmark::State& state) {
  GenericFrameFixture& fixture = genericFrameFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  TooN::SE3<float> unused;
  for (auto _ : state) {
    // Part of the timed region, but it is just one pose assignment beside a whole frame's work.
    fixture.initializer->resetPrediction();
    fixture.initializer->processNextFrame(fixture.frame, unused, false);
  }
  // Read after the loop, so the counters describe the map after the last frame. Points or key
  // frames that grew with the number of iterations would show that frames no longer leave the map
  // as they found it.
  velmar::MapReader reader(fixture.collection->currentMap());
  state.counters["points"] = static_cast<double>(reader.mapPoints().size());
  state.counters["features"] = static_cast<double>(fixture.frame->features.size());
  state.counters["tracked"] = static_cast<double>(fixture.initializer->trackedObservations().size());
  state.counters["keyFrames"] = static_cast<double>(reader.keyFrames().size());
  // Zero unless a frame took the progress adjustment instead of the trial one.
  state.counters["initialised"] = static_cast<double>(fixture.initializer->initResult().inlierCount);
}
BENCHMARK(BM_GenericInitializerFrame)->Unit(benchmark::kMillisecond);

// The room of the localiser's tests: 30 key frames along a path, a ground-truth map of about
// 6,000 points with its forest, and a query view of 1,000 features between two key frames.
struct LocalizeFixture {
  std::shared_ptr<velmar::MapCollection> collection;
  velmar::rendered_scene_test::PreparedFrame query;
  std::string error;
};

LocalizeFixture& localizeFixture() {
  static LocalizeFixture fixture = [] {
    namespace rs = velmar::rendered_scene_test;
    using TooN::makeVector;
    LocalizeFixture f;
    rs::Scene scene;
    // The two wall photos share z = 3.5 and meet at x = 0, and the floor ends at -1.0 + 4.5 = 3.5,
    // where the wall stands. The small fourth photo hangs in front at z = 2.3, which adds points
    // at another depth.
    if (!scene.add("grass.png", makeVector(-3.0, 1.2, -1.0), makeVector(6.0, 0.0, 0.0),
                   makeVector(0.0, 0.0, 4.5), f.error) ||
        !scene.add("brick.png", makeVector(-3.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), f.error) ||
        !scene.add("motorcycle_left.png", makeVector(0.0, -2.0, 3.5), makeVector(3.0, 0.0, 0.0),
                   makeVector(0.0, 3.2, 0.0), f.error) ||
        !scene.add("astronaut.png", makeVector(-0.5, 0.4, 2.3), makeVector(0.8, 0.0, 0.0),
                   makeVector(0.0, 0.8, 0.0), f.error)) {
      return f;
    }
    CameraModel camera;
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
    // Takes a double so that it can give poses between key frames. For i = 14.5, s is 0.5 and the
    // centre is about (0, -0.086, -0.72), looking at (0, 0.3, 3); i = 0 and i = 29 are the ends of
    // the path.
    auto pose = [](double i) {
      const double s = i / 29.0;
      const TooN::Vector<3, double> centre = makeVector(
          -1.45 + 2.9 * s, -0.1 + 0.1 * std::sin(6.0 * s), -0.6 + 0.15 * std::cos(5.0 * s));
      return rs::lookAtPose(centre, makeVector(0.6 * centre[0], 0.3, 3.0), 0.0,
                            makeVector(0.0, -1.0, 0.0));
    };
    std::vector<TooN::SE3<float>> poses;
    for (int i = 0; i < 30; ++i) poses.push_back(pose(i));
    f.collection = std::make_shared<velmar::MapCollection>();
    // A reference into the collection, so the map is built in place and lives on with the fixture.
    velmar::Map& map = f.collection->mapAt(static_cast<std::size_t>(f.collection->addMap()));
    std::vector<rs::PreparedFrame> frames;
    rs::buildGroundTruthMap(scene, camera, poses, map, frames);
    // The forest is built from the map's points, so this has to follow buildGroundTruthMap.
    velmar::MapWriter(map).buildForest(map.mapPoints(), velmar::Map::kForestTrees, -1);
    // Halfway between key frames 14 and 15, so the query coincides with none of the mapped views.
    const TooN::SE3<float> queryPose = pose(14.5);
    f.query = rs::prepareFrame(rs::render(scene, camera, queryPose, nullptr), camera, queryPose);
    return f;
  }();
  return fixture;
}

// Relocalisation of the query view; argument 1 starts from a prior near the truth.
void BM_Localize(benchmark::State& state) {
  LocalizeFixture& fixture = localizeFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  velmar::Localizer localizer(false);
  velmar::LocalizationPrior prior;
  if (state.range(0) != 0) {
    prior.valid = 1;
    // The offset multiplies the true pose from the left, so it acts in the camera's own frame:
    // 0.05 rad, about 2.9 degrees, around x and a shift of about 0.07. The prior is near the truth
    // without giving the answer away.
    prior.pose = TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.05f, 0.0f, 0.0f)),
                                  TooN::makeVector(0.05f, 0.0f, 0.05f)) *
                 fixture.query.truePose;
  }
  const velmar::ScaledSubImage<unsigned char> noMask;
  int found = 0;
  for (auto _ : state) {
    const velmar::Result3D result =
        localizer.localize(fixture.query.keyFrame, fixture.collection, noMask, true, prior);
    // Holds the last iteration's outcome; a time reported with found = 0 is that of a failed
    // search.
    found = result.found ? 1 : 0;
    benchmark::DoNotOptimize(result.pose);
  }
  state.counters["found"] = found;
  state.counters["features"] = static_cast<double>(fixture.query.keyFrame->featurePoints.size());
}
BENCHMARK(BM_Localize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A retained NV12 frame of width x (3/4 width) with random bytes.
zentavio::sdk::ManagedCameraFrame nv12Frame(int width, std::vector<unsigned char>& bytes) {
  // The 3/4 ratio needs a width divisible by 8 for a whole, even number of rows, as NV12's
  // half-height chroma requires; 640 gives 480 and 1280 gives 960.
  const int height = width * 3 / 4;
  std::mt19937 random(5);
  // NV12 takes one and a half bytes per pixel: 640 x 480 gives 307,200 luma and 153,600 chroma
  // bytes, 460,800 together. The size is settled before the planes below take pointers into the
  // buffer, since a later resize could move it.
  bytes.resize(static_cast<std::size_t>(width * height * 3 / 2));
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(random());
  const zentavio::sdk::CameraFrameMetadata metadata(60.0f, {width, height},
                                                    zentavio::sdk::CameraPosition::Back, 3, 0);
  const int lumaSize = width * height;
  zentavio::sdk::ManagedCameraFrame frame(zentavio::sdk::CameraFrame(
      1, 0, metadata,
      {zentavio::sdk::CameraFramePlane(bytes.data(), lumaSize, 1, -1),
       zentavio::sdk::CameraFramePlane(bytes.data() + lumaSize,
                                       static_cast<int32_t>(bytes.size()) - lumaSize, 2, -1)}));
  frame.retainData();
  return frame;
}

void BM_ColourImageFromCameraFrame(benchmark::State& state) {
  std::vector<unsigned char> bytes;
  // bytes is declared before frame, so it is destroyed after it and the pointers given to the
  // planes stay valid as long as the frame exists.
  const zentavio::sdk::ManagedCameraFrame frame =
      nv12Frame(static_cast<int>(state.range(0)), bytes);
  for (auto _ : state) {
    const velmar::Image<unsigned char> image = velmar::Image<unsigned char>::fromCameraFrame(frame);
    benchmark::DoNotOptimize(image.data);
  }
  // Counts the NV12 input and not the colour output. The OpenCV peer counts the same way, so the
  // two rates can be compared.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ColourImageFromCameraFrame)->Arg(640)->Arg(1280);

#ifdef VELMAR_HAVE_OPENCV
// The same candidate key frames' descriptors (levels 0-2) matched by brute force with the same
// ratio and threshold, then RANSAC PnP with the same iteration cap and a 4-pixel threshold.
void BM_Peer_Localize(benchmark::State& state) {
  LocalizeFixture& fixture = localizeFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  velmar::Localizer localizer(false);
  const velmar::KeyFrame& frame = fixture.query.keyFrame;
  const auto& features = frame->featurePoints;
  std::vector<velmar::KeyFrame> candidates;
  {
    // This reader lives in its own block and is gone before the second one is made below. Choosing
    // the candidates is outside the timed loop, so the peer's time covers matching and pose
    // estimation alone.
    const velmar::MapReader reader(fixture.collection->mapAt(0));
    if (state.range(0) != 0) {
      candidates = reader.closestKeyFrames(fixture.query.truePose, 10);
    } else {
      const auto matches = reader.matchDescriptors(features, 0.7f, 60);
      TooN::SE3<float> pose;
      candidates = localizer.candidateKeyFrames(reader, matches, pose);
    }
  }
  const velmar::MapReader reader(fixture.collection->mapAt(0));
  std::vector<cv::Point3f> world;
  cv::Mat train(0, 32, CV_8U);
  for (const velmar::KeyFrame& keyFrame : candidates) {
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(keyFrame)) {
      // A descriptor shorter than 32 bytes has to be skipped because the matrix header below reads
      // 32 bytes from it.
      if (measurement.level > 2 || measurement.desc.size() < 32) continue;
      // cv::Mat takes a non-const pointer, hence the cast; push_back copies the row, so nothing is
      // written through it. Row i of train and world[i] must stay the same point, so the skip
      // above comes before both are extended.
      train.push_back(cv::Mat(1, 32, CV_8U, const_cast<unsigned char*>(measurement.desc.data())));
      world.emplace_back(point.worldPos()[0], point.worldPos()[1], point.worldPos()[2]);
    }
  }
  cv::Mat query(static_cast<int>(features.size()), 32, CV_8U);
  for (std::size_t i = 0; i < features.size(); ++i) {
    std::copy_n(features[i]->descriptor.begin(), 32, query.ptr<unsigned char>(static_cast<int>(i)));
  }
  const cv::Matx33d k(500, 0, 319.5, 0, 500, 239.5, 0, 0, 1);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  std::size_t inliers = 0;
  for (auto _ : state) {
    knn.clear();
    // The map's rows are passed as the query side and the frame's features as the train side.
    // Below, queryIdx therefore indexes world and trainIdx indexes features; swapping the
    // arguments would require swapping those too.
    matcher.knnMatch(train, query, knn, 2);
    std::vector<cv::Point3f> objectPoints;
    std::vector<cv::Point2f> imagePoints;
    // With a second-best distance of 50, a best of 40 passes, being under 0.9 * 50 = 45; with a
    // second-best of 44 the limit is 39.6 and 40 is rejected. A row with fewer than two neighbours
    // cannot be tested and is dropped.
    for (const auto& pair : knn) {
      if (pair.size() < 2 || pair[0].distance > 80.0f ||
          pair[0].distance > 0.9f * pair[1].distance) {
        continue;
      }
      objectPoints.push_back(world[static_cast<std::size_t>(pair[0].queryIdx)]);
      const auto& feature = *features[static_cast<std::size_t>(pair[0].trainIdx)];
      imagePoints.emplace_back(feature.coordsPixel[0], feature.coordsPixel[1]);
    }
    cv::Mat rvec, tvec, inlierList;
    // With fewer than six matches the solver is not called, inlierList stays empty and the inlier
    // count becomes 0.
    if (objectPoints.size() >= 6) {
      cv::solvePnPRansac(objectPoints, imagePoints, k, cv::noArray(), rvec, tvec, false, 50, 4.0f,
                         0.99, inlierList);
    }
    inliers = static_cast<std::size_t>(inlierList.rows);
    benchmark::DoNotOptimize(tvec.data);
  }
  state.counters["rows"] = static_cast<double>(train.rows);
  state.counters["inliers"] = static_cast<double>(inliers);
}
BENCHMARK(BM_Peer_Localize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Peer_ColourImageFromCameraFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = width * 3 / 4;
  std::vector<unsigned char> bytes;
  // Called for the bytes it writes, and the returned frame is dropped. Its fixed seed gives the
  // same pixels as the engine's benchmark.
  nv12Frame(width, bytes);
  // OpenCV expects NV12 as one single-channel matrix with the chroma rows below the luma: 480
  // image rows make 720 matrix rows. This is a view of bytes and copies nothing.
  const cv::Mat yuv(height * 3 / 2, width, CV_8UC1, bytes.data());
  cv::Mat rgb;
  for (auto _ : state) {
    // The output matrix is allocated in the first iteration and reused afterwards, because its
    // size and type do not change.
    cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV12);
    benchmark::DoNotOptimize(rgb.data);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Peer_ColourImageFromCameraFrame)->Arg(640)->Arg(1280);

void BM_Peer_TriangulatePointLinear(benchmark::State& state) {
  const Correspondences& c = correspondences();
  // triangulatePoints takes 2 x N matrices, so x goes in row 0 and y in row 1, with one column per
  // point.
  cv::Mat first(2, static_cast<int>(c.first.size()), CV_32F);
  cv::Mat second(2, static_cast<int>(c.first.size()), CV_32F);
  for (int i = 0; i < first.cols; ++i) {
    first.at<float>(0, i) = c.first[static_cast<std::size_t>(i)][0];
    first.at<float>(1, i) = c.first[static_cast<std::size_t>(i)][1];
    second.at<float>(0, i) = c.second[static_cast<std::size_t>(i)][0];
    second.at<float>(1, i) = c.second[static_cast<std::size_t>(i)][1];
  }
  // The observations are already normalised, so no camera matrix is needed: the first view is [I |
  // 0] and the second is [R | t] taken from kMotion.
  cv::Matx34f p1 = cv::Matx34f::eye();
  cv::Matx34f p2;
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) p2(r, k) = kMotion.get_rotation().get_matrix()(r, k);
    p2(r, 3) = kMotion.get_translation()[r];
  }
  cv::Mat points;
  for (auto _ : state) {
    // Solves the whole set in one call and leaves homogeneous 4 x N results, which are not divided
    // through here.
    cv::triangulatePoints(p1, p2, first, second, points);
    benchmark::DoNotOptimize(points.data);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.first.size()));
}
BENCHMARK(BM_Peer_TriangulatePointLinear);

void BM_Peer_MatchDescriptorsWithRatioTest(benchmark::State& state) {
  const MatchingRows& rows = matchingRows();
  const cv::Mat query(rows.query.height, 32, CV_8U, rows.query.data);
  const cv::Mat train(rows.train.height, 32, CV_8U, rows.train.data);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  std::size_t accepted = 0;
  for (auto _ : state) {
    knn.clear();
    matcher.knnMatch(query, train, knn, 2);
    accepted = 0;
    for (const auto& pair : knn) {
      // The comparison is strict, so two equally near neighbours are rejected. A planted pair at
      // distance 2 passes as soon as its runner-up is 3 or more.
      if (pair.size() == 2 && pair[0].distance < 0.7f * pair[1].distance) ++accepted;
    }
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["matches"] = static_cast<double>(accepted);
}
BENCHMARK(BM_Peer_MatchDescriptorsWithRatioTest);

// The generic frame's two steps with OpenCV: brute-force k = 2 matching of the first key
// frame's rows with the same distance and ratio limits, then the iterative PnP from the same
// start pose.
void BM_Peer_GenericInitializerFrame(benchmark::State& state) {
  GenericFrameFixture& fixture = genericFrameFixture();
  if (!fixture.error.empty()) {
    state.SkipWithError(fixture.error.c_str());
    return;
  }
  std::vector<TooN::Vector<3, float>> world;
  cv::Mat query;
  {
    velmar::MapReader reader(fixture.collection->currentMap());
    for (const auto& [point, measurement] : reader.observationsInKeyFrame(fixture.first)) {
      world.push_back(point.worldPos());
      // push_back copies the descriptor, so the rows outlive the reader. It runs in step with
      // world, which makes the match's queryIdx a valid index into world.
      query.push_back(cv::Mat(1, static_cast<int>(measurement.desc.size()), CV_8U,
                              const_cast<unsigned char*>(measurement.desc.data())));
    }
  }
  const Layer<unsigned char>& rows = fixture.frame->descriptors;
  // The layer's stride is passed on, so rows with padding are still read correctly; the matrix
  // shares the frame's memory.
  const cv::Mat train(rows.height, rows.width, CV_8U, rows.data, static_cast<size_t>(rows.stride));
  const velmar::CameraModel_<float>& camera = fixture.frame->cameraModel;
  const cv::Matx33d k(camera.focalLength[0], 0, camera.projCenter[0], 0, camera.focalLength[1],
                      camera.projCenter[1], 0, 0, 1);
  const TooN::SE3<float> start = velmar::defaultStartPose();
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> knn;
  std::vector<cv::Point3f> objectPoints;
  std::vector<cv::Point2f> imagePoints;
  for (auto _ : state) {
    knn.clear();
    matcher.knnMatch(query, train, knn, 2);
    objectPoints.clear();
    imagePoints.clear();
    for (const auto& pair : knn) {
      if (pair.empty() || pair[0].distance > 60.0f) continue;
      // A single neighbour is accepted without a ratio test. With two, the negated strict
      // comparison rejects ties at the limit: 40 against 50 fails because 40 is not below 0.8 * 50
      // = 40, while 39 passes.
      if (pair.size() == 2 && !(pair[0].distance < 0.8f * pair[1].distance)) continue;
      const TooN::Vector<3, float>& p = world[static_cast<std::size_t>(pair[0].queryIdx)];
      const velmar::InterestPoint& feature =
          fixture.frame->features[static_cast<std::size_t>(pair[0].trainIdx)];
      objectPoints.emplace_back(p[0], p[1], p[2]);
      imagePoints.emplace_back(feature.coordsPixel[0], feature.coordsPixel[1]);
    }
    // The logarithm of the rotation is the axis-angle vector that OpenCV uses for rvec. Both
    // vectors are rebuilt in each iteration because solvePnP overwrites its starting guess;
    // otherwise the next iteration would start from the solved pose.
    const TooN::Vector<3, float> w = start.get_rotation().ln();
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << w[0], w[1], w[2]);
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << start.get_translation()[0],
                    start.get_translation()[1], start.get_translation()[2]);
    if (objectPoints.size() >= 6) {
      cv::solvePnP(objectPoints, imagePoints, k, cv::noArray(), rvec, tvec, true,
                   cv::SOLVEPNP_ITERATIVE);
    }
    benchmark::DoNotOptimize(tvec.data);
  }
  // The number of matches handed to the solver in the last iteration, not a count of inliers.
  state.counters["tracked"] = static_cast<double>(objectPoints.size());
}
BENCHMARK(BM_Peer_GenericInitializerFrame)->Unit(benchmark::kMillisecond);

// The hypothesis fixture's correspondences and camera as OpenCV takes them.
struct PeerCorrespondences {
  std::vector<cv::Point2f> first;
  std::vector<cv::Point2f> second;
  // The centre is (320, 240), as in HypothesisFixture, and not the (319.5, 239.5) of the rendered
  // scenes; the two definitions must change together.
  cv::Matx33d k{500, 0, 320, 0, 500, 240, 0, 0, 1};
};

PeerCorrespondences peerCorrespondences() {
  const HypothesisFixture& fixture = hypothesisFixture();
  PeerCorrespondences peer;
  for (std::size_t i = 0; i < fixture.first.size(); ++i) {
    peer.first.emplace_back(fixture.first[i][0], fixture.first[i][1]);
    peer.second.emplace_back(fixture.second[i][0], fixture.second[i][1]);
  }
  return peer;
}

void BM_Peer_TwoViewHypotheses(benchmark::State& state) {
  const PeerCorrespondences peer = peerCorrespondences();
  // The binding goes by position, so it relies on the members of PeerCorrespondences being
  // declared in the order first, second, k.
  const auto& [first, second, k] = peer;
  // The same budget: 3,000 iterations and the initialiser's threshold of 3.841 pixels.
  for (auto _ : state) {
    cv::Mat mask;
    const cv::Mat e =
        cv::findEssentialMat(first, second, k, cv::RANSAC, 0.999, 3.841, 3000, mask);
    cv::Mat r, t;
    // An estimation that fails returns an empty matrix with 0 rows, and recoverPose is then
    // skipped. The homography below is estimated either way.
    if (e.rows == 3) cv::recoverPose(e, first, second, k, r, t, mask);
    const cv::Mat h = cv::findHomography(first, second, cv::RANSAC, 3.841, cv::noArray(), 3000);
    benchmark::DoNotOptimize(h.data);
  }
}
BENCHMARK(BM_Peer_TwoViewHypotheses)->Unit(benchmark::kMillisecond);

// The same calls allowed one RANSAC iteration each: OpenCV's RANSAC stops once its inlier
// share allows, and with every correspondence an inlier that is after the first sample, so this
// row shows how little of the 3,000-iteration budget the peer runs (the engine runs all of it).
void BM_Peer_TwoViewHypothesesOneIteration(benchmark::State& state) {
  const PeerCorrespondences peer = peerCorrespondences();
  const auto& [first, second, k] = peer;
  for (auto _ : state) {
    cv::Mat mask;
    // The iteration cap is the only argument that differs from the benchmark above, here and in
    // findHomography; the others have to stay equal for the two rows to be comparable.
    const cv::Mat e = cv::findEssentialMat(first, second, k, cv::RANSAC, 0.999, 3.841, 1, mask);
    cv::Mat r, t;
    if (e.rows == 3) cv::recoverPose(e, first, second, k, r, t, mask);
    const cv::Mat h = cv::findHomography(first, second, cv::RANSAC, 3.841, cv::noArray(), 1);
    benchmark::DoNotOptimize(h.data);
  }
}
BENCHMARK(BM_Peer_TwoViewHypothesesOneIteration)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Expands to main(), so it stands outside the unnamed namespace. The BENCHMARK lines register
// their functions during static initialisation, before main() runs them.
BENCHMARK_MAIN();
