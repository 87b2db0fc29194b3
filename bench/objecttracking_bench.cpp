// Model-based object tracking: the visibility network's forward pass (7 -> 64 -> 64 -> E,
// ReLU then identity, one pose per call) beside OpenCV's dnn module with the same weights.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/serialization/vector_converters.h"
#include "engine/neuralnet/network.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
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

}  // namespace

BENCHMARK_MAIN();
