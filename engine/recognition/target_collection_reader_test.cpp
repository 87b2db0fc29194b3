/*
 * Builds target collections in memory with TargetCollectionWriter, encodes them to bytes and
 * checks what readTargetCollection makes of those bytes. The tests of the fixture share one
 * writer, built once for the suite; a test that needs a variation changes a copy of it, or patches
 * the encoded bytes at offsets counted from the part ends that the encoder recorded. The bytes
 * reach the reader directly through readFromBytes, or compressed through a temporary file and
 * TempDecompressedFile. The reader returns nothing, so the outcome is judged by isLoaded(), by the
 * contents of the collection and, for versions, by the captured output.
 */
#include "engine/recognition/target_collection_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/temp_decompressed_file.h"

namespace velmar {
namespace {

using recognition_test::readFromBytes;
using recognition_test::smallCollectionWriter;
using recognition_test::TemporaryFile;

// Overwrites four bytes with the value, lowest byte first, to match the little-endian format:
// 0x12345678 is stored as 78 56 34 12. There is no bounds check, so offset + 3 must lie inside the
// vector.
void patch32(std::vector<unsigned char>& bytes, std::size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

// One writer for the whole suite: BRISK on three synthetic targets.
class TargetCollectionReaderTest : public testing::Test {
 protected:
  // The header values differ from one another, so two fields read in swapped order would fail the
  // comparison in the first test.
  static void SetUpTestSuite() {
    writer_ = new TargetCollectionWriter(smallCollectionWriter(3));
    writer_->header.collectionName = "shelf";
    writer_->header.headerInt1 = 111;
    writer_->header.featureKind = 6;
    writer_->header.octaves = 3;
    writer_->header.headerFloat1 = 1.5f;
    writer_->header.headerInt3 = 333;
    writer_->header.maxCandidates = 7;
    writer_->header.headerFloat2 = 2.5f;
    writer_->header.headerFloat3 = 3.5f;
    writer_->header.headerInt2 = 99;  // not part of the file
  }
  // Runs once after the last test of the suite, so no test may delete the writer or keep a pointer
  // to it beyond that.
  static void TearDownTestSuite() {
    delete writer_;
    writer_ = nullptr;
  }
  // Tests take a copy before they change anything; a change made through this pointer would carry
  // over into the tests that run later.
  static TargetCollectionWriter* writer_;
};
TargetCollectionWriter* TargetCollectionReaderTest::writer_ = nullptr;

// Goes the whole way of a real file: encode, compress, write to disk, decompress, read. Most other
// tests skip the compression and hand the bytes to the reader directly.
TEST_F(TargetCollectionReaderTest, ReadsACompressedCollectionWithEverythingItHolds) {
  const TargetCollectionWriter& writer = *writer_;
  ASSERT_EQ(writer.targets.size(), 3u);
  const TemporaryFile file(TargetCollectionWriter::compress(writer.encode().bytes));
  TempDecompressedFile decompressed(file.path());
  ASSERT_TRUE(decompressed.decoded());
  ZTC collection;
  readTargetCollection(decompressed.stream(), collection);

  ASSERT_TRUE(collection.isLoaded());
  // Major 5 and minor 0 are reported together as the integer 50.
  EXPECT_EQ(collection.version(), 50);
  EXPECT_EQ(collection.size(), 3);
  EXPECT_EQ(collection.targetNames(), (std::vector<std::string>{"target0", "target1", "target2"}));
  const ZTCHeader& header = collection.header;
  EXPECT_EQ(header.collectionName, "shelf");
  EXPECT_EQ(header.headerInt1, 111);
  EXPECT_EQ(header.featureKind, 6);
  EXPECT_EQ(header.octaves, 3);
  EXPECT_EQ(header.headerFloat1, 1.5f);
  EXPECT_EQ(header.headerInt3, 333);
  EXPECT_EQ(header.maxCandidates, 7);
  EXPECT_EQ(header.headerFloat2, 2.5f);
  EXPECT_EQ(header.headerFloat3, 3.5f);
  // The writer was given 99 for this field, which is not stored; the value after reading equals
  // the number of targets in the collection.
  EXPECT_EQ(header.headerInt2, 3);

  ASSERT_EQ(collection.models.size(), 3u);
  ASSERT_EQ(collection.images.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const CollectionTarget& target = writer.targets[k];
    const ZTCTargetModel& model = collection.models[k];
    EXPECT_EQ(collection.targets[k].id, -1);
    EXPECT_EQ(collection.targets[k].physicalHeight, 100 + static_cast<int>(k));
    EXPECT_EQ(model.width, target.width);
    EXPECT_EQ(model.height, target.height);
    // Makes sure that the loop below has something to compare, as an empty list would pass
    // unnoticed.
    ASSERT_GT(target.keyPoints.size(), 20u);
    ASSERT_EQ(model.keyPoints.size(), target.keyPoints.size());
    ASSERT_EQ(model.trackingPoints.size(), target.trackingPoints.size());
    // The index runs over the key points but is used for the tracking points too, so the writer
    // must supply at least as many of those.
    for (std::size_t i = 0; i < model.keyPoints.size(); ++i) {
      // Halves keep 11 significant bits.
      EXPECT_NEAR(model.keyPoints[i].coordsPixel[0], target.keyPoints[i].coordsPixel[0], 0.13);
      // Between 256 and 512 neighbouring halves are 0.25 apart, so rounding to the nearest moves a
      // value by at most 0.125, just inside the tolerance of 0.13.
      EXPECT_NEAR(model.keyPoints[i].coordsPixel[1], target.keyPoints[i].coordsPixel[1], 0.13);
      EXPECT_NEAR(model.keyPoints[i].angle, target.keyPoints[i].angle, 0.2);
      EXPECT_EQ(model.keyPoints[i].level, target.keyPoints[i].level);
      EXPECT_EQ(model.keyPoints[i].class_id, target.keyPoints[i].class_id);
      // Normalized coordinates come back as zero after reading, whatever the pixel coordinates
      // are.
      EXPECT_EQ(model.keyPoints[i].coordsNormed, (std::array<float, 2>{0.0f, 0.0f}));
      EXPECT_EQ(model.trackingPoints[i].class_id, -1);
      EXPECT_NEAR(model.trackingPoints[i].size, target.trackingPoints[i].size, 0.05);
    }
    ASSERT_EQ(model.descriptors.width, 64);
    ASSERT_EQ(model.descriptors.height, target.descriptors.height);
    // Descriptors are stored as plain bytes and not as halves, so they must match exactly.
    EXPECT_EQ(std::memcmp(model.descriptors.data, target.descriptors.data,
                          model.descriptors.elementCount()),
              0);
    EXPECT_EQ(collection.images[k], target.image);
  }
  const RandomForestZTMT& forest = *collection.forest;
  EXPECT_EQ(forest.descriptors_split, writer.descriptorsSplit);
  EXPECT_EQ(forest.forest, writer.forestWords);
  // 64 descriptor bytes are 512 bits, which is the length this distance function has in its name;
  // the reader has to set the pointer itself.
  EXPECT_EQ(forest.distance, &RandomForest::distance512);
  // The forest holds the descriptors of all targets in one array, target after target in table
  // order, each row packed into 16 words. The expected array is put together in the same order,
  // because the split table and the descriptor indices in the forest depend on it.
  std::vector<uint32_t> packed;
  for (const CollectionTarget& target : writer.targets) {
    const std::vector<uint32_t> rows = packDescriptorRows(target.descriptors);
    packed.insert(packed.end(), rows.begin(), rows.end());
  }
  EXPECT_EQ(forest.descriptors, packed);

  // The loaded forest answers: target 1's own descriptors vote for target 1.
  const Layer<unsigned char>& rows = writer.targets[1].descriptors;
  // The forest has 16 trees, as its first word says. The bounds ask for at least 15 votes per
  // descriptor row for target 1 and leave the other two targets at most one per row between them.
  // With 30 rows that means 450 votes or more against 30 or fewer.
  const std::vector<int32_t> votes =
      forest.voteTargets(rows.data, static_cast<std::size_t>(rows.height), 64);
  ASSERT_EQ(votes.size(), 3u);
  EXPECT_GE(votes[1], 15 * rows.height);
  EXPECT_LE(votes[0] + votes[2], rows.height);
}

TEST_F(TargetCollectionReaderTest, ReadsAStreamThatStartsWithTheMagic) {
  TargetCollectionWriter bare = *writer_;
  bare.tarWrapped = false;
  const std::vector<unsigned char> bytes = bare.encode().bytes;
  // The magic 0xFC3E7D31 is stored lowest byte first, so the stream begins with 0x31.
  ASSERT_EQ(bytes[0], 0x31);  // the magic, no tar header
  ZTC collection;
  readFromBytes(bytes, collection);
  ASSERT_TRUE(collection.isLoaded());
  EXPECT_EQ(collection.size(), 3);
  EXPECT_EQ(collection.forest->forest, writer_->forestWords);
}

TEST_F(TargetCollectionReaderTest, OtherVersionsPrintWhyAndStayUnloaded) {
  struct Case {
    uint32_t magic;
    int32_t major, minor;
    const char* message;  // empty: read
  };
  // Version 5.0 is the only one meant for this reader, but the check works by direction: a major
  // number below 5 gives the "from version 5.0 onwards" message, and 5.1 or 6.0 gives the "only up
  // to" message. Minor -1 under major 5 is neither, so that case loads and prints nothing. The
  // legacy magic stands for 1.1 by itself, whatever numbers the writer was given.
  const Case cases[] = {
      {kLegacyTargetCollectionMagic, 5, 0,
       " error reading target collection: supplied ztc file has version number 1.1, this client "
       "supports ztc files from version 5.0 onwards\n"},
      {kTargetCollectionMagic, 5, 1,
       " error reading target collection: supplied ztc file has version number 5.1, this client "
       "supports ztc files only up to version number 5.0\n"},
      {kTargetCollectionMagic, 6, 0,
       " error reading target collection: supplied ztc file has version number 6.0, this client "
       "supports ztc files only up to version number 5.0\n"},
      {kTargetCollectionMagic, 4, 9,
       " error reading target collection: supplied ztc file has version number 4.9, this client "
       "supports ztc files from version 5.0 onwards\n"},
      {kTargetCollectionMagic, 5, -1, ""},
  };
  for (const Case& c : cases) {
    TargetCollectionWriter writer = *writer_;
    writer.magic = c.magic;
    writer.majorVersion = c.major;
    writer.minorVersion = c.minor;
    std::vector<unsigned char> bytes = writer.encode().bytes;
    // The old format carries no version numbers after its magic.
    if (c.magic == kLegacyTargetCollectionMagic) bytes.erase(bytes.begin() + 516, bytes.begin() + 524);
    ZTC collection;
    // The capture has to start before the read and is ended by GetCapturedStdout, which also
    // proves that the accepted version prints nothing.
    testing::internal::CaptureStdout();
    readFromBytes(bytes, collection);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(collection.isLoaded(), std::string(c.message).empty()) << c.major << "." << c.minor;
    if (*c.message != 0) {
      EXPECT_EQ(collection.size(), 0);
    }
  }
}

TEST_F(TargetCollectionReaderTest, InfiniteResponsesBecomeTheirRankBelow66000) {
  TargetCollectionWriter writer = *writer_;
  std::vector<InterestPoint>& points = writer.targets[0].keyPoints;
  // A response that reads as infinite is replaced by 66000 minus the point's index: index 3
  // becomes 65997 and index 5 becomes 65995. Both lie above 65504, the largest finite half, so
  // these points still rank above finite responses, and earlier ones above later ones.
  points[3].response = std::numeric_limits<double>::infinity();
  points[5].response = 1e6;  // beyond the largest half
  points[6].response = 12.5;
  // Halves: a subnormal, a negative value, the largest finite one, not-a-number.
  points[0].angle = 3e-6;
  points[1].angle = -2.5;
  points[2].angle = 65504.0;
  points[4].angle = std::nan("");
  ZTC collection;
  readFromBytes(writer.encode().bytes, collection);
  ASSERT_TRUE(collection.isLoaded());
  const std::vector<InterestPoint>& read = collection.models[0].keyPoints;
  EXPECT_EQ(read[3].response, 65997.0);
  EXPECT_EQ(read[5].response, 65995.0);
  EXPECT_EQ(read[6].response, 12.5);
  // Subnormal halves are multiples of 2^-24, about 5.96e-8. 3e-6 is about 50.3 of these steps and
  // is stored as 50.
  EXPECT_EQ(read[0].angle, std::ldexp(50.0, -24));
  EXPECT_EQ(read[1].angle, -2.5);
  EXPECT_EQ(read[2].angle, 65504.0);
  // Not-a-number compares unequal even to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(read[4].angle));
}

TEST_F(TargetCollectionReaderTest, EntriesAreTakenByTheExactTextAfterTheLastDot) {
  TargetCollectionWriter writer = *writer_;
  writer.targets.resize(1);
  // The split table must cover exactly the targets that are left, so the forest is built again
  // after the list is cut to one.
  writer.buildForest();
  const std::vector<unsigned char> block = TargetCollectionWriter::keyPointBlock(writer.targets[0]);
  // Only the names ending in exactly "kpd" and "jpg" count: "JPG", "jpeg" and "txt" are passed
  // over, and the extra dot in "a.b" does no harm. The 700 bytes of "notes.txt" fill two tar
  // blocks, 1024 bytes with padding, so the reader finds the next header only if it skips the
  // padding as well.
  const std::vector<CollectionEntry> entries{
      {"a.b.JPG", {1, 2, 3}},   {"a.b.jpeg", {4, 5}},   {"notes.txt", std::vector<unsigned char>(700, 9)},
      {"a.b.kpd", block},       {"a.b.jpg", {6, 7, 8}}, {"", {}},
  };
  ZTC collection;
  readFromBytes(writer.encode(entries).bytes, collection);
  ASSERT_TRUE(collection.isLoaded());
  ASSERT_EQ(collection.models.size(), 1u);
  EXPECT_EQ(collection.models[0].keyPoints.size(), writer.targets[0].keyPoints.size());
  EXPECT_EQ(collection.images, (std::vector<std::vector<unsigned char>>{{6, 7, 8}}));
}

TEST_F(TargetCollectionReaderTest, ABlockOfAnotherKindIsSkippedWholeAndKeepsItsPlace) {
  TargetCollectionWriter writer = *writer_;
  // Target 1 has tracking points but no descriptors, so its set in the forest is empty.
  writer.targets[1].keyPoints.clear();
  writer.targets[1].descriptors = Layer<unsigned char>();
  // Gives target 1 an empty range in the split table. Without this the table would still promise
  // key points for it, and skipping its block would leave the collection unloaded.
  writer.buildForest();
  std::vector<CollectionEntry> entries = writer.entries();
  std::vector<unsigned char>& block = entries[3].data;
  // Confirms that index 3 is the block to be changed, should the order of the writer's entries
  // ever differ.
  ASSERT_EQ(entries[3].name, "target1.kpd");
  patch32(block, 0, 0xDEADBEEF);
  ZTC collection;
  readFromBytes(writer.encode(entries).bytes, collection);
  ASSERT_TRUE(collection.isLoaded());
  ASSERT_EQ(collection.models.size(), 3u);
  // The skipped block still uses up the place of target 1, whose model stays at its defaults. If
  // it did not, the block of target 2 would land in models[1], which the checks on models[2] and
  // on "target2" would show.
  EXPECT_TRUE(collection.models[1].trackingPoints.empty());
  EXPECT_EQ(collection.models[1].width, 0);
  EXPECT_EQ(collection.models[2].keyPoints.size(), writer.targets[2].keyPoints.size());
  EXPECT_EQ(collection.getInfo("target2").width, writer.targets[2].width);
}

// The collection name is set beforehand to tell "left as it was" from "cleared": a damaged
// collection ends up empty, while a stream without a magic must not touch the object. Two bytes of
// the magic are too few to count as one.
TEST_F(TargetCollectionReaderTest, StreamsWithoutACollectionLeaveTheDatasetAsItWas) {
  const std::vector<std::vector<unsigned char>> streams{
      {},
      {0x31, 0x7D},
      std::vector<unsigned char>(2000, 0),  // a tar block without "ustar"
  };
  for (const auto& bytes : streams) {
    ZTC collection;
    collection.header.collectionName = "kept";
    readFromBytes(bytes, collection);
    EXPECT_FALSE(collection.isLoaded());
    EXPECT_EQ(collection.header.collectionName, "kept");
  }
}

// Every way a file can be damaged leaves the collection unloaded and empty, and nothing reads
// outside its buffers (the sanitizers watch).
TEST_F(TargetCollectionReaderTest, DamagedCollectionsStayUnloaded) {
  // The encoder records the end offset of each named part. endOf looks one up, and the code below
  // subtracts from it to reach fields near the end of that part.
  const EncodedCollection good = writer_->encode();
  {
    // The undamaged bytes have to load first; otherwise a failure further down could come from the
    // base data and not from the damage under test.
    ZTC collection;
    readFromBytes(good.bytes, collection);
    ASSERT_TRUE(collection.isLoaded());
    // The part ends the patches below rely on.
    const auto word = [&](std::size_t offset) {
      return static_cast<uint32_t>(good.bytes[offset] | good.bytes[offset + 1] << 8 |
                                   good.bytes[offset + 2] << 16 | good.bytes[offset + 3] << 24);
    };
    ASSERT_EQ(word(good.endOf("target count") - 4), 3u);
    ASSERT_EQ(word(good.endOf("descriptor words") - 4), 16u);
    ASSERT_EQ(word(good.endOf("split count") - 4), 3u);
    ASSERT_EQ(word(good.endOf("forest") - 4 * writer_->forestWords.size()), 16u);
    ASSERT_EQ(word(good.endOf("target0.kpd header")), kKeyPointBlockMagic);
  }
  // Takes the description along so that a failure names its case, since all cases run through the
  // same checks.
  const auto expectUnloaded = [](const std::vector<unsigned char>& bytes, const std::string& what) {
    ZTC collection;
    readFromBytes(bytes, collection);
    EXPECT_FALSE(collection.isLoaded()) << what;
    EXPECT_TRUE(collection.targets.empty() && collection.models.empty()) << what;
    EXPECT_TRUE(collection.images.empty()) << what;
    // After a failed read the forest object still exists and its array has 16 words, so this size,
    // not zero, is the sign that nothing was kept from the file.
    EXPECT_EQ(collection.forest->forest.size(), 16u) << what;
  };

  // Cut at every part boundary and in the middle of every part. Only the padding after the
  // last entry may go.
  const std::size_t lastData = good.endOf("target2.kpd data");
  for (const EncodedCollection::Mark& mark : good.marks) {
    if (mark.end >= lastData) continue;
    // The three cuts fall exactly on the boundary, one byte before it, and three bytes after it,
    // where a 4-byte field that follows would be left incomplete.
    for (const std::size_t cut : {mark.end, mark.end - 1, mark.end + 3}) {
      expectUnloaded({good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(cut)},
                     "cut at " + std::to_string(cut) + " near " + mark.name);
    }
  }
  {
    // Ending right after the last entry's data is accepted, so the loop above must skip marks from
    // this point on.
    ZTC collection;
    readFromBytes({good.bytes.begin(), good.bytes.begin() + static_cast<std::ptrdiff_t>(lastData)},
                  collection);
    EXPECT_TRUE(collection.isLoaded());
  }

  // The patched word starts `back` bytes before the end of the part. The split table, for example,
  // holds three 4-byte words, so 12, 8 and 4 address the first, second and third.
  struct Patch {
    const char* what;
    std::string part;  // patched just before the end of this part
    std::size_t back;
    uint32_t value;
  };
  const std::size_t forestWords = writer_->forestWords.size();
  // The splits are running ends, so a second value of 0 falls below the first one. In the forest
  // array the first word is the tree count and the offsets of the trees follow; an offset of 1
  // therefore points back into this table and not at a tree.
  const Patch patches[] = {
      {"name length beyond the data", "header", 4 + 6, 0x7FFFFFF0},
      {"negative target count", "target count", 4, 0xFFFFFFFF},
      {"huge target count", "target count", 4, 0x7FFFFFFF},
      {"more targets than rows", "target count", 4, 4},
      {"target name beyond the data", "row 0", 8 + 8, 0x40000000},
      {"eight descriptor words", "descriptor words", 4, 8},
      {"huge split count", "split count", 4, 0xFFFFFFFF},
      {"split count one short", "split count", 4, 2},
      {"splits decrease", "splits", 8, 0},
      {"splits end beyond the descriptors", "splits", 4, 100000},
      {"splits beyond the collection's key-point limit", "splits", 4,
       static_cast<uint32_t>(kMaxCollectionKeyPoints + 1)},
      {"negative split", "splits", 12, 0xFFFFFFF0},
      {"huge forest count", "forest count", 4, 0x40000000},
      {"forest count one short", "forest count", 4, static_cast<uint32_t>(forestWords - 1)},
      {"tree count beyond the forest", "forest", 4 * forestWords, 0x00FFFFFF},
      {"tree offset beyond the forest", "forest", 4 * forestWords - 4, 0x00FFFFFF},
      {"tree offset inside the table", "forest", 4 * forestWords - 4, 1},
      {"descriptor index beyond the store", "forest", 4, 0x80000000u | 5000},
      {"huge key-point count", "target0.kpd data", 0, 0},  // patched below
  };
  for (const Patch& p : patches) {
    // Each case starts from a fresh copy, so one kind of damage cannot hide behind another.
    std::vector<unsigned char> bytes = good.bytes;
    if (p.part == "target0.kpd data") {
      // An entry's data starts where its tar header ends, and the key-point count lies 12 bytes
      // into the block. This case is therefore counted from the front and not from the end of the
      // part.
      patch32(bytes, good.endOf("target0.kpd header") + 12, 0x7FFFFFFF);
    } else {
      patch32(bytes, good.endOf(p.part) - p.back, p.value);
    }
    expectUnloaded(bytes, p.what);
  }

  // Inside the key-point blocks: counts, descriptor length, magic.
  const std::size_t block = good.endOf("target1.kpd header");
  const std::size_t keyPoints = writer_->targets[1].keyPoints.size();
  const std::size_t descriptorLength = block + 16 + 18 * keyPoints;
  const std::size_t trackingCount = descriptorLength + 4 + 64 * keyPoints;
  // The last case has the same kind of damage as the skipped block that still loads in an earlier
  // test. Here the split table gives target 1 key points, so the collection is refused.
  const struct {
    const char* what;
    std::size_t offset;
    uint32_t value;
  } blockPatches[] = {
      {"key-point count larger than the block holds", block + 12, static_cast<uint32_t>(keyPoints + 40)},
      {"negative key-point count", block + 12, 0xFFFFFFFF},
      {"key-point count one below the split table's", block + 12,
       static_cast<uint32_t>(keyPoints - 1)},
      {"tracking count beyond the collection's limit", trackingCount,
       static_cast<uint32_t>(kMaxCollectionTrackingPoints + 1)},
      {"32-byte descriptors", descriptorLength, 32},
      {"huge descriptor length", descriptorLength, 0x7FFFFFFF},
      {"tracking count beyond the entry", trackingCount, static_cast<uint32_t>(keyPoints + 1)},
      {"block of another kind with descriptors in the forest", block, 0x12345678},
  };
  for (const auto& p : blockPatches) {
    std::vector<unsigned char> bytes = good.bytes;
    patch32(bytes, p.offset, p.value);
    expectUnloaded(bytes, p.what);
  }

  // Tar sizes: beyond the data, not octal.
  for (const char* size : {"77777777777", "00000001x00", "00000000001"}) {
    std::vector<unsigned char> bytes = good.bytes;
    // A tar header keeps the entry size as octal text at offset 124. The header starts 512 bytes
    // before its recorded end, and only the 11 digits are replaced. The last of the three sizes is
    // valid octal but leaves one byte for the whole key-point block.
    std::memcpy(bytes.data() + good.endOf("target0.kpd header") - 512 + 124, size, 11);
    expectUnloaded(bytes, std::string("entry size ") + size);
  }
  {
    std::vector<unsigned char> bytes = good.bytes;
    // Octal 100 is 64 bytes, less than the main block needs. The main entry's header opens the
    // stream, so the offset needs no base.
    std::memcpy(bytes.data() + 124, "00000000100", 11);  // main entry shorter than its block
    expectUnloaded(bytes, "main entry shorter than the main block");
  }
}

// A collection whose target count fits its data at 8 bytes a row (zeros read as rows of
// empty names) reserved an 88-byte record per 8 bytes of data before reading one: a small
// ".lzma" of zeros reached gigabytes. Every target needs far more of the data when written
// (its row, its split word, its key-point entry), so such a count is refused before any row
// is read or reserved, and rows grow only as they are read.
TEST_F(TargetCollectionReaderTest, TargetCountsBeyondWhatTheDataCanHoldAreRefusedUpFront) {
  const EncodedCollection good = writer_->encode();
  const std::size_t countAt = good.endOf("target count") - 4;
  constexpr uint32_t kCount = 100000;
  // The smaller size gives each of the 100000 targets 8 bytes, enough for a row of zeros. The
  // larger gives 520, enough for such a row and one 512-byte tar header, but not for the split
  // word and the key-point data as well, so this count must be refused too.
  for (const std::size_t zeros : {std::size_t{8} * kCount, std::size_t{520} * kCount}) {
    // Keeps the stream up to and including the target count, so the appended zeros are read as the
    // target rows.
    std::vector<unsigned char> bytes(good.bytes.begin(),
                                     good.bytes.begin() + static_cast<std::ptrdiff_t>(countAt + 4));
    patch32(bytes, countAt, kCount);
    bytes.resize(bytes.size() + zeros, 0);
    ZTC collection;
    readFromBytes(bytes, collection);
    EXPECT_FALSE(collection.isLoaded()) << zeros;
    EXPECT_TRUE(collection.targets.empty()) << zeros;
    // Clearing a vector keeps its capacity, so an empty list alone would not show that memory for
    // 100000 records had been reserved.
    EXPECT_LT(collection.targets.capacity(), std::size_t{kCount}) << zeros;
  }
}

TEST(TargetCollectionFileTest, FilesThatDoNotDecodeGiveABadStreamAndAnUnloadedCollection) {
  TargetCollectionWriter writer = smallCollectionWriter(2, 40);
  const std::vector<unsigned char> compressed = TargetCollectionWriter::compress(writer.encode().bytes);
  std::vector<unsigned char> noise(4096);
  // The pattern is computed from the index, so the noise is the same in each run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<unsigned char>(i * 7919 >> 3);
  std::vector<unsigned char> hugeDictionary = compressed;
  // In an ".lzma" header the dictionary size is four little-endian bytes after the single
  // properties byte, hence offset 1.
  patch32(hugeDictionary, 1, 0xFFFFFFFF);  // a 4 GiB dictionary

  const struct {
    const char* what;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"not LZMA at all", noise},
      {"the plain stream", writer.encode().bytes},
      {"cut short", {compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(compressed.size() / 2)}},
      {"decoder memory beyond the limit", hugeDictionary},
  };
  // The plain stream would be a valid input for the reader, but this path expects compressed data
  // and must fail at decoding. In each case the reader is still called with the bad stream,
  // because callers may do so without asking decoded() first.
  for (const auto& c : cases) {
    const TemporaryFile file(c.bytes);
    TempDecompressedFile decompressed(file.path());
    EXPECT_FALSE(decompressed.decoded()) << c.what;
    EXPECT_FALSE(decompressed.stream().good()) << c.what;
    ZTC collection;
    readTargetCollection(decompressed.stream(), collection);
    EXPECT_FALSE(collection.isLoaded()) << c.what;
  }
}

}  // namespace
}  // namespace velmar
