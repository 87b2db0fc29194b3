// Model-based object tracking: the visibility network's forward pass (7 -> 64 -> 64 -> E,
// ReLU then identity, one pose per call) beside OpenCV's dnn module with the same weights;
// the visibility sources as a tracker calls them when the pose moved (a viewpoint-table
// lookup, a network prediction from a pose) and the projection of edge samples with their
// image normals beside OpenCV's projectPoints of the same two points per sample.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <TooN/se3.h>

#include <random>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/edge_visibility_lut.h"
#include "engine/map/edge_visibility_net.h"
#include "engine/map/object_model_test_support.h"
#include "engine/neuralnet/network.h"
#include "engine/objecttracking/edge_pyramid.h"
#include "engine/objecttracking/joint_feature_edge_optimizer.h"
#include "engine/objecttracking/joint_optimizer_test_support.h"
#include "engine/tracking/patch_tracker_test_support.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#endif

// Eigen takes its storage from malloc, so the allocation counter sits on malloc itself.
namespace {
std::atomic<long long> mallocCount{0};
}  // namespace
extern "C" void* __libc_malloc(std::size_t size);
extern "C" void* malloc(std::size_t size) {
  mallocCount.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

constexpr int kInputs = 7;
constexpr int kHidden = 64;

struct Weights {
  std::vector<std::vector<float>> layers;  // per layer: W column by column (in x out), then b
  std::vector<int> sizes;                  // 7, 64, 64, E
};

Weights seededWeights(int outputs) {
  Weights weights;
  weights.sizes = {kInputs, kHidden, kHidden, outputs};
  MiniDNN::RNG rng(1);
  for (std::size_t i = 0; i + 1 < weights.sizes.size(); ++i) {
    const int in = weights.sizes[i];
    const int out = weights.sizes[i + 1];
    std::vector<float> values(static_cast<std::size_t>(in) * out + out);
    for (float& v : values) v = 0.4f * (rng.rand() - 0.5f);
    weights.layers.push_back(values);
  }
  return weights;
}

std::shared_ptr<MiniDNN::Network> ourNetwork(const Weights& weights) {
  std::vector<Variant> pairs;
  const auto add = [&](const std::string& key, int value) {
    Variant pair;
    pair.setArray({Variant(key), Variant(value)});
    pairs.push_back(pair);
  };
  add("Nlayers", 3);
  add("OutputLayer", 0);
  for (int i = 0; i < 3; ++i) {
    const std::string s = std::to_string(i);
    add("Layer" + s, 0);
    add("Activation" + s, i < 2 ? 1 : 0);
    add("in_size" + s, weights.sizes[static_cast<std::size_t>(i)]);
    add("out_size" + s, weights.sizes[static_cast<std::size_t>(i) + 1]);
  }
  SerializerCache cache;
  std::vector<Variant> entries(weights.layers.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    variantFromFloatVector(weights.layers[i], entries[i], cache);
  }
  VariantMap dictionary;
  dictionary["metaInfo"].setArray(pairs);
  dictionary["networkParams"].setArray(entries);
  auto network = std::make_shared<MiniDNN::Network>();
  network->deserialize(dictionary, cache);
  return network;
}

Eigen::MatrixXf pose() {
  Eigen::MatrixXf x(kInputs, 1);
  x << 0.1f, -0.2f, 0.3f, 0.05f, -0.4f, 1.5f, 0.7f;
  return x;
}

void BM_NetworkPredict(benchmark::State& state) {
  const Weights weights = seededWeights(static_cast<int>(state.range(0)));
  std::shared_ptr<MiniDNN::Network> network = ourNetwork(weights);
  const Eigen::MatrixXf x = pose();
  benchmark::DoNotOptimize(network->predict(x));
  const long long before = mallocCount.load();
  for (auto _ : state) {
    Eigen::MatrixXf result = network->predict(x);
    benchmark::DoNotOptimize(result.data());
  }
  state.counters["allocations_per_call"] =
      static_cast<double>(mallocCount.load() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NetworkPredict)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
cv::dnn::Net peerNetwork(const Weights& weights) {
  cv::dnn::Net net;
  int previous = 0;
  for (std::size_t i = 0; i < weights.layers.size(); ++i) {
    const int in = weights.sizes[i];
    const int out = weights.sizes[i + 1];
    // InnerProduct weights are out x in, row by row: our W column by column is exactly that.
    cv::Mat w(out, in, CV_32F);
    std::copy(weights.layers[i].begin(), weights.layers[i].begin() + static_cast<long>(in) * out,
              w.ptr<float>());
    cv::Mat b(1, out, CV_32F);
    std::copy(weights.layers[i].begin() + static_cast<long>(in) * out, weights.layers[i].end(),
              b.ptr<float>());
    cv::dnn::LayerParams params;
    params.set("num_output", out);
    params.set("bias_term", true);
    params.set("axis", 1);
    params.blobs = {w, b};
    params.type = "InnerProduct";
    params.name = "fc" + std::to_string(i);
    previous = net.addLayerToPrev(params.name, params.type, params);
    if (i + 1 < weights.layers.size()) {
      cv::dnn::LayerParams relu;
      relu.type = "ReLU";
      relu.name = "relu" + std::to_string(i);
      previous = net.addLayerToPrev(relu.name, relu.type, relu);
    }
  }
  (void)previous;
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  return net;
}

void BM_Peer_NetworkPredict(benchmark::State& state) {
  cv::setNumThreads(1);
  const Weights weights = seededWeights(static_cast<int>(state.range(0)));
  cv::dnn::Net net = peerNetwork(weights);
  const Eigen::MatrixXf x = pose();
  cv::Mat input(1, kInputs, CV_32F);
  for (int i = 0; i < kInputs; ++i) input.at<float>(0, i) = x(i, 0);
  net.setInput(input);
  cv::Mat peer = net.forward();
  // Compared once, outside the timed loop.
  const Eigen::MatrixXf ours = ourNetwork(weights)->predict(x);
  double worst = 0.0;
  for (int i = 0; i < ours.rows(); ++i) {
    worst = std::max(worst, static_cast<double>(std::abs(ours(i, 0) - peer.at<float>(0, i))));
  }
  if (worst > 1e-4) state.SkipWithError(("outputs differ by " + std::to_string(worst)).c_str());
  for (auto _ : state) {
    net.setInput(input);
    cv::Mat result = net.forward();
    benchmark::DoNotOptimize(result.data);
  }
}
BENCHMARK(BM_Peer_NetworkPredict)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);
#endif

constexpr int kEdgeBits = 3000;

// Camera poses around an object at the origin: random rotations, centres 1 to 3 units away.
std::vector<TooN::SE3<float>> posesAround(int count, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<TooN::SE3<float>> poses;
  for (int i = 0; i < count; ++i) {
    poses.emplace_back(
        TooN::SO3<float>(TooN::makeVector(3.0f * uniform(engine), 3.0f * uniform(engine),
                                          3.0f * uniform(engine))),
        TooN::makeVector(0.2f * uniform(engine), 0.2f * uniform(engine), 2.0f + uniform(engine)));
  }
  return poses;
}

void BM_LutLookup(benchmark::State& state) {
  const std::vector<TooN::SE3<float>> poses = posesAround(static_cast<int>(state.range(0)), 1);
  std::mt19937 engine(2);
  velmar::EdgeVisibilityLut table;
  for (const TooN::SE3<float>& pose : poses) {
    std::vector<int> bits(kEdgeBits);
    for (int& bit : bits) bit = static_cast<int>(engine() & 1u);
    table.entries.push_back({pose, bits});
  }
  table.rebuild();
  const std::vector<TooN::SE3<float>> queries = posesAround(64, 3);
  std::vector<bool> bits;
  std::size_t next = 0;
  for (auto _ : state) {
    table.lookup(queries[next++ % queries.size()], bits);
    benchmark::DoNotOptimize(bits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LutLookup)->Arg(500)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_VisibilityNetPredict(benchmark::State& state) {
  velmar::EdgeVisibilityNet net;
  net.network = ourNetwork(seededWeights(kEdgeBits));
  net.numOutputFlags = kEdgeBits;
  net.normalizationMean = {0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 50.0f};
  net.normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10.0f};
  const std::vector<TooN::SE3<float>> queries = posesAround(64, 3);
  std::vector<bool> bits;
  std::size_t next = 0;
  for (auto _ : state) {
    net.predict(queries[next++ % queries.size()], bits);
    benchmark::DoNotOptimize(bits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_VisibilityNetPredict)->Unit(benchmark::kMicrosecond);

// Edge samples on a sphere of radius 0.3 around the origin, each with a short tangent.
std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> edgeSamples(int count) {
  std::mt19937 engine(4);
  std::normal_distribution<float> normal;
  std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> samples;
  for (int i = 0; i < count; ++i) {
    TooN::Vector<3, float> p = TooN::makeVector(normal(engine), normal(engine), normal(engine));
    p *= 0.3f / std::sqrt(p * p);
    TooN::Vector<3, float> tangent = p ^ TooN::makeVector(0.0f, 0.0f, 1.0f);
    tangent *= 0.01f / std::sqrt(tangent * tangent + 1e-12f);
    auto sample = std::make_shared<velmar::EdgeTrackingPoint>();
    sample->worldPos = p;
    sample->worldLineDirection = tangent;
    samples.push_back(sample);
  }
  return samples;
}

// Argument 0: sample count; argument 1: 0 pinhole, 1 radial-tangential.
std::vector<float> intrinsics(int distortion) {
  std::vector<float> parameters = {500.0f, 500.0f, 320.0f, 240.0f};
  if (distortion == 1) parameters.insert(parameters.end(), {-0.12f, 0.03f, 0.001f, -0.0005f});
  return parameters;
}

const TooN::SE3<float>& benchPose() {
  static const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.2f, -0.3f, 0.1f)),
                                     TooN::makeVector(0.05f, -0.02f, 1.2f));
  return pose;
}

void BM_EdgeProject(benchmark::State& state) {
  const auto samples = edgeSamples(static_cast<int>(state.range(0)));
  const int distortion = static_cast<int>(state.range(1));
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(distortion), distortion == 1 ? 2 : 0);
  for (auto _ : state) {
    int visible = 0;
    for (const auto& sample : samples) visible += sample->project(benchPose(), camera) ? 1 : 0;
    benchmark::DoNotOptimize(visible);
  }
}
BENCHMARK(BM_EdgeProject)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_EdgeProject(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto samples = edgeSamples(static_cast<int>(state.range(0)));
  const std::vector<float> k = intrinsics(static_cast<int>(state.range(1)));
  std::vector<cv::Point3f> points;
  for (const auto& sample : samples) {
    const TooN::Vector<3, float> second = sample->worldPos + sample->worldLineDirection;
    points.emplace_back(sample->worldPos[0], sample->worldPos[1], sample->worldPos[2]);
    points.emplace_back(second[0], second[1], second[2]);
  }
  const cv::Matx33d cameraMatrix(k[0], 0, k[2], 0, k[1], k[3], 0, 0, 1);
  std::vector<double> distortion(k.begin() + 4, k.end());
  const TooN::Vector<3, float> w = benchPose().get_rotation().ln();
  const TooN::Vector<3, float> t = benchPose().get_translation();
  const cv::Vec3d rvec(w[0], w[1], w[2]);
  const cv::Vec3d tvec(t[0], t[1], t[2]);
  std::vector<cv::Point2f> pixels;
  for (auto _ : state) {
    cv::projectPoints(points, rvec, tvec, cameraMatrix, distortion, pixels);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_Peer_EdgeProject)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Unit(benchmark::kMicrosecond);
#endif

// ---- Edge pyramid, edge search and the joint feature-edge optimiser ----

// The textured box rendered at a known pose into a key frame of the given width (4:3 below
// 1280, else 16:9), with its visible edge samples and feature points at their projections.
struct BoxFrame {
  velmar::CameraModel_<float> camera;
  TooN::SE3<float> pose;
  velmar::Layer<unsigned char> image;
  velmar::KeyFrame frame;
  std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> edges;   // 400, samples repeated
  std::vector<std::shared_ptr<velmar::SDTrackingPoint>> features;  // 200
};

const BoxFrame& boxFrame(int width) {
  static std::map<int, std::unique_ptr<BoxFrame>> frames;
  auto& slot = frames[width];
  if (slot) return *slot;
  slot = std::make_unique<BoxFrame>();
  BoxFrame& box = *slot;
  const int height = width >= 1280 ? width * 9 / 16 : width * 3 / 4;
  box.camera.setFromFieldOfView(width, height, 60.0f);
  box.pose = velmar::object_model_test::lookAtOrigin(TooN::makeVector(0.5, -0.4, 0.45), 0.3);
  static velmar::object_model_test::BoxObject object;
  std::string error;
  if (object.samples.empty() && !velmar::object_model_test::makeBox(object, error)) {
    std::fprintf(stderr, "box: %s\n", error.c_str());
    std::exit(1);
  }
  if (!object.render(box.camera, box.pose, box.image, nullptr, error)) {
    std::fprintf(stderr, "render: %s\n", error.c_str());
    std::exit(1);
  }
  box.frame = velmar::patch_tracker_test::makeKeyFrame(box.image, box.camera);
  const std::vector<bool> visible = object.visibleSamples(box.pose);
  std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> samples;
  for (std::size_t i = 0; i < object.samples.size(); ++i) {
    if (visible[i]) samples.push_back(object.samples[i]);
  }
  for (std::size_t i = 0; i < 400; ++i) {
    box.edges.push_back(std::make_shared<velmar::EdgeTrackingPoint>(*samples[i % samples.size()]));
  }
  std::mt19937 random(3);
  std::uniform_real_distribution<float> inside(-0.07f, 0.07f);
  for (int i = 0; i < 200; ++i) {
    // Points on the facing top side (z = 0.075) and the facing x side.
    const TooN::Vector<3, float> world =
        i % 2 == 0 ? TooN::makeVector(2.0f * inside(random), inside(random), 0.075f)
                   : TooN::makeVector(0.15f, inside(random), inside(random));
    box.features.push_back(velmar::joint_optimizer_test::foundFeature(
        world, velmar::joint_optimizer_test::project(box.camera, box.pose, world)));
  }
  return box;
}

void BM_EdgePyramidBuild(benchmark::State& state) {
  const BoxFrame& box = boxFrame(static_cast<int>(state.range(0)));
  velmar::EdgePyramid pyramid(100.0f);
  for (auto _ : state) {
    std::vector<velmar::EdgePyramidLevel> levels = pyramid.build(box.frame);
    benchmark::DoNotOptimize(levels.data());
  }
}
BENCHMARK(BM_EdgePyramidBuild)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// Canny on the same level-0 image: Sobel gradients, non-maximum suppression and hysteresis.
void BM_Peer_EdgePyramidBuild(benchmark::State& state) {
  const BoxFrame& box = boxFrame(static_cast<int>(state.range(0)));
  const cv::Mat image(box.image.height, box.image.width, CV_8UC1,
                      const_cast<unsigned char*>(box.image.data));
  cv::setNumThreads(1);
  cv::Mat edges;
  for (auto _ : state) {
    cv::Canny(image, edges, 50.0, 150.0);
    benchmark::DoNotOptimize(edges.data);
  }
}
BENCHMARK(BM_Peer_EdgePyramidBuild)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);
#endif

void BM_SearchEdges(benchmark::State& state) {
  const BoxFrame& box = boxFrame(640);
  velmar::EdgePyramid pyramid(100.0f);
  const std::vector<velmar::EdgePyramidLevel> levels = pyramid.build(box.frame);
  std::mt19937 random(5);
  const TooN::SE3<float> start =
      velmar::joint_optimizer_test::perturbedPose(box.pose, 2.0, 0.02, random);
  std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> points(
      box.edges.begin(), box.edges.begin() + state.range(0));
  for (const auto& point : points) point->project(start, box.camera);
  for (auto _ : state) {
    velmar::EdgePyramid::searchEdges(levels, points, 30.0f, 1800.0f, 480.0f, 0);
    benchmark::DoNotOptimize(points.data());
  }
}
BENCHMARK(BM_SearchEdges)->Arg(400)->Unit(benchmark::kMicrosecond);

// One fine-pass run of 20 iterations (no early stop) from a start 2 degrees off: 400 edge
// points searched at the start and the first trial, 200 feature points.
void BM_JointOptimize(benchmark::State& state) {
  const BoxFrame& box = boxFrame(640);
  velmar::EdgePyramid pyramid(100.0f);
  const std::vector<velmar::EdgePyramidLevel> levels = pyramid.build(box.frame);
  std::mt19937 random(6);
  const TooN::SE3<float> start =
      velmar::joint_optimizer_test::perturbedPose(box.pose, 2.0, 0.02, random);
  velmar::JointFeatureEdgeOptimizer optimizer;
  optimizer.setInput(box.features, &levels, box.edges, box.camera);
  optimizer.initialize(box.camera, start);
  velmar::JointOptimizerSettings settings = velmar::joint_optimizer_test::passSettings(false, 0.0f);
  settings.annealScales = true;
  settings.annealingSteps = 100;  // keeps the stop tests off
  settings.maxRejectedSteps = 100;
  settings.edgeSearchSteps = 0;
  settings.checkValidity = false;
  settings.maxIterations = 20;
  double iterations = 0.0;
  double finalCost = 0.0;
  for (auto _ : state) {
    TooN::SE3<float> pose = start;
    optimizer.optimize(pose, settings);
    iterations += optimizer.iterations;
    finalCost = optimizer.finalCost;
  }
  state.counters["iterations"] = iterations / static_cast<double>(state.iterations());
  state.counters["finalCost"] = finalCost;
}
BENCHMARK(BM_JointOptimize)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
