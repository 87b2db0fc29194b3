// Target collections and descriptor forests: loading a compressed collection, and the forest
// vote of 384 camera descriptors against 1,000 targets, with recall@1 against an exact search
// (done outside the timed loop). Where OpenCV is installed its FLANN LSH index answers the
// same queries as a peer row. Two-nearest Hamming matching of 384 query descriptors against
// 1,024 train descriptors (32- and 64-byte rows), beside OpenCV's brute-force k-NN matcher.
// Recognition of one camera frame against collections of 1, 100 and 1,000 photo targets, and
// the recogniser service's update and pass as the engine runs them back to back (heap
// allocations counted on the measuring thread). The forests' descriptor distance and word
// packing beside their earlier separate forms as peers. Where the tracking accuracy tool's
// library is built, its compressed handheld phone sequences replayed frame by frame through
// the engine service (recognition included), with the milliseconds per frame while searching
// and while tracking.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/image_conversion.h"
#include "bench/bench_photos.h"
#include "bench/heap_allocation_count.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/resampling.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/map/descriptor_words.h"
#include "engine/map/key_frame.h"
#include "engine/map/random_forest.h"
#include "engine/recognition/base_classification.h"
#include "engine/recognition/descriptor_matching.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/target_collection_writer.h"
#include "engine/recognition/temp_decompressed_file.h"
#include "engine/service/map_manager_impl.h"

#ifdef VELMAR_HAVE_PHONE_SEQUENCES
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "tools/tracking_accuracy/tracking_methods.h"
#include "tools/tracking_accuracy/tracking_run.h"
#include "tools/tracking_accuracy/tracking_sequence.h"
#endif

#ifdef VELMAR_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/flann.hpp>
#endif

namespace {

constexpr int kDescriptorsPerTarget = 200;
constexpr int kQueryCount = 384;
constexpr int kDescriptorBytes = 64;
constexpr double kQueryBitFlipRate = 0.08;  // camera descriptors differ from stored ones

// Targets with random key points and descriptors: loading and voting do not depend on
// what the descriptors look like.
velmar::TargetCollectionWriter randomCollection(int targets) {
  velmar::TargetCollectionWriter writer;
  std::mt19937 generator(7);
  std::uniform_real_distribution<float> coordinate(0.0f, 640.0f);
  for (int k = 0; k < targets; ++k) {
    velmar::CollectionTarget target;
    target.name = "target" + std::to_string(k);
    target.width = 640;
    target.height = 480;
    target.keyPoints.resize(kDescriptorsPerTarget);
    for (velmar::InterestPoint& point : target.keyPoints) {
      point.coordsPixel = {coordinate(generator), coordinate(generator)};
      point.response = coordinate(generator);
      point.size = 12.0;
    }
    target.trackingPoints = target.keyPoints;
    target.descriptors = velmar::Layer<unsigned char>(kDescriptorBytes, kDescriptorsPerTarget);
    for (std::size_t i = 0; i < target.descriptors.elementCount(); ++i) {
      target.descriptors.data[i] = static_cast<unsigned char>(generator());
    }
    target.image.assign(20000, static_cast<unsigned char>(k));
    writer.targets.push_back(std::move(target));
  }
  velmar::engineRandomEngine().seed(11);
  writer.buildForest();
  return writer;
}

struct CollectionFile {
  std::string path;
  ~CollectionFile() { std::remove(path.c_str()); }
};

const CollectionFile& collectionFile(int targets) {
  static std::map<int, std::unique_ptr<CollectionFile>> files;
  auto& file = files[targets];
  if (!file) {
    file = std::make_unique<CollectionFile>();
    file->path = "/tmp/recognition_bench_" + std::to_string(targets) + ".ztc";
    const velmar::TargetCollectionWriter writer = randomCollection(targets);
    const std::vector<unsigned char> bytes =
        velmar::TargetCollectionWriter::compress(writer.encode().bytes);
    std::FILE* handle = std::fopen(file->path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), handle);
    std::fclose(handle);
  }
  return *file;
}

void BM_LoadCollection(benchmark::State& state) {
  const CollectionFile& file = collectionFile(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    velmar::TempDecompressedFile decompressed(file.path);
    velmar::ZTC collection;
    velmar::readTargetCollection(decompressed.stream(), collection);
    if (!collection.isLoaded()) state.SkipWithError("collection did not load");
    benchmark::DoNotOptimize(collection.forest->descriptors.data());
  }
}
BENCHMARK(BM_LoadCollection)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// A loaded collection, queries made from stored descriptors with some bits flipped, and the
// target of each query's exact nearest neighbour.
struct VoteScene {
  velmar::ZTC collection;
  std::vector<unsigned char> queries;
  std::vector<int> exactTarget;
};

const VoteScene& voteScene(int targets) {
  static std::map<int, std::unique_ptr<VoteScene>> scenes;
  auto& scene = scenes[targets];
  if (scene) return *scene;
  scene = std::make_unique<VoteScene>();
  velmar::TempDecompressedFile decompressed(collectionFile(targets).path);
  velmar::readTargetCollection(decompressed.stream(), scene->collection);
  const auto& models = scene->collection.models;
  std::mt19937 generator(5);
  std::uniform_int_distribution<int> target(0, targets - 1);
  std::uniform_int_distribution<int> row(0, kDescriptorsPerTarget - 1);
  std::bernoulli_distribution flip(kQueryBitFlipRate);
  for (int q = 0; q < kQueryCount; ++q) {
    const unsigned char* source =
        models[static_cast<std::size_t>(target(generator))].descriptors.row(row(generator));
    for (int b = 0; b < kDescriptorBytes; ++b) {
      unsigned char byte = source[b];
      for (int bit = 0; bit < 8; ++bit) {
        if (flip(generator)) byte ^= static_cast<unsigned char>(1u << bit);
      }
      scene->queries.push_back(byte);
    }
  }
  for (int q = 0; q < kQueryCount; ++q) {
    int best = 1 << 30;
    int bestTarget = -1;
    for (std::size_t k = 0; k < models.size(); ++k) {
      for (int r = 0; r < models[k].descriptors.height; ++r) {
        int distance = 0;
        for (int b = 0; b < kDescriptorBytes; ++b) {
          distance += __builtin_popcount(
              scene->queries[static_cast<std::size_t>(q * kDescriptorBytes + b)] ^
              models[k].descriptors.row(r)[b]);
        }
        if (distance < best) {
          best = distance;
          bestTarget = static_cast<int>(k);
        }
      }
    }
    scene->exactTarget.push_back(bestTarget);
  }
  return *scene;
}

void BM_ForestVote(benchmark::State& state) {
  const VoteScene& scene = voteScene(static_cast<int>(state.range(0)));
  const velmar::RandomForestZTMT& forest = *scene.collection.forest;
  for (auto _ : state) {
    std::vector<int32_t> votes =
        forest.voteTargets(scene.queries.data(), kQueryCount, kDescriptorBytes);
    benchmark::DoNotOptimize(votes.data());
  }
  // Recall@1: the target most trees vote for, query by query, is the exact neighbour's.
  int hits = 0;
  for (int q = 0; q < kQueryCount; ++q) {
    const std::vector<int32_t> votes =
        forest.voteTargets(scene.queries.data() + q * kDescriptorBytes, 1, kDescriptorBytes);
    int best = -1;
    int32_t most = 0;
    for (std::size_t k = 0; k < votes.size(); ++k) {
      if (votes[k] > most) most = votes[k], best = static_cast<int>(k);
    }
    hits += best == scene.exactTarget[static_cast<std::size_t>(q)] ? 1 : 0;
  }
  state.counters["recall_at_1"] = static_cast<double>(hits) / kQueryCount;
  state.counters["queries"] = kQueryCount;
}
BENCHMARK(BM_ForestVote)->Arg(1000)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
// FLANN's LSH index over the same descriptors, one nearest neighbour per query.
void BM_Peer_ForestVoteFlannLsh(benchmark::State& state) {
  const VoteScene& scene = voteScene(static_cast<int>(state.range(0)));
  const auto& models = scene.collection.models;
  std::vector<int> targetOfRow;
  cv::Mat stored;
  for (std::size_t k = 0; k < models.size(); ++k) {
    const cv::Mat rows(models[k].descriptors.height, kDescriptorBytes, CV_8U,
                       models[k].descriptors.data);
    stored.push_back(rows);
    targetOfRow.insert(targetOfRow.end(), static_cast<std::size_t>(rows.rows), static_cast<int>(k));
  }
  cv::flann::Index index(stored, cv::flann::LshIndexParams(12, 20, 2), cvflann::FLANN_DIST_HAMMING);
  const cv::Mat queries(kQueryCount, kDescriptorBytes, CV_8U,
                        const_cast<unsigned char*>(scene.queries.data()));
  cv::Mat indices;
  cv::Mat distances;
  for (auto _ : state) {
    index.knnSearch(queries, indices, distances, 1, cv::flann::SearchParams());
    benchmark::DoNotOptimize(indices.data);
  }
  int hits = 0;
  for (int q = 0; q < kQueryCount; ++q) {
    const int row = indices.at<int>(q, 0);
    if (row >= 0 && targetOfRow[static_cast<std::size_t>(row)] ==
                        scene.exactTarget[static_cast<std::size_t>(q)])
      ++hits;
  }
  state.counters["recall_at_1"] = static_cast<double>(hits) / kQueryCount;
  state.counters["queries"] = kQueryCount;
}
BENCHMARK(BM_Peer_ForestVoteFlannLsh)->Arg(1000)->Unit(benchmark::kMicrosecond);
#endif

// ---------------------------------------------------------------------------------------
// Two-nearest matching: 384 queries x 1,024 train rows; the argument is the row width.

constexpr int kMatchQueries = 384;
constexpr int kMatchTrainRows = 1024;

velmar::Layer<unsigned char> randomRows(int rows, int bytes, uint32_t seed) {
  velmar::Layer<unsigned char> layer(bytes, rows);
  std::mt19937 generator(seed);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < bytes; ++i) layer.row(r)[i] = static_cast<unsigned char>(generator());
  }
  return layer;
}

void BM_MatchTwoNearest(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0));
  const velmar::Layer<unsigned char> query = randomRows(kMatchQueries, bytes, 1);
  const velmar::Layer<unsigned char> train = randomRows(kMatchTrainRows, bytes, 2);
  std::vector<std::vector<velmar::PointMatch>> out;
  for (auto _ : state) {
    velmar::matchTwoNearest(query, train, out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["distances"] = static_cast<double>(kMatchQueries) * kMatchTrainRows;
}
BENCHMARK(BM_MatchTwoNearest)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);

#ifdef VELMAR_HAVE_OPENCV
void BM_Peer_MatchTwoNearestBruteForce(benchmark::State& state) {
  const int bytes = static_cast<int>(state.range(0));
  const velmar::Layer<unsigned char> query = randomRows(kMatchQueries, bytes, 1);
  const velmar::Layer<unsigned char> train = randomRows(kMatchTrainRows, bytes, 2);
  const cv::Mat queryMat(kMatchQueries, bytes, CV_8U, const_cast<unsigned char*>(query.data));
  const cv::Mat trainMat(kMatchTrainRows, bytes, CV_8U, const_cast<unsigned char*>(train.data));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<std::vector<cv::DMatch>> out;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);  // like for like: ours runs on the calling thread
  for (auto _ : state) {
    matcher.knnMatch(queryMat, trainMat, out, 2);
    benchmark::DoNotOptimize(out.data());
  }
  cv::setNumThreads(threads);
  state.counters["distances"] = static_cast<double>(kMatchQueries) * kMatchTrainRows;
}
BENCHMARK(BM_Peer_MatchTwoNearestBruteForce)->Arg(32)->Arg(64)->Unit(benchmark::kMicrosecond);
#endif

// ---------------------------------------------------------------------------------------
// Recognition of one 640 x 480 frame against collections of 1, 100 and 1,000 targets cut from
// the photographs (windows of random place and size, rescaled to 240 x 180); target 0, in
// every collection, is shown in the frame, turned and tilted. One iteration is the whole-image
// recognition the recogniser runs: frame features, forest vote, verification of the best
// candidates. Collections and the frame are made once, outside the timed loop.
constexpr int kPhotoTargetWidth = 240;
constexpr int kPhotoTargetHeight = 180;
constexpr int kSceneWidth = 640;
constexpr int kSceneHeight = 480;

std::vector<velmar::Layer<unsigned char>> photoTargets(int count) {
  const char* photos[] = {"motorcycle_left.png",  "astronaut.png", "camera.png",  "rocket.jpg",
                          "motorcycle_right.png", "coffee.png",    "chelsea.png", "brick.png",
                          "gravel.png",           "grass.png"};
  std::vector<velmar::Layer<unsigned char>> greys;
  for (const char* name : photos) {
    greys.push_back(bench::photo(name, true));
  }
  std::mt19937 generator(23);
  std::uniform_real_distribution<double> fraction(0.35, 0.7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<velmar::Layer<unsigned char>> targets;
  for (int k = 0; k < count; ++k) {
    const velmar::Layer<unsigned char>& photo = greys[static_cast<std::size_t>(k) % greys.size()];
    const double share = fraction(generator);
    const int width = static_cast<int>(photo.width * share);
    const int height = std::min(photo.height, width * 3 / 4);
    const int x0 = static_cast<int>(unit(generator) * (photo.width - width));
    const int y0 = static_cast<int>(unit(generator) * (photo.height - height));
    velmar::Layer<unsigned char> crop(width, height);
    for (int y = 0; y < height; ++y) {
      std::copy(photo.row(y0 + y) + x0, photo.row(y0 + y) + x0 + width, crop.row(y));
    }
    velmar::Layer<unsigned char> scaled;
    velmar::resize(crop, scaled, kPhotoTargetWidth, kPhotoTargetHeight);
    targets.push_back(scaled);
  }
  return targets;
}

struct RecognitionScene {
  std::shared_ptr<velmar::ZTC> collection = std::make_shared<velmar::ZTC>();
  velmar::KeyFrame frame;
  zentavio::sdk::CameraFrameMetadata metadata{
      60.0f, {kSceneWidth, kSceneHeight}, zentavio::sdk::CameraPosition::Back, 2, 0};
};

// Target 0 seen through a homography (turned by 0.2 rad, foreshortened) on a smooth
// background, with mild noise.
velmar::Layer<unsigned char> sceneFrame(const velmar::Layer<unsigned char>& target) {
  const double angle = 0.2;
  const double scale = 1.3;
  const double h[9] = {scale * std::cos(angle),
                       -scale * std::sin(angle),
                       170.0,
                       scale * std::sin(angle),
                       scale * std::cos(angle),
                       95.0,
                       0.0004,
                       -0.0002,
                       1.0};
  // Inverse by the adjugate.
  const double inverse[9] = {
      h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
      h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
      h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]};
  std::mt19937 generator(3);
  std::normal_distribution<double> noise(0.0, 2.0);
  velmar::Layer<unsigned char> frame(kSceneWidth, kSceneHeight);
  for (int y = 0; y < kSceneHeight; ++y) {
    for (int x = 0; x < kSceneWidth; ++x) {
      double value = 100.0 + 50.0 * std::sin(x * 0.011) * std::cos(y * 0.017);
      const double w = inverse[6] * x + inverse[7] * y + inverse[8];
      const double tx = (inverse[0] * x + inverse[1] * y + inverse[2]) / w;
      const double ty = (inverse[3] * x + inverse[4] * y + inverse[5]) / w;
      if (tx >= 0 && ty >= 0 && tx < kPhotoTargetWidth - 1 && ty < kPhotoTargetHeight - 1) {
        const int x0 = static_cast<int>(tx);
        const int y0 = static_cast<int>(ty);
        const double fx = tx - x0;
        const double fy = ty - y0;
        value = (1 - fy) * ((1 - fx) * target.row(y0)[x0] + fx * target.row(y0)[x0 + 1]) +
                fy * ((1 - fx) * target.row(y0 + 1)[x0] + fx * target.row(y0 + 1)[x0 + 1]);
      }
      frame.row(y)[x] =
          static_cast<unsigned char>(std::clamp(std::lround(value + noise(generator)), 0L, 255L));
    }
  }
  return frame;
}

const RecognitionScene& recognitionScene(int targets) {
  static std::map<int, std::unique_ptr<RecognitionScene>> scenes;
  auto& scene = scenes[targets];
  if (scene) return *scene;
  scene = std::make_unique<RecognitionScene>();
  const std::vector<velmar::Layer<unsigned char>> images = photoTargets(targets);
  if (images.empty()) return *scene;
  velmar::TargetCollectionWriter writer;
  for (int k = 0; k < targets; ++k) {
    writer.targets.push_back(writer.targetFromImage("photo" + std::to_string(k),
                                                    images[static_cast<std::size_t>(k)], 200, {}));
  }
  velmar::engineRandomEngine().seed(2024);
  writer.buildForest();
  const std::vector<unsigned char> bytes = writer.encode().bytes;
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  velmar::readTargetCollection(stream, *scene->collection);
  scene->frame.level(0).im = sceneFrame(images[0]);
  velmar::CameraModel_<float> camera;
  camera.setFromFrameMetadata(kSceneWidth, kSceneHeight, scene->metadata);
  scene->frame.setCameraModel(camera);
  return *scene;
}

void BM_RecognizeFrame(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  const RecognitionScene& scene = recognitionScene(targets);
  if (!scene.collection->isLoaded()) {
    state.SkipWithError("the photographs or the collection could not be read");
    return;
  }
  velmar::BaseClassification classification;
  const velmar::Layer<unsigned char> noMask;
  std::vector<velmar::RecognitionResult> results;
  for (auto _ : state) {
    results.clear();
    velmar::engineRandomEngine().seed(1);
    classification.recognize(scene.collection, scene.frame, results, noMask, 1, scene.metadata, 0);
    benchmark::DoNotOptimize(results.data());
  }
  // Crops of one photograph overlap: a larger collection may hold another view of the shown
  // region, and finding that one instead of target 0 is a recognition too.
  state.counters["recognised"] = results.empty() ? 0 : 1;
  state.counters["shown_target"] =
      !results.empty() && results[0].model->info.name == "photo0" ? 1 : 0;
  state.counters["candidates"] = scene.collection->header.maxCandidates;
}
BENCHMARK(BM_RecognizeFrame)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// One recognition pass of the service over a 640 x 480 grey camera frame with a 100-target
// collection active and trackers running (the tracking mask is read). Inside each pass, while
// it holds its mask, the update thread's hand-over of the next mask is counted: warm, the two
// mask buffers alternate and the hand-over allocates nothing.
void BM_RecognizerPass(benchmark::State& state) {
  const RecognitionScene& scene = recognitionScene(100);
  if (!scene.collection->isLoaded()) {
    state.SkipWithError("the photographs or the collection could not be read");
    return;
  }
  auto manager = std::make_shared<velmar::MapManagerImpl>();
  manager->addDataset(1, scene.collection);
  manager->activateDataset(1);
  auto recognizer = std::make_shared<velmar::RecognizerService>(manager);
  const velmar::Layer<unsigned char>& image = scene.frame.level(0).im;
  zentavio::sdk::CameraFrame cameraFrame(
      1, 0, scene.metadata,
      {zentavio::sdk::CameraFramePlane(image.data, image.width * image.height, 1, -1)});
  zentavio::sdk::ManagedCameraFrame managed(cameraFrame);
  managed.retainData();
  recognizer->setCameraFrame(managed);
  velmar::SharedTrackingImage& shared = velmar::sharedTrackingImage();
  {
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    shared.image.assign(image.width, image.height, nullptr, 0, velmar::BufferType::Grey);
  }
  const std::vector<velmar::TrackedTargetState> trackers;
  long handOverAllocations = 0;
  recognizer->passObserver = [&](const velmar::KeyFrame&) {
    const long before = threadHeapAllocations();
    recognizer->resetTargetList(trackers, true);
    handOverAllocations += threadHeapAllocations() - before;
  };
  recognizer->resetTargetList(trackers, true);
  for (int warm = 0; warm < 3; ++warm) velmar::RecognizerService::queueRecognition(recognizer, true);
  handOverAllocations = 0;
  long passAllocations = 0;
  for (auto _ : state) {
    velmar::engineRandomEngine().seed(1);
    const long before = threadHeapAllocations();
    velmar::RecognizerService::queueRecognition(recognizer, true);
    passAllocations += threadHeapAllocations() - before;
  }
  state.counters["handover_allocations"] =
      benchmark::Counter(static_cast<double>(handOverAllocations), benchmark::Counter::kAvgIterations);
  state.counters["pass_allocations"] =
      benchmark::Counter(static_cast<double>(passAllocations), benchmark::Counter::kAvgIterations);
  std::lock_guard<std::recursive_mutex> guard(shared.mutex);
  shared.image = velmar::Image<unsigned char>();
}
BENCHMARK(BM_RecognizerPass)->Unit(benchmark::kMillisecond);

#ifdef VELMAR_HAVE_PHONE_SEQUENCES

// The tool's three phone sequences, rendered and passed through the H.264 round trip once per
// run, with the tool's targets, backgrounds and noise seeds.
struct PhoneSequence {
  std::string name;
  std::vector<velmar::Layer<unsigned char>> frames;
  std::string targetPath;
  velmar::Layer<unsigned char> target;
  double focal = 0.0;
  bool made = false;
};

const PhoneSequence& phoneSequence(std::size_t index) {
  static const char* const kTargets[] = {"motorcycle_right.png", "astronaut.png", "chelsea.png"};
  static const char* const kBackgrounds[] = {"coffee.png", "rocket.jpg", "camera.png"};
  static std::map<std::size_t, PhoneSequence> made;
  static struct Work {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("recognition_bench_phone_" + std::to_string(::getpid()));
    ~Work() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } work;
  auto found = made.find(index);
  if (found != made.end()) return found->second;
  PhoneSequence& sequence = made[index];
  const std::vector<tracking_accuracy::SequenceSpec> specs = tracking_accuracy::makePhoneSequences();
  if (index >= specs.size() || index >= std::size(kTargets)) return sequence;
  tracking_accuracy::SequenceRun run;
  run.spec = specs[index];
  run.targetPhoto = std::filesystem::path(VELMAR_PHOTOS_DIR) / kTargets[index];
  run.backgroundPhoto = std::filesystem::path(VELMAR_PHOTOS_DIR) / kBackgrounds[index];
  run.noiseSeed = 1000u * static_cast<unsigned>(tracking_accuracy::makeSequences().size() + index);
  std::error_code ignored;
  std::filesystem::create_directories(work.path, ignored);
  std::vector<tracking_accuracy::FrameTruth> truths;
  std::filesystem::path targetPath;
  std::string reason;
  if (!tracking_accuracy::makeFrames(run, work.path, sequence.frames, truths, sequence.target,
                                     targetPath, reason)) {
    std::fprintf(stderr, "cannot make %s: %s\n", run.spec.name.c_str(), reason.c_str());
    return sequence;
  }
  sequence.name = run.spec.name;
  sequence.targetPath = targetPath.string();
  sequence.focal = tracking_accuracy::SequenceRenderer(sequence.target, sequence.target).focal();
  sequence.made = true;
  return sequence;
}

double medianOf(std::vector<double> values) {
  if (values.empty()) return 0.0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// One compressed handheld phone sequence (0 slow approach, 1 handheld sway, 2 out of view and
// back) replayed frame by frame through the engine service as the tracking accuracy tool
// drives it: lock-step frames, recognition on the delivering thread, one thread in all. The
// iteration time is the whole replay's; the counters give milliseconds per frame (median and
// mean) of the frames that came while nothing was tracked (the recogniser searches) and of
// those that came while a tracker followed the target (engine seed 1 in every iteration).
void BM_PhoneSequenceReplay(benchmark::State& state) {
  const PhoneSequence& sequence = phoneSequence(static_cast<std::size_t>(state.range(0)));
  if (!sequence.made) {
    state.SkipWithError("the phone sequence could not be made");
    return;
  }
  state.SetLabel(sequence.name);
  std::vector<double> searching, tracking;
  for (auto _ : state) {
    std::vector<std::unique_ptr<tracking_accuracy::TrackingMethod>> methods =
        tracking_accuracy::makeTrackingMethods();
    tracking_accuracy::TrackingMethod& engine = *methods.front();
    if (!engine.start(sequence.targetPath, sequence.target, sequence.focal, 1)) {
      state.SkipWithError("the engine cannot start on the target");
      return;
    }
    double replay = 0.0;
    bool tracked = false;
    for (std::size_t i = 0; i < sequence.frames.size(); ++i) {
      const tracking_accuracy::FrameOutcome outcome =
          engine.process(sequence.frames[i], static_cast<int>(i));
      (tracked ? tracking : searching).push_back(outcome.milliseconds);
      replay += outcome.milliseconds;
      tracked = outcome.reported;
    }
    state.SetIterationTime(replay / 1000.0);
  }
  state.counters["searching_ms_median"] = medianOf(searching);
  state.counters["tracking_ms_median"] = medianOf(tracking);
  const auto mean = [](const std::vector<double>& values) {
    double sum = 0.0;
    for (const double value : values) sum += value;
    return values.empty() ? 0.0 : sum / static_cast<double>(values.size());
  };
  state.counters["searching_ms_mean"] = mean(searching);
  state.counters["tracking_ms_mean"] = mean(tracking);
  state.counters["searching_frames"] = benchmark::Counter(static_cast<double>(searching.size()),
                                                          benchmark::Counter::kAvgIterations);
  state.counters["tracking_frames"] = benchmark::Counter(static_cast<double>(tracking.size()),
                                                         benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PhoneSequenceReplay)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

#endif

// The forests' descriptor distance (the engine's one population-count path) over 1,024 pairs
// of 256- and 512-bit descriptors; the peer is the forest's earlier word loop.
template <int Words>
uint32_t earlierWordDistance(const uint32_t* a, const uint32_t* b) {
  uint32_t sum = 0;
  for (int i = 0; i < Words; i += 2) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, sizeof(x));
    std::memcpy(&y, b + i, sizeof(y));
    sum += static_cast<uint32_t>(__builtin_popcountll(x ^ y));
  }
  return sum;
}

std::vector<uint32_t> randomDescriptorWords(std::size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<uint32_t> words(count);
  for (uint32_t& word : words) word = static_cast<uint32_t>(generator());
  return words;
}

template <class Distance>
void runDistances(benchmark::State& state, Distance distance) {
  const int words = static_cast<int>(state.range(0));
  constexpr std::size_t kPairs = 1024;
  const std::vector<uint32_t> a = randomDescriptorWords(kPairs * words, 1);
  const std::vector<uint32_t> b = randomDescriptorWords(kPairs * words, 2);
  for (auto _ : state) {
    uint32_t total = 0;
    for (std::size_t i = 0; i < kPairs; ++i) {
      total += distance(a.data() + i * words, b.data() + i * words, words);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kPairs);
}

void BM_ForestDistance(benchmark::State& state) {
  runDistances(state, [](const uint32_t* a, const uint32_t* b, int words) {
    return words == 8 ? velmar::RandomForest::distance256(a, b)
                      : velmar::RandomForest::distance512(a, b);
  });
}
BENCHMARK(BM_ForestDistance)->Arg(8)->Arg(16);

void BM_Peer_ForestDistanceEarlierLoop(benchmark::State& state) {
  runDistances(state, [](const uint32_t* a, const uint32_t* b, int words) {
    return words == 8 ? earlierWordDistance<8>(a, b) : earlierWordDistance<16>(a, b);
  });
}
BENCHMARK(BM_Peer_ForestDistanceEarlierLoop)->Arg(8)->Arg(16);

// Packing the 32-byte descriptors of 1,000 map points into forest words, as a map collection's
// training does; the peer is its earlier byte-at-a-time loop.
std::vector<std::vector<unsigned char>> pointDescriptors() {
  std::mt19937 generator(5);
  std::vector<std::vector<unsigned char>> descriptors(1000, std::vector<unsigned char>(32));
  for (auto& descriptor : descriptors) {
    for (unsigned char& byte : descriptor) byte = static_cast<unsigned char>(generator());
  }
  return descriptors;
}

void BM_PackDescriptorWords(benchmark::State& state) {
  const std::vector<std::vector<unsigned char>> descriptors = pointDescriptors();
  std::vector<uint32_t> words;
  words.reserve(descriptors.size() * 8);
  for (auto _ : state) {
    words.clear();
    for (const auto& descriptor : descriptors) {
      velmar::appendDescriptorWords(descriptor.data(), descriptor.size(), words);
    }
    benchmark::DoNotOptimize(words.data());
  }
}
BENCHMARK(BM_PackDescriptorWords);

void BM_Peer_PackDescriptorWordsByteAtATime(benchmark::State& state) {
  const std::vector<std::vector<unsigned char>> descriptors = pointDescriptors();
  std::vector<uint32_t> words;
  words.reserve(descriptors.size() * 8);
  std::vector<unsigned char> pending;
  pending.reserve(4);
  for (auto _ : state) {
    words.clear();
    for (const auto& descriptor : descriptors) {
      for (unsigned char byte : descriptor) {
        pending.push_back(byte);
        if (pending.size() == 4) {
          words.push_back(static_cast<uint32_t>(pending[0]) << 24 |
                          static_cast<uint32_t>(pending[1]) << 16 |
                          static_cast<uint32_t>(pending[2]) << 8 |
                          static_cast<uint32_t>(pending[3]));
          pending.clear();
        }
      }
    }
    benchmark::DoNotOptimize(words.data());
  }
}
BENCHMARK(BM_Peer_PackDescriptorWordsByteAtATime);

}  // namespace

BENCHMARK_MAIN();
