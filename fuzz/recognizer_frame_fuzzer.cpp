// Camera frames from callers, in memory, through the recogniser's frame preparation: colour
// space, frame size, field of view or intrinsics, tracking mask and each plane's size and
// steps come from the input unchecked (zero, negative, huge, inconsistent). Every plane is a
// buffer of exactly its stated size (none for a negative one), so a read past it is caught,
// and the buffers are freed when the delivery ends, as the platform's are, so a pass that
// still reads them is caught too. Passes run synchronously on this thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/frame/shared_tracking_image.h"
#include "engine/recognition/jpeg_encoder.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/map_manager.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"
#include "fuzz/camera_frame_description.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/target_build_budget.h"
#include "sdk/core/types/camera_frame.h"

namespace {

using velmar::fuzz::CameraFrameDescription;
using velmar::fuzz::CameraFramePlaneDescription;

// Inputs past these are passed over: they only slow the search down. 2^21 pixels still holds
// the 1921 x 1081 frames that the largest reduction step needs; the plane budget holds a few
// padded planes of that size or rows with steps of megabytes.
constexpr int64_t kMaxFramePixels = int64_t{1} << 21;
constexpr int64_t kMaxPlaneBytes = int64_t{64} << 20;
constexpr int64_t kMaxMaskPixels = int64_t{1} << 20;

// One dataset, active under id 1, with fixed answers; `texturePass`: its targets need the
// texture pass.
class SingleDatasetManager : public velmar::MapManager {
 public:
  SingleDatasetManager(std::shared_ptr<velmar::DatasetBase> dataset, int recognitionKind,
                       bool texturePass)
      : dataset_(std::move(dataset)),
        recognitionKind_(recognitionKind),
        texturePass_(texturePass) {}

  std::map<int, std::shared_ptr<velmar::DatasetBase>> activeDatasets() override {
    return {{1, dataset_}};
  }
  std::shared_ptr<velmar::DatasetBase> dataset(int id) override {
    return id == 1 ? dataset_ : nullptr;
  }
  velmar::ReturnStatus activateDataset(int) override { return {false, "not supported"}; }
  velmar::ReturnStatus deactivateDataset(int) override { return {false, "not supported"}; }
  velmar::ReturnStatus destroyDataset(int) override { return {false, "not supported"}; }
  void createMapCollection(int) override {}
  velmar::ReturnStatus addDataset(int, const std::shared_ptr<velmar::DatasetBase>&) override {
    return {false, "not supported"};
  }
  velmar::ReturnStatus changeDatasetPropertiesForTarget(
      int, const velmar::TargetTrackingProperties&,
      std::function<void(bool, bool)> done) override {
    if (done) done(false, false);
    return {false, "not supported"};
  }
  velmar::TargetTrackingProperties targetProperties(int, const std::string& name) override {
    velmar::TargetTrackingProperties properties;
    properties.targetName = name;
    properties.recognitionKind = recognitionKind_;
    return properties;
  }
  velmar::ReturnStatus resetExtendedCollection(int) override {
    return {false, "not supported"};
  }
  bool isTargetExtended(int, const std::string&) override { return false; }
  bool isPyramidRequired(int, const std::string&) override { return texturePass_; }
  bool mapHasEdgeModel(int, const std::string&) override { return false; }
  velmar::TargetInfo targetInformation(int, const std::string&) override { return {}; }
  std::shared_ptr<velmar::MapCollection> extendedCollection(int) override { return nullptr; }
  std::array<bool, 3> activeKindFlags() override { return {false, texturePass_, false}; }

 private:
  std::shared_ptr<velmar::DatasetBase> dataset_;
  int recognitionKind_;
  bool texturePass_;
};

// A dataset that is loaded and holds no targets: the pass prepares its key frame and stops.
class EmptyLoadedDataset : public velmar::DatasetBase {
 public:
  bool isLoaded() const override { return true; }
  int32_t version() const override { return 60; }
  int64_t size() const override { return 0; }
  void collectTargetInfos(velmar::DatasetDescription&) const override {}
  std::vector<std::string> targetNames() const override { return {}; }
  int32_t kind() const override { return kImageTargetKind; }
};

// Built once, at the small working size, then only read, as a loaded classification is.
std::shared_ptr<velmar::ZTMTClassification> oneTargetClassification() {
  static const std::shared_ptr<velmar::ZTMTClassification> classification = [] {
    const zentavio::common_code::FreeImageUser imageLibrary;
    std::vector<unsigned char> jpeg;
    if (!velmar::encodeJpeg(velmar::fuzz::classificationTargetImage(), jpeg)) std::abort();
    std::istringstream stream(std::string(jpeg.begin(), jpeg.end()));
    auto built = std::make_shared<velmar::ZTMTClassification>();
    if (!built->loadFromImageSource({&stream, "target", 100}) || !built->isLoaded()) std::abort();
    return built;
  }();
  return classification;
}

std::shared_ptr<velmar::DatasetBase> makeDataset(CameraFrameDescription::DatasetKind kind) {
  switch (kind) {
    case CameraFrameDescription::kPreparationOnly:
      return std::make_shared<EmptyLoadedDataset>();
    case CameraFrameDescription::kTargetCollection: {
      auto collection = std::make_shared<velmar::ZTC>();
      collection->headerRead = true;
      collection->targetsRead = true;
      return collection;
    }
    case CameraFrameDescription::kMap:
    case CameraFrameDescription::kMapWithImage: {
      auto maps = std::make_shared<velmar::MapCollection>();
      maps->mapAt(static_cast<std::size_t>(maps->addMap())).setEnabled(true);
      return maps;
    }
    case CameraFrameDescription::kClassification:
      return oneTargetClassification();
    case CameraFrameDescription::kDatasetKinds:
      break;
  }
  std::abort();
}

// Cycles through the input's remaining bytes across planes and mask.
class PixelSource {
 public:
  PixelSource(const uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  void fill(unsigned char* destination, std::size_t count) {
    if (count == 0) return;  // an empty plane or mask row may have no pointer
    if (size_ == 0) {
      std::memset(destination, 0, count);
      return;
    }
    while (count > 0) {
      const std::size_t step = std::min(count, size_ - position_);
      std::memcpy(destination, bytes_ + position_, step);
      destination += step;
      count -= step;
      position_ = (position_ + step) % size_;
    }
  }

 private:
  const uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velmar::fuzz::useSmallWorkingSize();
  (void)oneTargetClassification();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const CameraFrameDescription description = CameraFrameDescription::decode(input);
  if (description.width > 0 && description.height > 0 &&
      int64_t{description.width} * description.height > kMaxFramePixels) {
    return 0;
  }
  int64_t planeBytes = 0;
  for (const CameraFramePlaneDescription& plane : description.planes) {
    if (plane.dataSize > 0) planeBytes += plane.dataSize;
  }
  if (planeBytes > kMaxPlaneBytes) return 0;
  if (int64_t{description.maskWidth} * description.maskHeight > kMaxMaskPixels) return 0;
  PixelSource pixels(input.rest(), input.restSize());

  // One recogniser for the run, as the engine keeps one: building its feature detector takes
  // a tenth of a second under the sanitizers. Everything a pass reads is set anew here.
  static const std::shared_ptr<velmar::RecognizerService> recognizer =
      std::make_shared<velmar::RecognizerService>(nullptr);
  const bool mapWantsImage = description.datasetKind == CameraFrameDescription::kMapWithImage;
  recognizer->mapManager = std::make_shared<SingleDatasetManager>(
      makeDataset(description.datasetKind), mapWantsImage ? 2 : 1,
      description.has(CameraFrameDescription::kTexturePass));
  recognizer->passCounter = 0;
  recognizer->setHDRecognition(description.has(CameraFrameDescription::kHdRecognition));
  recognizer->setLowPowerMode(description.has(CameraFrameDescription::kLowPower));
  const bool trackersActive = description.has(CameraFrameDescription::kTrackersActive);
  {
    velmar::SharedTrackingImage& shared = velmar::sharedTrackingImage();
    std::lock_guard<std::recursive_mutex> guard(shared.mutex);
    shared.image = trackersActive
                       ? velmar::Image<unsigned char>(description.maskWidth, description.maskHeight)
                       : velmar::Image<unsigned char>();
    for (int row = 0; row < shared.image.height; ++row) {
      pixels.fill(shared.image.row(row), static_cast<std::size_t>(shared.image.width));
    }
  }
  recognizer->resetTargetList({}, trackersActive);

  // The delivery: platform planes, the frame handed over, retained bytes copied at its end.
  {
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<zentavio::sdk::CameraFramePlane> planes;
    for (const CameraFramePlaneDescription& plane : description.planes) {
      const std::size_t bytes = plane.dataSize > 0 ? static_cast<std::size_t>(plane.dataSize) : 0;
      buffers.push_back(std::make_unique_for_overwrite<unsigned char[]>(bytes));
      pixels.fill(buffers.back().get(), bytes);
      planes.emplace_back(plane.nullData ? nullptr : buffers.back().get(), plane.dataSize,
                          plane.pixelStride, plane.rowStride);
    }
    const zentavio::sdk::Size<int> frameSize(description.width, description.height);
    const auto position = zentavio::sdk::CameraPosition::Back;
    const zentavio::sdk::CameraFrameMetadata metadata =
        description.has(CameraFrameDescription::kIntrinsics)
            ? zentavio::sdk::CameraFrameMetadata(
                  zentavio::sdk::CameraIntrinsics(
                      description.distortionModel, {description.principalX, description.principalY},
                      {description.focalX, description.focalY},
                      std::vector<double>(description.coefficients.begin(),
                                          description.coefficients.end())),
                  frameSize, position, description.colorSpace, 0)
            : zentavio::sdk::CameraFrameMetadata(description.fieldOfView, frameSize, position,
                                                 description.colorSpace, 0);
    zentavio::sdk::ManagedCameraFrame frame(zentavio::sdk::CameraFrame(1, 0, metadata, planes));
    if (description.has(CameraFrameDescription::kRetained)) frame.retainData();
    recognizer->setCameraFrame(frame);
    frame.lock();
    frame.copyRetainedData();
    frame.unlock();
  }

  velmar::RecognizerService::queueRecognition(recognizer, true);
  if (description.has(CameraFrameDescription::kSecondPass)) {
    velmar::RecognizerService::queueRecognition(recognizer, true);
  }
  if (recognizer->busy.load()) std::abort();  // a pass that returned must not stay busy
  // Empties the results, as the engine does after every frame, so the run does not gather them.
  velmar::InternalStats::StatsCollection statistics;
  recognizer->collectStatistics(statistics);
  return 0;
}
