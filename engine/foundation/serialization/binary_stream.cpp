/*
 * Turns a tree of Variant values into bytes and back. The writer first numbers each pair of member
 * name and kind, encodes the body in memory against those numbers, then emits the key table
 * followed by the body. The reader loads the table first, because members carry a number in place
 * of name and kind, then descends recursively, filling a template or building the tree from the
 * stream's own kinds. What a template cannot take is skipped by the same layout, so writeValue,
 * readValue and skipValue must change together. Once the input is found corrupt, later reads yield
 * zeros.
 */
#include "engine/foundation/serialization/binary_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

using Kind = Variant::Kind;

// These numbers are stored in the stream, so changing an enumerator's value breaks data already
// written. It is constexpr so that it can serve in case labels.
constexpr int32_t code(Kind kind) { return static_cast<int32_t>(kind); }

// Tells whether a number read from the stream names a kind. A new kind has to be added here too,
// or arrays holding it are rejected as corrupt.
bool isKindCode(int32_t value) {
  switch (value) {
    case code(Kind::Array):
    case code(Kind::Bool):
    case code(Kind::Compound):
    case code(Kind::Double):
    case code(Kind::Float):
    case code(Kind::Reference):
    case code(Kind::Int):
    case code(Kind::Null):
    case code(Kind::Opaque):
    case code(Kind::String):
    case code(Kind::Unsigned):
      return true;
    default:
      return false;
  }
}

void appendByte(std::string& out, uint8_t value) { out.push_back(static_cast<char>(value)); }

// Writes the low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void appendUint32(std::string& out, uint32_t value) {
  const char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                         static_cast<char>((value >> 16) & 0xff),
                         static_cast<char>((value >> 24) & 0xff)};
  out.append(bytes, 4);
}

// The low half goes first, which keeps all eight bytes in little-endian order and matches
// readUint64.
void appendUint64(std::string& out, uint64_t value) {
  appendUint32(out, static_cast<uint32_t>(value));
  appendUint32(out, static_cast<uint32_t>(value >> 32));
}

// Chunk in which blobs and strings grow while they are read, so that a length field
// larger than the data never sizes an allocation.
constexpr uint32_t kReadChunk = 1u << 20;

// The nodes a copy of the template makes (Variant::copyTemplate): every value, the members
// of compounds and the elements of fixed-length arrays; a variable-length array or a
// reference keeps only its shared prototype. Bytes of a default string or blob count a
// node per 16.
uint64_t templateNodeCount(const Variant& node) {
  uint64_t count = 1;
  switch (node.kind()) {
    case Kind::Compound:
      for (const auto& [key, member] : node.members()) count += templateNodeCount(member);
      break;
    case Kind::Array:
      // An element prototype marks a variable-length array, which counts as the single node it
      // starts with.
      if (!node.elementPrototype()) {
        for (const Variant& element : node.asArray()) count += templateNodeCount(element);
      }
      break;
    case Kind::String:
    case Kind::Opaque:
      // A default string of 1600 bytes counts 1 + 100 nodes, so large defaults are not free to
      // copy.
      if (node.asBytes() != nullptr) count += node.asBytes()->size() / 16;
      break;
    default:
      break;
  }
  return count;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// BinaryKeyTable

int32_t BinaryKeyTable::add(const std::string& name, int32_t kind) {
  // Returns the existing id for a known pair, otherwise the next position in entries_. The same
  // name with two kinds takes two ids: "x" as Int may be 0 and "x" as Float 1. The index and the
  // list must be extended together, since the id is the list position.
  auto byName = index_.find(name);
  if (byName == index_.end()) byName = index_.emplace(name, std::map<int32_t, int32_t>()).first;
  auto byKind = byName->second.find(kind);
  if (byKind != byName->second.end()) return byKind->second;
  const auto id = static_cast<int32_t>(entries_.size());
  byName->second.emplace(kind, id);
  entries_.push_back(Entry{name, kind});
  return id;
}

bool BinaryKeyTable::lookup(int32_t id, Entry& entry) const {
  // The id may come straight from the stream, so negative and too large values are refused and
  // entry is left as it was.
  if (id < 0 || static_cast<std::size_t>(id) >= entries_.size()) return false;
  entry = entries_[static_cast<std::size_t>(id)];
  return true;
}

// Gives -1 for an unknown pair. During writing the pair is present, because collectKeys has walked
// the same tree beforehand.
int32_t BinaryKeyTable::idOf(const std::string& name, int32_t kind) const {
  auto byName = index_.find(name);
  if (byName == index_.end()) return -1;
  auto byKind = byName->second.find(kind);
  return byKind == byName->second.end() ? -1 : byKind->second;
}

void BinaryKeyTable::clear() {
  index_.clear();
  entries_.clear();
}

// ---------------------------------------------------------------------------------------
// BinaryOutputStream

BinaryOutputStream::BinaryOutputStream(std::ostream& output) : output_(&output) {}

// Checks and encodes everything in memory before touching the output, so a bad name or an
// oversized length fails without emitting a byte. The keys must be collected before the body,
// which refers to them by id. A failure of the output stream itself can still leave part of the
// data behind.
WriteResult BinaryOutputStream::write(const Variant& root) {
  keys_.clear();
  badKey_.clear();
  error_.clear();
  collectKeys(root);
  if (!badKey_.empty()) {
    return WriteResult::failure(
        "member name cannot be stored (empty or longer than 255 bytes): \"" + badKey_ + "\"");
  }
  std::string body;
  bool skippable = true;
  writeValue(root, body, skippable);
  if (!error_.empty()) return WriteResult::failure(error_);
  const std::string table = encodeKeyTable();
  output_->write(table.data(), static_cast<std::streamsize>(table.size()));
  output_->write(body.data(), static_cast<std::streamsize>(body.size()));
  if (!*output_) return WriteResult::failure("the output stream failed while writing");
  return WriteResult::ok();
}

void BinaryOutputStream::collectKeys(const Variant& node) {
  switch (node.kind()) {
    case Kind::Compound:
      for (const auto& [name, member] : node.members()) {
        // A name's length is stored in one byte and a zero there ends the table, so 1 to 255 bytes
        // is the range that can be stored. The first offender is kept for the message.
        if (name.empty() || name.size() > 255) {
          if (badKey_.empty()) badKey_ = name.empty() ? std::string("<empty>") : name;
        }
        keys_.add(name, code(member.kind()));
        collectKeys(member);
      }
      break;
    case Kind::Array:
      for (const Variant& element : node.asArray()) collectKeys(element);
      break;
    case Kind::Reference:
      // A reference holds its content as its first element, and the members in there need ids as
      // well.
      if (!node.asArray().empty()) collectKeys(node.asArray().front());
      break;
    default:
      break;
  }
}

// Lays out each entry as name length, kind, name and format version, with a zero length byte as
// the end mark. Ids are not written: the reader gets them back from the order of the entries.
std::string BinaryOutputStream::encodeKeyTable() const {
  std::string table;
  for (const BinaryKeyTable::Entry& entry : keys_.entries()) {
    appendByte(table, static_cast<uint8_t>(entry.name.size()));
    appendByte(table, static_cast<uint8_t>(entry.kind));
    table.append(entry.name);
    appendByte(table, binaryFormatVersion);
  }
  appendByte(table, 0);
  return table;
}

void BinaryOutputStream::writeLength(std::size_t length, std::string& out) {
  if (length > std::numeric_limits<uint32_t>::max()) {
    // Records the first error and carries on with a zero as filler, which never reaches the output
    // because write() checks error_ before emitting.
    if (error_.empty()) error_ = "a string, blob or container exceeds 4 GiB";
    length = 0;
  }
  appendUint32(out, static_cast<uint32_t>(length));
}

// Reserves the framing and returns the offset just after it, which endContainer needs to find the
// five bytes again.
std::size_t BinaryOutputStream::beginContainer(std::string& out) {
  out.append(5, '\0');  // body length and skippable flag, filled in by endContainer
  return out.size();
}

void BinaryOutputStream::endContainer(std::string& out, std::size_t bodyStart, bool skippable) {
  std::string framing;
  // The length counts what follows the framing, including the item count: an empty compound has
  // length 4. Four bytes of length and one of flag replace exactly the five reserved, so the body
  // does not move.
  writeLength(out.size() - bodyStart, framing);
  appendByte(framing, skippable ? 1 : 0);
  out.replace(bodyStart - 5, 5, framing);
}

// The flag works both ways: on entry it says whether the surroundings permit skipping, on return
// whether this compound can be skipped. One child that cannot be skipped clears it for the whole
// container.
void BinaryOutputStream::writeCompound(const VariantMap& members, std::string& out,
                                       bool& skippable) {
  const std::size_t bodyStart = beginContainer(out);
  appendUint32(out, static_cast<uint32_t>(members.size()));
  bool containerSkippable = skippable;
  for (const auto& [name, member] : members) {
    appendUint32(out, static_cast<uint32_t>(keys_.idOf(name, code(member.kind()))));
    // Every member starts from the flag passed in, so one that cannot be skipped does not affect
    // its siblings.
    bool childSkippable = skippable;
    writeValue(member, out, childSkippable);
    containerSkippable = containerSkippable && childSkippable;
  }
  endContainer(out, bodyStart, containerSkippable);
  skippable = containerSkippable;
}

void BinaryOutputStream::writeValue(const Variant& node, std::string& out, bool& skippable) {
  switch (node.kind()) {
    case Kind::Bool:
      appendByte(out, node.asBool() ? 1 : 0);
      break;
    case Kind::Int:
      appendUint32(out, static_cast<uint32_t>(node.asInt()));
      break;
    case Kind::Unsigned:
      appendUint32(out, node.asUnsigned());
      break;
    case Kind::Float: {
      const float value = node.asFloat();
      uint32_t bits;
      // Copies the bit pattern, so the value survives without rounding and without a conversion to
      // integer.
      std::memcpy(&bits, &value, sizeof bits);
      appendUint32(out, bits);
      break;
    }
    case Kind::Double: {
      const double value = node.asDouble();
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      appendUint64(out, bits);
      break;
    }
    case Kind::String:
    case Kind::Opaque: {
      const std::vector<char>& bytes = *node.asBytes();
      writeLength(bytes.size(), out);
      out.append(bytes.data(), bytes.size());
      break;
    }
    case Kind::Reference: {
      appendUint32(out, static_cast<uint32_t>(node.referenceId()));
      const std::vector<Variant>& elements = node.asArray();
      static const VariantMap kEmpty;
      const VariantMap& content = elements.empty() ? kEmpty : elements.front().members();
      // A reference with content clears the flag for itself and, through the return values, for
      // each container around it. With {a: reference with content, b: {}}, b stays skippable while
      // a and the outer compound do not.
      if (!content.empty()) skippable = false;
      writeCompound(content, out, skippable);
      break;
    }
    case Kind::Array: {
      const std::vector<Variant>& elements = node.asArray();
      const std::size_t bodyStart = beginContainer(out);
      appendUint32(out, static_cast<uint32_t>(elements.size()));
      bool containerSkippable = skippable;
      for (const Variant& element : elements) {
        // Elements have no key to carry their kind, so each one is preceded by it as four bytes.
        appendUint32(out, static_cast<uint32_t>(code(element.kind())));
        bool childSkippable = skippable;
        writeValue(element, out, childSkippable);
        containerSkippable = containerSkippable && childSkippable;
      }
      endContainer(out, bodyStart, containerSkippable);
      skippable = containerSkippable;
      break;
    }
    case Kind::Compound:
      writeCompound(node.members(), out, skippable);
      break;
    // A Null has no bytes of its own; the key or the element tag already says it is there.
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// BinaryInputStream

BinaryInputStream::BinaryInputStream(std::istream& input) : input_(&input) {
  templateMode_ = kTemplateWithCache;
}

// Call this after read(), which returns nothing: it reports corrupt data, a failed or ended
// stream, and references the cache found inconsistent.
bool BinaryInputStream::isValid() {
  return !corrupt_ && input_->good() && !cache_.referencesCorrupt();
}

// The primitive readers return 0 when data runs out, the same as a stored zero. Callers about to
// act on a count, tag or id must therefore ask here first.
bool BinaryInputStream::exhausted() const { return corrupt_ || !input_->good(); }

uint8_t BinaryInputStream::readByte() {
  if (exhausted()) return 0;
  char value;
  if (!input_->get(value)) return 0;
  ++consumed_;
  return static_cast<uint8_t>(value);
}

uint32_t BinaryInputStream::readUint32() {
  if (exhausted()) return 0;
  unsigned char bytes[4];
  input_->read(reinterpret_cast<char*>(bytes), 4);
  // Bytes of a cut-off value are counted as consumed, but the value itself is given up as 0.
  consumed_ += static_cast<uint64_t>(input_->gcount());
  if (input_->gcount() != 4) return 0;
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

int32_t BinaryInputStream::readInt32() { return static_cast<int32_t>(readUint32()); }

uint64_t BinaryInputStream::readUint64() {
  const uint64_t low = readUint32();
  const uint64_t high = readUint32();
  // Without this check a value cut after its first half would come back as that half alone.
  if (exhausted()) return 0;
  return low | (high << 32);
}

// Grows the buffer by at most 1 MiB per step. A length field of 4,000,000,000 in front of ten
// bytes of data costs one chunk, then returns false with those ten bytes in out.
bool BinaryInputStream::readBytes(std::vector<char>& out, uint32_t length) {
  out.clear();
  uint32_t remaining = length;
  while (remaining > 0) {
    if (exhausted()) return false;
    const uint32_t chunk = std::min(remaining, kReadChunk);
    const std::size_t start = out.size();
    out.resize(start + chunk);
    input_->read(out.data() + start, chunk);
    const auto got = static_cast<std::size_t>(input_->gcount());
    consumed_ += got;
    if (got != chunk) {
      out.resize(start + got);
      return false;
    }
    remaining -= chunk;
  }
  return true;
}

void BinaryInputStream::skipBytes(uint64_t count) {
  if (exhausted() || count == 0) return;
  input_->ignore(static_cast<std::streamsize>(count));
  consumed_ += static_cast<uint64_t>(input_->gcount());
  // ignore() reports running out of data with the end flag alone; failbit is added so that a short
  // skip counts as a failed read.
  if (static_cast<uint64_t>(input_->gcount()) != count) input_->setstate(std::ios::failbit);
}

// The allowance is a fixed number of nodes plus a share that grows with the bytes consumed so far.
// A short input therefore cannot cause an unlimited number of large template copies. Once the
// limit is passed the whole stream counts as corrupt.
bool BinaryInputStream::chargeTemplate(const Variant& prototype) {
  templateNodes_ += templateNodeCount(prototype);
  if (templateNodes_ > kFreeTemplateNodes + consumed_ / kBytesPerTemplateNode) {
    markCorrupt();
    return false;
  }
  return true;
}

// Rebuilds the ids by adding the entries in stream order, so the fields must be read in the order
// encodeKeyTable writes them. The last complete entry sets version_, which readFraming depends on
// for the body; a table without entries leaves the current version.
void BinaryInputStream::readKeyTable() {
  keys_.clear();
  version_ = binaryFormatVersion;
  newerVersion_ = false;
  std::vector<char> name;
  for (;;) {
    const uint8_t length = readByte();
    // A zero is the normal end mark and also what readByte returns when data runs out.
    if (length == 0 || exhausted()) break;
    const uint8_t kind = readByte();
    const bool complete = readBytes(name, length);
    const uint8_t entryVersion = readByte();
    if (!complete || exhausted()) break;
    const std::size_t before = keys_.size();
    keys_.add(std::string(name.begin(), name.end()), kind);
    // A pair listed twice would shift every later id: the table is corrupt.
    if (keys_.size() == before) {
      markCorrupt();
      break;
    }
    version_ = entryVersion;
    if (entryVersion > binaryFormatVersion) newerVersion_ = true;
  }
}

void BinaryInputStream::read(Variant& root) {
  // Both counters feed the allowance in chargeTemplate and start anew with each document.
  consumed_ = 0;
  templateNodes_ = 0;
  readKeyTable();
  // A format this reader does not know cannot be told from garbage: nothing is read, and
  // the stream says so rather than handing back the template as if it had been read.
  if (newerVersion_) {
    markCorrupt();
    return;
  }
  // The root has neither key nor tag in the stream, so its kind is given here.
  readValue(root, code(Kind::Compound), 0);
}

// The framing grew with the format: below version 2 there is none, version 2 has the body length,
// and from version 3 the skippable flag follows. What is absent reads as 0 and false.
void BinaryInputStream::readFraming(uint32_t& bodyLength, bool& skippable) {
  bodyLength = 0;
  skippable = false;
  if (version_ >= 2) bodyLength = readUint32();
  if (version_ >= 3) skippable = readByte() != 0;
}

// Reads one value into target. When the tree is built from the stream, streamKind decides and
// target is first reset to an empty value of that kind; otherwise the template's own kind decides
// how many bytes are taken. The depth limit bounds the recursion on deeply nested input.
void BinaryInputStream::readValue(Variant& target, int32_t streamKind, int depth) {
  if (depth > kMaxNestingDepth) {
    markCorrupt();
    return;
  }
  const bool fromStream = templateMode_ == kTemplateFromStream;
  const int32_t kind = fromStream ? streamKind : code(target.kind());
  switch (kind) {
    case code(Kind::Bool):
      target.setBool(readByte() != 0);
      break;
    case code(Kind::Int):
      target.setInt(readInt32());
      break;
    case code(Kind::Unsigned):
      target.setUnsigned(readUint32());
      break;
    case code(Kind::Float): {
      const uint32_t bits = readUint32();
      float value;
      std::memcpy(&value, &bits, sizeof value);
      target.setFloat(value);
      break;
    }
    case code(Kind::Double): {
      const uint64_t bits = readUint64();
      double value;
      std::memcpy(&value, &bits, sizeof value);
      target.setDouble(value);
      break;
    }
    case code(Kind::String): {
      std::vector<char> bytes;
      const uint32_t length = readUint32();
      // A string cut short becomes empty, unlike a blob, which keeps its default.
      if (!readBytes(bytes, length)) bytes.clear();
      target.setString(std::string(bytes.begin(), bytes.end()));
      break;
    }
    case code(Kind::Opaque): {
      if (fromStream) target.setBytes(nullptr, 0, SerializerCache());
      const uint32_t length = readUint32();
      // An empty blob also leaves the template's bytes in place.
      if (length == 0) break;
      std::vector<char> bytes;
      // A blob cut short keeps the template's bytes.
      if (readBytes(bytes, length)) *target.asBytes() = std::move(bytes);
      break;
    }
    case code(Kind::Array):
      if (fromStream) target.setArray(std::vector<Variant>());
      readArray(target, depth);
      break;
    case code(Kind::Compound):
      if (fromStream) target.setCompound(VariantMap());
      readCompound(target, depth);
      break;
    case code(Kind::Reference):
      if (fromStream) target.setReference(SharedReferenceEntry());
      readReference(target, depth);
      break;
    case code(Kind::Null):
      break;
    default:
      // Not a kind letter: the value's size cannot be told, so nothing after it can be read.
      markCorrupt();
      break;
  }
}

// An array that is empty on entry grows by one element per stored item, copied from the prototype
// in template mode. One that already has elements keeps its size, and the stream overwrites them
// in place.
void BinaryInputStream::readArray(Variant& target, int depth) {
  uint32_t bodyLength;
  bool skippable;
  readFraming(bodyLength, skippable);
  const uint32_t count = readUint32();
  std::vector<Variant>& elements = target.asArray();
  const bool fromStream = templateMode_ == kTemplateFromStream;
  if (elements.empty()) {
    const std::shared_ptr<Variant> prototype = target.elementPrototype();
    // The count is not trusted: elements are appended one by one while data remains, and
    // every element costs at least its four-byte kind.
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t elementKind = readInt32();
      // After a failed read the tag is 0, so running out of data has to be told apart before the
      // tag is judged.
      if (exhausted()) break;
      if (!isKindCode(elementKind)) {
        markCorrupt();  // the template's kind would read it, but the tag is garbage
        break;
      }
      if (!fromStream && !prototype) {
        skipValue(elementKind, depth + 1);  // nothing to build the element from
        continue;
      }
      Variant element;
      if (!fromStream) {
        // Charged before copying, so an element over the limit is not built at all.
        if (!chargeTemplate(*prototype)) break;
        Variant::copyTemplate(element, *prototype);
      }
      readValue(element, elementKind, depth + 1);
      elements.push_back(std::move(element));
    }
  } else {
    const std::size_t templateCount = elements.size();
    for (uint32_t i = 0; i < count; ++i) {
      const int32_t elementKind = readInt32();
      if (exhausted()) break;
      if (!isKindCode(elementKind)) {
        markCorrupt();
        break;
      }
      // With three template elements and five stored, three are read and two skipped, which leaves
      // the stream at the right place. With two stored, the third keeps its default.
      if (i < templateCount) {
        readValue(elements[i], elementKind, depth + 1);
      } else {
        skipValue(elementKind, depth + 1);
      }
    }
  }
}

// Fills the members and returns the stored count, not the number that found a place. readReference
// relies on this: zero means the compound was written empty.
uint32_t BinaryInputStream::readCompound(Variant& target, int depth) {
  uint32_t bodyLength;
  bool skippable;
  readFraming(bodyLength, skippable);
  const uint32_t count = readUint32();
  VariantMap& members = target.members();
  const bool fromStream = templateMode_ == kTemplateFromStream;
  BinaryKeyTable::Entry key;
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t keyId = readInt32();
    if (exhausted()) break;
    if (!keys_.lookup(keyId, key)) {
      // The value's kind, and so its size, cannot be told: nothing after it can be read.
      markCorrupt();
      return count;
    }
    if (fromStream) {
      readValue(members[key.name], key.kind, depth + 1);
      continue;
    }
    auto member = members.find(key.name);
    // A member the template lacks, or holds with another kind, is skipped, and the template's
    // default stays.
    if (member != members.end() && code(member->second.kind()) == key.kind) {
      readValue(member->second, key.kind, depth + 1);
    } else {
      skipValue(key.kind, depth + 1);
    }
  }
  return count;
}

void BinaryInputStream::readReference(Variant& target, int depth) {
  const uint32_t id = readUint32();
  Variant content;
  if (templateMode_ == kTemplateFromStream) {
    readValue(content, code(Kind::Compound), depth + 1);
  } else {
    const std::shared_ptr<Variant> prototype = target.elementPrototype();
    if (!prototype || !prototype->isKind(Kind::Compound)) {
      // The id has been consumed already, so what remains is a bare compound. The target is left
      // unchanged.
      skipValue(code(Kind::Compound), depth + 1);  // nothing to build the content from
      return;
    }
    Variant::copyTemplate(content, *prototype);
    // A repeat reference carries an empty compound; it must stay empty rather than take the
    // prototype's defaults, or collecting references would record those defaults as the
    // object's content whenever a repeat comes first in key order.
    if (depth + 1 > kMaxNestingDepth) {
      // readCompound is called directly below, without the depth check in readValue, so the check
      // is made here.
      markCorrupt();
      return;
    }
    // Only content that is kept is charged: a repeat costs its copy for a moment only.
    if (readCompound(content, depth + 1) == 0) {
      content.setCompound({});
    } else if (!chargeTemplate(*prototype)) {
      return;
    }
  }
  // Id and content are set together at the end, so the early returns above leave the target as it
  // was.
  target.setReferenceId(static_cast<int32_t>(id));
  std::vector<Variant>& elements = target.asArray();
  elements.clear();
  elements.push_back(std::move(content));
}

// Consumes the bytes writeValue produces for this kind without storing anything. Each case must
// match the written size exactly, or everything after the value is read from the wrong place.
void BinaryInputStream::skipValue(int32_t kind, int depth) {
  if (depth > kMaxNestingDepth) {
    markCorrupt();
    return;
  }
  switch (kind) {
    case code(Kind::Bool):
      skipBytes(1);
      break;
    case code(Kind::Int):
    case code(Kind::Unsigned):
    case code(Kind::Float):
      skipBytes(4);
      break;
    case code(Kind::Double):
      skipBytes(8);
      break;
    case code(Kind::String):
    case code(Kind::Opaque):
      // The length in front of the bytes tells how far to move on.
      skipBytes(readUint32());
      break;
    case code(Kind::Reference):
      // The id comes before the content, which is an ordinary compound without a kind tag.
      readUint32();
      skipContainer(code(Kind::Compound), depth + 1);
      break;
    case code(Kind::Array):
    case code(Kind::Compound):
      skipContainer(kind, depth);
      break;
    case code(Kind::Null):
      break;
    default:
      markCorrupt();  // not a kind letter: its size cannot be told
      break;
  }
}

// Jumps over the whole body when the flag allows it. Otherwise, as with every container of version
// 2 or older, it walks the items and skips them one by one, since each tag or key tells the size
// of what follows.
void BinaryInputStream::skipContainer(int32_t kind, int depth) {
  uint32_t bodyLength;
  bool skippable;
  readFraming(bodyLength, skippable);
  if (version_ >= 3 && skippable) {
    // The stored length includes the item count, so the jump has to happen before the count is
    // read.
    skipBytes(bodyLength);
    return;
  }
  const uint32_t count = readUint32();
  BinaryKeyTable::Entry key;
  for (uint32_t i = 0; i < count; ++i) {
    if (kind == code(Kind::Array)) {
      const int32_t elementKind = readInt32();
      if (exhausted()) break;
      skipValue(elementKind, depth + 1);
    } else {
      const int32_t keyId = readInt32();
      if (exhausted()) break;
      // An unknown id hides the kind and with it the size, so the walk cannot go on.
      if (!keys_.lookup(keyId, key)) {
        markCorrupt();
        return;
      }
      skipValue(key.kind, depth + 1);
    }
  }
}
