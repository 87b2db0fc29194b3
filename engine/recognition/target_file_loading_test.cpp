// Dataset kinds reached from a path: target images fall back from the collection form to a
// classification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/heap_allocation_test_support.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/recognition/target_collection_writer.h"
#include "engine/recognition/temp_decompressed_file.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"

namespace velmar {
namespace {

using recognition_test::writeZip;

namespace fs = std::filesystem;
using Loader = DovrelIrResourceLoader;

// Path of a photograph of the repository; a missing one fails the test, naming the path.
std::string photo(const std::string& name) {
  const std::string path = photos::photoPath(name);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) ADD_FAILURE() << "cannot read photograph " << path;
  return path;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TargetFileLoadingTest, ImageFormsBecomeClassifications) {
  const fs::path folder =
      fs::temp_directory_path() / ("target_file_loading_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string zipPath = (folder / "targets.zip").string();
  writeZip(zipPath, {{"rocket.jpg", fileBytes(photo("rocket.jpg"))},
                     {"coffee.png", fileBytes(photo("coffee.png"))}});

  std::shared_ptr<DatasetBase> out;
  EXPECT_TRUE(Loader::loadTargetCollectionFile(zipPath, folder.string(), out, 0));
  auto classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_EQ(classification->size(), 2);

  out.reset();
  EXPECT_TRUE(Loader::loadTargetCollectionFile(photo("rocket.jpg"), folder.string(), out, 0));
  classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_EQ(classification->size(), 1);

  // Neither form: false, with the empty classification callers rely on.
  out.reset();
  EXPECT_FALSE(Loader::loadTargetCollectionFile(folder.string(), folder.string(), out, 0));
  classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_FALSE(classification->isLoaded());
  fs::remove_all(folder);
}

uint32_t read32(const std::string& bytes, std::size_t at) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void write32(std::string& bytes, std::size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// Offsets of the archive's directory records.
std::vector<std::size_t> directoryRecords(const std::string& bytes) {
  const std::string signature("PK\x01\x02", 4);
  std::vector<std::size_t> records;
  for (std::size_t at = bytes.find(signature); at != std::string::npos;
       at = bytes.find(signature, at + 1)) {
    records.push_back(at);
  }
  return records;
}

// Hostile image archives through the public entry point, each refused at once where it once
// cost minutes or loaded in part: records that all name one image's data (each was decoded
// and built again), and directories the zip library walks only part of (a flipped record
// signature; an end record counting fewer records than there are, which loaded as a part of
// the targets).
TEST(TargetFileLoadingTest, HostileImageArchivesAreRefused) {
  const fs::path folder =
      fs::temp_directory_path() / ("target_file_hostile_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string rocket = fileBytes(photo("rocket.jpg"));
  const std::string coffee = fileBytes(photo("coffee.png"));
  const std::string soundPath = (folder / "sound.zip").string();
  writeZip(soundPath, {{"a.jpg", rocket}, {"b.png", coffee}, {"c.jpg", rocket}});
  const std::string sound = fileBytes(soundPath);
  const std::vector<std::size_t> records = directoryRecords(sound);
  ASSERT_EQ(records.size(), 3u);
  const std::size_t end = sound.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);

  std::vector<std::pair<std::string, std::string>> cases;
  // The third record names the first entry's data (both are "a.jpg" now).
  const std::string sameNamePath = (folder / "same.zip").string();
  writeZip(sameNamePath, {{"a.jpg", rocket}, {"b.png", coffee}, {"a.jpg", rocket}});
  std::string shared = fileBytes(sameNamePath);
  const std::vector<std::size_t> sharedRecords = directoryRecords(shared);
  ASSERT_EQ(sharedRecords.size(), 3u);
  write32(shared, sharedRecords[2] + 42, read32(shared, sharedRecords[0] + 42));
  cases.emplace_back("two records sharing one image", shared);
  std::string flipped = sound;
  flipped[records[1]] = 'Q';
  cases.emplace_back("a record's signature flipped", flipped);
  std::string fewer = sound;
  fewer[end + 8] = 2;
  fewer[end + 10] = 2;
  cases.emplace_back("the end record counting two of three records", fewer);

  std::shared_ptr<DatasetBase> out;
  ASSERT_TRUE(Loader::loadTargetCollectionFile(soundPath, folder.string(), out, 0));
  ASSERT_EQ(std::dynamic_pointer_cast<ZTMTClassification>(out)->size(), 3);
  const std::string path = (folder / "hostile.zip").string();
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    out.reset();
    EXPECT_FALSE(Loader::loadTargetCollectionFile(path, folder.string(), out, 0));
    const auto classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
    ASSERT_TRUE(classification);
    EXPECT_FALSE(classification->isLoaded());
  }
  fs::remove_all(folder);
}

// Nothing thrown inside a load leaves the entry point: metadata nested deeper than the JSON
// parser's stack limit threw out of loadTargetCollectionFile; it is now metadata that does
// not parse, and the images load without it.
TEST(TargetFileLoadingTest, MetadataNestedTooDeeplyIsIgnored) {
  const fs::path folder =
      fs::temp_directory_path() / ("target_file_nested_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "nested.zip").string();
  const std::string nested =
      "{\"targets\": " + std::string(20000, '[') + std::string(20000, ']') + "}";
  writeZip(path, {{"rocket.jpg", fileBytes(photo("rocket.jpg"))}, {".metadata", nested}});
  std::shared_ptr<DatasetBase> out;
  bool loaded = false;
  EXPECT_NO_THROW(loaded = Loader::loadTargetCollectionFile(path, folder.string(), out, 0));
  EXPECT_TRUE(loaded);
  const auto classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_EQ(classification->size(), 1);
  fs::remove_all(folder);
}

// Collections of a few tens of kilobytes whose data inflates far beyond what a collection of
// that size can hold (a key-point block or an image entry of zeros): refused with their cause
// while little is decoded, whether the header declares the size or not, and at a small cost in
// memory (every byte allocated is counted, which bounds the peak). Before, the image entry's
// 72 MiB were read and the collection reported loaded; a larger one cost gigabytes.
TEST(TargetFileLoadingTest, CollectionsInflatingFarBeyondTheirSizeAreRefusedCheaply) {
  ASSERT_TRUE(heap_allocation_test::installCounter());
  const fs::path folder =
      fs::temp_directory_path() / ("target_file_inflation_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  TargetCollectionWriter writer = recognition_test::smallCollectionWriter(1);
  const std::size_t bombBytes =
      TempDecompressedFile::kDecompressedAllowanceBytes + (std::size_t{8} << 20);
  struct Case {
    std::string name;
    std::vector<CollectionEntry> entries;
  };
  std::vector<Case> kinds;
  kinds.push_back({"key points", {{"target0.kpd", std::vector<unsigned char>(bombBytes, 0)}}});
  kinds.push_back({"image", writer.entries()});
  kinds.back().entries.insert(kinds.back().entries.begin(),
                              {"target0.jpg", std::vector<unsigned char>(bombBytes, 0)});
  for (const Case& kind : kinds) {
    const std::vector<unsigned char> declared =
        TargetCollectionWriter::compress(writer.encode(kind.entries).bytes);
    std::vector<unsigned char> undeclared = declared;
    std::fill(undeclared.begin() + 5, undeclared.begin() + 13, 0xFF);
    using Form = std::tuple<const char*, const std::vector<unsigned char>*, const char*>;
    for (const auto& [form, bytes, cause] :
         {Form{"declared", &declared, "the target collection declares "},
          Form{"undeclared", &undeclared, "the target collection decompresses to more than "}}) {
      SCOPED_TRACE(kind.name + ", " + form);
      const std::string path = (folder / "bomb.wtc").string();
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes->data()),
                 static_cast<std::streamsize>(bytes->size()));
      std::shared_ptr<DatasetBase> out;
      Loader::LoadFailure failure;
      bool loaded = true;
      unsigned long long allocated = 0;
      {
        heap_allocation_test::AllocationScope scope;
        loaded = Loader::loadTargetCollectionFile(path, folder.string(), out, 0, &failure);
        allocated = scope.bytes();
      }
      EXPECT_FALSE(loaded);
      EXPECT_EQ(failure.code, Loader::kUnreadableCollection);
      EXPECT_EQ(failure.message.rfind(cause, 0), 0u) << failure.message;
      // The decoder's dictionary (8 MiB at the writer's preset) and buffers; no entry's data.
      EXPECT_LT(allocated, 32ull << 20);
    }
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velmar
