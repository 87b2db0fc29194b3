#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializer_stream.h"

// The version byte written with every key-table entry.
inline constexpr uint8_t binaryFormatVersion = 3;

// The key table of a tagged binary stream: every (member name, kind) pair once, numbered
// in order of appearance; members refer to it by number.
class BinaryKeyTable {
 public:
  struct Entry {
    std::string name;
    int32_t kind = 0;
  };

  // Adds the pair unless present; returns its id.
  int32_t add(const std::string& name, int32_t kind);
  // False for an id outside the table; otherwise copies the entry out.
  bool lookup(int32_t id, Entry& entry) const;
  // The pair's id, or -1.
  int32_t idOf(const std::string& name, int32_t kind) const;

  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  void clear();

 private:
  std::map<std::string, std::map<int32_t, int32_t>> index_;
  std::vector<Entry> entries_;
};

// Writes a tree as a tagged binary stream: the key table, then the root value (without a
// kind). Containers are framed with their body length and a flag that says whether a
// reader may pass over them without losing shared-object content.
class BinaryOutputStream : public SerializerStream {
 public:
  explicit BinaryOutputStream(std::ostream& output);

  // Fails (writing nothing) for member names the key table cannot hold (empty or longer
  // than 255 bytes) and when the output stream reports an error.
  WriteResult write(const Variant& root) override;

 private:
  void collectKeys(const Variant& node);
  std::string encodeKeyTable() const;
  // Appends the node's encoding to out; clears skippable when a reference inside carries
  // content. A container's framing is reserved before its body and filled in after it, so
  // the whole stream is assembled in one buffer without copying bodies.
  void writeValue(const Variant& node, std::string& out, bool& skippable);
  std::size_t beginContainer(std::string& out);
  void endContainer(std::string& out, std::size_t bodyStart, bool skippable);
  void writeCompound(const VariantMap& members, std::string& out, bool& skippable);
  void writeLength(std::size_t length, std::string& out);

  std::ostream* output_;
  BinaryKeyTable keys_;
  std::string badKey_;  // first member name the key table cannot hold
  std::string error_;   // first value that cannot be encoded
};

// Reads a tagged binary stream over a template tree (the template's kinds decide how the
// bytes are read; members it lacks or holds with another kind are passed over). Data that
// ends early reads as zeros and marks the stream invalid; so do lengths and counts beyond
// the data, nesting deeper than kMaxNestingDepth, key ids the table does not hold, a value
// whose kind is not a kind letter (a key-table entry no member uses stays harmless) and a
// key table of a newer version than binaryFormatVersion (then nothing is read).
// Never allocates more than the data can fill: an element or shared object built from the
// template's prototype costs that prototype's nodes, which the data must pay for at
// kBytesPerTemplateNode bytes each beyond the first kFreeTemplateNodes (a run of empty
// records would otherwise multiply a few bytes into a whole template apiece); past that
// budget the stream is corrupt.
class BinaryInputStream : public DeserializerStream {
 public:
  static constexpr int kMaxNestingDepth = 256;
  static constexpr uint64_t kFreeTemplateNodes = uint64_t{1} << 16;
  static constexpr uint64_t kBytesPerTemplateNode = 4;

  explicit BinaryInputStream(std::istream& input);

  // The input has no error and no end-of-file state, and no corrupt data was met.
  bool isValid() override;
  // Reads the key table, then (unless the table is of a newer version) the root value.
  void read(Variant& root) override;

  // The version byte of the last key-table entry (3 until a table is read).
  uint8_t version() const { return version_; }
  const BinaryKeyTable& keyTable() const { return keys_; }

 private:
  void readKeyTable();
  void readValue(Variant& target, int32_t streamKind, int depth);
  void skipValue(int32_t kind, int depth);
  void readArray(Variant& target, int depth);
  // Returns the member count the stream gave.
  uint32_t readCompound(Variant& target, int depth);
  void readReference(Variant& target, int depth);
  void skipContainer(int32_t kind, int depth);
  // Reads the container framing of the stream's version (versions 0 and 1 have none).
  void readFraming(uint32_t& bodyLength, bool& skippable);

  // Primitive reads yield 0 once the data has ended or turned out corrupt.
  uint8_t readByte();
  uint32_t readUint32();
  int32_t readInt32();
  uint64_t readUint64();
  bool readBytes(std::vector<char>& out, uint32_t length);
  void skipBytes(uint64_t count);
  void markCorrupt() { corrupt_ = true; }
  bool exhausted() const;
  // Charges a copy of the prototype to the template budget; false (the stream then corrupt)
  // when the data read so far does not pay for it.
  bool chargeTemplate(const Variant& prototype);

  std::istream* input_;
  uint8_t version_ = binaryFormatVersion;
  bool newerVersion_ = false;  // some key-table entry carries a version above ours
  BinaryKeyTable keys_;
  bool corrupt_ = false;
  uint64_t consumed_ = 0;       // bytes read or skipped
  uint64_t templateNodes_ = 0;  // nodes of the prototype copies made
};
