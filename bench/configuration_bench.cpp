// Configuration reads sit on per-frame and per-tracker paths; document loads are rare. A direct
// parameter read should cost a flag test and a copy, a record a few dozen of those, and a load
// little more than parsing the document (BM_Peer_ParseJson parses the same text with jsoncpp
// alone).
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "engine/configuration/configuration_container.h"
#include "engine/configuration/engine_configuration_sets.h"
#include "engine/configuration/load_engine_configuration.h"

namespace {

using velmar::ConfigurationStore::Defaults;

// A document that names every key of every set.
std::string fullDocument() {
  VariantMap saved;
  SerializerCache cache;
  velmar::ConfigurationContainer::resetAll();
  velmar::ConfigurationContainer::instance().serialize(saved, cache);
  Json::Value document(Json::objectValue);
  document["Version"] = 1;
  for (const auto& [setName, set] : saved) {
    Json::Value& keys = document[setName];
    keys = Json::Value(Json::objectValue);
    for (const auto& [key, value] : set.members()) {
      switch (value.kind()) {
        case Variant::Kind::Bool:
          keys[key] = value.asBool();
          break;
        case Variant::Kind::Int:
          keys[key] = value.asInt();
          break;
        case Variant::Kind::Unsigned:
          keys[key] = value.asUnsigned();
          break;
        case Variant::Kind::Float:
          keys[key] = value.asFloat();
          break;
        default:
          keys[key] = value.asDouble();
          break;
      }
    }
  }
  return Json::writeString(Json::StreamWriterBuilder(), document);
}

void BM_ReadParameter(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(Defaults<velmar::ImageRecognitionConfiguration>::NUM_INLIERS.value());
  }
}
BENCHMARK(BM_ReadParameter);

void BM_BuildCVConfigRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmar::CVConfig());
}
BENCHMARK(BM_BuildCVConfigRecord);

void BM_BuildImageTrackerRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmar::ImageTrackerConfiguration(true, true));
}
BENCHMARK(BM_BuildImageTrackerRecord);

void BM_BuildReconstructionRecord(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velmar::ReconstructionConfiguration(false));
}
BENCHMARK(BM_BuildReconstructionRecord);

void BM_LoadEngineConfiguration(benchmark::State& state) {
  const std::string text = fullDocument();
  for (auto _ : state) {
    std::istringstream document(text);
    benchmark::DoNotOptimize(velmar::loadEngineConfiguration(document));
  }
  velmar::ConfigurationContainer::resetAll();
}
BENCHMARK(BM_LoadEngineConfiguration);

void BM_Peer_ParseJson(benchmark::State& state) {
  const std::string text = fullDocument();
  Json::CharReaderBuilder builder;
  for (auto _ : state) {
    std::istringstream document(text);
    Json::Value root;
    std::string errors;
    benchmark::DoNotOptimize(Json::parseFromStream(builder, document, &root, &errors));
  }
}
BENCHMARK(BM_Peer_ParseJson);

}  // namespace

BENCHMARK_MAIN();
