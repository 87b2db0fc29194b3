/*
 * Works from the archive's tail backwards: readDirectoryEnd finds the end record and fills a
 * DirectoryEnd, then zipDirectoryProblem loads the directory it describes and follows each record
 * to its local header. All file access goes through File, which refuses ranges outside the file.
 * Each record leaves a DataRange, and these are compared once the walk is done. The first failed
 * check ends the work with its message.
 */
#include "engine/foundation/serialization/zip_directory.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

namespace velmar {

namespace {

// Signatures as le32 reads them: the file bytes 50 4b 05 06 give 0x06054b50.
constexpr uint32_t kEndSignature = 0x06054b50u;
constexpr uint32_t kZip64EndSignature = 0x06064b50u;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50u;
constexpr uint32_t kRecordSignature = 0x02014b50u;
constexpr uint32_t kLocalSignature = 0x04034b50u;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
constexpr std::size_t kRecordBytes = 46;
constexpr std::size_t kLocalBytes = 30;
constexpr std::size_t kMaxCommentBytes = 0xffff;
constexpr uint16_t kZip64ExtraId = 0x0001;

uint16_t le16(const unsigned char* b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
uint32_t le32(const unsigned char* b) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would
  // overflow a signed int.
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
uint64_t le64(const unsigned char* b) {
  return static_cast<uint64_t>(le32(b)) | (static_cast<uint64_t>(le32(b + 4)) << 32);
}

class File {
 public:
  explicit File(const std::string& path) : stream_(path, std::ios::binary | std::ios::ate) {
    if (stream_) size_ = static_cast<uint64_t>(stream_.tellg());
  }
  bool good() const { return static_cast<bool>(stream_); }
  uint64_t size() const { return size_; }
  // Reads exactly count bytes at offset; false when they are not all in the file.
  bool read(uint64_t offset, std::size_t count, unsigned char* out) {
    // Subtracting from size_ instead of adding offset and count keeps a huge offset taken from the
    // archive from wrapping round.
    if (offset > size_ || count > size_ - offset) return false;
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
    return static_cast<std::size_t>(stream_.gcount()) == count;
  }

 private:
  std::ifstream stream_;
  uint64_t size_ = 0;
};

// What the end record (or its zip64 form) declares.
struct DirectoryEnd {
  uint64_t entries = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t position = 0;  // of the record that declares them; the directory ends before it
};

// The zip library takes the last end-record signature in the file's tail; so does this,
// and its comment must reach exactly to the end of the file.
bool readDirectoryEnd(File& file, DirectoryEnd& end, std::string& problem) {
  if (file.size() < kEndBytes) {
    problem = "is not a complete zip archive";
    return false;
  }
  // At most 22 + 65535 = 65557 bytes, the record plus the longest comment its 16-bit length can
  // state.
  const uint64_t tailSize = std::min<uint64_t>(file.size(), kEndBytes + kMaxCommentBytes);
  std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
  if (!file.read(file.size() - tailSize, tail.size(), tail.data())) {
    problem = "cannot be read";
    return false;
  }
  // Starts one past the last offset where a whole record fits, as the loop decrements before each
  // look. In a 22-byte tail it starts at 1 and tries offset 0; without a match it wraps to the
  // largest size_t, which the next check tests for.
  std::size_t at = tail.size() - kEndBytes + 1;
  while (at-- > 0 && le32(tail.data() + at) != kEndSignature) {
  }
  if (at == static_cast<std::size_t>(-1) ||
      at + kEndBytes + le16(tail.data() + at + 20) != tail.size()) {
    problem = "is not a complete zip archive";
    return false;
  }
  const unsigned char* record = tail.data() + at;
  end.position = file.size() - tailSize + at;
  end.entries = le16(record + 10);
  end.size = le32(record + 12);
  end.offset = le32(record + 16);
  // The locator sits directly before the end record. When it is there, the 64-bit values replace
  // the narrower ones, and position moves to the zip64 record because the directory ends before
  // that one.
  if (end.position >= kZip64LocatorBytes) {
    unsigned char locator[kZip64LocatorBytes];
    if (file.read(end.position - kZip64LocatorBytes, sizeof locator, locator) &&
        le32(locator) == kZip64LocatorSignature) {
      const uint64_t zip64At = le64(locator + 8);
      unsigned char zip64[kZip64EndBytes];
      if (!file.read(zip64At, sizeof zip64, zip64) || le32(zip64) != kZip64EndSignature) {
        problem = "has a damaged zip64 end record";
        return false;
      }
      end.entries = le64(zip64 + 32);
      end.size = le64(zip64 + 40);
      end.offset = le64(zip64 + 48);
      end.position = zip64At;
    }
  }
  return true;
}

// One entry's data as its local header places it in the file.
struct DataRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

}  // namespace

std::string zipDirectoryProblem(const std::string& path) {
  File file(path);
  if (!file.good()) return "cannot be opened";
  DirectoryEnd end;
  std::string problem;
  if (!readDirectoryEnd(file, end, problem)) return problem;
  // Bytes before the archive proper (a self-extracting stub) shift every offset alike.
  if (end.offset > end.position || end.size > end.position - end.offset) {
    return "has a directory that runs past its end record";
  }
  // With position 1000, size 200 and offset 700 the shift is 100 and the directory starts at 800.
  // The check above keeps this subtraction from wrapping.
  const uint64_t shift = end.position - (end.offset + end.size);
  const uint64_t directoryStart = shift + end.offset;
  // The same check limits end.size to end.position, so a false size cannot request more memory
  // than the file's length.
  std::vector<unsigned char> directory(static_cast<std::size_t>(end.size));
  if (!file.read(directoryStart, directory.size(), directory.data())) {
    return "has a directory that cannot be read";
  }
  // Every record takes at least kRecordBytes, so the count cannot outgrow the directory.
  if (end.entries > directory.size() / kRecordBytes) {
    return "counts more directory records than its directory holds";
  }
  std::vector<DataRange> ranges;
  ranges.reserve(static_cast<std::size_t>(end.entries));
  std::vector<unsigned char> localName;
  std::size_t at = 0;
  for (uint64_t index = 0; index < end.entries; ++index) {
    const std::string where = "directory record " + std::to_string(index);
    // at never passes directory.size(), so the subtraction cannot wrap, and the fixed part is
    // known to be present before its length fields are read.
    if (directory.size() - at < kRecordBytes || le32(directory.data() + at) != kRecordSignature) {
      return "has a damaged " + where;
    }
    const unsigned char* record = directory.data() + at;
    const std::size_t nameBytes = le16(record + 28);
    const std::size_t extraBytes = le16(record + 30);
    const std::size_t commentBytes = le16(record + 32);
    const std::size_t recordBytes = kRecordBytes + nameBytes + extraBytes + commentBytes;
    if (directory.size() - at < recordBytes) return "has a damaged " + where;
    uint64_t compressed = le32(record + 20);
    // Needed only to know whether the zip64 extra field holds a value for it ahead of the other
    // two.
    uint64_t uncompressed = le32(record + 24);
    uint64_t localOffset = le32(record + 42);
    // Fields that do not fit 32 bits are in the zip64 extra field, in this order.
    const unsigned char* extra = record + kRecordBytes + nameBytes;
    for (std::size_t e = 0; e + 4 <= extraBytes;) {
      const uint16_t id = le16(extra + e);
      const std::size_t length = le16(extra + e + 2);
      if (e + 4 + length > extraBytes) return "has a damaged " + where;
      if (id == kZip64ExtraId) {
        std::size_t f = e + 4;
        // Only a field at its 32-bit maximum has an 8-byte value here, so f advances for those
        // alone. If just localOffset is marked, its value comes first, at e + 4.
        for (uint64_t* field : {&uncompressed, &compressed, &localOffset}) {
          if (*field != 0xffffffffu) continue;
          if (f + 8 > e + 4 + length) return "has a damaged " + where;
          *field = le64(extra + f);
          f += 8;
        }
      }
      e += 4 + length;
    }

    unsigned char local[kLocalBytes];
    if (localOffset > UINT64_MAX - shift || !file.read(shift + localOffset, kLocalBytes, local) ||
        le32(local) != kLocalSignature) {
      return "has a damaged local header for " + where;
    }
    const std::size_t localNameBytes = le16(local + 26);
    const std::size_t localExtraBytes = le16(local + 28);
    localName.resize(localNameBytes);
    // The lengths are compared first, so std::equal stays within the record's name.
    if (localNameBytes != nameBytes ||
        !file.read(shift + localOffset + kLocalBytes, localName.size(), localName.data()) ||
        !std::equal(localName.begin(), localName.end(), record + kRecordBytes)) {
      return "has a name in " + where + " that its local header does not carry";
    }
    DataRange range;
    range.begin = shift + localOffset;
    range.end = range.begin + kLocalBytes + localNameBytes + localExtraBytes;
    // Compared before adding, so a huge compressed size cannot wrap. With the directory at 800,
    // data from 250 and 500 compressed bytes, 250 is within 800 - 500 and the entry ends at 750.
    if (compressed > directoryStart || range.end > directoryStart - compressed) {
      return "has entry data that runs into its directory (" + where + ")";
    }
    range.end += compressed;
    ranges.push_back(range);
    at += recordBytes;
  }
  if (at != directory.size()) return "has directory records beyond the count of its end record";
  std::sort(ranges.begin(), ranges.end(),
            [](const DataRange& a, const DataRange& b) { return a.begin < b.begin; });
  // In order of begin, comparing neighbours is enough: if each range starts at or after the end of
  // the one before, no two overlap. Ranges may touch or leave gaps.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[i - 1].end) return "has entries whose data overlap";
  }
  return std::string();
}

}  // namespace velmar
