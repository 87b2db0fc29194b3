#include "engine/recognition/target_collection_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velmar {
namespace {

// Bulk data is read in steps of this size, so memory grows only with data actually present.
constexpr std::size_t kReadChunkBytes = std::size_t{1} << 20;
// The least data one target occupies when written: its row in the main block (name length
// and height), its split word, and its key-point entry (tar header; magic, width, height and
// the three counts).
constexpr std::size_t kMinTargetBytes = 8 + 4 + kTarBlockBytes + 24;

float halfToFloat(uint16_t half) {
  const int sign = (half >> 15) & 1;
  const int exponent = (half >> 10) & 0x1F;
  const int mantissa = half & 0x3FF;
  float value;
  if (exponent == 0) {
    value = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    value = mantissa == 0 ? std::numeric_limits<float>::infinity()
                          : std::numeric_limits<float>::quiet_NaN();
  } else {
    value = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
  }
  return sign ? -value : value;
}

uint32_t littleEndian32(const unsigned char* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// The decoded stream as the reader sees it: a byte count that is never exceeded (the data
// present, at most kMaxTargetCollectionBytes) and, inside a tar entry, the entry's end.
class CollectionSource {
 public:
  explicit CollectionSource(std::istream& input) : input_(input) {
    limit_ = kMaxTargetCollectionBytes;
    const std::istream::pos_type start = input_.tellg();
    if (start != std::istream::pos_type(-1) && input_.seekg(0, std::ios::end)) {
      const std::istream::pos_type end = input_.tellg();
      input_.seekg(start);
      if (end != std::istream::pos_type(-1) && end >= start) {
        limit_ = std::min(limit_, static_cast<std::size_t>(end - start));
      }
    }
    input_.clear();
  }

  // Bytes that may still be read: to the end of the data, or of the current entry.
  std::size_t available() const {
    const std::size_t toEnd = limit_ - consumed_;
    return inEntry_ ? std::min(toEnd, entryEnd_ - consumed_) : toEnd;
  }
  std::size_t consumed() const { return consumed_; }
  // Bytes to the end of the data, whatever entry the reader is in.
  std::size_t remaining() const { return limit_ - consumed_; }
  bool atEnd() {
    return consumed_ >= limit_ || input_.peek() == std::char_traits<char>::eof();
  }

  void enterEntry(std::size_t size) {
    inEntry_ = true;
    entryEnd_ = consumed_ + size;
  }
  void leaveEntry() { inEntry_ = false; }
  std::size_t entryLeft() const { return inEntry_ ? entryEnd_ - consumed_ : 0; }

  bool read(void* destination, std::size_t bytes) {
    if (bytes > available()) return false;
    input_.read(static_cast<char*>(destination), static_cast<std::streamsize>(bytes));
    const std::size_t got = static_cast<std::size_t>(input_.gcount());
    consumed_ += got;
    return got == bytes;
  }
  bool skip(std::size_t bytes) {
    if (bytes > available()) return false;
    while (bytes > 0) {
      const std::size_t step = std::min(bytes, kReadChunkBytes);
      input_.ignore(static_cast<std::streamsize>(step));
      const std::size_t got = static_cast<std::size_t>(input_.gcount());
      consumed_ += got;
      if (got != step) return false;
      bytes -= step;
    }
    return true;
  }
  template <typename Byte>
  bool readBytes(std::vector<Byte>& out, std::size_t bytes) {
    static_assert(sizeof(Byte) == 1);
    if (bytes > available()) return false;
    out.clear();
    while (out.size() < bytes) {
      const std::size_t done = out.size();
      const std::size_t step = std::min(bytes - done, kReadChunkBytes);
      out.resize(done + step);
      if (!read(out.data() + done, step)) return false;
    }
    return true;
  }
  bool readU32(uint32_t& value) {
    unsigned char bytes[4];
    if (!read(bytes, 4)) return false;
    value = littleEndian32(bytes);
    return true;
  }
  bool readI32(int32_t& value) {
    uint32_t raw;
    if (!readU32(raw)) return false;
    value = static_cast<int32_t>(raw);
    return true;
  }
  bool readF32(float& value) {
    uint32_t raw;
    if (!readU32(raw)) return false;
    std::memcpy(&value, &raw, sizeof(value));
    return true;
  }
  // `count` elements of `elementBytes` each fit in what may still be read.
  bool fits(int64_t count, std::size_t elementBytes) const {
    return count >= 0 && static_cast<uint64_t>(count) <= available() / elementBytes;
  }
  // `count` little-endian 32-bit words, read in chunks.
  template <typename Word>
  bool readWords(std::vector<Word>& out, uint32_t count) {
    if (!fits(count, 4)) return false;
    out.clear();
    std::vector<unsigned char> chunk;
    while (out.size() < count) {
      const std::size_t step = std::min<std::size_t>(count - out.size(), kReadChunkBytes / 4);
      chunk.resize(step * 4);
      if (!read(chunk.data(), chunk.size())) return false;
      for (std::size_t i = 0; i < step; ++i) {
        out.push_back(static_cast<Word>(littleEndian32(chunk.data() + 4 * i)));
      }
    }
    return true;
  }

 private:
  std::istream& input_;
  std::size_t limit_ = 0;
  std::size_t consumed_ = 0;
  bool inEntry_ = false;
  std::size_t entryEnd_ = 0;
};

// Little-endian reads from one fixed-size record.
class RecordReader {
 public:
  explicit RecordReader(const unsigned char* bytes) : at_(bytes) {}
  float half() {
    const uint16_t raw = static_cast<uint16_t>(at_[0] | at_[1] << 8);
    at_ += 2;
    return halfToFloat(raw);
  }
  int32_t int32() {
    const uint32_t raw = littleEndian32(at_);
    at_ += 4;
    return static_cast<int32_t>(raw);
  }

 private:
  const unsigned char* at_;
};

struct TarHeader {
  std::string name;
  std::size_t size = 0;
  bool hasMagic = false;
};

// Name (up to the first NUL of 100 bytes), octal size (up to NUL or space) and magic of a
// header block. False for a size field with other characters.
bool parseTarHeader(const unsigned char* block, TarHeader& header) {
  const char* text = reinterpret_cast<const char*>(block);
  header.name.assign(text, strnlen(text, 100));
  header.size = 0;
  std::size_t i = 124;
  while (i < 136 && block[i] == ' ') ++i;
  for (; i < 136 && block[i] != 0 && block[i] != ' '; ++i) {
    if (block[i] < '0' || block[i] > '7') return false;
    header.size = header.size * 8 + static_cast<std::size_t>(block[i] - '0');
  }
  header.hasMagic = (std::memcmp(block + 257, "ustar", 6) == 0 ||
                     std::memcmp(block + 257, "zstar", 6) == 0);
  return true;
}

std::size_t paddingOf(std::size_t size) {
  return size % kTarBlockBytes == 0 ? 0 : kTarBlockBytes - size % kTarBlockBytes;
}

// A name of `length` bytes followed by the producer's NUL; the text ends at the first NUL.
bool readName(CollectionSource& source, int32_t length, std::string& name) {
  if (length <= 0) return true;
  if (length > kMaxCollectionNameBytes || !source.fits(int64_t{length} + 1, 1)) return false;
  std::vector<char> bytes;
  if (!source.readBytes(bytes, static_cast<std::size_t>(length) + 1)) return false;
  name.assign(bytes.data(), strnlen(bytes.data(), static_cast<std::size_t>(length)));
  return true;
}

bool readMainBlock(CollectionSource& source, ZTC& collection) {
  ZTCHeader header = collection.header;
  int32_t nameLength = 0;
  if (!source.readI32(header.headerInt1) || !source.readI32(header.featureKind) ||
      !source.readI32(header.octaves) || !source.readF32(header.headerFloat1) ||
      !source.readI32(header.headerInt3) || !source.readI32(header.maxCandidates) ||
      !source.readF32(header.headerFloat2) || !source.readF32(header.headerFloat3) ||
      !source.readI32(nameLength) || !readName(source, nameLength, header.collectionName)) {
    return false;
  }
  collection.setHeader(header);

  int32_t targetCount = 0;
  // Every target takes at least kMinTargetBytes of the data: its row here (name length and
  // height), its word in the forest's split table, and its key-point entry further on (a tar
  // header and a block's fixed fields). A count beyond that is damage, refused before any
  // row is read; the rows then grow as they are read, a zeroed tail holding no more of them.
  if (!source.readI32(targetCount) || targetCount < 0 ||
      static_cast<uint64_t>(targetCount) > source.remaining() / kMinTargetBytes ||
      !source.fits(targetCount, 8)) {
    return false;
  }
  for (int32_t i = 0; i < targetCount; ++i) {
    ZTCTargetRecord record;
    int32_t length = 0;
    if (!source.readI32(length) || !readName(source, length, record.name) ||
        !source.readI32(record.physicalHeight)) {
      return false;
    }
    collection.targets.push_back(std::move(record));
  }

  RandomForestZTMT& forest = *collection.forest;
  int32_t words = 0;
  uint32_t splitCount = 0;
  uint32_t forestWords = 0;
  if (!source.readI32(words) || words != kCollectionDescriptorWords) return false;
  if (!source.readU32(splitCount) || !source.readWords(forest.descriptors_split, splitCount)) {
    return false;
  }
  // Cumulative key-point counts per target: they never decrease and stay within the limit.
  int32_t previous = 0;
  for (const int32_t cumulative : forest.descriptors_split) {
    if (cumulative < previous || cumulative > kMaxCollectionKeyPoints) return false;
    previous = cumulative;
  }
  if (!source.readU32(forestWords) || !source.readWords(forest.forest, forestWords)) return false;
  forest.descriptorWords = words;
  return true;
}

// `expectedKeyPoints` is the target's count from the split table; a block holding another
// count is refused before its records are read. `trackingPoints` counts the collection's
// tracking points so far.
bool readKeyPointBlock(CollectionSource& source, ZTCTargetModel& model, int64_t expectedKeyPoints,
                       int64_t& trackingPoints) {
  uint32_t magic = 0;
  if (!source.readU32(magic)) return false;
  // A block of another kind: the entry's data is skipped and the target keeps an empty block.
  if (magic != kKeyPointBlockMagic) return source.skip(source.entryLeft());

  int32_t keyPointCount = 0;
  if (!source.readI32(model.width) || !source.readI32(model.height) ||
      !source.readI32(keyPointCount) || keyPointCount != expectedKeyPoints ||
      !source.fits(keyPointCount, kKeyPointRecordBytes)) {
    return false;
  }
  std::vector<unsigned char> records;
  if (!source.readBytes(records, keyPointCount * kKeyPointRecordBytes)) return false;
  model.keyPoints.resize(static_cast<std::size_t>(keyPointCount));
  for (int32_t i = 0; i < keyPointCount; ++i) {
    RecordReader record(records.data() + static_cast<std::size_t>(i) * kKeyPointRecordBytes);
    InterestPoint& point = model.keyPoints[static_cast<std::size_t>(i)];
    point.angle = record.half();
    point.class_id = record.int32();
    point.level = record.int32();
    point.coordsPixel[0] = record.half();
    point.coordsPixel[1] = record.half();
    const float response = record.half();
    point.response = std::isinf(response) ? 66000.0 - i : response;
    point.size = record.half();
  }

  int32_t descriptorLength = 0;
  if (!source.readI32(descriptorLength) || descriptorLength != kCollectionDescriptorBytes ||
      !source.fits(keyPointCount, kCollectionDescriptorBytes)) {
    return false;
  }
  std::vector<unsigned char> rows;
  if (!source.readBytes(rows, static_cast<std::size_t>(keyPointCount) * kCollectionDescriptorBytes)) {
    return false;
  }
  model.descriptors.assign(kCollectionDescriptorBytes, keyPointCount,
                           keyPointCount > 0 ? rows.data() : nullptr, 0, BufferType::Grey);

  int32_t trackingCount = 0;
  if (!source.readI32(trackingCount) || trackingCount < 0 ||
      trackingCount > kMaxCollectionTrackingPoints - trackingPoints ||
      !source.fits(trackingCount, kTrackingPointRecordBytes) ||
      !source.readBytes(records, trackingCount * kTrackingPointRecordBytes)) {
    return false;
  }
  trackingPoints += trackingCount;
  model.trackingPoints.resize(static_cast<std::size_t>(trackingCount));
  for (int32_t i = 0; i < trackingCount; ++i) {
    RecordReader record(records.data() + static_cast<std::size_t>(i) * kTrackingPointRecordBytes);
    InterestPoint& point = model.trackingPoints[static_cast<std::size_t>(i)];
    point.angle = record.half();
    point.level = record.int32();
    point.coordsPixel[0] = record.half();
    point.coordsPixel[1] = record.half();
    point.response = record.half();
    for (float& value : point.responses) value = record.half();
    point.size = record.half();
  }
  return true;
}

// After the main block: tar entries until the data ends.
bool readEntries(CollectionSource& source, ZTC& collection) {
  unsigned char block[kTarBlockBytes];
  const std::vector<int32_t>& split = collection.forest->descriptors_split;
  int64_t trackingPoints = 0;
  while (source.available() >= kTarBlockBytes && !source.atEnd()) {
    if (!source.read(block, kTarBlockBytes)) return false;
    TarHeader header;
    if (!parseTarHeader(block, header) || header.size > source.available()) return false;
    const std::size_t slash = header.name.rfind('.');
    const std::string extension = header.name.substr(slash == std::string::npos ? 0 : slash + 1);
    source.enterEntry(header.size);
    bool read = true;
    if (extension == "kpd") {
      // Blocks belong to the targets in order: one past the last target is damage.
      const std::size_t target = collection.models.size();
      if (target >= split.size()) return false;
      const int64_t expected = int64_t{split[target]} - (target == 0 ? 0 : int64_t{split[target - 1]});
      collection.models.emplace_back();
      read = readKeyPointBlock(source, collection.models.back(), expected, trackingPoints);
    } else if (extension == "jpg") {
      collection.images.emplace_back();
      read = source.readBytes(collection.images.back(), header.size);
    }
    // A block shorter than its entry leaves the rest of the entry unread.
    if (!read || !source.skip(source.entryLeft())) return false;
    source.leaveEntry();
    // Padding cut off at the end of the data carries nothing.
    const std::size_t padding = paddingOf(header.size);
    if (!source.skip(std::min(padding, source.available()))) return false;
  }
  return true;
}

// Loaded collections are consistent: one key-point block per target, one descriptor set per
// target holding exactly that block's descriptors, and forest arrays that index them.
bool isConsistent(const ZTC& collection) {
  const RandomForestZTMT& forest = *collection.forest;
  if (collection.models.size() != collection.targets.size() ||
      forest.descriptors_split.size() != collection.targets.size()) {
    return false;
  }
  int64_t cumulative = 0;
  for (std::size_t k = 0; k < collection.models.size(); ++k) {
    cumulative += collection.models[k].descriptors.height;
    if (forest.descriptors_split[k] != cumulative) return false;
  }
  return !forest.forest.empty() && forest.isConsistent();
}

void discardContent(ZTC& collection) {
  collection.targetsRead = false;
  collection.targets.clear();
  collection.models.clear();
  collection.images.clear();
  collection.forest->resetWithTrees(ZTC::kForestWords, ZTC::kForestTrees,
                                    RandomForestZTMT::kRebuildLimit);
}

}  // namespace

void readTargetCollection(std::istream& input, ZTC& collection) {
  CollectionSource source(input);
  uint32_t magic = 0;
  bool inEntry = false;
  std::size_t entrySize = 0;
  for (;;) {
    unsigned char block[kTarBlockBytes];
    if (!source.read(block, 4)) return;
    magic = littleEndian32(block);
    if (magic == kTargetCollectionMagic || magic == kLegacyTargetCollectionMagic) break;
    TarHeader header;
    if (!source.read(block + 4, kTarBlockBytes - 4) || !parseTarHeader(block, header) ||
        !header.hasMagic || header.size > source.available()) {
      return;
    }
    inEntry = true;
    entrySize = header.size;
    source.enterEntry(header.size);
  }

  collection.targets.clear();
  collection.models.clear();
  collection.images.clear();
  collection.targetsRead = false;
  collection.majorVersion = 1;
  collection.minorVersion = 1;
  if (magic == kTargetCollectionMagic &&
      (!source.readI32(collection.majorVersion) || !source.readI32(collection.minorVersion))) {
    discardContent(collection);
    return;
  }
  const int32_t major = collection.majorVersion;
  const int32_t minor = collection.minorVersion;
  if (major > kTargetCollectionMajorVersion ||
      (major == kTargetCollectionMajorVersion && minor > kTargetCollectionMinorVersion)) {
    std::printf(
        " error reading target collection: supplied ztc file has version number %i.%i, this "
        "client supports ztc files only up to version number %i.%i\n",
        major, minor, kTargetCollectionMajorVersion, kTargetCollectionMinorVersion);
    std::fflush(stdout);
    return;
  }
  if (major < kTargetCollectionMajorVersion) {
    std::printf(
        " error reading target collection: supplied ztc file has version number %i.%i, this "
        "client supports ztc files from version %i.%i onwards\n",
        major, minor, kTargetCollectionMajorVersion, kTargetCollectionMinorVersion);
    std::fflush(stdout);
    return;
  }

  if (!readMainBlock(source, collection)) {
    discardContent(collection);
    return;
  }
  if (inEntry) {
    if (!source.skip(source.entryLeft())) {
      discardContent(collection);
      return;
    }
    source.leaveEntry();
    source.skip(std::min(paddingOf(entrySize), source.available()));
  }
  if (!readEntries(source, collection)) {
    discardContent(collection);
    return;
  }
  collection.forest->rebuildDescriptorTable(collection.models);
  if (!isConsistent(collection)) {
    discardContent(collection);
    return;
  }
  collection.targetsRead = true;
}

}  // namespace velmar
