/*
 * Runs the zip archive writer and reader over real files in a temporary folder made for each test.
 * Archives come from the writer itself, from minizip called directly, or from a byte-level builder
 * that can make headers disagree with their data. What the writer produced is inspected through
 * minizip, so its entry names and bytes are checked without relying on the reader. The reader is
 * then given a template tree, and isValid() is asked after the read, because damage inside an
 * entry shows only once that entry is read or decoded. A missing entry leaves the stream valid,
 * while damage to the archive, its directory or an entry makes it invalid.
 */
#include "engine/foundation/serialization/zip_bin_stream.h"

#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/logging/logging.h"
#include "engine/foundation/serialization/async_task_handler.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/serialization_test_support.h"

namespace {

namespace fs = std::filesystem;
using serialization_test::Collection;
using Kind = Variant::Kind;

Variant compound(const VariantMap& members) {
  Variant result;
  result.setCompound(members);
  return result;
}

// Gives the tagged binary stream of one value, which is what an archive entry should hold once
// inflated. A failed write is recorded as a test failure but still returns the bytes written so
// far.
std::string encode(const Variant& value) {
  std::ostringstream out;
  BinaryOutputStream stream(out);
  EXPECT_TRUE(stream.write(value));
  return out.str();
}

// One directory record as minizip reports it, together with the entry's inflated content.
struct EntryInfo {
  std::string name;
  unz_file_info64 info;
  std::string bytes;
};

// Lists the entries in directory order. An archive that does not open gives an empty list, so a
// test comparing names or counts fails there instead of crashing.
std::vector<EntryInfo> readArchive(const std::string& path) {
  std::vector<EntryInfo> entries;
  unzFile file = unzOpen64(path.c_str());
  if (file == nullptr) return entries;
  for (int status = unzGoToFirstFile(file); status == UNZ_OK; status = unzGoToNextFile(file)) {
    EntryInfo entry;
    // minizip adds the terminating null only when the name is shorter than this buffer, so names
    // must stay below 256 bytes; the tests use short ones.
    char name[256];
    unzGetCurrentFileInfo64(file, &entry.info, name, sizeof name, nullptr, 0, nullptr, 0);
    entry.name = name;
    unzOpenCurrentFile(file);
    char chunk[4096];
    // The read returns 0 at the end of the entry and a negative value on an error. Both end the
    // loop, so a corrupt entry shows up as short bytes and not as a failure here.
    for (int got; (got = unzReadCurrentFile(file, chunk, sizeof chunk)) > 0;) {
      entry.bytes.append(chunk, static_cast<std::size_t>(got));
    }
    unzCloseCurrentFile(file);
    entries.push_back(std::move(entry));
  }
  unzClose(file);
  return entries;
}

std::vector<std::string> entryNames(const std::string& path) {
  std::vector<std::string> names;
  for (const EntryInfo& entry : readArchive(path)) names.push_back(entry.name);
  return names;
}

// Writes an archive of raw entries, as another writer (or damage) might leave it.
void writeRawArchive(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& entries) {
  // An ASSERT in this helper returns only from the helper. The calling test carries on, with the
  // failure recorded and the archive missing or incomplete.
  zipFile file = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(file, nullptr);
  for (const auto& [name, bytes] : entries) {
    // Zero-initialised, so that the entry's date and attributes are not left undefined.
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(file, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, 9),
              ZIP_OK);
    zipWriteInFileInZip(file, bytes.data(), static_cast<unsigned>(bytes.size()));
    zipCloseFileInZip(file);
  }
  zipClose(file, nullptr);
}

// Binary mode keeps the bytes exact. A file that cannot be opened gives an empty string.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces an earlier file of that name. The stream is flushed and closed when the function
// returns, so a reader opened afterwards sees the whole content.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An archive assembled byte by byte, for what no well-behaved writer produces: each
// directory record names a local entry (several may name the same one) and may claim its
// own inflated size.
struct RawEntry {
  // Goes into the local header only; the directory record takes its name from the list passed to
  // buildArchive, so the two can differ.
  std::string name;
  uint16_t method = 0;  // 0 stored, 8 deflate
  uint32_t crc = 0;
  std::string data;   // as stored in the archive
  uint32_t size = 0;  // inflated size the headers declare
};

// Appends the low 16 bits, least significant byte first, as zip headers need; higher bits are
// dropped. For example 0x1234 becomes the bytes 34 12.
void put16(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value & 0xff));
  out.push_back(static_cast<char>((value >> 8) & 0xff));
}

// Low half first, so the whole value is little-endian: 0x04034b50 comes out as 50 4b 03 04, which
// is "PK" followed by 3 and 4.
void put32(std::string& out, uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// Lays out the local entries, then the directory, then the end record. Each directory item pairs a
// name with an index into `locals`, which must be in range. With one local entry, {{"0", 0}, {"1",
// 0}} gives two records that both point to offset 0.
std::string buildArchive(const std::vector<RawEntry>& locals,
                         const std::vector<std::pair<std::string, std::size_t>>& directory) {
  std::string archive;
  std::vector<uint32_t> offsets;
  for (const RawEntry& entry : locals) {
    // Taken before the header is appended, because a directory record must point to the start of
    // its local header.
    offsets.push_back(static_cast<uint32_t>(archive.size()));
    // The local header is 30 bytes up to the name: 4 for the signature, 2 each for version, flags
    // and method, 4 each for time and date, checksum and the two sizes, and 2 each for the name
    // and extra lengths.
    put32(archive, 0x04034b50);
    put16(archive, 20);
    put16(archive, 0);  // flags
    put16(archive, entry.method);
    put32(archive, 0);  // time and date
    put32(archive, entry.crc);
    // The stored size is the true length of the data, so the records that follow stay where the
    // headers say. Only the inflated size below is free to be wrong.
    put32(archive, static_cast<uint32_t>(entry.data.size()));
    put32(archive, entry.size);
    put16(archive, static_cast<uint32_t>(entry.name.size()));
    put16(archive, 0);
    archive += entry.name;
    archive += entry.data;
  }
  const auto directoryStart = static_cast<uint32_t>(archive.size());
  for (const auto& [name, index] : directory) {
    const RawEntry& entry = locals[index];
    // A directory record has 46 fixed bytes before its name. It holds one more version field than
    // the local header, which moves the checksum from offset 14 to offset 16.
    put32(archive, 0x02014b50);
    put16(archive, 20);
    put16(archive, 20);
    put16(archive, 0);
    put16(archive, entry.method);
    put32(archive, 0);
    put32(archive, entry.crc);
    put32(archive, static_cast<uint32_t>(entry.data.size()));
    put32(archive, entry.size);
    put16(archive, static_cast<uint32_t>(name.size()));
    put32(archive, 0);  // extra and comment lengths
    put32(archive, 0);  // disk and internal attributes
    put32(archive, 0);  // external attributes
    put32(archive, offsets[index]);
    archive += name;
  }
  // Measured before the end record is appended; otherwise the end record would be counted as part
  // of the directory.
  const auto directorySize = static_cast<uint32_t>(archive.size()) - directoryStart;
  put32(archive, 0x06054b50);
  put32(archive, 0);
  // The record count appears twice, for this disk and for the whole archive, at offsets 8 and 10
  // of the end record. Both are 16 bits wide.
  put16(archive, static_cast<uint32_t>(directory.size()));
  put16(archive, static_cast<uint32_t>(directory.size()));
  put32(archive, directorySize);
  put32(archive, directoryStart);
  put16(archive, 0);
  return archive;
}

// zlib may return a 64-bit type, but the CRC fills only its low 32 bits, so the cast loses
// nothing.
uint32_t checksum(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// An entry whose headers all agree with its data. Tests copy it and change a single field, so that
// field is the only thing wrong.
RawEntry storedEntry(const std::string& name, const std::string& bytes) {
  return RawEntry{name, 0, checksum(bytes), bytes, static_cast<uint32_t>(bytes.size())};
}

// A deflated entry of `mebibytes` MiB of zeros, about 1 KiB per MiB: one MiB compressed by
// a fresh raw deflate stream ending on a full flush refers to nothing before it, so copies
// of it follow each other; an empty final block ends the stream.
RawEntry zeroEntry(const std::string& name, uint32_t mebibytes) {
  constexpr uint32_t kMebibyte = 1u << 20;
  const std::string zeros(kMebibyte, '\0');
  // The zeroed allocator fields make zlib use its default allocation functions.
  z_stream stream{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is the form
  // zip entries hold.
  EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers a stream compressed in one finishing call; the extra 16 bytes leave room
  // for the marker that a full flush appends.
  std::string chunk(deflateBound(&stream, kMebibyte) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  stream.avail_in = kMebibyte;
  stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
  stream.avail_out = static_cast<uInt>(chunk.size());
  EXPECT_EQ(deflate(&stream, Z_FULL_FLUSH), Z_OK);
  // If input were left over, each copy would inflate to less than 1 MiB, and both the declared
  // size and the combined checksum would be wrong.
  EXPECT_EQ(stream.avail_in, 0u);
  chunk.erase(chunk.size() - stream.avail_out);  // a shrink; resize() draws a GCC 12 false warning
  // The stream has not been finished at this point, which zlib reports through the return value;
  // the result is not checked.
  deflateEnd(&stream);

  // The product is computed in 32 bits, so `mebibytes` must stay below 4096. The largest value
  // used, 1024, gives 1073741824.
  RawEntry entry{name, Z_DEFLATED, 0, std::string(), mebibytes * kMebibyte};
  const uLong chunkCrc = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), kMebibyte);
  uLong crc = 0;
  for (uint32_t i = 0; i < mebibytes; ++i) {
    entry.data += chunk;
    // crc32_combine derives the checksum of the joined data from the two checksums and the length
    // of the second part, so a gigabyte of zeros need not be built or hashed. The first round has
    // nothing to join and takes the chunk's own checksum.
    crc = i == 0 ? chunkCrc : crc32_combine(crc, chunkCrc, kMebibyte);
  }
  // The length is given explicitly because the second byte is zero, and a plain C string would end
  // before it.
  entry.data += std::string("\x03\x00", 2);  // final empty block with fixed codes
  entry.crc = static_cast<uint32_t>(crc);
  return entry;
}

// Gives each test a folder of its own. The process id and test name are both in the folder's name,
// so test processes running side by side do not touch each other's files.
class ZipBinStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    directory_ = fs::temp_directory_path() /
                 ("velmar_zip_" + std::to_string(::getpid()) + "_" + test->name());
    // Clears what an earlier process with the same id may have left behind if it ended before
    // TearDown.
    fs::remove_all(directory_);
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string path(const std::string& name) const { return (directory_ / name).string(); }

  // Uses a fresh output stream for each call, so writing the same file name twice tests the
  // replacement of an existing archive and not the reuse of a stream.
  WriteResult write(const std::string& file, const Variant& root) {
    ZipBinOutputStream stream(path(file));
    return stream.write(root);
  }

  fs::path directory_;
};

TEST_F(ZipBinStreamTest, MultiMemberRootGivesOneEntryPerMember) {
  ASSERT_TRUE(write("ab.zto", compound({{"a", Variant(3)}, {"b", Variant("hi")}})));
  const std::vector<EntryInfo> entries = readArchive(path("ab.zto"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_EQ(entries[1].name, "b");
  // Each entry is a whole tagged binary stream of the member's value.
  EXPECT_EQ(entries[0].bytes, encode(Variant(3)));
  EXPECT_EQ(entries[1].bytes, encode(Variant("hi")));

  ZipBinInputStream input(path("ab.zto"));
  ASSERT_TRUE(input.isValid());
  EXPECT_TRUE(input.hasEntry("a"));
  EXPECT_FALSE(input.hasEntry("c"));
  // The template gives the shape to walk. Its values differ from the written ones, so finding 3 in
  // "a" shows that it came from the archive.
  Variant root = compound({{"a", Variant(0)}, {"b", Variant("")}});
  input.read(root);
  EXPECT_TRUE(input.isValid());
  EXPECT_EQ(root.members().at("a").asInt(), 3);
  EXPECT_EQ(root.members().at("b").toString(), "hi");
}

TEST_F(ZipBinStreamTest, EntriesAreMaximumDeflateWithZeroDatesAndNoExtras) {
  ASSERT_TRUE(write("settings.zto", compound({{"a", Variant(1)}, {"b", Variant(2)}})));
  for (const EntryInfo& entry : readArchive(path("settings.zto"))) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.info.compression_method, 8u);
    EXPECT_EQ(entry.info.flag & 6u, 2u);       // level 8 or 9
    // The month in the date struct counts from zero, so month 0 becomes DOS month 1. The month
    // starts at bit 5 of the date, which gives 32, and the date is the upper half of the 32-bit
    // field.
    EXPECT_EQ(entry.info.dosDate, 32u << 16);  // the DOS form of an all-zero date
    EXPECT_EQ(entry.info.size_file_extra, 0u);
    EXPECT_EQ(entry.info.size_file_comment, 0u);
    EXPECT_EQ(entry.info.external_fa, 0u);
    EXPECT_EQ(entry.info.internal_fa, 0u);
  }
}

// The root has only "m", so the prefix becomes "m/". The compound below has two members, which
// gives the entries "m/p" and "m/q". Although "q" itself has a single member, it is already the
// value of an entry, so "r" is encoded inside it and no "m/q/r" appears.
TEST_F(ZipBinStreamTest, SingleMemberLevelsJoinTheirKeysIntoThePrefix) {
  const Variant root =
      compound({{"m", compound({{"p", Variant(1)}, {"q", compound({{"r", Variant(2.5)}})}})}});
  ASSERT_TRUE(write("m.zto", root));
  EXPECT_EQ(entryNames(path("m.zto")), (std::vector<std::string>{"m/p", "m/q"}));

  Variant read =
      compound({{"m", compound({{"p", Variant(0)}, {"q", compound({{"r", Variant(0.0)}})}})}});
  ZipBinInputStream input(path("m.zto"));
  input.read(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_EQ(read.members().at("m").members().at("p").asInt(), 1);
  EXPECT_EQ(read.members().at("m").members().at("q").members().at("r").asDouble(), 2.5);
}

Variant elementPrototype() { return compound({{"id", Variant(0)}, {"name", Variant("")}}); }

// An array without elements still needs a prototype in the template, since it is what tells the
// reader the shape of the elements it finds.
Variant arrayTemplate() {
  Variant array;
  array.setArray({});
  array.setElementPrototype(elementPrototype());
  return array;
}

TEST_F(ZipBinStreamTest, ArrayLevelsGiveNumberedEntriesWithTheirOwnCaches) {
  std::vector<Variant> elements;
  for (int i = 0; i < 3; ++i) {
    elements.push_back(compound({{"id", Variant(i)}, {"name", Variant("e" + std::to_string(i))}}));
  }
  Variant root;
  root.setArray(elements);
  ASSERT_TRUE(write("array.zto", root));
  EXPECT_EQ(entryNames(path("array.zto")), (std::vector<std::string>{"0", "1", "2"}));

  Variant read = arrayTemplate();
  read.asArray().push_back(Variant(99));  // a template's elements are replaced
  ZipBinInputStream input(path("array.zto"));
  input.read(read);
  EXPECT_TRUE(input.isValid());
  // Three and not four: the 99 pushed into the template is gone, and elements "0" to "2" take its
  // place.
  ASSERT_EQ(read.asArray().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(read.asArray()[i].members().at("id").asInt(), i);
    EXPECT_EQ(read.asArray()[i].members().at("name").toString(), "e" + std::to_string(i));
    EXPECT_TRUE(read.asArray()[i].hasCacheOverride());
  }
}

// The reader counts up from "0" until a name is missing. Here "2" is absent, so the array ends
// with two elements, entry "3" is left out, and the gap does not count as damage.
TEST_F(ZipBinStreamTest, AnArrayEndsAtTheFirstMissingIndex) {
  auto element = [](int id) { return encode(compound({{"id", Variant(id)}})); };
  writeRawArchive(path("gap.zto"), {{"0", element(10)}, {"1", element(11)}, {"3", element(13)}});
  Variant read = arrayTemplate();
  ZipBinInputStream input(path("gap.zto"));
  input.read(read);
  EXPECT_TRUE(input.isValid());
  ASSERT_EQ(read.asArray().size(), 2u);
  EXPECT_EQ(read.asArray()[1].members().at("id").asInt(), 11);
}

// "b" does not keep the text "template": with several members, a missing entry is still decoded,
// from no bytes, and the result replaces the template's value. The members on either side are read
// normally.
TEST_F(ZipBinStreamTest, AMissingMemberEntryDecodesFromEmptyBytes) {
  ASSERT_TRUE(write("partial.zto", compound({{"a", Variant(3)}, {"c", Variant(4)}})));
  Variant read = compound({{"a", Variant(9)}, {"b", Variant("template")}, {"c", Variant(9)}});
  ZipBinInputStream input(path("partial.zto"));
  input.read(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_EQ(read.members().at("a").asInt(), 3);
  EXPECT_EQ(read.members().at("b").toString(), "");
  EXPECT_EQ(read.members().at("c").asInt(), 4);
}

// Passes an object through writeObject and readObject instead of a hand-built tree. Its four
// top-level members become four entries, and the comparison at the end covers the object put
// together from all of them.
TEST_F(ZipBinStreamTest, CollectionRoundTripsWithSharedObjectsAcrossEntries) {
  ZipBinOutputStream output(path("collection.zto"));
  ASSERT_TRUE(output.writeObject(serialization_test::makeCollection()));
  EXPECT_EQ(entryNames(path("collection.zto")),
            (std::vector<std::string>{"common", "name", "owners", "version"}));

  ZipBinInputStream input(path("collection.zto"));
  ASSERT_TRUE(input.isValid());
  Collection read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_TRUE(serialization_test::isSameCollection(read));
}

// An object with one member: the archive's entries sit under "inner/".
struct Wrapper : Serializable {
  Collection inner;
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["inner"].setObject(inner, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    requiredMember(dictionary, "inner").readObject(inner, cache);
  }
};

// The root's only member adds "inner/" to the prefix, and the four members of the collection below
// it become the entries.
TEST_F(ZipBinStreamTest, SingleMemberRootRoundTrips) {
  Wrapper wrapper;
  wrapper.inner = serialization_test::makeCollection();
  ZipBinOutputStream output(path("wrapped.zto"));
  ASSERT_TRUE(output.writeObject(wrapper));
  EXPECT_EQ(
      entryNames(path("wrapped.zto")),
      (std::vector<std::string>{"inner/common", "inner/name", "inner/owners", "inner/version"}));
  ZipBinInputStream input(path("wrapped.zto"));
  Wrapper read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_TRUE(serialization_test::isSameCollection(read.inner));
}

// The smallest object whose single member is a scalar, so there is no level below it to split into
// entries.
struct Counter : Serializable {
  int count = 0;
  void serialize(VariantMap& dictionary, SerializerCache&) const override {
    dictionary["count"].setInt(count);
  }
  void deserialize(VariantMap& dictionary, SerializerCache&) override {
    count = requiredMember(dictionary, "count").asInt();
  }
};

// A single member normally only extends the prefix, but an int has nothing below it that could
// become an entry. The value must therefore be written under its own key, as "count" without a
// trailing slash.
TEST_F(ZipBinStreamTest, ASoleScalarMemberIsNotLost) {
  Counter counter;
  counter.count = 17;
  ZipBinOutputStream output(path("counter.zto"));
  ASSERT_TRUE(output.writeObject(counter));
  EXPECT_EQ(entryNames(path("counter.zto")), (std::vector<std::string>{"count"}));
  Counter read;
  ZipBinInputStream input(path("counter.zto"));
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_EQ(read.count, 17);

  // Archives without that entry keep the template value.
  writeRawArchive(path("empty.zto"), {{"other", encode(Variant(1))}});
  // The object's value before the read acts as the template. A sole scalar whose entry is missing
  // keeps it, so 5 stays, unlike a missing member among several, which is decoded from empty
  // bytes.
  Counter kept;
  kept.count = 5;
  ZipBinInputStream empty(path("empty.zto"));
  empty.readObject(kept);
  EXPECT_TRUE(empty.isValid());
  EXPECT_EQ(kept.count, 5);
}

TEST_F(ZipBinStreamTest, WritesThatCannotCompleteReportFailure) {
  const WriteResult missingFolder = write("no/such/folder/x.zto", compound({{"a", Variant(1)}}));
  EXPECT_FALSE(missingFolder);
  EXPECT_FALSE(missingFolder.message.empty());
  // A failed write must not create the missing folders on the way.
  EXPECT_FALSE(fs::exists(path("no")));

  // A tree that cannot be encoded leaves an earlier archive of that name in place.
  ASSERT_TRUE(write("keep.zto", compound({{"a", Variant(1)}, {"b", Variant(2)}})));
  const std::string before = readFile(path("keep.zto"));
  // The root has two members, so "a" is an entry of its own, and encoding its nested compound is
  // what fails. By then the new archive has been started, which is why the old file must not have
  // been touched.
  const WriteResult bad =
      write("keep.zto", compound({{"a", compound({{"", Variant(1)}})}, {"b", Variant(2)}}));
  EXPECT_FALSE(bad);
  EXPECT_EQ(readFile(path("keep.zto")), before);
  // Only "keep.zto" may remain: the unfinished archive written next to it has to be removed when
  // the write fails.
  EXPECT_EQ(std::distance(fs::directory_iterator(directory_), fs::directory_iterator()), 1);
}

TEST_F(ZipBinStreamTest, ArchivesThatDoNotOpenAreInvalid) {
  writeFile(path("text.zto"), "this is not a zip archive");
  ASSERT_EQ(::mkfifo(path("fifo.zto").c_str(), 0600), 0);  // opening it would wait for a writer
  fs::create_directories(path("folder.zto"));
  // Each path fails for its own reason: one does not exist, one is a regular file that is not a
  // zip, and the pipe and the folder are not regular files.
  for (const std::string& file :
       {path("missing.zto"), path("text.zto"), path("fifo.zto"), path("folder.zto")}) {
    SCOPED_TRACE(file);
    ZipBinInputStream input(file);
    EXPECT_FALSE(input.isValid());
    EXPECT_FALSE(input.hasEntry("a"));
    Variant root = compound({{"a", Variant(5)}, {"list", arrayTemplate()}});
    // Reading must finish even though nothing opened. Each lookup counts as missing, so "a" goes
    // from 5 to 0 and the array ends at index 0.
    input.read(root);
    EXPECT_FALSE(input.isValid());
    EXPECT_EQ(root.members().at("a").asInt(), 0);  // decoded from empty bytes
    EXPECT_TRUE(root.members().at("list").asArray().empty());
  }
}

// Overwrites the CRC of every entry in the local headers and the central directory.
std::string withBadChecksums(std::string archive) {
  auto patch = [&](const std::string& signature, std::size_t crcOffset) {
    // Each search resumes one byte after the last match, so every header with this signature is
    // changed.
    for (std::size_t at = archive.find(signature); at != std::string::npos;
         at = archive.find(signature, at + 1)) {
      // The same mask is applied in both kinds of header, so the local and directory checksums
      // still agree with each other. The mismatch can be found only by comparing them with the
      // inflated data.
      archive[at + crcOffset] = static_cast<char>(archive[at + crcOffset] ^ 0x5a);
    }
  };
  patch(std::string("PK\x03\x04", 4), 14);
  patch(std::string("PK\x01\x02", 4), 16);
  return archive;
}

// Flips bytes inside the compressed data of the first entry (after its 30-byte header and
// one-byte name).
std::string withDamagedData(std::string archive) {
  // The data starts at 30 + 1 = 31, so six bytes, 31 to 36, are changed. The headers stay intact,
  // and the second condition keeps a short archive from being indexed past its end.
  for (std::size_t at = 31; at < 37 && at < archive.size(); ++at) archive[at] ^= 0x3c;
  return archive;
}

TEST_F(ZipBinStreamTest, DamagedArchivesAreInvalidAndNeverFault) {
  const Variant source = compound({{"a", Variant(std::string(300, 'x'))}, {"b", Variant(2)}});
  ASSERT_TRUE(write("good.zto", source));
  const std::string good = readFile(path("good.zto"));
  // The first 40 bytes of a longer encoding. Stored through minizip it gets a correct size and
  // checksum, so the zip layer accepts it and only decoding the entry can find the damage.
  const std::string truncatedEntry = encode(Variant(std::string(300, 'x'))).substr(0, 40);

  // Templates come from functions because read() changes the tree it is given, and each case needs
  // an untouched one.
  const auto membersTemplate = [] {
    return compound({{"a", Variant("")}, {"b", Variant(0)}, {"list", arrayTemplate()}});
  };
  const auto listTemplate = [] { return compound({{"list", arrayTemplate()}}); };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    std::function<Variant()> makeTemplate;
  };
  const std::string entryA = encode(Variant(std::string(300, 'x')));
  RawEntry longer = storedEntry("a", entryA);
  longer.size += 100;  // read without its checksum, which is checked only at the full size
  RawEntry method12 = storedEntry("a", entryA);
  method12.method = 12;  // handed over raw, so its checksum is never checked either
  method12.crc ^= 1;
  const std::vector<Case> cases = {
      {"checksum mismatch", [&](const std::string& p) { writeFile(p, withBadChecksums(good)); },
       membersTemplate},
      {"entry declaring more bytes than it holds",
       [&](const std::string& p) {
         writeFile(p, buildArchive({longer}, {{"a", 0}}));
       },
       membersTemplate},
      {"entry of an unsupported method",
       [&](const std::string& p) {
         writeFile(p, buildArchive({method12}, {{"a", 0}}));
       },
       membersTemplate},
      {"damaged deflate data", [&](const std::string& p) { writeFile(p, withDamagedData(good)); },
       membersTemplate},
      {"cut archive", [&](const std::string& p) { writeFile(p, good.substr(0, good.size() / 2)); },
       membersTemplate},
      {"truncated entry stream",
       [&](const std::string& p) {
         writeRawArchive(p, {{"a", truncatedEntry}, {"b", encode(Variant(2))}});
       },
       membersTemplate},
      {"truncated array element",
       [&](const std::string& p) {
         // Element 0 is whole, so the walk gets past it and meets the damage in the second
         // element. This checks that a bad array element marks the stream as a bad member does.
         writeRawArchive(p, {{"list/0", encode(compound({{"id", Variant(1)}}))},
                             {"list/1", std::string("\x01\x49", 2)}});
       },
       listTemplate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(std::string(c.name) + ".zto");
    c.make(file);
    Variant root = c.makeTemplate();
    ZipBinInputStream input(file);
    // Validity is asked only after the read: several of these archives open normally, and their
    // damage appears when the entry is read or decoded.
    input.read(root);
    EXPECT_FALSE(input.isValid());
  }
}

// Turns logging off for one scope (tests that read hundreds of damaged archives).
class QuietLog {
 public:
  // exchange() stores 0 and returns the old options in one step, and the destructor puts them
  // back. Scopes may nest: an inner one saves 0 and restores 0, and the outer one restores the
  // original value.
  QuietLog() : options_(velmar::logOptions.exchange(0)) {}
  ~QuietLog() { velmar::logOptions = options_; }

 private:
  uint32_t options_;
};

TEST_F(ZipBinStreamTest, ArchivesCutAnywhereAreInvalid) {
  ASSERT_TRUE(
      write("good.zto", compound({{"a", Variant(std::string(300, 'x'))}, {"b", Variant(2)}})));
  const std::string good = readFile(path("good.zto"));
  QuietLog quiet;
  // Stops one byte short of the full size, because the uncut archive is valid. Length 0 covers an
  // empty file.
  for (std::size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    writeFile(path("cut.zto"), good.substr(0, length));
    ZipBinInputStream input(path("cut.zto"));
    Variant root = compound({{"a", Variant("")}, {"b", Variant(0)}});
    input.read(root);
    EXPECT_FALSE(input.isValid());
  }
}

// Adds nothing to the dictionary, so its root is an empty compound.
struct NoMembers : Serializable {
  void serialize(VariantMap&, SerializerCache&) const override {}
  void deserialize(VariantMap&, SerializerCache&) override {}
};

TEST_F(ZipBinStreamTest, EmptyRootsRoundTrip) {
  Variant emptyArray = arrayTemplate();
  const Variant emptyCompound = compound({});
  // The single member only extends the prefix, and the compound below it has no members, so this
  // tree gives no entries either and is written under the empty-root name.
  const Variant nestedEmpty = compound({{"m", compound({})}});
  const std::pair<const char*, Variant> cases[] = {
      {"empty compound", emptyCompound},
      {"empty array", emptyArray},
      {"single member holding an empty compound", nestedEmpty},
  };
  for (const auto& [name, root] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(write("empty.zto", root));
    EXPECT_EQ(entryNames(path("empty.zto")),
              (std::vector<std::string>{ZipBinOutputStream::kEmptyRootEntry}));
    ZipBinInputStream input(path("empty.zto"));
    Variant read;
    Variant::copyTemplate(read, root);
    input.read(read);
    EXPECT_TRUE(input.isValid());
    // The reader does not look up the empty-root entry, so the match rests on the template already
    // having the empty shape and on the read adding nothing to it.
    EXPECT_EQ(encode(read), encode(root));
  }

  ZipBinOutputStream output(path("object.zto"));
  ASSERT_TRUE(output.writeObject(NoMembers()));
  ZipBinInputStream input(path("object.zto"));
  NoMembers read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
}

// The directory's inflated sizes are checked before anything is inflated: a one-megabyte
// archive can name one gigabyte of zeros many times over.
TEST_F(ZipBinStreamTest, DirectoriesPromisingTooMuchAreRefused) {
  // Copies of one entry under other names, each with data of its own.
  const auto copies = [](const RawEntry& entry, int count) {
    // Each copy is a separate local entry, since records that share data are refused for that
    // alone and would hide the size check. The names are changed to "0", "1" and so on, to agree
    // with the directory records.
    std::vector<RawEntry> entries(static_cast<std::size_t>(count), entry);
    for (int i = 0; i < count; ++i) entries[static_cast<std::size_t>(i)].name = std::to_string(i);
    return entries;
  };
  const RawEntry smallZeros = zeroEntry("0", 2);
  // 1024 MiB is exactly the limit for one entry, so a single entry passes and only the sum of
  // three, 3 GiB against 2 GiB, is refused.
  const RawEntry gibibyteOfZeros = zeroEntry("0", 1024);
  ASSERT_EQ(std::size_t{gibibyteOfZeros.size}, ZipBinInputStream::kMaxEntryBytes);
  RawEntry overlong = storedEntry("0", encode(compound({{"id", Variant(1)}})));
  // Only the declared size is too large, at 1073741825 bytes; the entry really holds a few bytes.
  overlong.size = static_cast<uint32_t>(ZipBinInputStream::kMaxEntryBytes + 1);

  struct Case {
    const char* name;
    std::string archive;
    bool valid;
  };
  const std::vector<Case> cases = {
      // The same pieces within the limits read cleanly.
      {"two entries of 2 MiB", buildArchive(copies(smallZeros, 2), {{"0", 0}, {"1", 1}}), true},
      {"three entries of 1 GiB (3 GiB)",
       buildArchive(copies(gibibyteOfZeros, 3), {{"0", 0}, {"1", 1}, {"2", 2}}), false},
      {"an entry above the entry limit", buildArchive({overlong}, {{"0", 0}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("archive.zto"), c.archive);
    ZipBinInputStream input(path("archive.zto"));
    // Asked before the read, so the refusal must come from the directory alone, with no entry
    // inflated.
    EXPECT_EQ(input.isValid(), c.valid);
    Variant root = arrayTemplate();
    input.read(root);
    EXPECT_EQ(input.isValid(), c.valid);
    // The accepted archive holds "0" and "1", so its array ends with two elements; a refused one
    // gives none.
    EXPECT_EQ(root.asArray().size(), c.valid ? 2u : 0u);
  }
}

// The zip library walks the directory record by record and stops, as if the directory had
// ended, at a record it cannot read or at the end record's count; it reads entries that
// share data as often as records name them. A directory that does not walk cleanly to its
// declared end, or whose records disagree with their local headers or share data, is damage:
// the archive is invalid and reads nothing, where it used to read the entries before the
// damage as if they were all.
TEST_F(ZipBinStreamTest, DamagedDirectoriesAreInvalid) {
  Variant source = arrayTemplate();
  for (int i = 0; i < 3; ++i) source.asArray().push_back(compound({{"id", Variant(i)}}));
  ASSERT_TRUE(write("good.zto", source));
  const std::string good = readFile(path("good.zto"));
  const std::string recordSignature("PK\x01\x02", 4);
  const std::size_t first = good.find(recordSignature);
  const std::size_t second = good.find(recordSignature, first + 1);
  // Searched from the back, because the end record is the last thing in the archive.
  const std::size_t end = good.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(second, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Gives a copy of the sound archive with one byte replaced. The name follows the 46 fixed bytes
  // of a directory record, so changing the byte at second + 46 turns "1" into "9" while the local
  // header still says "1".
  const auto changed = [&](std::size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  std::string lowerCount = good;
  // Both counts are 16-bit little-endian values, so changing the low bytes from 3 to 2 is enough.
  // The third record is still there, but the end record no longer counts it.
  lowerCount[end + 8] = 2;  // entries on this disk, and in all
  lowerCount[end + 10] = 2;
  const std::string entry = encode(compound({{"id", Variant(7)}}));
  struct Case {
    const char* name;
    std::string archive;
    std::size_t elements;  // read by a sound archive
  };
  const std::vector<Case> cases = {
      {"sound", good, 3},
      {"second record's signature flipped", changed(second, 'Q'), 0},
      {"second record's name changed", changed(second + 46, '9'), 0},
      {"end record counting fewer records than there are", lowerCount, 0},
      {"two records naming one entry's data",
       buildArchive({storedEntry("0", entry)}, {{"0", 0}, {"1", 0}}), 0},
      {"two records naming one entry's data under its own name",
       buildArchive({storedEntry("0", entry)}, {{"0", 0}, {"0", 0}}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("archive.zto"), c.archive);
    ZipBinInputStream input(path("archive.zto"));
    // An expected count of 0 also means that the archive must be invalid, and this is asked both
    // before and after the read.
    EXPECT_EQ(input.isValid(), c.elements > 0);
    Variant root = arrayTemplate();
    input.read(root);
    EXPECT_EQ(input.isValid(), c.elements > 0);
    // With the second record damaged, element "0" could still be found, yet 0 is expected: a
    // damaged directory must give no elements and not a shorter array.
    EXPECT_EQ(root.asArray().size(), c.elements);
  }
}

TEST(AsyncTaskHandlerTest, RunsTasksInOrderAndEmptiesTheQueue) {
  AsyncTaskHandler handler;
  std::vector<int> order;
  // `i` is captured by value so that each task keeps its own number; by reference, the tasks would
  // use a loop variable that no longer exists when they run.
  for (int i = 0; i < 3; ++i) handler.addTask([&order, i] { order.push_back(i); });
  handler.runTasks();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(handler.taskCount(), 0u);

  // Calling an empty function throws, which stands for a task that fails. The exception must reach
  // the caller, and the queue must be empty afterwards, so a later run does not repeat the failed
  // task.
  handler.addTask(std::function<void()>());
  EXPECT_THROW(handler.runTasks(), std::bad_function_call);
  EXPECT_EQ(handler.taskCount(), 0u);
}

}  // namespace
