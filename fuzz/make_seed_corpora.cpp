// Writes the seed corpora of the fuzz targets with the engine's own writers:
//   make_seed_corpora OUTPUT_DIR
// gives OUTPUT_DIR/<target>/<seed> for every target. Every seed starts with the control bytes
// its target reads first (record selector and template form, decode mode, frame sizes).
#include <FreeImage.h>
#include <minizip/zip.h>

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
#include <tuple>
#include <utility>
#include <vector>

#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/map/edge_model.h"
#include "engine/map/map_guards.h"
#include "engine/map/mesh.h"
#include "engine/neuralnet/network.h"
#include "engine/recognition/jpeg_encoder.h"
#include "engine/recognition/map_collection.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_collection_writer.h"
#include "fuzz/camera_frame_description.h"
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

// Offsets of the directory records of a zip archive, and of its end record.
std::vector<std::size_t> zipDirectoryRecords(const Bytes& bytes) {
  std::vector<std::size_t> records;
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 1 && bytes[at + 3] == 2) {
      records.push_back(at);
    }
  }
  return records;
}

std::size_t zipEndRecord(const Bytes& bytes) {
  for (std::size_t at = bytes.size() - 22 + 1; at-- > 0;) {
    if (bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == 5 && bytes[at + 3] == 6) {
      return at;
    }
  }
  throw std::runtime_error("no end record in a seed archive");
}

// Damaged forms of a sound archive of at least two entries, each a new kind of input for
// the readers: its second directory record's signature flipped, and its end record counting
// one record less than there are.
std::vector<std::pair<std::string, Bytes>> damagedDirectories(const Bytes& archive) {
  const std::vector<std::size_t> records = zipDirectoryRecords(archive);
  if (records.size() < 2) throw std::runtime_error("a seed archive has fewer than two entries");
  Bytes flipped = archive;
  flipped[records[1]] = 'Q';
  Bytes fewer = archive;
  const std::size_t end = zipEndRecord(archive);
  fewer[end + 8] = static_cast<unsigned char>(fewer[end + 8] - 1);
  fewer[end + 10] = static_cast<unsigned char>(fewer[end + 10] - 1);
  return {{"record_signature_flipped", flipped}, {"end_record_counting_fewer", fewer}};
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
    if (zipDirectoryRecords(streams[i].second).size() < 2) continue;
    for (const auto& [name, bytes] : damagedDirectories(streams[i].second)) {
      writeSeed(folder, streams[i].first + "_" + name, {static_cast<unsigned char>(i), 0}, bytes);
    }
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
  // Bytes the decoder passes over between segments, put before the frame marker of the
  // progressive JPEG: junk, fill bytes, a stuffed zero and a restart marker. One of them
  // declares a frame beyond the limits behind the junk.
  const unsigned char progressive[] = {0xff, 0xc2};
  const auto frame = std::search(colourJpeg.begin(), colourJpeg.end(), progressive, progressive + 2);
  if (frame == colourJpeg.end()) throw std::runtime_error("no progressive frame in the seed JPEG");
  const auto at = frame - colourJpeg.begin();
  Bytes junk = colourJpeg;
  junk.insert(junk.begin() + at, {0x41, 0xff, 0xff, 0xff, 0x00, 0xff, 0xd3});
  writeSeed(folder, "progressive_jpeg_junk_before_frame", {0}, junk);
  Bytes huge = junk;
  const std::size_t frameAt = static_cast<std::size_t>(at) + 7;
  huge[frameAt + 5] = 0xff;  // 65535 rows
  huge[frameAt + 6] = 0xdc;
  huge[frameAt + 7] = 0xff;  // 65500 columns
  huge[frameAt + 8] = 0xdc;
  writeSeed(folder, "progressive_jpeg_junk_before_huge_frame", {0}, huge);
  writeSeed(folder, "progressive_jpeg_junk_before_huge_frame_file", {2}, huge);
  Bytes emptySegment = huge;  // found by fuzzing: a segment length of 0 skips only itself
  emptySegment[4] = 0;
  emptySegment[5] = 0;
  writeSeed(folder, "progressive_jpeg_empty_segment_before_huge_frame", {0}, emptySegment);
}

// A collection in the target-collection file form, as the LZMA-compressed tar.
Bytes targetCollectionFile() {
  velmar::TargetCollectionWriter writer;
  writer.maxKeyPoints = 12;
  writer.header.collectionName = "seed";
  writer.targets.push_back(
      writer.targetFromImage("t0", rectangles(64, 48, velmar::BufferType::Grey, 10), 100, {}));
  velmar::engineRandomEngine().seed(7);
  writer.buildForest();
  return velmar::TargetCollectionWriter::compress(writer.encode().bytes);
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
  // A target count that fits the data at 8 bytes a row, followed by zeros (rows of empty
  // names): far more targets than the data can hold when written.
  const velmar::EncodedCollection encoded = bare.encode();
  const std::size_t countAt = encoded.endOf("target count") - 4;
  Bytes zeros(encoded.bytes.begin(), encoded.bytes.begin() + static_cast<std::ptrdiff_t>(countAt));
  const uint32_t count = 1u << 15;
  for (int i = 0; i < 4; ++i) zeros.push_back(static_cast<unsigned char>(count >> (8 * i)));
  zeros.resize(zeros.size() + 8 * count, 0);
  writeSeed(folder, "count_beyond_data_lzma", {1}, velmar::TargetCollectionWriter::compress(zeros));
}

// A map collection of `maps` maps of a few key frames observing a grid of points; `edges`
// gives the first map an edge model, `sameDescriptor` gives every point one descriptor.
// An edge model with every part: four samples on a textured triangle's edges, a viewpoint
// table, a small network (7 -> 4, identity) and an ignore mask shared by two texture ids.
std::shared_ptr<velmar::EdgeModel> fullEdgeModel() {
  auto model = std::make_shared<velmar::EdgeModel>();
  for (int i = 0; i < 4; ++i) {
    auto sample = std::make_shared<velmar::EdgeTrackingPoint>();
    sample->worldPos = TooN::makeVector(0.05f * static_cast<float>(i), 0.0f, 0.0f);
    sample->worldLineDirection = TooN::makeVector(0.01f, 0.0f, 0.0f);
    sample->score = static_cast<float>(4 - i);
    model->lineModel.push_back(sample);
  }
  model->updateScale();

  auto mesh = std::make_shared<velmar::Mesh>();
  for (const auto& corner : {TooN::makeVector(0.0f, 0.0f, 0.0f), TooN::makeVector(0.2f, 0.0f, 0.0f),
                             TooN::makeVector(0.0f, 0.2f, 0.0f)}) {
    velmar::Vertex vertex;
    vertex.position = corner;
    mesh->vertices.push_back(vertex);
  }
  velmar::Polygon face;
  face.vertexIndices = {0, 1, 2};
  face.texCoordIndices = {0, 1, 2};
  mesh->faces.push_back(face);
  velmar::SubMeshData part;
  part.faceIndices = {0};
  part.textureId = 1;
  part.indivTexCoords = {{0, TooN::makeVector(0.0f, 0.0f, 0.0f)},
                         {1, TooN::makeVector(1.0f, 0.0f, 0.0f)},
                         {2, TooN::makeVector(0.0f, 1.0f, 0.0f)}};
  mesh->subMeshes.push_back(part);
  velmar::Texture texture;
  texture.name = "checker";
  texture.diffuseTexImage = velmar::Layer<unsigned char>(4, 4, nullptr, velmar::BufferType::Rgba);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 16; ++x) texture.diffuseTexImage.row(y)[x] = ((x / 4 + y) % 2) ? 220 : 30;
  }
  mesh->textures[1] = texture;
  mesh->updateScale();
  mesh->updateRenderBuffers();
  model->mesh = mesh;

  model->edgeVisibilityLut = std::make_shared<velmar::EdgeVisibilityLut>();
  model->edgeVisibilityLut->entries.push_back(
      {TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.0f, 0.0f, 1.0f)), {1, 1, 0, 1}});
  model->edgeVisibilityLut->entries.push_back(
      {TooN::SE3<float>(TooN::SO3<float>(), TooN::makeVector(0.5f, 0.0f, 1.0f)), {0, 1, 1, 1}});
  model->edgeVisibilityLut->rebuild();

  std::vector<Variant> pairs;
  const auto add = [&](const std::string& key, int value) {
    Variant pair;
    pair.setArray(std::vector<Variant>{Variant(key), Variant(value)});
    pairs.push_back(pair);
  };
  add("Nlayers", 1);
  add("OutputLayer", 0);
  add("Layer0", 0);
  add("Activation0", 0);
  add("in_size0", 7);
  add("out_size0", 4);
  SerializerCache cache;
  std::vector<float> parameters(7 * 4 + 4);
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    parameters[i] = 0.1f * static_cast<float>(static_cast<int>(i % 7) - 3);
  }
  std::vector<Variant> entries(1);
  variantFromFloatVector(parameters, entries[0], cache);
  VariantMap dictionary;
  dictionary["metaInfo"].setArray(pairs);
  dictionary["networkParams"].setArray(entries);
  auto network = std::make_shared<MiniDNN::Network>();
  network->deserialize(dictionary, cache);
  model->edgeVisibilityNet = std::make_shared<velmar::EdgeVisibilityNet>();
  model->edgeVisibilityNet->network = network;
  model->edgeVisibilityNet->numOutputFlags = 4;
  model->edgeVisibilityNet->normalizationMean = {0, 0, 1, 0, 0, 0, 50};
  model->edgeVisibilityNet->normalizationStddev = {1, 1, 1, 1, 1, 1, 10};

  auto mask = std::make_shared<velmar::Layer<bool>>(4, 4, nullptr, 0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) mask->row(y)[x] = x == y;
  }
  model->texIgnoreMap = {{1, mask}, {2, mask}};
  return model;
}

std::shared_ptr<velmar::MapCollection> seedMapCollection(int maps, bool edges,
                                                         bool sameDescriptor = false,
                                                         bool fullEdges = false) {
  auto collection = std::make_shared<velmar::MapCollection>();
  std::mt19937 generator(static_cast<uint32_t>(maps));
  for (int m = 0; m < maps; ++m) {
    velmar::Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
    velmar::MapWriter writer(map);
    std::vector<velmar::MapPoint> points;
    for (int i = 0; i < 6; ++i) {
      velmar::MapPoint point;
      point.setWorldPos(TooN::makeVector(0.1f * static_cast<float>(i % 3), 0.2f * static_cast<float>(i / 3),
                                         2.0f + 0.01f * static_cast<float>(i)));
      point->descriptor.resize(32);
      for (auto& byte : point->descriptor) {
        byte = sameDescriptor ? 0x5a : static_cast<unsigned char>(generator());
      }
      points.push_back(point);
    }
    map.addMapPoints(points);
    for (int k = 0; k < 2; ++k) {
      velmar::KeyFrame keyFrame;
      keyFrame.setCamFromWorld(TooN::SE3<float>(TooN::makeVector(0.0f, 0.1f * static_cast<float>(k), 0.0f, 0.0f, 0.0f, 0.0f)));
      map.addKeyFrame(keyFrame);
      std::vector<velmar::Observation> observations;
      for (std::size_t i = 0; i < points.size(); ++i) {
        velmar::Measurement measurement;
        measurement.rootPos = TooN::makeVector(10.0f * static_cast<float>(i) + static_cast<float>(k), 5.0f * static_cast<float>(k));
        measurement.level = static_cast<int>(i % 3);
        observations.emplace_back(keyFrame, points[i], measurement);
      }
      map.addObservations(observations);
    }
    if (edges && m == 0) {
      map.setEdgeModel(fullEdges ? fullEdgeModel() : std::make_shared<velmar::EdgeModel>());
    }
  }
  return collection;
}

// The collection of seedMapCollection as the resource loader saves it.
Bytes savedMaps(int maps, bool edges, const fs::path& scratch, bool sameDescriptor = false,
                bool fullEdges = false) {
  const auto collection = seedMapCollection(maps, edges, sameDescriptor, fullEdges);
  const std::string path = (scratch / "seed.zto").string();
  if (!velmar::DovrelIrResourceLoader::saveDataset(collection, path)) {
    throw std::runtime_error("saving the seed map collection failed");
  }
  Bytes bytes = fileBytes(path);
  fs::remove(path);
  return bytes;
}

// One saved map whose stored forest claims 2^31 - 1 trees over the descriptors it holds.
Bytes savedMapClaimingHugeTreeCount(const fs::path& scratch) {
  const auto collection = seedMapCollection(1, false);
  {
    velmar::MapWriter writer(collection->currentMap());
    collection->currentMap().pruneUnobserved();  // builds the forest, as saving does
  }
  const std::string path = (scratch / "seed_huge_tree_count.zto").string();
  ZipBinOutputStream output(path);
  Variant root;
  root.setObject(*collection, output.cache());
  Variant& forest =
      root.members()["maps"].asArray().at(0).members()["forest"].members()["forest"];
  forest.setArray({Variant(0x7FFFFFFFu)});
  forest.setElementPrototype(Variant(0u));
  if (!output.write(root)) {
    throw std::runtime_error("writing the map with a huge tree count failed");
  }
  Bytes bytes = fileBytes(path);
  fs::remove(path);
  return bytes;
}

void savedMapSeeds(const fs::path& folder, const fs::path& scratch) {
  // Control byte: edge models supported.
  writeSeed(folder, "one_map", {0}, savedMaps(1, false, scratch));
  writeSeed(folder, "two_maps", {1}, savedMaps(2, false, scratch));
  writeSeed(folder, "edge_model", {0}, savedMaps(1, true, scratch));
  writeSeed(folder, "edge_model_supported", {1}, savedMaps(1, true, scratch));
  writeSeed(folder, "object_model_supported", {1}, savedMaps(1, true, scratch, false, true));
  writeSeed(folder, "huge_tree_count", {0}, savedMapClaimingHugeTreeCount(scratch));
  writeSeed(folder, "same_descriptor", {0}, savedMaps(2, false, scratch, true));
  for (const auto& [name, bytes] : damagedDirectories(savedMaps(2, false, scratch))) {
    writeSeed(folder, name, {0}, bytes);
  }
  // Empty map records: a map each for 13 bytes of the "maps" entry.
  {
    Variant emptyRecord;
    emptyRecord.setCompound({});
    VariantMap members;
    members["forest"].setCompound({});
    members["maps"].setArray(std::vector<Variant>(4096, emptyRecord));
    members["majorTree"].setCompound({});
    Variant root;
    root.setCompound(members);
    const std::string path = (scratch / "seed_empty_maps.zto").string();
    if (!ZipBinOutputStream(path).write(root)) throw std::runtime_error("empty maps seed failed");
    writeSeed(folder, "empty_map_records", {0}, fileBytes(path));
    fs::remove(path);
  }
}

// Object models as saved maps, led by the camera size and pose-distance bytes: the network
// path, the viewpoint-table path (network dropped) and the renderer path (both dropped).
void objectModelSeeds(const fs::path& folder, const fs::path& scratch) {
  const Bytes control = {3, 2, 40};
  for (int dropped = 0; dropped < 3; ++dropped) {
    const auto collection = seedMapCollection(1, true, false, true);
    {
      velmar::Map& map = collection->mapAt(0);
      velmar::MapWriter writer(map);
      const std::shared_ptr<velmar::EdgeModel> model = map.edgeModel();
      if (dropped >= 1) model->edgeVisibilityNet.reset();
      if (dropped >= 2) model->edgeVisibilityLut.reset();
    }
    const std::string path = (scratch / "seed_object_model.zto").string();
    if (!velmar::DovrelIrResourceLoader::saveDataset(collection, path)) {
      throw std::runtime_error("saving the object model seed failed");
    }
    const char* const names[] = {"network", "viewpoint_table", "renderer"};
    writeSeed(folder, names[dropped], control, fileBytes(path));
    fs::remove(path);
  }
}

// JSON-lines orientation series: readings, blank lines, and damaged lines of each kind.
void orientationSeriesSeeds(const fs::path& folder) {
  const std::vector<std::pair<std::string, std::string>> series = {
      {"two_readings", "[0, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n\n[16, 1, 2, 3, 4, 5, 6, 7, 8, 9.5]\n"},
      {"crlf", "[0, 1, 0, 0, 0, 1, 0, 0, 0, 1]\r\n[33, 0, 1, 0, -1, 0, 0, 0, 0, 1]\r\n"},
      {"backwards", "[5, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n[4, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n"},
      {"nested", "[[[[0]]], 1, 0, 0, 0, 1, 0, 0, 0, 1]\n"},
      {"object", "{\"t\": [0, 1, 0, 0, 0, 1, 0, 0, 0, 1]}\n"},
      {"huge_number", "[1e400, 1, 0, 0, 0, 1, 0, 0, 0, 1]\n"}};
  for (const auto& [name, text] : series) writeSeed(folder, name, {}, Bytes(text.begin(), text.end()));
}

// A YUV4MPEG2 clip of `frames` flat 4:2:0 frames, the simplest video the camera demuxes.
Bytes y4mClip(int width, int height, int frames) {
  const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                             " F25:1 Ip A1:1 C420jpeg\n";
  Bytes bytes(header.begin(), header.end());
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  for (int k = 0; k < frames; ++k) {
    const std::string marker = "FRAME\n";
    bytes.insert(bytes.end(), marker.begin(), marker.end());
    for (std::size_t i = 0; i < plane; ++i) bytes.push_back(static_cast<unsigned char>(i * 7 + k * 40));
    bytes.insert(bytes.end(), plane / 2, 128);
  }
  return bytes;
}

Bytes jpeg(const velmar::Layer<unsigned char>& image);

// VELMAR_CAMERA choices: control byte (bit 0: images, higher bits: options), then a video file,
// or two 16-bit lengths and three images.
void cameraSeeds(const fs::path& folder) {
  writeSeed(folder, "video_y4m", {0}, y4mClip(32, 24, 3));
  writeSeed(folder, "video_y4m_loop_fov", {8}, y4mClip(18, 10, 2));
  const Bytes first = encode(rectangles(64, 48, velmar::BufferType::Rgb, 1), FIF_PNG, PNG_DEFAULT);
  const Bytes second = jpeg(rectangles(128, 96, velmar::BufferType::Rgb, 2));
  const Bytes third = encode(rectangles(33, 25, velmar::BufferType::Grey, 3), FIF_PNG, PNG_DEFAULT);
  Bytes images = {static_cast<unsigned char>(first.size()), static_cast<unsigned char>(first.size() >> 8),
                  static_cast<unsigned char>(second.size()),
                  static_cast<unsigned char>(second.size() >> 8)};
  images.insert(images.end(), first.begin(), first.end());
  images.insert(images.end(), second.begin(), second.end());
  images.insert(images.end(), third.begin(), third.end());
  writeSeed(folder, "images", {1}, images);
  writeSeed(folder, "images_fps", {7}, images);
}

// A zip archive of the entries, deflated, written with minizip.
Bytes zipArchive(const std::vector<std::pair<std::string, Bytes>>& entries, const fs::path& scratch) {
  const std::string path = (scratch / "seed_images.zip").string();
  zipFile archive = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) throw std::runtime_error("cannot create " + path);
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            Z_DEFLATED, 6) != ZIP_OK ||
        zipWriteInFileInZip(archive, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK ||
        zipCloseFileInZip(archive) != ZIP_OK) {
      zipClose(archive, nullptr);
      throw std::runtime_error("cannot write zip entry " + name);
    }
  }
  if (zipClose(archive, nullptr) != ZIP_OK) throw std::runtime_error("cannot close " + path);
  Bytes bytes = fileBytes(path);
  fs::remove(path);
  return bytes;
}

Bytes jpeg(const velmar::Layer<unsigned char>& image) {
  Bytes bytes;
  if (!velmar::encodeJpeg(image, bytes) || bytes.empty()) throw std::runtime_error("JPEG encoding failed");
  return bytes;
}

// Target images: two JPEGs and a transparent PNG, with metadata naming one as a cylinder.
Bytes targetImageArchive(const fs::path& scratch) {
  const std::string metadata = R"({"targets": [
      {"name": "Poster", "path": "images/poster.jpg", "height": 120},
      {"name": "Can", "path": "can.jpg", "type": "Cylinder", "circumference": {"base": 31.5, "top": 30}},
      {"name": "Badge", "path": "badge.png", "height": -3, "type": 7}]})";
  return zipArchive({{"images/poster.jpg", jpeg(rectangles(64, 48, velmar::BufferType::Rgb, 20))},
                     {"can.jpg", jpeg(rectangles(36, 64, velmar::BufferType::Grey, 21))},
                     {"badge.png", encode(rectangles(40, 40, velmar::BufferType::Rgba, 22), FIF_PNG, PNG_DEFAULT)},
                     {".metadata", Bytes(metadata.begin(), metadata.end())}},
                    scratch);
}

// Hostile forms of the image archive: two records naming one entry's data, metadata nested
// deeper than the JSON parser allows, and damaged directories.
std::vector<std::pair<std::string, Bytes>> hostileImageArchives(const fs::path& scratch) {
  const Bytes image = jpeg(rectangles(64, 48, velmar::BufferType::Rgb, 31));
  Bytes shared = zipArchive({{"a.jpg", image}, {"a.jpg", image}}, scratch);
  const std::vector<std::size_t> records = zipDirectoryRecords(shared);
  std::copy_n(shared.begin() + static_cast<std::ptrdiff_t>(records[0] + 42), 4,
              shared.begin() + static_cast<std::ptrdiff_t>(records[1] + 42));
  const std::string nested = "{\"targets\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::vector<std::pair<std::string, Bytes>> archives = {
      {"records_sharing_an_image", shared},
      {"metadata_nested_too_deeply",
       zipArchive({{"a.jpg", image}, {".metadata", Bytes(nested.begin(), nested.end())}}, scratch)}};
  for (auto& damaged : damagedDirectories(targetImageArchive(scratch))) {
    archives.push_back(std::move(damaged));
  }
  return archives;
}

void targetFileSeeds(const fs::path& folder, const fs::path& scratch) {
  // Control byte: cylinders allowed.
  writeSeed(folder, "collection_lzma", {0}, targetCollectionFile());
  writeSeed(folder, "image_archive", {1}, targetImageArchive(scratch));
  writeSeed(folder, "image_archive_no_cylinders", {0}, targetImageArchive(scratch));
  writeSeed(folder, "jpeg", {0}, jpeg(rectangles(64, 48, velmar::BufferType::Rgb, 23)));
  writeSeed(folder, "png", {0}, encode(rectangles(48, 64, velmar::BufferType::Grey, 24), FIF_PNG, PNG_DEFAULT));
  for (const auto& [name, bytes] : hostileImageArchives(scratch)) writeSeed(folder, name, {1}, bytes);
}

void targetImageSeeds(const fs::path& folder, const fs::path& scratch) {
  // Modes: 0 zip archive, 1 image file, 2 image stream, 3 stream into a classification (two
  // bytes of physical height follow; a mode of 128 and above names the target).
  writeSeed(folder, "archive", {0}, targetImageArchive(scratch));
  writeSeed(folder, "jpeg_file", {1}, jpeg(rectangles(50, 120, velmar::BufferType::Grey, 25)));
  writeSeed(folder, "png_file", {1}, encode(rectangles(33, 21, velmar::BufferType::Rgba, 26), FIF_PNG, PNG_DEFAULT));
  writeSeed(folder, "jpeg_stream", {2}, jpeg(rectangles(64, 48, velmar::BufferType::Rgb, 27)));
  writeSeed(folder, "png_stream", {2}, encode(rectangles(300, 40, velmar::BufferType::Grey, 28), FIF_PNG, PNG_DEFAULT));
  writeSeed(folder, "classification", {3, 120, 0}, jpeg(rectangles(64, 48, velmar::BufferType::Grey, 29)));
  writeSeed(folder, "named_classification", {131, 0xFF, 0xFF}, encode(rectangles(48, 48, velmar::BufferType::Rgb, 30), FIF_PNG, PNG_DEFAULT));
  for (const auto& [name, bytes] : hostileImageArchives(scratch)) writeSeed(folder, name, {0}, bytes);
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

// The pixel rows of an image, each padded with zeros to `rowStride` bytes (the last row too).
Bytes paddedRows(const velmar::Layer<unsigned char>& image, int rowStride) {
  const int rowBytes = image.width * image.channels;
  Bytes bytes;
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* row = image.pixelAddress(0, y);
    bytes.insert(bytes.end(), row, row + rowBytes);
    bytes.insert(bytes.end(), static_cast<std::size_t>(rowStride - rowBytes), 0);
  }
  return bytes;
}

// Valid frames as a platform delivers them: packed and padded grey, NV12 with its luma and
// interleaved chroma planes, RGB and RGBA, with a field of view or intrinsics, with a tracking
// mask, one large enough for the strongest reduction; the plane bytes follow each description.
void recognizerFrameSeeds(const fs::path& folder) {
  using velmar::fuzz::CameraFrameDescription;
  using velmar::fuzz::CameraFramePlaneDescription;
  using Kind = CameraFrameDescription::DatasetKind;
  const uint8_t hd = CameraFrameDescription::kHdRecognition;
  const uint8_t retained = CameraFrameDescription::kRetained;
  auto frame = [](uint8_t controls, Kind kind, int8_t colorSpace, int width, int height) {
    CameraFrameDescription description;
    description.controls = controls;
    description.datasetKind = kind;
    description.colorSpace = colorSpace;
    description.width = width;
    description.height = height;
    return description;
  };
  auto write = [&](const std::string& name, const CameraFrameDescription& description,
                   const Bytes& pixels) { writeSeed(folder, name, description.encode(), pixels); };

  {  // grey, packed, preparation only
    CameraFrameDescription grey = frame(hd | retained, Kind::kPreparationOnly, 2, 64, 48);
    grey.planes = {{64 * 48, 1, -1, false}};
    write("grey_packed", grey, paddedRows(rectangles(64, 48, velmar::BufferType::Grey, 40), 64));
  }
  {  // grey with padded rows, searched for collection targets over two passes
    CameraFrameDescription grey = frame(hd | retained | CameraFrameDescription::kSecondPass,
                                        Kind::kTargetCollection, 2, 65, 33);
    grey.planes = {{80 * 33, 1, 80, false}};
    write("grey_padded_collection", grey,
          paddedRows(rectangles(65, 33, velmar::BufferType::Grey, 41), 80));
  }
  {  // NV12: luma plane and half-size interleaved chroma, a map to localise
    CameraFrameDescription nv12 = frame(hd | retained, Kind::kMap, 3, 96, 64);
    nv12.planes = {{96 * 64, 1, 96, false}, {96 * 32, 2, 96, false}};
    Bytes pixels = paddedRows(rectangles(96, 64, velmar::BufferType::Grey, 42), 96);
    pixels.resize(pixels.size() + 96 * 32, 128);
    write("nv12_map", nv12, pixels);
  }
  {  // RGB with padded rows and radial-tangential intrinsics, trackers masking the frame, texture
     // pass
    CameraFrameDescription rgb =
        frame(hd | retained | CameraFrameDescription::kIntrinsics |
                  CameraFrameDescription::kTrackersActive | CameraFrameDescription::kTexturePass,
              Kind::kTargetCollection, 5, 50, 40);
    rgb.distortionModel = 2;
    rgb.focalX = rgb.focalY = 45.0f;
    rgb.principalX = 25.0f;
    rgb.principalY = 20.0f;
    rgb.coefficients = {0.05f, -0.01f, 0.001f, 0.002f};
    rgb.maskWidth = 100;
    rgb.maskHeight = 80;
    rgb.planes = {{152 * 40, 3, 152, false}};
    Bytes pixels = paddedRows(rectangles(50, 40, velmar::BufferType::Rgb, 43), 152);
    const Bytes mask(100 * 80, 0);
    pixels.insert(pixels.begin(), mask.begin(), mask.end());  // the mask is filled first
    write("rgb_padded_intrinsics_mask", rgb, pixels);
  }
  {  // RGBA, packed, low power, a map that keeps the colour image
    CameraFrameDescription rgba =
        frame(hd | retained | CameraFrameDescription::kLowPower, Kind::kMapWithImage, 6, 33, 17);
    rgba.planes = {{33 * 4 * 17, 4, -1, false}};
    write("rgba_map_image", rgba,
          paddedRows(rectangles(33, 17, velmar::BufferType::Rgba, 44), 33 * 4));
  }
  {  // NV12 showing the classification's target on a flat background, two passes, texture pass
    CameraFrameDescription nv12 = frame(
        hd | retained | CameraFrameDescription::kSecondPass | CameraFrameDescription::kTexturePass,
        Kind::kClassification, 3, 160, 120);
    nv12.planes = {{160 * 120, 1, 160, false}, {160 * 60, 2, 160, false}};
    velmar::Layer<unsigned char> luma(160, 120);
    const velmar::Layer<unsigned char> target = velmar::fuzz::classificationTargetImage();
    for (int y = 0; y < luma.height; ++y) {
      for (int x = 0; x < luma.width; ++x) {
        const bool inside = x >= 32 && x < 32 + target.width && y >= 24 && y < 24 + target.height;
        luma.row(y)[x] = inside ? target.row(y - 24)[x - 32] : 128;
      }
    }
    Bytes pixels = paddedRows(luma, 160);
    pixels.resize(pixels.size() + 160 * 60, 128);
    write("nv12_classification", nv12, pixels);
  }
  // Fields of view no camera has, on a frame showing the classification's target: refused.
  for (const auto& [name, degrees] : std::vector<std::pair<std::string, float>>{
           {"negative", -60.0f}, {"half_turn", 180.0f}, {"huge", 1e30f}}) {
    CameraFrameDescription grey = frame(hd | retained, Kind::kClassification, 2, 64, 48);
    grey.fieldOfView = degrees;
    grey.planes = {{64 * 48, 1, -1, false}};
    write("field_of_view_" + name, grey,
          paddedRows(rectangles(64, 48, velmar::BufferType::Grey, 46), 64));
  }
  {  // grey past 1920 x 1080 without HD recognition: reduced to a quarter; rows repeat
    CameraFrameDescription large = frame(retained, Kind::kMap, 2, 1921, 1081);
    large.planes = {{1921 * 1081, 1, 1921, false}};
    write("grey_large_reduced", large,
          paddedRows(rectangles(1921, 24, velmar::BufferType::Grey, 45), 1921));
  }
}

}  // namespace

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A "Content-Type" line and a body; the prefix byte picks the header name's spelling.
void httpResponseSeeds(const fs::path& folder) {
  const std::string multipart =
      "multipart/mixed; boundary=XYZ\n"
      "--XYZ\n"
      "Content-Type: application/json\n"
      "Content-Description: result\n"
      "\n"
      "{\"targets\": [{\"name\": \"poster\", \"height\": 120}]}\n"
      "--XYZ\n"
      "Content-Type: application/octet-stream\n"
      "Content-Description: target\n"
      "Content-Length: 8\n"
      "\n"
      "TWFuTWE=\n"
      "--XYZ--\n";
  writeSeed(folder, "multipart", {0}, textBytes(multipart));
  writeSeed(folder, "multipart_lower_case", {1}, textBytes(multipart));
  writeSeed(folder, "json", {0}, textBytes("application/json; charset=utf-8\n{\"a\": [1, 2.5, \"x\"]}"));
  writeSeed(folder, "html", {1}, textBytes("text/html\n<p>text</p>"));
  writeSeed(folder, "binary", {0}, textBytes("application/octet-stream\n\x01\x02\x03"));
  writeSeed(folder, "no_header", {2}, textBytes("\nbody"));
}

// Cloud-recognition answers: the status choice (odd for recognition), the body kind (0 JSON,
// 1 text, 2 binary), then the body.
void cloudAnswerSeeds(const fs::path& folder) {
  writeSeed(folder, "initialization_ok", {0, 0}, textBytes("{}"));
  writeSeed(folder, "initialization_error", {10, 0},
            textBytes("{\"code\":42,\"reason\":\"r\",\"message\":\"m\",\"cause\":[{\"item\":\"i\","
                      "\"value\":\"v\"},7],\"moreInfo\":\"M\"}"));
  writeSeed(folder, "initialization_html", {16, 1}, textBytes("<html>down</html>"));
  writeSeed(folder, "recognition_targets", {1, 0},
            textBytes("{\"targets\":[{\"name\":\"a\",\"score\":0.5,\"url\":"
                      "\"https://cloud.zentavio.test:8443/t/a\",\"rating\":\"4\","
                      "\"physicalHeight\":120,\"metadata\":{\"k\":[1,2]}},{\"name\":\"b\","
                      "\"score\":0.9,\"url\":\"https://cloud.zentavio.test:8443/t/b\"}]}"));
  writeSeed(folder, "recognition_elsewhere", {1, 0},
            textBytes("{\"targets\":[{\"name\":\"a\",\"url\":\"http://evil.example.com/\"}]}"));
  writeSeed(folder, "recognition_error", {17, 0}, textBytes("{\"error\":\"busy\"}"));
  writeSeed(folder, "target_data", {1, 2}, textBytes("\x89PNG"));
  writeSeed(folder, "nested", {1, 0}, textBytes(std::string(2000, '[') + std::string(2000, ']')));
}

// Raw header lines and dates.
void httpHeaderSeeds(const fs::path& folder) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"server", "Server:   x  \r\n"},
      {"status", "HTTP/1.1 200 OK\r\n"},
      {"blank", "X-Blank:   \r\n"},
      {"date_line", "Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n"},
      {"date", "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"content_type", "content-type: multipart/mixed; boundary=\"XYZ\"\r\n"}};
  for (const auto& [name, line] : lines) writeSeed(folder, name, {}, textBytes(line));
}

void urlSeeds(const fs::path& folder) {
  const std::vector<std::pair<std::string, std::string>> urls = {
      {"https_port_query", "https://cloud.example.com:8443/v4/g?x=1"},
      {"address", "http://8.8.8.8/x"},
      {"user", "ftp://user:secret@files.example.org/a"},
      {"utf8", "https://b\xc3\xbc" "cher.de/\xe4\xbe\x8b"},
      {"private", "http://192.168.1.1/"}};
  for (const auto& [name, url] : urls) writeSeed(folder, name, {}, textBytes(url));
}

// Whole server answers: a control byte (bit 0: through the resource manager, bit 1: half-close),
// the piece size, then the bytes.
void serverTransferSeeds(const fs::path& folder) {
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"octets", "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                 "Content-Length: 5\r\n\r\nhello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"until_close", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>x</p>"},
      {"multipart", "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n"
                    "--B\nContent-Type: application/json\n\n{}\n--B--\n"},
      {"head_cut", "HTTP/1.1 200 OK\r\nContent-Type: appl"},
      {"continue", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\n\r\n"},
      // A folded first header line, after answers with headers: the session and the resource
      // manager live across inputs, and libFuzzer runs the seeds shortest first, so the long
      // body puts this one after them.
      {"folded_first_header",
       "HTTP/1.1 200 OK\r\n : 5\r\n\r\nhello" + std::string(120, '8')}};
  for (const auto& [name, answer] : answers) {
    writeSeed(folder, name + "_session", {0, 4}, textBytes(answer));
    writeSeed(folder, name + "_resources", {3, 0}, textBytes(answer));
  }
}

// "file" URLs: a control byte (bit 0: bytes, else a file; bit 2: the URL after "file:" as
// given, else a path in the fuzzer's folder), then the text.
void fileUrlSeeds(const fs::path& folder) {
  const std::vector<std::tuple<std::string, unsigned char, std::string>> urls = {
      {"small", 1, "small.zip"},     {"small_file", 0, "small.zip?v=1"},
      {"encoded", 1, "%73mall.zip"}, {"large", 1, "large.zip"},
      {"folder", 1, "folder"},       {"fifo", 1, "fifo"},
      {"link", 0, "link"},           {"nul", 1, "small.zip%00.txt"},
      {"absolute", 5, "///dev/null"}, {"short", 5, ""}};
  for (const auto& [name, control, url] : urls) writeSeed(folder, name, {control}, textBytes(url));
}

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
    savedMapSeeds(output / "saved_map_fuzzer", output);
    targetFileSeeds(output / "target_file_fuzzer", output);
    targetImageSeeds(output / "target_image_fuzzer", output);
    recognizerFrameSeeds(output / "recognizer_frame_fuzzer");
    httpResponseSeeds(output / "http_response_fuzzer");
    httpHeaderSeeds(output / "http_header_fuzzer");
    cloudAnswerSeeds(output / "cloud_answer_fuzzer");
    urlSeeds(output / "url_validation_fuzzer");
    objectModelSeeds(output / "object_model_fuzzer", output);
    orientationSeriesSeeds(output / "orientation_series_fuzzer");
    cameraSeeds(output / "camera_fuzzer");
    serverTransferSeeds(output / "server_transfer_fuzzer");
    fileUrlSeeds(output / "resource_file_url_fuzzer");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "make_seed_corpora: %s\n", error.what());
    return 1;
  }
  return 0;
}
