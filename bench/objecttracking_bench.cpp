// Model-based object tracking: the visibility network's forward pass (7 -> 64 -> 64 -> E,
// ReLU then identity, one pose per call) beside OpenCV's dnn module with the same weights;
// the visibility sources as a tracker calls them when the pose moved (a viewpoint-table
// lookup, a network prediction from a pose) and the projection of edge samples with their
// image normals beside OpenCV's projectPoints of the same two points per sample.

#include <benchmark/benchmark.h>
#ifdef VELMAR_HAVE_EGL
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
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
#include "engine/map/map.h"
#include "engine/map/map_guards.h"
#include "engine/map/mesh.h"
#include "engine/frame/point_cloud_statistics.h"
#include "engine/objecttracking/edge_model_renderer.h"
#include "engine/objecttracking/edge_visibility.h"
#include "engine/objecttracking/hybrid_tracker.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/frame/multi_frame.h"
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
#include <opencv2/video/tracking.hpp>
#endif

#ifdef VELMAR_HAVE_CERES
#include <ceres/ceres.h>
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

// Visible edges spread over a 640 x 480 image: random pixels, image normals, scores, depths
// and inlier flags (the selection's sort keys).
std::shared_ptr<velmar::EdgeModel> visibleEdges(int count) {
  std::mt19937 engine(5);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto model = std::make_shared<velmar::EdgeModel>();
  for (int i = 0; i < count; ++i) {
    auto edge = std::make_shared<velmar::EdgeTrackingPoint>();
    edge->isVisible = true;
    edge->isInlier = unit(engine) < 0.3f;
    edge->score = static_cast<float>(static_cast<int>(unit(engine) * 8.0f));
    edge->projPt = TooN::makeVector(0.0f, 0.0f, 1.0f + unit(engine));
    edge->pixProjected = TooN::makeVector(639.0f * unit(engine), 479.0f * unit(engine));
    const float angle = 6.2831853f * unit(engine);
    edge->imageNormal = TooN::makeVector(std::cos(angle), std::sin(angle));
    model->lineModel.push_back(edge);
  }
  return model;
}

void BM_SelectTrackingEdges(benchmark::State& state) {
  velmar::EdgeVisibility visibility(visibleEdges(static_cast<int>(state.range(0))));
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(0), 0);
  visibility.setup(640, 480, camera);
  visibility.poseChangedEnough = true;
  visibility.selectTrackingEdges();  // the reused lists reach their size
  const long long before = mallocCount.load();
  for (auto _ : state) {
    visibility.selectTrackingEdges();
    benchmark::DoNotOptimize(visibility.selectedEdges.data());
  }
  state.counters["selected"] = static_cast<double>(visibility.selectedEdges.size());
  state.counters["allocs/frame"] = static_cast<double>(mallocCount.load() - before) /
                                   static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_SelectTrackingEdges)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// The same selection from library parts: a stable sort by the same keys, then filled
// ellipses of the same half-axes (5 along the edge, 2 across) into an occupancy image.
void BM_Peer_SelectTrackingEdges(benchmark::State& state) {
  const std::shared_ptr<velmar::EdgeModel> model = visibleEdges(static_cast<int>(state.range(0)));
  std::vector<const velmar::EdgeTrackingPoint*> order;
  cv::Mat occupancy(480 + 10, 640 + 10, CV_8U);
  std::vector<const velmar::EdgeTrackingPoint*> selected;
  selected.reserve(velmar::EdgeVisibility::kMaxSelectedEdges);
  for (auto _ : state) {
    order.clear();
    for (const auto& edge : model->lineModel) {
      if (edge->isVisible) order.push_back(edge.get());
    }
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      if (a->isInlier != b->isInlier) return a->isInlier;
      if (a->score != b->score) return a->score > b->score;
      return a->projPt[2] < b->projPt[2];
    });
    occupancy.setTo(0);
    selected.clear();
    for (const velmar::EdgeTrackingPoint* edge : order) {
      const int x = static_cast<int>(edge->pixProjected[0]);
      const int y = static_cast<int>(edge->pixProjected[1]);
      if (occupancy.at<unsigned char>(y + 5, x + 5) != 0) continue;
      if (selected.size() >= velmar::EdgeVisibility::kMaxSelectedEdges) break;
      const double along = std::atan2(-edge->imageNormal[0], edge->imageNormal[1]) * 180.0 / M_PI;
      cv::ellipse(occupancy,
                  cv::Point2f(edge->pixProjected[0] + 5.0f, edge->pixProjected[1] + 5.0f),
                  cv::Size2f(10.0f, 4.0f), static_cast<float>(along), 0.0, 360.0, cv::Scalar(1),
                  -1);
      selected.push_back(edge);
    }
    benchmark::DoNotOptimize(selected.data());
  }
  state.counters["selected"] = static_cast<double>(selected.size());
}
BENCHMARK(BM_Peer_SelectTrackingEdges)->Arg(2000)->Arg(10000)->Unit(benchmark::kMicrosecond);
#endif

// A cube of half-size 0.3 with a checkered texture on every face, for the renderer; each face
// split into divisions x divisions squares (12 divisions^2 triangles).
std::shared_ptr<velmar::Mesh> checkeredCube(int divisions = 1) {
  auto mesh = std::make_shared<velmar::Mesh>();
  const auto cornerPosition = [](int corner) {
    return TooN::makeVector(corner & 1 ? 0.3f : -0.3f, corner & 2 ? 0.3f : -0.3f,
                            corner & 4 ? 0.3f : -0.3f);
  };
  const int quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                           {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  const int n = std::max(divisions, 1);
  velmar::SubMeshData part;
  part.textureId = 1;
  // Texture coordinate (i, j) of the grid, (u, v) = (j / n, i / n).
  for (int i = 0; i <= n; ++i) {
    for (int j = 0; j <= n; ++j) {
      part.indivTexCoords[i * (n + 1) + j] =
          TooN::makeVector(static_cast<float>(j) / n, static_cast<float>(i) / n, 0.0f);
    }
  }
  for (const auto& quad : quads) {
    const TooN::Vector<3, float> a = cornerPosition(quad[0]);
    const TooN::Vector<3, float> alongU = cornerPosition(quad[1]) - a;
    const TooN::Vector<3, float> alongV = cornerPosition(quad[3]) - a;
    const int first = static_cast<int>(mesh->vertices.size());
    for (int i = 0; i <= n; ++i) {
      for (int j = 0; j <= n; ++j) {
        velmar::Vertex vertex;
        vertex.position = a + (static_cast<float>(j) / n) * alongU + (static_cast<float>(i) / n) * alongV;
        mesh->vertices.push_back(vertex);
      }
    }
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const int grid[4] = {i * (n + 1) + j, i * (n + 1) + j + 1, (i + 1) * (n + 1) + j + 1,
                             (i + 1) * (n + 1) + j};
        for (const auto& corners : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
          velmar::Polygon face;
          for (int k : corners) {
            face.vertexIndices.push_back(first + grid[k]);
            face.texCoordIndices.push_back(grid[k]);
          }
          part.faceIndices.push_back(static_cast<int>(mesh->faces.size()));
          mesh->faces.push_back(face);
        }
      }
    }
  }
  mesh->subMeshes.push_back(part);
  velmar::Texture texture;
  texture.diffuseTexImage = velmar::Layer<unsigned char>(64, 64, nullptr, velmar::BufferType::Rgba);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64 * 4; ++x) {
      texture.diffuseTexImage.row(y)[x] = ((x / 32 + y / 8) % 2) != 0 ? 200 : 40;
    }
  }
  mesh->textures[1] = texture;
  mesh->updateScale();
  mesh->updateRenderBuffers();
  return mesh;
}

// One frame's visibility update when the pose moved, per source: 0 network, 1 viewpoint
// table (2,000 viewpoints), 2 renderer read-back (the render itself belongs to the previous
// frame's post-processing and is not timed). Each then projects the edges its bits keep.
void BM_UpdateVisibility(benchmark::State& state) {
  const int source = static_cast<int>(state.range(0));
  auto model = std::make_shared<velmar::EdgeModel>();
  model->lineModel = edgeSamples(kEdgeBits);
  model->updateScale();
  if (source == 0) {
    model->edgeVisibilityNet = std::make_shared<velmar::EdgeVisibilityNet>();
    model->edgeVisibilityNet->network = ourNetwork(seededWeights(kEdgeBits));
    model->edgeVisibilityNet->numOutputFlags = kEdgeBits;
    model->edgeVisibilityNet->normalizationMean = {0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 50.0f};
    model->edgeVisibilityNet->normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10.0f};
  } else if (source == 1) {
    std::mt19937 engine(2);
    model->edgeVisibilityLut = std::make_shared<velmar::EdgeVisibilityLut>();
    for (const TooN::SE3<float>& pose : posesAround(2000, 1)) {
      std::vector<int> bits(kEdgeBits);
      for (int& bit : bits) bit = static_cast<int>(engine() & 1u);
      model->edgeVisibilityLut->entries.push_back({pose, bits});
    }
    model->edgeVisibilityLut->rebuild();
  } else {
    model->mesh = checkeredCube();
  }
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(0), 0);
  velmar::EdgeVisibility visibility(model);
  visibility.setup(640, 480, camera);
  visibility.renderVisibility(benchPose());
  if (source == 2 && !visibility.renderer->canRender()) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  const std::vector<TooN::SE3<float>> queries = posesAround(64, 3);
  std::size_t next = 0;
  for (auto _ : state) {
    visibility.poseChangedEnough = true;
    visibility.updateVisibility(queries[next++ % queries.size()]);
    benchmark::DoNotOptimize(visibility.visibilityBits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UpdateVisibility)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// A map of 20 key frames in a row looking along z and `points` points, each seen by three
// neighbouring key frames at one of the four levels.
void BM_PointCloudStatistics(benchmark::State& state) {
  const int pointCount = static_cast<int>(state.range(0));
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(0), 0);
  std::mt19937 engine(4);
  std::uniform_real_distribution<float> spread(-1.0f, 1.0f);
  velmar::Map map;
  std::vector<velmar::KeyFrame> frames(20);
  std::vector<velmar::MapPoint> points(static_cast<std::size_t>(pointCount));
  std::vector<velmar::Observation> observations;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f].setCamFromWorld(
        TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(-0.1f * static_cast<float>(f), 0.0f, 0.0f)));
    frames[f].setCameraModel(camera);
  }
  for (std::size_t p = 0; p < points.size(); ++p) {
    points[p].setWorldPos(TooN::makeVector(2.0f * spread(engine), spread(engine), 4.0f + spread(engine)));
    for (std::size_t k = 0; k < 3; ++k) {
      velmar::Measurement measurement;
      measurement.level = static_cast<int>((p + k) % 4);
      measurement.rootPos = TooN::makeVector(320.0f + 50.0f * spread(engine), 240.0f + 50.0f * spread(engine));
      observations.emplace_back(frames[(p + k) % frames.size()], points[p], measurement);
    }
  }
  {
    velmar::MapWriter writer(map);
    for (const velmar::KeyFrame& frame : frames) writer.addKeyFrame(frame);
    writer.addMapPoints(points);
    writer.addObservations(observations);
  }
  velmar::MapReader reader(map);
  for (auto _ : state) {
    velmar::InternalStats::StatsCollection stats;
    velmar::PointCloudStatisticsCollector collector(map, stats, {});
    benchmark::DoNotOptimize(stats.pointCloudEvolution.data());
  }
}
BENCHMARK(BM_PointCloudStatistics)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The renderer's frame at 640 x 480 for a textured cube with `edges` samples on its surface
// sphere: all three passes (mesh, the gradient where the edges read it, the verdicts) and the
// read-back.
void BM_RenderVisibility(benchmark::State& state) {
  const std::shared_ptr<velmar::Mesh> mesh = checkeredCube();
  const auto samples = edgeSamples(static_cast<int>(state.range(0)));
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(0), 0);
  velmar::EdgeModelRenderer renderer;
  if (!renderer.initialize(camera, {0.03f, 0.05f}, mesh, nullptr, samples)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  renderer.fieldOfView = camera.angle;
  const std::vector<TooN::SE3<float>> queries = posesAround(16, 3);
  std::vector<bool> bits;
  std::size_t next = 0;
  for (auto _ : state) {
    renderer.render(queries[next++ % queries.size()]);
    renderer.readVisibility(bits);
    benchmark::DoNotOptimize(bits);
  }
}
BENCHMARK(BM_RenderVisibility)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

// Pass 2 over the whole image of the last render (render computes it only where pass 3 reads).
void BM_RenderGradientPass(benchmark::State& state) {
  const std::shared_ptr<velmar::Mesh> mesh = checkeredCube();
  const auto samples = edgeSamples(1000);
  velmar::CameraModel_<float> camera;
  camera.setIntrinsics(640, 480, intrinsics(0), 0);
  velmar::EdgeModelRenderer renderer;
  if (!renderer.initialize(camera, {0.03f, 0.05f}, mesh, nullptr, samples)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  renderer.fieldOfView = camera.angle;
  renderer.render(benchPose());
  std::vector<unsigned char> gradient;
  for (auto _ : state) {
    renderer.gradientImage(gradient);
    benchmark::DoNotOptimize(gradient.data());
  }
}
BENCHMARK(BM_RenderGradientPass)->Unit(benchmark::kMillisecond);

// What one render of the cube hands to its passes at the bench pose: the transforms, the
// draws and the gradient parameters, built the way render builds them.
struct PassInputs {
  std::shared_ptr<velmar::Mesh> mesh;
  std::vector<std::shared_ptr<velmar::EdgeTrackingPoint>> samples;
  velmar::EdgeModelRenderer renderer;
  velmar::edge_render::RenderTransforms transforms;
  velmar::edge_render::GradientParameters gradient;
  std::vector<velmar::edge_render::MeshDraw> draws;
  int width = 0;
  int height = 0;

  bool build(int imageWidth, int divisions, int edges) {
    width = imageWidth;
    height = imageWidth == 1280 ? 720 : imageWidth * 3 / 4;
    mesh = checkeredCube(divisions);
    samples = edgeSamples(edges);
    velmar::CameraModel_<float> camera;
    camera.setFromFieldOfView(width, height, 60.0f);
    if (!renderer.initialize(camera, {0.03f, 0.05f}, mesh, nullptr, samples)) return false;
    TooN::Vector<3, float> centre;
    float radius = 0.0f;
    float nearPlane = 0.0f;
    float farPlane = 0.0f;
    if (!velmar::edge_render::boundingSphere(*mesh, centre, radius) ||
        !velmar::edge_render::clipRange(benchPose(), centre, radius, nearPlane, farPlane)) {
      return false;
    }
    const TooN::Matrix<4, 4, float> projection =
        velmar::edge_render::projection(width, height, camera.angle, nearPlane, farPlane);
    transforms = velmar::edge_render::renderTransforms(benchPose(), projection, nearPlane, farPlane);
    gradient.nearPlane = nearPlane;
    gradient.farPlane = farPlane;
    gradient.xProjection = 1.0f / projection(0, 0);
    gradient.yProjection = 1.0f / projection(1, 1);
    for (const velmar::SubMeshData& subMesh : mesh->subMeshes) {
      draws.push_back({&renderer.positionsBySubMesh.at(subMesh.index()),
                       &renderer.texCoordsBySubMesh.at(subMesh.index()),
                       &renderer.colourTextures.at(subMesh.textureId),
                       &renderer.maskTextures.at(subMesh.textureId)});
    }
    return true;
  }
};

// Pass 1 alone: the cube (12 or 4,800 triangles) at 640 x 480 and 1280 x 720.
void BM_RenderMeshPass(benchmark::State& state) {
  PassInputs inputs;
  if (!inputs.build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1000)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  velmar::edge_render::FrameImages images;
  for (auto _ : state) {
    velmar::edge_render::meshPass(inputs.transforms, inputs.width, inputs.height, inputs.draws,
                                  images);
    benchmark::DoNotOptimize(images.frame.data());
  }
  state.counters["triangles"] = static_cast<double>(inputs.mesh->faces.size());
  // The last frame's texels folded into one figure (FNV-1a, 24 bits of it shown).
  uint32_t digest = 2166136261u;
  for (const unsigned char byte : images.frame) digest = (digest ^ byte) * 16777619u;
  state.counters["digest"] = static_cast<double>(digest >> 8);
}
BENCHMARK(BM_RenderMeshPass)
    ->Args({640, 1})
    ->Args({640, 20})
    ->Args({1280, 1})
    ->Args({1280, 20})
    ->Unit(benchmark::kMillisecond);

// Pass 3 alone for 3,000 edges over a full gradient image (the render reads the gradient on
// demand instead), and the same with the gradient computed where the pass reads it.
void BM_VisibilityPass(benchmark::State& state) {
  PassInputs inputs;
  if (!inputs.build(static_cast<int>(state.range(0)), 1, 3000)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  const bool onDemand = state.range(1) != 0;
  velmar::edge_render::FrameImages images;
  velmar::edge_render::meshPass(inputs.transforms, inputs.width, inputs.height, inputs.draws, images);
  std::vector<unsigned char> gradient;
  velmar::edge_render::gradientPass(images, inputs.gradient, gradient);
  const velmar::edge_render::EdgeTextures textures{
      &inputs.renderer.positionTexels, &inputs.renderer.orientationTexels,
      inputs.renderer.textureRows, inputs.renderer.maxPointCoord};
  std::vector<unsigned char> verdicts;
  for (auto _ : state) {
    if (onDemand) {
      velmar::edge_render::visibilityPass(images, inputs.gradient, inputs.transforms, textures,
                                          0.03f, verdicts);
    } else {
      velmar::edge_render::visibilityPass(images, gradient, inputs.transforms, textures, 0.03f,
                                          verdicts);
    }
    benchmark::DoNotOptimize(verdicts.data());
  }
}
BENCHMARK(BM_VisibilityPass)->Args({640, 0})->Args({640, 1})->Args({1280, 0})->Args({1280, 1})
    ->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_EGL
// An offscreen OpenGL context of Mesa's software renderer (llvmpipe, one thread unless
// LP_NUM_THREADS says otherwise) through EGL without a display, with a width x height framebuffer of RGBA8 colour and 32-bit float depth. Null when none can be had.
struct OffscreenGl {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  GLuint framebuffer = 0;
  GLuint renderbuffers[2] = {0, 0};

  bool open(int width, int height, std::string& error) {
    // One rasteriser thread, as the renderer has, unless the caller asks for more.
    setenv("LP_NUM_THREADS", "1", 0);
    const auto platformDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
        eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (platformDisplay != nullptr) {
      display = platformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    EGLint major = 0;
    EGLint minor = 0;
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
      error = "no EGL display";
      return false;
    }
    eglBindAPI(EGL_OPENGL_API);
    context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT ||
        !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
      error = "no OpenGL context without a surface";
      return false;
    }
    glGenFramebuffers(1, &framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glGenRenderbuffers(2, renderbuffers);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[0]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers[0]);
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers[1]);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      error = "incomplete framebuffer";
      return false;
    }
    return true;
  }

  ~OffscreenGl() {
    if (context != EGL_NO_CONTEXT) {
      glDeleteRenderbuffers(2, renderbuffers);
      glDeleteFramebuffers(1, &framebuffer);
      eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
      eglDestroyContext(display, context);
    }
    if (display != EGL_NO_DISPLAY) eglTerminate(display);
  }
};

// The same cube drawn by llvmpipe: vertex buffers and the texture uploaded once, then per
// frame a clear, the textured triangles with a less-or-equal depth test (depth range 0 to 1
// as the renderer's projection gives it, no culling, linear texture filtering with clamping)
// and glReadPixels of the colour and the depth. Fixed-function texturing stands in for the
// mesh pass's few pixel operations.
void BM_Peer_RenderMeshPass(benchmark::State& state) {
  PassInputs inputs;
  if (!inputs.build(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 1000)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  OffscreenGl gl;
  std::string error;
  if (!gl.open(inputs.width, inputs.height, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const velmar::edge_render::MeshDraw& draw = inputs.draws.front();
  GLuint buffers[2];
  glGenBuffers(2, buffers);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[0]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(draw.positions->size() * sizeof(float)),
               draw.positions->data(), GL_STATIC_DRAW);
  glVertexPointer(3, GL_FLOAT, 0, nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, buffers[1]);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(draw.texCoords->size() * sizeof(float)),
               draw.texCoords->data(), GL_STATIC_DRAW);
  glTexCoordPointer(2, GL_FLOAT, 0, nullptr);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, draw.colour->width, draw.colour->height, 0, GL_RGBA,
               GL_UNSIGNED_BYTE, draw.colour->texels.data());
  glEnable(GL_TEXTURE_2D);
  glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
  glViewport(0, 0, inputs.width, inputs.height);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDisable(GL_CULL_FACE);
  // The column-major form of the renderer's P MV is the transpose of its row-major storage.
  GLfloat matrix[16];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      matrix[column * 4 + row] = inputs.transforms.modelViewProjection(row, column);
    }
  }
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixf(matrix);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const GLsizei corners = static_cast<GLsizei>(draw.positions->size() / 3);
  std::vector<unsigned char> colour(static_cast<std::size_t>(inputs.width) * inputs.height * 4);
  std::vector<float> depth(static_cast<std::size_t>(inputs.width) * inputs.height);
  for (auto _ : state) {
    glClearColor(1.0f, 1.0f, 0.0f, 1.0f);
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDrawArrays(GL_TRIANGLES, 0, corners);
    glReadPixels(0, 0, inputs.width, inputs.height, GL_RGBA, GL_UNSIGNED_BYTE, colour.data());
    glReadPixels(0, 0, inputs.width, inputs.height, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    benchmark::DoNotOptimize(colour.data());
    benchmark::DoNotOptimize(depth.data());
  }
  std::size_t covered = 0;
  for (const float value : depth) covered += value < 1.0f ? 1 : 0;
  state.counters["covered"] = static_cast<double>(covered);
  glDeleteTextures(1, &texture);
  glDeleteBuffers(2, buffers);
}
BENCHMARK(BM_Peer_RenderMeshPass)
    ->Args({640, 1})
    ->Args({640, 20})
    ->Args({1280, 1})
    ->Args({1280, 20})
    ->Unit(benchmark::kMillisecond);
#endif

#ifdef VELMAR_HAVE_OPENCV
// The texture kernel of the gradient pass in both directions by cv::filter2D over the pass-1
// grey values of the whole frame (replicated border, as the pass clamps its reads).
void BM_Peer_GradientPass(benchmark::State& state) {
  PassInputs inputs;
  if (!inputs.build(640, 1, 1000)) {
    state.SkipWithError("the renderer could not be set up");
    return;
  }
  velmar::edge_render::FrameImages images;
  velmar::edge_render::meshPass(inputs.transforms, inputs.width, inputs.height, inputs.draws, images);
  cv::Mat grey(inputs.height, inputs.width, CV_32F);
  for (int y = 0; y < inputs.height; ++y) {
    for (int x = 0; x < inputs.width; ++x) {
      const unsigned char* pixel = &images.frame[(static_cast<std::size_t>(y) * inputs.width + x) * 4];
      const float depth = pixel[0] / 255.0f + pixel[1] / 65025.0f;
      const float b = pixel[2] / 255.0f;
      grey.at<float>(y, x) = depth >= 1.0f ? -2.0158103f : 2.0158103f * (b >= 0.5f ? b - 0.5f : b);
    }
  }
  const float k[3][3] = {{0.0f, 0.0f, 0.0f},
                         {0.2324612f, 0.1574259f, 0.0320808f},
                         {0.1477037f, 0.100027f, 0.0203839f}};
  cv::Mat kernelX(5, 5, CV_32F);
  cv::Mat kernelY(5, 5, CV_32F);
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 5; ++column) {
      const int dx = column - 2;
      const int dy = row - 2;
      kernelX.at<float>(row, column) = static_cast<float>((dx > 0) - (dx < 0)) * k[std::abs(dx)][std::abs(dy)];
      kernelY.at<float>(row, column) = -static_cast<float>((dy > 0) - (dy < 0)) * k[std::abs(dy)][std::abs(dx)];
    }
  }
  cv::Mat gx;
  cv::Mat gy;
  for (auto _ : state) {
    cv::filter2D(grey, gx, CV_32F, kernelX, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    cv::filter2D(grey, gy, CV_32F, kernelY, cv::Point(-1, -1), 0.0, cv::BORDER_REPLICATE);
    benchmark::DoNotOptimize(gx.data);
    benchmark::DoNotOptimize(gy.data);
  }
}
BENCHMARK(BM_Peer_GradientPass)->Unit(benchmark::kMillisecond);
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

// Robust scale of both terms in the optimiser benchmarks (fixed, so both solvers minimise the
// same function).
constexpr float kBenchScale = 12.0f;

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
// points (the matches of a search at the start pose) and 200 feature points. Its final cost
// is comparable with the peer's (both Tukey forms are a^2/3 (1 - (1 - s/a^2)^3), halved).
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
  settings.featureScaleStart = settings.featureScaleEnd = kBenchScale;
  settings.edgeScaleStart = settings.edgeScaleEnd = kBenchScale;
  settings.maxRejectedSteps = 100;
  settings.checkValidity = false;
  // The matches of a search at the start pose, kept for the timed runs (as the peer's).
  settings.maxIterations = 0;
  TooN::SE3<float> searched = start;
  optimizer.optimize(searched, settings);
  settings.edgeSearchSteps = -1;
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

#ifdef VELMAR_HAVE_CERES
// The pose as a rotation matrix (row-major) and a translation, 12 values; the manifold applies
// the left increment (t, w) and its Jacobian is [I; 0], so cost functions hand Ceres their
// increment Jacobians in the first six columns.
class LeftIncrementManifold : public ceres::Manifold {
 public:
  int AmbientSize() const override { return 12; }
  int TangentSize() const override { return 6; }
  bool Plus(const double* x, const double* delta, double* result) const override {
    const TooN::SE3<float> pose = toPose(x);
    velmar::PoseInertiaTerm::PoseVector v{};
    for (int k = 0; k < 6; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(delta[k]);
    fromPose(velmar::poseFromVector(v) * pose, result);
    return true;
  }
  bool PlusJacobian(const double*, double* jacobian) const override {
    std::fill_n(jacobian, 72, 0.0);
    for (int k = 0; k < 6; ++k) jacobian[k * 6 + k] = 1.0;
    return true;
  }
  bool Minus(const double*, const double*, double* delta) const override {
    std::fill_n(delta, 6, 0.0);
    return true;
  }
  bool MinusJacobian(const double*, double* jacobian) const override {
    std::fill_n(jacobian, 72, 0.0);
    for (int k = 0; k < 6; ++k) jacobian[k * 12 + k] = 1.0;
    return true;
  }
  static TooN::SE3<float> toPose(const double* x) {
    TooN::Matrix<3, 3, float> r;
    for (int i = 0; i < 9; ++i) r[i / 3][i % 3] = static_cast<float>(x[i]);
    return TooN::SE3<float>(TooN::SO3<float>(r),
                            TooN::makeVector(static_cast<float>(x[9]), static_cast<float>(x[10]),
                                             static_cast<float>(x[11])));
  }
  static void fromPose(const TooN::SE3<float>& pose, double* x) {
    for (int i = 0; i < 9; ++i) x[i] = pose.get_rotation().get_matrix()[i / 3][i % 3];
    for (int i = 0; i < 3; ++i) x[9 + i] = pose.get_translation()[i];
  }
};

// One point's feature (2) or edge (3) residual, with the optimiser's analytic Jacobian: the
// feature term itself for features, the same sliding-edge and direction formulas for edges.
class TermResidual : public ceres::CostFunction {
 public:
  TermResidual(const velmar::CameraModel_<float>& camera,
               std::shared_ptr<velmar::SDTrackingPoint> feature,
               std::shared_ptr<velmar::EdgeTrackingPoint> edge, float slide)
      : camera_(camera), feature_(std::move(feature)), edge_(std::move(edge)), slide_(slide) {
    set_num_residuals(feature_ ? 2 : 3);
    mutable_parameter_block_sizes()->push_back(12);
    if (feature_) {
      features_.setCameraAndPose(camera, TooN::SE3<float>());
      features_.setPoints({feature_});
      velmar::TermSettings rebuild;
      rebuild.rebuild = true;
      features_.prepare(TooN::SE3<float>(), rebuild);
    }
  }
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const TooN::SE3<float> pose = LeftIncrementManifold::toPose(parameters[0]);
    const int n = feature_ ? 2 : 3;
    float r[3] = {0.0f, 0.0f, 0.0f};
    float j[18] = {};
    if (feature_) {
      float cost = 0.0f;
      features_.prepare(pose, velmar::TermSettings());
      features_.evaluate({r, 2}, {j, 12}, {&cost, 1});
    } else {
      edgeResidual(pose, r, j);
    }
    for (int i = 0; i < n; ++i) residuals[i] = r[i];
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      // Ceres wants the residual's derivative; the rows hold the prediction's.
      for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 12; ++k) jacobians[0][i * 12 + k] = k < 6 ? -j[i * 6 + k] : 0.0;
      }
    }
    return true;
  }

 private:
  void edgeResidual(const TooN::SE3<float>& pose, float* r, float* j) const {
    const TooN::Matrix<3, 3, float> rotation = pose.get_rotation().get_matrix();
    const TooN::Vector<3, float> translation = pose.get_translation();
    TooN::Vector<2, float> p, p2;
    TooN::Matrix<2, 6, float> jp, jp2;
    if (!velmar::projectWithPoseJacobian(camera_, rotation, translation, edge_->worldPos, p, jp) ||
        !velmar::projectWithPoseJacobian(camera_, rotation, translation,
                                         edge_->worldPos + edge_->worldLineDirection, p2, jp2)) {
      r[0] = r[1] = r[2] = velmar::kBehindCameraResidual;
      return;
    }
    const TooN::Vector<2, float> d = p - edge_->pixFound;
    const TooN::Vector<2, float> tau =
        TooN::makeVector(-edge_->foundEdgeNormal[1], edge_->foundEdgeNormal[0]);
    const float along = tau * d;
    const float h = std::clamp(along, -slide_, slide_);
    r[0] = h * tau[0] - d[0];
    r[1] = h * tau[1] - d[1];
    TooN::Matrix<2, 6, float> rows = jp;
    if (std::fabs(along) < slide_) {
      const TooN::Vector<6, float> a = tau[0] * jp[0] + tau[1] * jp[1];
      rows[0] -= tau[0] * a;
      rows[1] -= tau[1] * a;
    }
    const TooN::Vector<2, float> diff = p - p2;
    const float length = std::sqrt(diff * diff);
    TooN::Vector<6, float> row3 = TooN::Zeros;
    if (length > 0.0f) {
      const TooN::Vector<2, float> u = diff / length;
      const float c = u * tau;
      const float sigma = c < 0.0f ? -1.0f : 1.0f;
      r[2] = (sigma * c - 1.0f) * kWeight;
      const TooN::Vector<2, float> q = (tau - (tau * u) * u) / length;
      const TooN::Matrix<2, 6, float> rel = jp - jp2;
      row3 = (-sigma * kWeight) * (q[0] * rel[0] + q[1] * rel[1]);
    }
    for (int k = 0; k < 6; ++k) {
      j[k] = rows[0][k];
      j[6 + k] = rows[1][k];
      j[12 + k] = row3[k];
    }
  }

  static constexpr float kWeight = velmar::joint_optimizer_test::kEdgeLambda;
  velmar::CameraModel_<float> camera_;
  std::shared_ptr<velmar::SDTrackingPoint> feature_;
  std::shared_ptr<velmar::EdgeTrackingPoint> edge_;
  float slide_;
  mutable velmar::FeaturePointTerms features_;
};

// Ceres on the same correspondences (the edge matches our run found at its start), Tukey loss
// at the same scale, the edge points sharing weight 40, Levenberg-Marquardt, 20
// iterations, one thread. The final cost is reported as a counter beside ours.
void BM_Peer_JointOptimize(benchmark::State& state) {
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
  settings.checkValidity = false;
  settings.maxIterations = 0;  // only the search at the start pose
  TooN::SE3<float> pose = start;
  optimizer.optimize(pose, settings);
  const auto matched = optimizer.edgeTerm().activePoints();
  const float slide = velmar::joint_optimizer_test::kSlidingEdgeDistance / 2.0f;
  const double edgeWeight = 40.0 / static_cast<double>(std::max<std::size_t>(1, matched.size()));
  double finalCost = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    double parameters[12];
    LeftIncrementManifold::fromPose(start, parameters);
    ceres::Problem::Options options;
    options.loss_function_ownership = ceres::TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    for (const auto& feature : box.features) {
      problem.AddResidualBlock(new TermResidual(box.camera, feature, nullptr, slide),
                               new ceres::TukeyLoss(kBenchScale), parameters);
    }
    for (const auto& edge : matched) {
      problem.AddResidualBlock(new TermResidual(box.camera, nullptr, edge, slide),
                               new ceres::ScaledLoss(new ceres::TukeyLoss(kBenchScale), edgeWeight,
                                                     ceres::TAKE_OWNERSHIP),
                               parameters);
    }
    problem.SetManifold(parameters, new LeftIncrementManifold);
    ceres::Solver::Options solverOptions;
    solverOptions.max_num_iterations = 20;
    solverOptions.num_threads = 1;
    solverOptions.linear_solver_type = ceres::DENSE_QR;
    solverOptions.function_tolerance = 0.0;
    solverOptions.gradient_tolerance = 0.0;
    solverOptions.parameter_tolerance = 0.0;
    ceres::Solver::Summary summary;
    state.ResumeTiming();
    ceres::Solve(solverOptions, &problem, &summary);
    finalCost = summary.final_cost;
    state.counters["iterations"] = static_cast<double>(summary.iterations.size() - 1);
  }
  state.counters["finalCost"] = finalCost;
}
BENCHMARK(BM_Peer_JointOptimize)->Unit(benchmark::kMicrosecond);
#endif

// ---- The hybrid tracker ----

// The textured box as an object target at the given width (4:3 below 1280, else 16:9): a map
// from 8 key frames rendered around it (points on its faces only) with its edge model, and 10
// frames over grass along an arc of 9 degrees, prepared as the engine prepares them.
struct HybridScene {
  velmar::CameraModel_<float> camera;
  velmar::Map map;
  std::vector<velmar::rendered_scene_test::PreparedFrame> frames;
};

TooN::SE3<float> ringPose(double azimuthDegrees) {
  const double azimuth = azimuthDegrees * M_PI / 180.0;
  const double elevation = 30.0 * M_PI / 180.0;
  const TooN::Vector<3, double> centre =
      TooN::makeVector(0.8 * std::cos(elevation) * std::cos(azimuth),
                       0.8 * std::cos(elevation) * std::sin(azimuth), -0.8 * std::sin(elevation));
  return velmar::object_model_test::lookAtOrigin(centre);
}

HybridScene& hybridScene(int width) {
  static std::map<int, std::unique_ptr<HybridScene>> scenes;
  auto& slot = scenes[width];
  if (slot) return *slot;
  slot = std::make_unique<HybridScene>();
  HybridScene& scene = *slot;
  const int height = width >= 1280 ? width * 9 / 16 : width * 3 / 4;
  scene.camera.setFromFieldOfView(width, height, 60.0f);
  static velmar::object_model_test::BoxObject box;
  std::string error;
  if (box.samples.empty() && !velmar::object_model_test::makeBox(box, error)) {
    std::fprintf(stderr, "box: %s\n", error.c_str());
    std::exit(1);
  }
  velmar::rendered_scene_test::Scene faces;
  if (!box.scene(ringPose(0.0), 1.0, faces, error)) {
    std::fprintf(stderr, "scene: %s\n", error.c_str());
    std::exit(1);
  }
  faces.rectangles.resize(6);
  std::vector<TooN::SE3<float>> keyPoses;
  for (int i = 0; i < 8; ++i) keyPoses.push_back(ringPose(45.0 * i - 20.0));
  std::vector<velmar::rendered_scene_test::PreparedFrame> prepared;
  velmar::rendered_scene_test::buildGroundTruthMap(faces, scene.camera, keyPoses, scene.map,
                                                   prepared);
  auto model = std::make_shared<velmar::EdgeModel>();
  for (const auto& sample : box.samples) {
    model->lineModel.push_back(std::make_shared<velmar::EdgeTrackingPoint>(*sample));
  }
  model->updateScale();
  model->edgeVisibilityLut = std::make_shared<velmar::EdgeVisibilityLut>(
      velmar::object_model_test::analyticTable(
          box, velmar::object_model_test::sphereViewpoints(100, 0.8)));
  scene.map.setEdgeModel(model);
  scene.map.setName("box");
  for (int i = 0; i < 10; ++i) {
    const TooN::SE3<float> truth = ringPose(-15.0 + i);
    velmar::Layer<unsigned char> image;
    if (!box.render(scene.camera, truth, image, nullptr, error)) {
      std::fprintf(stderr, "render: %s\n", error.c_str());
      std::exit(1);
    }
    scene.frames.push_back(velmar::rendered_scene_test::prepareFrame(image, scene.camera, truth));
    scene.frames.back().keyFrame.buildGradientImages();
  }
  return scene;
}

velmar::MultiFrame hybridFrame(const velmar::KeyFrame& keyFrame) {
  velmar::MultiFrame frame;
  frame.levels.push_back(keyFrame);
  frame.hasFrames = true;
  frame.pyramidBuilt = true;
  return frame;
}

// The feature points of a tracker that followed frame 1: the candidates that show in it are
// its inliers, measured at their true projections; the tracker's pose is frame 1's.
void followedFrameOne(velmar::HybridTracker& tracker, const HybridScene& scene) {
  const TooN::SE3<float>& pose = scene.frames[1].truePose;
  tracker.currentPose = pose;
  for (const auto& point : tracker.featurePoints) {
    const TooN::Vector<3, float> inCamera = pose * point->worldPos;
    const TooN::Vector<2, float> pixel =
        velmar::joint_optimizer_test::project(scene.camera, pose, point->worldPos);
    point->isInlier = inCamera[2] > 0.0f && pixel[0] >= 0.0f && pixel[1] >= 0.0f &&
                      pixel[0] < static_cast<float>(scene.camera.cameraWidth) &&
                      pixel[1] < static_cast<float>(scene.camera.cameraHeight);
    point->pixFound = pixel;
  }
}

// A hybrid tracker started at the first frame's true pose, its first (preparing) frame done.
std::unique_ptr<velmar::HybridTracker> startedTracker(HybridScene& scene) {
  auto tracker = std::make_unique<velmar::HybridTracker>(3, &scene.map, true, 1, false);
  velmar::InitResult init;
  init.mode = velmar::kInitRecognition3d;
  init.pose = scene.frames[0].truePose;
  init.firstKeyFrame = scene.frames[0].keyFrame;
  tracker->start(scene.camera, init);
  tracker->processFrame(hybridFrame(scene.frames[0].keyFrame));
  tracker->postProcess(velmar::Layer<unsigned char>());
  return tracker;
}

// One frame of the sequence, round and round: frame processing plus post-processing, with the
// mean time of each stage as counters. After the arc's last frame (or a lost target) a new
// tracker starts (untimed) at the first frame's true pose, so the target is kept.
void BM_HybridTrackerFrame(benchmark::State& state) {
  HybridScene& scene = hybridScene(static_cast<int>(state.range(0)));
  std::unique_ptr<velmar::HybridTracker> tracker = startedTracker(scene);
  std::size_t index = 1;
  int64_t tracked = 0;
  int64_t frames = 0;
  std::array<double, 6> stages{};
  for (auto _ : state) {
    const velmar::KeyFrame& keyFrame = scene.frames[index].keyFrame;
    const bool alive = tracker->processFrame(hybridFrame(keyFrame));
    tracker->postProcess(velmar::Layer<unsigned char>());
    for (std::size_t k = 0; k < stages.size(); ++k) stages[k] += tracker->stageMs[k];
    tracked += tracker->tracking ? 1 : 0;
    ++frames;
    index = index + 1 < scene.frames.size() ? index + 1 : 1;
    if (!alive || index == 1) {
      // Back to the start of the arc: a new tracker at the first frame's pose.
      state.PauseTiming();
      tracker = startedTracker(scene);
      state.ResumeTiming();
    }
  }
  const double count = frames > 0 ? static_cast<double>(frames) : 1.0;
  state.counters["trackedFraction"] = static_cast<double>(tracked) / count;
  // Mean milliseconds per frame of each stage.
  const char* names[] = {"featuresMs", "pyramidMs", "selectionMs", "coarseMs", "fineMs", "postMs"};
  for (std::size_t k = 0; k < stages.size(); ++k) state.counters[names[k]] = stages[k] / count;
}
BENCHMARK(BM_HybridTrackerFrame)->Arg(640)->Arg(1280)->Unit(benchmark::kMillisecond);

// The feature stage alone: KLT of the previous frame's inliers into the next frame from the
// tracker's pose, their verification and the descriptor re-finding of the rest. The tracker
// must have reported frame 1 (`tracking`), else no KLT runs.
void BM_HybridFeatureTracking(benchmark::State& state) {
  HybridScene& scene = hybridScene(static_cast<int>(state.range(0)));
  std::unique_ptr<velmar::HybridTracker> tracker = startedTracker(scene);
  tracker->processFrame(hybridFrame(scene.frames[1].keyFrame));
  followedFrameOne(*tracker, scene);
  for (auto _ : state) {
    tracker->trackFeaturePoints(scene.frames[1].keyFrame, scene.frames[2].keyFrame);
    benchmark::DoNotOptimize(tracker->featurePoints.data());
  }
  int64_t inliers = 0;
  int64_t found = 0;
  for (const auto& point : tracker->featurePoints) {
    inliers += point->isInlier ? 1 : 0;
    found += point->found ? 1 : 0;
  }
  state.counters["points"] = static_cast<double>(tracker->featurePoints.size());
  state.counters["found"] = static_cast<double>(found);
  state.counters["kltPoints"] = static_cast<double>(inliers);
  state.counters["tracking"] = tracker->tracking ? 1.0 : 0.0;
}
BENCHMARK(BM_HybridFeatureTracking)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// Pyramidal Lucas-Kanade on the same points (the inliers KLT follows): from their projections
// at the previous frame's pose, started at their projections at the tracker's pose; window
// 12, four levels, pyramids prepared beforehand. It only follows the points: no patch
// verification and no descriptor re-finding, which ours includes.
void BM_Peer_HybridFeatureTracking(benchmark::State& state) {
  HybridScene& scene = hybridScene(static_cast<int>(state.range(0)));
  std::unique_ptr<velmar::HybridTracker> tracker = startedTracker(scene);
  tracker->processFrame(hybridFrame(scene.frames[1].keyFrame));
  followedFrameOne(*tracker, scene);
  std::vector<cv::Point2f> previous;
  std::vector<cv::Point2f> next;
  for (const auto& point : tracker->featurePoints) {
    if (!point->isInlier) continue;
    const TooN::Vector<2, float> a = velmar::joint_optimizer_test::project(
        scene.camera, scene.frames[1].truePose, point->worldPos);
    const TooN::Vector<2, float> b =
        velmar::joint_optimizer_test::project(scene.camera, tracker->currentPose, point->worldPos);
    previous.emplace_back(a[0], a[1]);
    next.emplace_back(b[0], b[1]);
  }
  const auto& im0 = scene.frames[1].keyFrame.level(0).im;
  const auto& im1 = scene.frames[2].keyFrame.level(0).im;
  const cv::Mat image0(im0.height, im0.width, CV_8UC1, const_cast<unsigned char*>(im0.data),
                       static_cast<std::size_t>(im0.stride));
  const cv::Mat image1(im1.height, im1.width, CV_8UC1, const_cast<unsigned char*>(im1.data),
                       static_cast<std::size_t>(im1.stride));
  if (previous.empty()) {
    state.SkipWithError("no points to follow");
    return;
  }
  cv::setNumThreads(1);
  // Pyramids built once, outside the timing, as ours come with the key frames.
  std::vector<cv::Mat> pyramid0;
  std::vector<cv::Mat> pyramid1;
  cv::buildOpticalFlowPyramid(image0, pyramid0, cv::Size(12, 12), 3);
  cv::buildOpticalFlowPyramid(image1, pyramid1, cv::Size(12, 12), 3);
  std::vector<unsigned char> status;
  std::vector<float> errors;
  for (auto _ : state) {
    std::vector<cv::Point2f> found = next;
    cv::calcOpticalFlowPyrLK(pyramid0, pyramid1, previous, found, status, errors, cv::Size(12, 12), 3,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              18, 0.03),
                             cv::OPTFLOW_USE_INITIAL_FLOW);
    benchmark::DoNotOptimize(found.data());
  }
  state.counters["kltPoints"] = static_cast<double>(previous.size());
  state.counters["found"] = static_cast<double>(std::count(status.begin(), status.end(), 1));
}
BENCHMARK(BM_Peer_HybridFeatureTracking)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
