// Tagged binary encode/decode of a large compound and zip write/read of the same tree.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/foundation/serialization/zip_bin_stream.h"

namespace {

// A map-point-like record: an id, a position, a descriptor blob and a few observations.
struct PointRecord : Serializable {
  int id = 0;
  std::vector<float> position;
  std::vector<char> descriptor;
  std::vector<int> observations;

  // The four keys written here are the ones deserialize looks up, so a key renamed on one side has
  // to be renamed on the other, and a new field needs a line in both.
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["id"].setInt(id);
    variantFromFloatVector(position, dictionary["position"], cache);
    dictionary["descriptor"].setBytes(descriptor, cache);
    variantFromIntVector(observations, dictionary["observations"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache&) override {
    id = requiredMember(dictionary, "id").asInt();
    requiredMember(dictionary, "position").toFloatVector(position);
    requiredMember(dictionary, "descriptor").copyBytes(descriptor);
    requiredMember(dictionary, "observations").toIntVector(observations);
  }
};

struct PointCloud : Serializable {
  std::vector<PointRecord> points;
  std::string name = "cloud";

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    variantFromObjectVector(points, dictionary["points"], cache);
    dictionary["name"].setString(name);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    requiredMember(dictionary, "points").toObjectVector(points, cache);
    name = requiredMember(dictionary, "name").toString();
  }
};

// Fills the records from their index alone, so two calls with the same count give equal clouds.
// Record 300 gets position {150, 1, -2}, observations {300, 301, 302, 303} and 32 descriptor bytes
// of value 44, since the cast keeps only the low byte. A negative count would become a huge size
// in resize.
PointCloud makeCloud(int count) {
  PointCloud cloud;
  cloud.points.resize(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    PointRecord& point = cloud.points[static_cast<std::size_t>(i)];
    point.id = i;
    point.position = {0.5f * static_cast<float>(i), 1.0f, -2.0f};
    point.descriptor.assign(32, static_cast<char>(i));
    point.observations = {i, i + 1, i + 2, i + 3};
  }
  return cloud;
}

std::string encodeCloud(const PointCloud& cloud) {
  std::ostringstream out;
  BinaryOutputStream stream(out);
  stream.writeObject(cloud);
  return out.str();
}

void BM_BinaryEncode(benchmark::State& state) {
  const PointCloud cloud = makeCloud(static_cast<int>(state.range(0)));
  // Every pass encodes the same cloud, so the size kept from the last pass times the iteration
  // count is the total handed over for the throughput figure.
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string encoded = encodeCloud(cloud);
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BinaryEncode)->Arg(1000)->Arg(20000);

void BM_BinaryDecode(benchmark::State& state) {
  const std::string encoded = encodeCloud(makeCloud(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    // Reading uses up a stream, so each pass opens a new one on the shared string. Copying the
    // string into it and growing the vectors of the empty cloud are inside the timing.
    std::istringstream in(encoded);
    BinaryInputStream stream(in);
    PointCloud cloud;
    stream.readObject(cloud);
    benchmark::DoNotOptimize(cloud.points.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
}
BENCHMARK(BM_BinaryDecode)->Arg(1000)->Arg(20000);

// The process id keeps two runs at the same time apart. The write and read benchmarks share this
// path within one process, and each removes the file after its loop.
std::string archivePath() {
  return (std::filesystem::temp_directory_path() /
          ("serialization_bench_" + std::to_string(::getpid()) + ".zto"))
      .string();
}

void BM_ZipWrite(benchmark::State& state) {
  const PointCloud cloud = makeCloud(static_cast<int>(state.range(0)));
  const std::string path = archivePath();
  for (auto _ : state) {
    // Opened and destroyed within the pass, so the cost of both counts along with the write; each
    // pass uses the same path again.
    ZipBinOutputStream stream(path);
    benchmark::DoNotOptimize(stream.writeObject(cloud).success);
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ZipWrite)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ZipRead(benchmark::State& state) {
  const std::string path = archivePath();
  {
    // The inner block ends the output stream's life before the loop opens the archive for reading.
    ZipBinOutputStream stream(path);
    stream.writeObject(makeCloud(static_cast<int>(state.range(0))));
  }
  for (auto _ : state) {
    ZipBinInputStream stream(path);
    PointCloud cloud;
    stream.readObject(cloud);
    benchmark::DoNotOptimize(cloud.points.data());
  }
  std::filesystem::remove(path);
}
BENCHMARK(BM_ZipRead)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
