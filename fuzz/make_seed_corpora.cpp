// Writes the seed corpora of the fuzz targets with the engine's own writers:
//   make_seed_corpora OUTPUT_DIR
// gives OUTPUT_DIR/<target>/<seed> for every target. Every seed starts with the control bytes
// its target reads first (record selector and template form, decode mode, frame sizes).
#include <FreeImage.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/recognition/target_collection_writer.h"
#include "fuzz/persisted_records.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

void writeSeed(const fs::path& folder, const std::string& name, const Bytes& prefix,
               const Bytes& body) {
  fs::create_directories(folder);
  std::ofstream file(folder / name, std::ios::binary);
  file.write(reinterpret_cast<const char*>(prefix.data()), static_cast<std::streamsize>(prefix.size()));
  file.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  if (!file) throw std::runtime_error("cannot write seed " + (folder / name).string());
}

// A grey or colour image of flat rectangles: corners for the detector, small files.
velmar::Layer<unsigned char> rectangles(int width, int height, int bufferType, uint32_t seed) {
  velmar::Layer<unsigned char> image(width, height, nullptr, bufferType);
  std::mt19937 generator(seed);
  for (int i = 0; i < width * height / 60; ++i) {
    const int x0 = static_cast<int>(generator() % width), y0 = static_cast<int>(generator() % height);
    const int w = 3 + static_cast<int>(generator() % (width / 4 + 1));
    const int h = 3 + static_cast<int>(generator() % (height / 4 + 1));
    const unsigned char value = static_cast<unsigned char>(generator());
    for (int y = y0; y < std::min(height, y0 + h); ++y) {
      for (int x = x0; x < std::min(width, x0 + w); ++x) {
        for (int c = 0; c < image.channels; ++c) image.pixelAddress(x, y)[c] = value + 40 * c;
      }
    }
  }
  return image;
}

Bytes encode(const velmar::Layer<unsigned char>& image, FREE_IMAGE_FORMAT format, int flags) {
  Bytes bytes;
  velmar::BitmapHandle bitmap(velmar::toImageLibraryBitmap(image));
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (bitmap && FreeImage_SaveToMemory(format, bitmap.get(), memory, flags)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (FreeImage_AcquireMemory(memory, &data, &size)) bytes.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  if (bytes.empty()) throw std::runtime_error("image encoding failed");
  return bytes;
}

// The persisted records with some content, in the order of readPersistedRecord's selector
// (the plain tree reads the camera's bytes).
std::vector<std::pair<std::string, Bytes>> recordStreams(
    const std::function<Bytes(const Serializable&)>& write) {
  std::vector<std::pair<std::string, Bytes>> streams;
  velmar::CameraModel camera;
  camera.setIntrinsics(64, 48, {50.0f, 51.0f, 32.0f, 24.0f, 0.05f, -0.01f, 0.001f, 0.002f}, 1);
  streams.emplace_back("tree", write(camera));
  streams.emplace_back("camera_model", write(camera));
  streams.emplace_back("layer_grey", write(rectangles(9, 7, velmar::BufferType::Grey, 1)));
  velmar::Layer<float> depth(5, 3);
  depth.pixelAddress(2, 1)[0] = 1.5f;
  streams.emplace_back("layer_float", write(depth));
  velmar::InterestPoint point;
  point.coordsPixel = {12.5f, 7.25f};
  point.level = 2;
  point.response = 31.0;
  streams.emplace_back("interest_point", write(point));
  streams.emplace_back("point2d", write(velmar::Point2d_<float>(3.5f, -2.0f)));
  velmar::Level level;
  level.im = rectangles(8, 6, velmar::BufferType::Grey, 2);
  level.scaleFactors = {2.0f, 2.0f};
  level.subSampling = 1;
  streams.emplace_back("level", write(level));
  velmar::KeyFrame keyFrame;
  keyFrame.setCameraModel(camera);
  streams.emplace_back("key_frame", write(keyFrame));
  velmar::MapPoint mapPoint;
  mapPoint.setWorldPos(TooN::makeVector(1.0f, 2.0f, 3.0f));
  streams.emplace_back("map_point", write(mapPoint));
  velmar::Measurement measurement;
  measurement.level = 1;
  measurement.desc = {1, 2, 3, 4};
  streams.emplace_back("measurement", write(measurement));
  velmar::MapScales scales;
  scales.xMin = -1.0;
  scales.xMax = 1.0;
  streams.emplace_back("map_scales", write(scales));
  streams.emplace_back("random_forest", write(velmar::RandomForest(velmar::fuzz::kForestDescriptorWords,
                                           velmar::fuzz::kForestTreeCount,
                                           velmar::fuzz::kForestRebuildLimit)));
  return streams;
}

Bytes fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void binaryStreamSeeds(const fs::path& folder) {
  const auto streams = recordStreams([](const Serializable& object) {
    std::stringstream bytes;
    BinaryOutputStream output(bytes);
    if (!output.writeObject(object)) throw std::runtime_error("binary write failed");
    const std::string text = bytes.str();
    return Bytes(text.begin(), text.end());
  });
  for (std::size_t i = 0; i < streams.size(); ++i) {
    writeSeed(folder, streams[i].first, {static_cast<unsigned char>(i), 0}, streams[i].second);
  }
}

void zipBinStreamSeeds(const fs::path& folder, const fs::path& scratch) {
  const std::string path = (scratch / "seed.zip").string();
  const auto streams = recordStreams([&path](const Serializable& object) {
    ZipBinOutputStream output(path);
    if (!output.writeObject(object)) throw std::runtime_error("zip write failed");
    return fileBytes(path);
  });
  for (std::size_t i = 0; i < streams.size(); ++i) {
    writeSeed(folder, streams[i].first, {static_cast<unsigned char>(i), 0}, streams[i].second);
  }
  fs::remove(path);
}

void engineConfigurationSeeds(const fs::path& folder) {
  const char* documents[] = {
      R"({"Version": 1})",
      R"({"Version": 1, "ImageRecognitionConfiguration": {"FIX_SIZE": 480, "ZTC_RECO_THRES": 5},
          "SlamDescriptorTrackerConfiguration": {"KLT_EPSILON": 0.5, "FIXED_MAP_POSE_LOSS_FUNC": 2}})",
      R"({"Version": 2, "CVConfig": null, "ReconstructionConfiguration": {"filterPointsByGrid": true,
          "planeConfidenceThreshFinalHysteresis": 1.5}, "ImageTrackerConfiguration":
          {"COARSEPOINTS": 60, "FINEPOINTS": 100}, "TrevalonConfiguration": {"MAPPING_MATCHING_RATIO": 0.1},
          "LocalizerConfiguration": {"NUMBER_OF_COVISIBLE_KFS": 8}})",
      R"({"ImageRecognitionConfiguration": {"FIX_SIZE": "large"}})",
      R"([1, 2.5e300, -0, "text\u00e9", [[[]]], {"a": {"b": null}}])",
      "null",
  };
  int index = 0;
  for (const char* document : documents) {
    const std::string text(document);
    writeSeed(folder, "document" + std::to_string(index++), {}, Bytes(text.begin(), text.end()));
  }
}

void imageSeeds(const fs::path& folder) {
  const velmar::Layer<unsigned char> grey = rectangles(17, 11, velmar::BufferType::Grey, 3);
  const velmar::Layer<unsigned char> colour = rectangles(13, 9, velmar::BufferType::Rgb, 4);
  const velmar::Layer<unsigned char> alpha = rectangles(7, 5, velmar::BufferType::Rgba, 5);
  const Bytes greyJpeg = encode(grey, FIF_JPEG, JPEG_QUALITYNORMAL);
  const Bytes colourJpeg = encode(colour, FIF_JPEG, JPEG_QUALITYNORMAL | JPEG_PROGRESSIVE);
  const Bytes greyPng = encode(grey, FIF_PNG, PNG_Z_BEST_COMPRESSION);
  const Bytes colourPng = encode(colour, FIF_PNG, PNG_DEFAULT);
  const Bytes alphaPng = encode(alpha, FIF_PNG, PNG_INTERLACED);
  // Modes: 0 colour from memory, 1 grey from memory, 2 from a file.
  writeSeed(folder, "grey_jpeg", {0}, greyJpeg);
  writeSeed(folder, "colour_jpeg_as_grey", {1}, colourJpeg);
  writeSeed(folder, "colour_jpeg_file", {2}, colourJpeg);
  writeSeed(folder, "grey_png_file", {2}, greyPng);
  writeSeed(folder, "colour_png", {0}, colourPng);
  writeSeed(folder, "alpha_png", {1}, alphaPng);
}

void targetCollectionSeeds(const fs::path& folder) {
  velmar::TargetCollectionWriter writer;
  writer.maxKeyPoints = 12;
  writer.header.collectionName = "seed";
  for (int i = 0; i < 2; ++i) {
    const velmar::Layer<unsigned char> image = rectangles(64 + 8 * i, 48, velmar::BufferType::Grey, 10 + i);
    writer.targets.push_back(writer.targetFromImage("t" + std::to_string(i), image, 100 + i,
                                                    i == 0 ? encode(image, FIF_JPEG, JPEG_QUALITYBAD) : Bytes{}));
  }
  velmar::engineRandomEngine().seed(7);
  writer.buildForest();
  const Bytes tar = writer.encode().bytes;
  velmar::TargetCollectionWriter bare = writer;
  bare.tarWrapped = false;
  const Bytes bareBytes = bare.encode().bytes;
  // Modes: 0 the decoded stream from memory, 1 the ".lzma" file.
  writeSeed(folder, "tar", {0}, tar);
  writeSeed(folder, "bare", {0}, bareBytes);
  writeSeed(folder, "tar_lzma", {1}, velmar::TargetCollectionWriter::compress(tar));
  writeSeed(folder, "bare_lzma", {1}, velmar::TargetCollectionWriter::compress(bareBytes));
}

void yuvConversionSeeds(const fs::path& folder) {
  struct Frame {
    int16_t width, height;
  };
  const Frame frames[] = {{1, 1}, {17, 5}, {33, 2}, {64, 48}, {-3, 4}, {0, 9}};
  int index = 0;
  for (const Frame& frame : frames) {
    Bytes prefix = {static_cast<unsigned char>(frame.width), static_cast<unsigned char>(frame.width >> 8),
                    static_cast<unsigned char>(frame.height), static_cast<unsigned char>(frame.height >> 8),
                    3, 1, 9, 0, 4, 0};
    Bytes fill;
    for (int i = 0; i < 97; ++i) fill.push_back(static_cast<unsigned char>(i * 37 + 11));
    writeSeed(folder, "frame" + std::to_string(index++), prefix, fill);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seed_corpora OUTPUT_DIR\n");
    return 2;
  }
  try {
    const fs::path output(argv[1]);
    fs::create_directories(output);
    binaryStreamSeeds(output / "binary_stream_fuzzer");
    zipBinStreamSeeds(output / "zip_bin_stream_fuzzer", output);
    engineConfigurationSeeds(output / "engine_configuration_fuzzer");
    imageSeeds(output / "image_decode_fuzzer");
    targetCollectionSeeds(output / "target_collection_fuzzer");
    yuvConversionSeeds(output / "yuv_conversion_fuzzer");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seed_corpora: %s\n", error.what());
    return 1;
  }
  return 0;
}
