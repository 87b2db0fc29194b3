// The image tracker's per-frame path: the engine's frame result converted to image records,
// then the tracker's step (list update, notifications to an observer that does nothing, pair
// checks), for 1, 4 and 10 tracked targets. The floor copies the same engine entries into a
// reserved vector of records.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/tracking/frame_result.h"
#include "engine/tracking/tracker_base.h"
#include "sdk/trackers/image_tracker_internal.h"
#include "sdk/trackers/result_conversion.h"

namespace {

using zentavio::universal_sdk::ConvertedFrameResult;
using zentavio::universal_sdk::DisplayContext;
using zentavio::universal_sdk::ImageTargetRecord;
using zentavio::universal_sdk::ImageTrackerConfigurationInternal;
using zentavio::universal_sdk::ImageTrackerInternal;
using zentavio::universal_sdk::ImageTrackerInternalHandlers;

// One frame with `count` targets of one dataset, each a little apart from the others.
velmar::FrameResult makeFrame(int count) {
  velmar::FrameResult frame;
  frame.frameId = 1;
  frame.timestamp = 1000;
  for (int i = 0; i < count; ++i) {
    velmar::TrackingResult result;
    result.targetPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.1f * static_cast<float>(i), 0, 1, 1};
    result.cameraPose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    result.target.name = "target" + std::to_string(i);
    result.target.width = 400;
    result.target.height = 300;
    result.target.physicalHeight = 150;
    result.trackerNumber = i;
    result.pointRatio = 0.8f;
    frame.trackingResults[0][result.target.name] = result;
  }
  return frame;
}

std::map<std::string, zentavio::sdk::Rectangle<int>> boxesFor(const velmar::FrameResult& frame) {
  std::map<std::string, zentavio::sdk::Rectangle<int>> boxes;
  for (const auto& [name, result] : frame.trackingResults.at(0)) {
    boxes[result.target.name] = {10, 20, 100, 80};
  }
  return boxes;
}

void BM_ImageTrackerFrame(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const velmar::FrameResult frame = makeFrame(count);
  const auto boxes = boxesFor(frame);
  auto configuration = std::make_shared<ImageTrackerConfigurationInternal>();
  configuration->maxTrackedTargets = count;
  ImageTrackerInternal tracker(nullptr, configuration,
                               std::make_shared<zentavio::sdk::ImageTrackerObserver>());
  tracker.setHandlers(ImageTrackerInternalHandlers(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                   nullptr));
  ConvertedFrameResult<ImageTargetRecord> converted;
  converted.records.reserve(16);
  const ImageTargetRecord* storage = converted.records.data();
  int64_t reallocations = 0;
  for (auto _ : state) {
    zentavio::universal_sdk::convertImageResults(converted, frame, boxes);
    if (converted.records.data() != storage) ++reallocations;
    auto tracked = tracker.processTrackingResults(converted, zentavio::sdk::Matrix4(),
                                                  DisplayContext{0.0f, 1});
    benchmark::DoNotOptimize(tracked);
  }
  state.counters["reallocations"] = static_cast<double>(reallocations);
}
BENCHMARK(BM_ImageTrackerFrame)->Arg(1)->Arg(4)->Arg(10);

void BM_Peer_CopyRecords(benchmark::State& state) {
  const velmar::FrameResult frame = makeFrame(static_cast<int>(state.range(0)));
  std::vector<ImageTargetRecord> records;
  records.reserve(16);
  for (auto _ : state) {
    records.clear();
    for (const auto& [datasetId, trackers] : frame.trackingResults) {
      for (const auto& [name, result] : trackers) {
        ImageTargetRecord& record = records.emplace_back();
        for (int i = 0; i < 16; ++i) {
          record.model.elementAt(i) = result.targetPose[static_cast<std::size_t>(i)];
          record.view.elementAt(i) = result.cameraPose[static_cast<std::size_t>(i)];
        }
        record.datasetId = datasetId;
        record.targetName = result.target.name;
        record.uniqueId = result.trackerNumber;
        record.targetImageWidth = result.target.width;
        record.targetImageHeight = result.target.height;
      }
    }
    benchmark::DoNotOptimize(records.data());
  }
}
BENCHMARK(BM_Peer_CopyRecords)->Arg(1)->Arg(4)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
