/*
 * Checks the path from encoded target images to a built classification, using JPEGs encoded at run
 * time from seeded synthetic images. Sizes, metadata and names are tested on plain values first;
 * archives written to a scratch folder are then read into models, and models are built into
 * targets with key points, descriptors and forests. Size assertions come before indexing, so a
 * short result ends the test instead of reading past the end. The encoder that supplies the image
 * bytes gets its own round-trip test at the end.
 */
#include "engine/recognition/target_classification.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/recognition/jpeg_encoder.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/target_image_reader.h"

namespace velmar {
namespace {

using recognition_test::writeZip;

std::vector<unsigned char> jpegOf(int width, int height, uint32_t seed) {
  std::vector<unsigned char> bytes;
  EXPECT_TRUE(encodeJpeg(recognition_test::syntheticTargetImage(width, height, seed), bytes));
  return bytes;
}

// A scratch folder removed with its files.
class ScratchFolder {
 public:
  // mkdtemp overwrites the X characters with a unique suffix, so the pattern must be a writable
  // local array and not a string literal.
  ScratchFolder() {
    char pattern[] = "/tmp/target_images_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchFolder() {
    // The error_code overload reports a failed removal through its argument, so the destructor
    // does not throw for it while a test is ending.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // An empty name yields the folder's own path with a trailing slash, which one test uses as a
  // path that is no file.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string text(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An elongated image is sized by its shorter side: 1000 x 300 at 640 gives a height of 400 and a
// width of 1000 * 400 / 300 = 1333. At a ratio of 2, 1000 x 500 still gets the longer side 640 and
// so 640 x 320. A refused size is reported as {0, 0}.
TEST(TargetWorkingSizeTest, LongerSideBecomesFixSizeUnlessElongated) {
  struct Case {
    int width, height, fixSize;
    std::array<int, 2> expected;
  };
  const Case cases[] = {
      {1000, 300, 640, {1333, 400}},
      {640, 480, 640, {640, 480}},
      {300, 400, 640, {480, 640}},
      {300, 1000, 640, {400, 1333}},
      {1000, 500, 640, {640, 320}},
      {100, 100, 800, {800, 800}},
      // Refused: empty, no fix size, a working side beyond the limit.
      {0, 10, 640, {0, 0}},
      {10, 10, 0, {0, 0}},
      {16384, 1, 640, {0, 0}},
      {1, 16384, 640, {0, 0}},
      {100, 100, 9000, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(targetWorkingSize(c.width, c.height, c.fixSize), c.expected)
        << c.width << " x " << c.height << " at " << c.fixSize;
  }
}

TEST(TargetMetadataTest, RecordsTakeTheMembersOfTheExpectedTypes) {
  const std::vector<MetadataRecord> records = parseTargetMetadata(R"({
    // comments are allowed
    "targets": [
      {"name": "Cover", "height": 120, "path": "targets/cover.png"},
      {"name": 7, "height": "120", "type": "Cylinder", "path": "dir.v2/can",
       "circumference": {"base": 10, "top": 8.5}},
      {"height": 0, "type": "cylinder", "path": ["x"], "circumference": {"base": -1, "top": "2"}},
      {"height": -5, "circumference": 3},
      "not an object",
      {}
    ]})");
  // The array has six entries but gives five records: the bare string is dropped, while the empty
  // object keeps a record of defaults at index 4.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].name, "Cover");
  EXPECT_EQ(records[0].height, 120);
  EXPECT_EQ(records[0].path, "cover");
  EXPECT_FALSE(records[0].isCylinder);
  // Wrong types are not converted: the number 7 leaves the name empty and the string "120" leaves
  // the height at -1, yet the other members of the same object are still taken.
  EXPECT_EQ(records[1].name, "");
  EXPECT_EQ(records[1].height, -1);
  EXPECT_TRUE(records[1].isCylinder);
  EXPECT_EQ(records[1].path, "can");
  EXPECT_EQ(records[1].baseCircumference, 10.0);
  EXPECT_EQ(records[1].topCircumference, 8.5);
  EXPECT_FALSE(records[2].isCylinder);  // the type is compared exactly
  EXPECT_EQ(records[2].path, "");
  // Record 2 has a zero height, a negative base and a string top, record 3 a negative height and a
  // circumference that is no object, and record 4 nothing at all. They end at the same defaults.
  for (int r : {2, 3, 4}) {
    EXPECT_EQ(records[r].height, -1) << r;  // unknown, not a made-up scale
    EXPECT_EQ(records[r].baseCircumference, 1.0) << r;
    EXPECT_EQ(records[r].topCircumference, 1.0) << r;
  }

  // The document must be an object whose "targets" member is an array; anything else gives an
  // empty list, not an error.
  for (const char* unusable :
       {"", "not json", "[1, 2]", R"({"targets": {"name": "x"}})", R"({"other": []})"}) {
    EXPECT_TRUE(parseTargetMetadata(unusable).empty()) << unusable;
  }
}

TEST(TargetMetadataTest, ReducedNamesDropFoldersAndTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"images/cover.jpg", "cover"}, {"targets/cover.png", "cover"},
      {"a.b/c.d.jpg", "c.d"},        {"cover", "cover"},
      {"dir.v2/cover", "cover"},     {"", ""}};
  // Only a dot after the last slash starts an extension, so "dir.v2/cover" keeps "cover", and only
  // the last one is cut, so "c.d.jpg" becomes "c.d".
  for (const auto& [path, name] : cases) EXPECT_EQ(reduceTargetName(path), name) << path;
}

// The framework constructs the fixture anew for each test, so archives written by one test are not
// seen by another.
class TargetArchiveTest : public testing::Test {
 protected:
  ScratchFolder folder;
  const std::vector<unsigned char> cover = jpegOf(400, 300, 1);
  const std::vector<unsigned char> can = jpegOf(200, 400, 2);  // half as wide as high
};

// The metadata is the last entry, after the images it describes. "targets/cover.png" still matches
// "images/cover.jpg" because both reduce to "cover"; the text file and the record without an image
// add no model.
TEST_F(TargetArchiveTest, MetadataFindsItsImageEntriesByBaseName) {
  const std::string path = folder.file("targets.zip");
  writeZip(path, {{"images/cover.jpg", text(cover)},
                  {"notes.txt", "not an image"},
                  {"images/can.jpg", text(can)},
                  {"meta/.metadata", R"({"targets": [
                     {"name": "Cover", "height": 120, "path": "targets/cover.png"},
                     {"name": "Can", "type": "Cylinder", "path": "can",
                      "circumference": {"base": 10, "top": 6}},
                     {"name": "Ghost", "path": "missing.png"}]})"}});
  std::vector<Model2d> models;
  ASSERT_TRUE(readZipArchive(path, models));
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]->info.name, "Cover");
  EXPECT_EQ(models[0]->info.physicalHeight, 120);
  EXPECT_EQ(models[0]->info.width, 640);
  EXPECT_EQ(models[0]->info.height, 480);
  EXPECT_EQ(models[0]->info.isCylinder, 0);
  EXPECT_EQ(models[1]->info.name, "Can");
  EXPECT_EQ(models[1]->info.physicalHeight, -1);
  EXPECT_EQ(models[1]->info.isCylinder, 1);
  // Both circumferences come out at half their metadata values, 10 as 5 and 6 as 3, in line with
  // the image's width-to-height ratio of 200 / 400.
  EXPECT_EQ(models[1]->info.baseCircumference, 5.0);
  EXPECT_EQ(models[1]->info.topCircumference, 3.0);
  EXPECT_EQ(models[1]->image.width, 320);
  EXPECT_EQ(models[1]->image.height, 640);
}

TEST_F(TargetArchiveTest, DamageAndOversizedEntriesAreRefused) {
  // Metadata beyond its limit is never inflated; the images are still read.
  const std::string large = folder.file("large_metadata.zip");
  std::string metadata = R"({"targets": [{"name": "Renamed", "path": "cover"}]})";
  // Trailing spaces keep the JSON valid, so only the size, one byte over the limit, can explain
  // why the target keeps its file name instead of "Renamed".
  metadata.resize(kMaxTargetMetadataBytes + 1, ' ');
  writeZip(large, {{"cover.jpg", text(cover)}, {".metadata", metadata}});
  std::vector<Model2d> models;
  ASSERT_TRUE(readZipArchive(large, models));
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]->info.name, "cover");

  // A flipped byte inside the compressed data: the walk ends with an error.
  const std::string damaged = folder.file("damaged.zip");
  writeZip(damaged, {{"a.jpg", text(cover)}, {"b.jpg", text(can)}});
  std::string bytes;
  {
    std::ifstream in(damaged, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // XOR with a non-zero value is certain to change the byte, and the length stays the same, so the
  // offsets stored in the archive still fit.
  bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x5a);
  std::ofstream(damaged, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  models.clear();
  EXPECT_FALSE(readZipArchive(damaged, models));

  // Neither an archive nor an image; a folder; nothing there.
  const std::string plain = folder.file("plain.bin");
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // file is loaded.
  std::ofstream(plain) << "neither";
  ZTMTClassification classification;
  for (const std::string& refused : {plain, folder.file(""), folder.file("absent.zip")}) {
    EXPECT_FALSE(classification.loadFromFile(refused, 1)) << refused;
    EXPECT_FALSE(classification.isLoaded());
  }
}

// Each image of an archive is decoded and built into a target, at a cost by the pixel: an
// archive may decode no more than a pixel budget. Within it every image is read; one image
// beyond it fails the archive.
TEST_F(TargetArchiveTest, ImagesBeyondThePixelBudgetFailTheArchive) {
  const std::string path = folder.file("three.zip");
  writeZip(path, {{"a.jpg", text(cover)}, {"b.jpg", text(can)}, {"c.jpg", text(cover)}});
  // The budget counts pixels of the encoded images, not of their working size: 2 * 120000 + 80000
  // = 320000. With 319999 the first two images use 200000 and the third no longer fits, so the
  // call fails but leaves two models in the vector.
  const uint64_t pixels = 2 * 400 * 300 + 200 * 400;
  for (const auto& [budget, read] :
       std::vector<std::pair<uint64_t, bool>>{{pixels, true}, {pixels - 1, false}}) {
    std::vector<Model2d> models;
    EXPECT_EQ(readZipArchive(path, models, budget), read) << budget;
    EXPECT_EQ(models.size(), read ? 3u : 2u) << budget;
  }
}

TEST(TargetImageSourceTest, AStreamGivesOneNamedTarget) {
  const std::vector<unsigned char> bytes = jpegOf(300, 400, 3);
  std::istringstream stream("skipped" + text(bytes));
  // The prefix is seven bytes long, so the stream stands on the first JPEG byte; reading from the
  // start instead would meet text.
  stream.seekg(7);
  ZTMTClassification classification;
  ASSERT_TRUE(classification.loadFromImageSource({&stream, "poster", 300}));
  ASSERT_EQ(classification.targets.size(), 1u);
  const TargetInfo& info = classification.targets[0].model->info;
  EXPECT_EQ(info.name, "poster");
  EXPECT_EQ(info.physicalHeight, 300);
  EXPECT_EQ(info.width, 480);
  EXPECT_EQ(info.height, 640);

  std::istringstream garbage("not an image");
  // The target of the earlier successful load must be gone after this failure, since loading
  // replaces the content.
  EXPECT_FALSE(classification.loadFromImageSource({&garbage, "x", -1}));
  EXPECT_FALSE(classification.isLoaded());
}

// The shares 12, 4, 2 and 1 add up to 19. For 512 points the lower three round down to 107, 53 and
// 26, and level 0 takes the remaining 326; the planar total of 304 divides evenly.
TEST(TargetClassificationTest, TrackingBudgetsSplitTwelveFourTwoOne) {
  ZTMTClassification classification;
  struct Case {
    bool cylinder;
    std::array<int32_t, 4> budgets;
  };
  for (const Case& c : {Case{true, {326, 107, 53, 26}}, Case{false, {192, 64, 32, 16}}}) {
    const KeypointDetectorSettings settings = classification.trackingDetectorSettings(c.cylinder);
    ASSERT_EQ(settings.levels.size(), 4u);
    for (int level = 0; level < 4; ++level) {
      EXPECT_EQ(settings.levels[level].maxPoints, c.budgets[level]) << c.cylinder << " " << level;
      EXPECT_EQ(settings.levels[level].validationThreshold, 400.0);
    }
  }
}

TEST(TargetClassificationTest, BuildingStopsAtTheFirstCylinderUnlessAllowed) {
  std::vector<Model2d> models(3);
  for (int i = 0; i < 3; ++i) {
    // The heights are 300, 400 and 500 with a different seed each, and the ".png" ending is
    // expected to be gone from the target names.
    ASSERT_TRUE(makeTargetModel(recognition_test::syntheticTargetImage(400, 300 + 100 * i, 10 + i),
                                "t" + std::to_string(i) + ".png", models[i]));
  }
  models[2]->info.isCylinder = 1;
  // Set after the model is made, so the value reaches the build exactly as written here.
  models[2]->info.baseCircumference = 0.75;

  ZTMTClassification planar;
  ASSERT_TRUE(planar.buildClassification(models, 0));
  ASSERT_EQ(planar.targetNames(), (std::vector<std::string>{"t0", "t1"}));

  ZTMTClassification all;
  ASSERT_TRUE(all.buildClassification(models, 1));
  ASSERT_EQ(all.targets.size(), 3u);
  for (const ZTMTTarget& target : all.targets) {
    const Model2dData& model = *target.model;
    SCOPED_TRACE(model.info.name);
    ASSERT_FALSE(target.keyPoints.empty());
    EXPECT_EQ(target.descriptors.height, static_cast<int32_t>(target.keyPoints.size()));
    EXPECT_EQ(target.descriptors.width, 32);
    ASSERT_NE(target.forest, nullptr);
    ASSERT_FALSE(model.keyPoints.empty());
    ASSERT_EQ(model.points.size(), model.keyPoints.size());
    // Normalised coordinates are centred and divided by the longer side: a 640 x 480 model spans x
    // within 0.5 and y within 0.375 either way. The small margin allows for float rounding.
    const float s = static_cast<float>(std::max(model.info.width, model.info.height));
    for (std::size_t k = 0; k < model.keyPoints.size(); ++k) {
      const InterestPoint& point = model.keyPoints[k];
      EXPECT_EQ(point.class_id, -1);
      EXPECT_LE(std::abs(point.coordsNormed[0]), 0.5f * model.info.width / s + 1e-6f);
      EXPECT_LE(std::abs(point.coordsNormed[1]), 0.5f * model.info.height / s + 1e-6f);
    }
  }
  // Planar targets keep z = 1; the cylinder's points lie on its radius.
  EXPECT_TRUE(all.targets[0].cylinderPoints.empty());
  EXPECT_EQ(all.targets[0].model->points[0][2], 1.0f);
  const ZTMTTarget& cylinder = all.targets[2];
  ASSERT_EQ(cylinder.cylinderPoints.size(), cylinder.keyPoints.size());
  // Circumference over 2 pi, about 0.119. The cylinder's axis is z, so the distance from it is the
  // hypotenuse of x and y.
  const float radius = 0.75f / 6.2831855f;
  for (const auto& point : cylinder.cylinderPoints) {
    EXPECT_NEAR(std::hypot(point[0], point[1]), radius, 1e-5f);
    EXPECT_LE(std::abs(point[2]), 1.0f);
  }
  for (const auto& point : cylinder.model->points) {
    EXPECT_NEAR(std::hypot(point[0], point[1]), radius, 1e-5f);
  }
}

TEST(JpegEncoderTest, RoundTripKeepsSizeAndTopRow) {
  for (int channels : {1, 3, 4}) {
    SCOPED_TRACE(channels);
    const int type =
        channels == 1 ? BufferType::Grey : (channels == 3 ? BufferType::Rgb : BufferType::Rgba);
    // Neither 37 nor 21 is a multiple of 8, so the encoder also has to handle partial blocks at
    // the right and bottom edges.
    Layer<unsigned char> layer(37, 21, nullptr, type);
    for (int y = 0; y < layer.height; ++y) {
      // All channels of a pixel get the same value, so the probes below do not depend on channel
      // order. Rows 2 and 18 lie away from the step at row 10, and the tolerance of 8 covers lossy
      // compression.
      for (int x = 0; x < layer.width * channels; ++x) layer.row(y)[x] = y < 10 ? 230 : 20;
    }
    std::vector<unsigned char> bytes;
    ASSERT_TRUE(encodeJpeg(layer, bytes));
    Layer<unsigned char> decoded;
    ASSERT_TRUE(decodeImage(bytes, decoded, true));
    ASSERT_EQ(decoded.width, 37);
    ASSERT_EQ(decoded.height, 21);
    EXPECT_NEAR(decoded.row(2)[5], 230, 8);  // row 0 stays on top
    EXPECT_NEAR(decoded.row(18)[5], 20, 8);
  }
  // Encoding an empty layer counts as success and must clear the bytes left from earlier use.
  std::vector<unsigned char> bytes{1, 2, 3};
  EXPECT_TRUE(encodeJpeg(Layer<unsigned char>(), bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
}  // namespace velmar
