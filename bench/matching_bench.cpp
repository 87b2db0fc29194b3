// Hamming distances of binary descriptors, one query against 1,024 stored descriptors of
// 32 bytes (frame features) or 64 bytes (BRISK): the hardware popcount of the build's baseline,
// its portable twin, and OpenCV's Hamming norm where OpenCV is installed.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/features/hamming_distance.h"

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core/hal/hal.hpp>
#endif

namespace {

// At 32 bytes each the stored rows fill 32 KiB, at 64 bytes 64 KiB.
constexpr int kStored = 1024;

struct Descriptors {
  std::vector<unsigned char> query;
  std::vector<unsigned char> stored;  // kStored rows
};

// Both sets are built on the first call, before the caller's timed loop, and live until the
// program ends, so the reference stays valid. Pass 32 or 64: any other length gets the 64-byte
// set, whose rows would not match it.
const Descriptors& descriptors(int bytes) {
  static const auto make = [](int length) {
    std::mt19937 random(3);
    std::uniform_int_distribution<int> byte(0, 255);
    Descriptors d;
    d.query.resize(static_cast<std::size_t>(length));
    d.stored.resize(static_cast<std::size_t>(length) * kStored);
    for (auto& v : d.query) v = static_cast<unsigned char>(byte(random));
    for (auto& v : d.stored) v = static_cast<unsigned char>(byte(random));
    return d;
  };
  static const Descriptors small = make(32), large = make(64);
  return bytes == 32 ? small : large;
}

// Taking the distance as a template parameter lets the compiler inline a lambda into the loop, so
// the call itself need not weigh on such short work.
template <typename Distance>
void runDistances(benchmark::State& state, Distance distance) {
  const int bytes = static_cast<int>(state.range(0));
  const Descriptors& d = descriptors(bytes);
  for (auto _ : state) {
    int sum = 0;
    for (int i = 0; i < kStored; ++i) {
      // Summing makes each distance count towards the result, so none can be optimised away. The
      // largest sum, 1024 * 512 bits = 524,288, fits easily in an int.
      sum += distance(d.query.data(), d.stored.data() + static_cast<std::size_t>(i) * bytes, bytes);
    }
    benchmark::DoNotOptimize(sum);
  }
  // One item is one descriptor comparison, whatever its length.
  state.SetItemsProcessed(state.iterations() * kStored);
}

void BM_HammingDistance(benchmark::State& state) {
  runDistances(state, [](const unsigned char* a, const unsigned char* b, int bytes) {
    return velmar::hammingDistance(a, b, bytes);
  });
}
BENCHMARK(BM_HammingDistance)->Arg(32)->Arg(64);

void BM_HammingDistancePortable(benchmark::State& state) {
  runDistances(state, velmar::hammingDistancePortable);
}
BENCHMARK(BM_HammingDistancePortable)->Arg(32)->Arg(64);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_HammingDistance(benchmark::State& state) {
  runDistances(state, [](const unsigned char* a, const unsigned char* b, int bytes) {
    return cv::hal::normHamming(a, b, bytes);
  });
}
BENCHMARK(BM_Peer_HammingDistance)->Arg(32)->Arg(64);
#endif

}  // namespace

BENCHMARK_MAIN();
