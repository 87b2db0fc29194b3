/*
 * Tests the tagged binary stream from both ends: trees written by BinaryOutputStream are compared
 * byte for byte or decoded again, and streams built by hand feed BinaryInputStream input the
 * writer would not produce. The small builders at the top make Variant trees, encode and decode
 * wrap one whole write or read, and Bytes assembles raw streams field by field. In most reading
 * tests a target tree goes in as the template and comes out holding the values, so each decode
 * needs a fresh target. Later tests turn to damaged input: cut, oversized, deeply nested, cyclic
 * or randomly altered streams must be refused without running away in memory or recursion.
 */
#include "engine/foundation/serialization/binary_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serialization_test_support.h"

namespace {

using serialization_test::Collection;
using Kind = Variant::Kind;

// Uses EXPECT rather than ASSERT because gtest's fatal assertions work only in functions returning
// void. After a failed write the caller therefore still gets a string, whatever reached the
// output.
std::string encode(const Variant& root) {
  std::ostringstream out;
  BinaryOutputStream stream(out);
  const WriteResult result = stream.write(root);
  EXPECT_TRUE(result) << result.message;
  return out.str();
}

// Reads bytes over a template; returns whether the stream stayed valid.
bool decode(const std::string& bytes, Variant& target, int32_t mode = 2) {
  std::istringstream in(bytes);
  BinaryInputStream stream(in);
  // The mode has to be set before read, which consults it while walking the stream. Validity is
  // asked for last, since corruption and end of data show up only during reading.
  stream.setTemplateMode(mode);
  stream.read(target);
  return stream.isValid();
}

Variant compound(const VariantMap& members) {
  Variant result;
  result.setCompound(members);
  return result;
}

// The prototype decides how an array behaves as a decode target. Without one its elements are a
// fixed set and surplus stream elements are skipped; an empty array with one grows, each new
// element starting as a copy of the prototype.
Variant array(std::vector<Variant> elements, const Variant* prototype = nullptr) {
  Variant result;
  result.setArray(std::move(elements));
  if (prototype != nullptr) result.setElementPrototype(*prototype);
  return result;
}

// Content is always wrapped as exactly one entry, so a reference that carries nothing is expressed
// by passing an empty compound, not by leaving the entry out.
Variant reference(int32_t id, const Variant& content) {
  Variant result;
  result.setReference(SharedReferenceEntry{id, {content}});
  result.setElementPrototype(compound({{"v", Variant(0)}}));
  return result;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    // High half first, so the text reads in stream order: byte 0x49 becomes "49", and a
    // little-endian 12 becomes "0c000000".
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// Hand-built streams.
struct Bytes {
  // The appending methods return the object itself, so a stream can be written as one chain in the
  // order of its bytes. Nothing is checked, which lets the tests state false lengths, counts and
  // ids.
  std::string data;
  Bytes& u8(uint8_t value) {
    data.push_back(static_cast<char>(value));
    return *this;
  }
  Bytes& u32(uint32_t value) {
    // Least significant byte first, whatever the host's byte order: 12 is appended as 0c 00 00 00.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  Bytes& text(const std::string& value) {
    data += value;
    return *this;
  }
  // An entry is name length, kind letter, name, version: key("a", 'I') gives 01 49 61 03. The
  // length takes one byte and a zero length ends the table, so callers finish the table with
  // u8(0).
  Bytes& key(const std::string& name, char kind, uint8_t version = 3) {
    u8(static_cast<uint8_t>(name.size())).u8(static_cast<uint8_t>(kind)).text(name);
    return u8(version);
  }
  // Container framing of a version; the body follows.
  Bytes& frame(uint8_t version, uint32_t bodyLength, bool skippable) {
    // Framing grew with the format: versions 0 and 1 add nothing, version 2 adds the 4-byte body
    // length, and version 3 adds the flag byte too, 5 bytes in all.
    if (version >= 2) u32(bodyLength);
    if (version >= 3) u8(skippable ? 1 : 0);
    return *this;
  }
};

TEST(BinaryStreamTest, WorkedExamplesEncodeAndDecode) {
  const std::string empty = encode(compound({}));
  // Reads as 00 (end of an empty key table), 04000000 (body length: just the count), 01
  // (skippable), 00000000 (no members). The root has no kind letter in front.
  EXPECT_EQ(hex(empty), "00040000000100000000");
  const std::string single = encode(compound({{"a", Variant(5)}}));
  // The key entry 01 49 61 03 and the terminator 00 come first. The body length 0c is 12: count 1,
  // key id 0 and value 5 at 4 bytes each.
  EXPECT_EQ(hex(single), "01496103000c00000001010000000000000005000000");

  Variant emptyTemplate = compound({});
  EXPECT_TRUE(decode(empty, emptyTemplate));
  EXPECT_TRUE(emptyTemplate.members().empty());
  Variant singleTemplate = compound({{"a", Variant(0)}});
  EXPECT_TRUE(decode(single, singleTemplate));
  EXPECT_EQ(singleTemplate.members().at("a").asInt(), 5);
}

TEST(BinaryStreamTest, MembersOfAnotherKindArePassedOver) {
  const std::string bytes = encode(compound({{"x", Variant(1.5f)}, {"y", Variant(2)}}));
  // The stream holds "x" as a float while the template wants a double. No conversion takes place:
  // the template's 9.0 stays, and "y" behind it must still be read from the right position.
  Variant target = compound({{"x", Variant(9.0)}, {"y", Variant(0)}});
  EXPECT_TRUE(decode(bytes, target));
  EXPECT_EQ(target.members().at("x").asDouble(), 9.0);
  EXPECT_EQ(target.members().at("y").asInt(), 2);
}

TEST(BinaryStreamTest, SurplusElementsOfAFixedArrayAreSkippedCleanly) {
  const std::string bytes =
      encode(compound({{"arr", array({Variant(1), Variant(2), Variant(3), Variant(4), Variant(5)})},
                       {"z", Variant("after")}}));
  // Three slots meet five stored elements. The last two must be consumed although they have no
  // place to go, otherwise "z" would be read from the middle of the array.
  Variant target = compound({{"arr", array({Variant(0), Variant(0), Variant(0)})}, {"z", ""}});
  EXPECT_TRUE(decode(bytes, target));
  const std::vector<Variant>& elements = target.members().at("arr").asArray();
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[2].asInt(), 3);
  EXPECT_EQ(target.members().at("z").toString(), "after");
}

TEST(BinaryStreamTest, ANameUsedWithTwoKindsHasTwoKeys) {
  const std::string bytes = encode(
      compound({{"p", compound({{"v", Variant(1)}})}, {"q", compound({{"v", Variant("text")}})}}));
  std::istringstream in(bytes);
  BinaryInputStream stream(in);
  Variant target =
      compound({{"p", compound({{"v", Variant(0)}})}, {"q", compound({{"v", Variant("")}})}});
  stream.read(target);
  ASSERT_TRUE(stream.isValid());
  // Keys are pairs of name and kind, so "v" as an int and "v" as a string get separate ids.
  // Sharing one id would lose the kind, which members do not repeat beside their value.
  const int32_t intId = stream.keyTable().idOf("v", 'I');
  const int32_t stringId = stream.keyTable().idOf("v", 'S');
  EXPECT_GE(intId, 0);
  EXPECT_GE(stringId, 0);
  EXPECT_NE(intId, stringId);
  EXPECT_EQ(target.members().at("p").members().at("v").asInt(), 1);
  EXPECT_EQ(target.members().at("q").members().at("v").toString(), "text");
}

// Walks a version-3 stream and lists the skippable flag of every container in pre-order,
// named by its path.
class FlagWalker {
 public:
  // The whole walk happens in the constructor. Since bytes_ is a reference, the string has to live
  // only until the constructor returns, so a temporary may be passed and flags read afterwards.
  // The input must be a well-formed version-3 stream.
  explicit FlagWalker(const std::string& bytes) : bytes_(bytes) {
    for (;;) {
      const uint8_t length = u8();
      if (length == 0) break;
      const uint8_t kind = u8();
      keys_.push_back({bytes_.substr(at_, length), kind});
      // at_ stands on the name here; the extra 1 passes the version byte that follows it.
      at_ += length + 1;
    }
    container('C', "root");
  }
  std::vector<std::pair<std::string, int>> flags;

 private:
  uint8_t u8() { return static_cast<uint8_t>(bytes_[at_++]); }
  uint32_t u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(u8()) << (8 * i);
    return value;
  }
  void container(int kind, const std::string& path) {
    // The body length is read only to move past it. The flag is recorded before the children are
    // visited, which gives the pre-order the expected list relies on.
    u32();
    flags.emplace_back(path, u8());
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count; ++i) {
      // Array elements each carry their own kind as 4 bytes, while compound members carry a key id
      // whose table entry supplies the kind. Paths use the index for the first and the member name
      // for the second.
      if (kind == 'A') {
        const int elementKind = static_cast<int>(u32());
        value(elementKind, path + "/" + std::to_string(i));
      } else {
        const auto& entry = keys_[u32()];
        value(entry.second, path + "/" + entry.first);
      }
    }
  }
  void value(int kind, const std::string& path) {
    switch (kind) {
      case 'A':
      case 'C':
        container(kind, path);
        break;
      case 'H':
        // A shared reference is its id followed by the content as a framed compound without a kind
        // letter, hence the fixed 'C'.
        u32();
        container('C', path + "/content");
        break;
      case 'I':
        at_ += 4;
        break;
      default:
        // Only the kinds used by the test tree are handled. The size of another kind is unknown
        // here, so the walk would be out of step from this point on.
        FAIL() << "unexpected kind " << kind;
    }
  }
  const std::string& bytes_;
  std::size_t at_ = 0;
  // The position in this vector is the key id, because entries are numbered in order of
  // appearance.
  std::vector<std::pair<std::string, int>> keys_;
};

TEST(BinaryStreamTest, ContainersHoldingContentAreNotSkippable) {
  // What counts is whether the content has members, not whether the id is nonzero. In "b",
  // reference 1 with empty content leaves the array skippable; in "a", the full content clears the
  // flag of the content itself, the array and the root, but not of the siblings "b" and "c".
  const Variant full = compound({{"v", Variant(1)}});
  const Variant empty = compound({});
  const Variant tree = compound({
      {"a", array({reference(1, full)})},
      {"b", array({reference(1, empty), reference(0, empty)})},
      {"c", compound({{"n", array({Variant(1)})}})},
  });
  const FlagWalker walker(encode(tree));
  const std::vector<std::pair<std::string, int>> expected = {
      {"root", 0},   {"root/a", 0},           {"root/a/0/content", 0},
      {"root/b", 1}, {"root/b/0/content", 1}, {"root/b/1/content", 1},
      {"root/c", 1}, {"root/c/n", 1},
  };
  EXPECT_EQ(walker.flags, expected);
}

TEST(BinaryStreamTest, KindsNoValueUsesStayHarmless) {
  // A key-table entry of an unknown kind that no member refers to, and a null member.
  const std::string bytes = Bytes()
                                .key("zz", 'Z')
                                .key("a", 'I')
                                .key("n", 'N')
                                .u8(0)
                                .frame(3, 20, true)
                                .u32(2)
                                .u32(1)
                                .u32(5)
                                .u32(2)
                                .data;
  for (const int32_t mode : {2, 1}) {
    SCOPED_TRACE(mode);
    // The ids are zz 0, a 1 and n 2. The null member consists of its key id alone, with no value
    // bytes after it.
    Variant target = compound({{"a", Variant(0)}, {"n", Variant()}});
    EXPECT_TRUE(decode(bytes, target, mode));
    EXPECT_EQ(target.members().at("a").asInt(), 5);
  }
}

// {a: int 5, l: [I 7, I 8]} in the framing of each stream version.
std::string versionedStream(uint8_t version) {
  // Built from the inside out, because each frame states the length of a finished body. The list
  // takes 20 bytes: a count and two pairs of kind and value. The root body is then 16 bytes plus
  // the list's framing plus 20, so 36, 40 or 41 for versions 0, 2 and 3.
  Bytes list;
  list.u32(2).u32('I').u32(7).u32('I').u32(8);
  Bytes body;
  body.u32(2).u32(0).u32(5).u32(1);
  body.frame(version, static_cast<uint32_t>(list.data.size()), true).text(list.data);
  Bytes stream;
  stream.key("a", 'I', version).key("l", 'A', version).u8(0);
  stream.frame(version, static_cast<uint32_t>(body.data.size()), false).text(body.data);
  return stream.data;
}

TEST(BinaryStreamTest, OlderVersionsStayReadable) {
  for (uint8_t version = 0; version <= 3; ++version) {
    // Cast to int because a uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(version));
    const Variant prototype(0);
    Variant target = compound({{"a", Variant(0)}, {"l", array({}, &prototype)}});
    EXPECT_TRUE(decode(versionedStream(version), target));
    EXPECT_EQ(target.members().at("a").asInt(), 5);
    std::vector<int> list;
    target.members().at("l").toIntVector(list);
    EXPECT_EQ(list, (std::vector<int>{7, 8}));

    // Passing over the array (template without "l") leaves the stream in step.
    Variant partial = compound({{"a", Variant(0)}});
    // Versions 0 and 1 store no body length, so the end of the unwanted array can be found only by
    // going through its elements by their kinds.
    EXPECT_TRUE(decode(versionedStream(version), partial));
    EXPECT_EQ(partial.members().at("a").asInt(), 5);
  }
}

TEST(BinaryStreamTest, WithoutTemplateTheStreamKindsBuildTheTree) {
  SerializerCache cache;
  Variant blob;
  // The trailing zero byte shows that a blob is carried by its length and does not end at a zero.
  blob.setBytes(std::vector<char>{'\x01', '\x00'}, cache);
  const Variant tree = compound({
      {"b", Variant(true)},
      {"blob", blob},
      {"d", Variant(-0.25)},
      {"f", Variant(3.5f)},
      {"h", reference(4, compound({{"v", Variant(9)}}))},
      {"list", array({Variant(1u), Variant("s"), compound({{"deep", Variant(2)}})})},
      {"n", Variant()},
  });
  Variant read = compound({});
  EXPECT_TRUE(decode(encode(tree), read, DeserializerStream::kTemplateFromStream));
  const VariantMap& members = read.members();
  EXPECT_TRUE(members.at("b").asBool());
  EXPECT_EQ(*members.at("blob").asBytes(), (std::vector<char>{'\x01', '\x00'}));
  EXPECT_EQ(members.at("d").asDouble(), -0.25);
  EXPECT_EQ(members.at("f").asFloat(), 3.5f);
  EXPECT_EQ(members.at("h").referenceId(), 4);
  EXPECT_EQ(members.at("h").reference().content.at(0).members().at("v").asInt(), 9);
  const std::vector<Variant>& list = members.at("list").asArray();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].asUnsigned(), 1u);
  EXPECT_EQ(list[1].toString(), "s");
  EXPECT_EQ(list[2].members().at("deep").asInt(), 2);
  EXPECT_TRUE(members.at("n").isNull());
  // Written again, the rebuilt tree gives the same bytes.
  EXPECT_EQ(encode(read), encode(tree));
}

TEST(BinaryStreamTest, ObjectsRoundTripWithSharing) {
  std::ostringstream out;
  BinaryOutputStream output(out);
  ASSERT_TRUE(output.writeObject(serialization_test::makeCollection()));
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  Collection read;
  input.readObject(read);
  EXPECT_TRUE(input.isValid());
  EXPECT_TRUE(serialization_test::isSameCollection(read));
}

// A stream read by its own kinds can carry any reference graph. Content that refers back
// to an object still being read (itself, or A -> B -> A) is refused rather than turned
// into objects that own each other; the stream reports the damage.
TEST(BinaryStreamTest, ReferenceCyclesMakeTheStreamInvalid) {
  using serialization_test::ChainNode;
  const auto node = [](int value, Variant next) {
    return compound({{"value", Variant(value)}, {"next", next}});
  };
  // Unlike reference(), this sets no prototype for the content: the streams are read by their own
  // kinds.
  const auto ref = [](int32_t id, const Variant& content) {
    Variant result;
    result.setReference(SharedReferenceEntry{id, {content}});
    return result;
  };
  // Empty content stands for a reference that only repeats an id. In the chain case ref(0, repeat)
  // ends the list; in the others the repeated id names an object whose content is still being
  // read.
  const Variant repeat = compound({});
  struct Case {
    const char* name;
    Variant tree;
    bool valid;
    // In the "itself" case the root and the node inside reference 1 remain and the link back is
    // dropped, giving 2.
    int length;  // nodes reachable from the root; a refused reference ends the chain
  };
  const std::vector<Case> cases = {
      {"chain", node(1, ref(1, node(2, ref(2, node(3, ref(0, repeat)))))), true, 3},
      {"itself", node(1, ref(1, node(2, ref(1, repeat)))), false, 2},
      {"A -> B -> A", node(1, ref(1, node(2, ref(2, node(3, ref(1, repeat)))))), false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(encode(c.tree));
    BinaryInputStream stream(in);
    stream.setTemplateMode(DeserializerStream::kTemplateFromStream);
    ChainNode root;
    stream.readObject(root);
    EXPECT_EQ(stream.isValid(), c.valid);
    int length = 0;
    // The limit of 5 lies above every expected length, so a cycle that did get built would fail
    // the comparison below instead of looping forever.
    for (const ChainNode* at = &root; at != nullptr && length < 5; at = at->next.get()) ++length;
    EXPECT_EQ(length, c.length);
  }
}

TEST(BinaryStreamTest, UnrepresentableNamesFailTheWrite) {
  // The two names just outside the range: a name's length is stored in one byte, where 0 already
  // means the end of the table and 256 does not fit.
  for (const std::string& name : {std::string(), std::string(256, 'k')}) {
    std::ostringstream out;
    BinaryOutputStream stream(out);
    const WriteResult result = stream.write(compound({{name, Variant(1)}}));
    EXPECT_FALSE(result);
    EXPECT_FALSE(result.message.empty());
    // The names have to be checked before output starts, so that a refused tree leaves no partial
    // stream behind.
    EXPECT_TRUE(out.str().empty());
  }
}

std::string collectionBytes() {
  std::ostringstream out;
  BinaryOutputStream output(out);
  EXPECT_TRUE(output.writeObject(serialization_test::makeCollection()));
  return out.str();
}

VariantMap collectionTemplate() {
  // Serializing a default Collection yields the template, so its member names and kinds follow
  // Collection::serialize without a second list to maintain.
  Collection collection;
  VariantMap dictionary;
  SerializerCache cache;
  cache.setSkipContent(true);
  collection.serialize(dictionary, cache);
  return dictionary;
}

TEST(BinaryStreamTest, StreamsCutAtAnyOffsetAreInvalid) {
  const std::string bytes = collectionBytes();
  // Runs from the empty string to one byte short of the whole, once over the template and once by
  // the stream's kinds, as the two modes may notice the end at different places.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    Variant target = compound(collectionTemplate());
    EXPECT_FALSE(decode(bytes.substr(0, length), target));
    Variant loose = compound({});
    EXPECT_FALSE(decode(bytes.substr(0, length), loose, DeserializerStream::kTemplateFromStream));
  }
  // The uncut stream must pass with the same template, which shows that the failures above come
  // from the cut.
  Variant target = compound(collectionTemplate());
  EXPECT_TRUE(decode(bytes, target));
}

// A stream of `depth` nested arrays under member "a", written outside in (the sizes are
// known ahead: each level adds 13 bytes around the one inside it).
std::string nestedArrays(int depth) {
  // Each outer level adds framing (5), count (4) and element kind (4) around the next. With depth
  // 2 the outer array takes 9 + 13 = 22 bytes, its frame states 22 - 5 = 17, and the root frame
  // states 8 + 22 = 30, where 8 is the count and key id. The depth must be at least 1.
  const uint32_t innermostSize = 9;  // framing (5) and count 0
  auto arraySize = [&](int level) {
    return innermostSize + 13u * static_cast<uint32_t>(level - 1);
  };
  Bytes stream;
  stream.key("a", 'A').u8(0).frame(3, 8 + arraySize(depth), false).u32(1).u32(0);
  // All levels are marked not skippable, so even a reader that does not want "a" has to descend,
  // and the nesting limit is met in that case as well.
  for (int level = depth; level > 1; --level) {
    stream.frame(3, arraySize(level) - 5, false).u32(1).u32('A');
  }
  stream.frame(3, 4, false).u32(0);
  return stream.data;
}

TEST(BinaryStreamTest, CorruptInputsMarkTheStreamInvalid) {
  SerializerCache cache;
  Variant templateBlob;
  templateBlob.setBytes(std::vector<char>{'k', 'e', 'p', 't'}, cache);
  const Variant intPrototype(0);
  const Variant compoundPrototype = compound({{"v", Variant(0)}, {"w", Variant("")}});

  struct Case {
    const char* name;
    std::string bytes;
    Variant target;
    int32_t mode;
    // Inspects what is left in the target after the failed read; nullptr where only the invalid
    // state matters.
    std::function<void(const Variant&)> check;
  };
  // Each case breaks one rule and some use frame lengths of 0. "huge compound count" still expects
  // a to be 3, so members are read by count and not held to the frame. In "key listed twice" the
  // second a gets no new number, so b would be 1 in the table but 2 by position. "newer version on
  // an older entry" puts the 4 first, so looking at the last entry's version alone would miss it.
  const std::vector<Case> cases = {
      {"huge string length",
       Bytes()
           .key("s", 'S')
           .u8(0)
           .frame(3, 12, true)
           .u32(1)
           .u32(0)
           .u32(0xfffffff0u)
           .text("abc")
           .data,
       compound({{"s", Variant("old")}}), 2,
       [](const Variant& t) { EXPECT_EQ(t.members().at("s").toString(), ""); }},
      {"huge blob length",
       Bytes()
           .key("o", 'O')
           .u8(0)
           .frame(3, 12, true)
           .u32(1)
           .u32(0)
           .u32(0xffffffffu)
           .text("xy")
           .data,
       compound({{"o", templateBlob}}), 2,
       [](const Variant& t) {
         // A string that cannot be read ends up empty, but a blob keeps the bytes the template
         // held.
         EXPECT_EQ(*t.members().at("o").asBytes(), (std::vector<char>{'k', 'e', 'p', 't'}));
       }},
      {"huge array count",
       Bytes()
           .key("l", 'A')
           .u8(0)
           .frame(3, 0, true)
           .u32(1)
           .u32(0)
           .frame(3, 0xffffffffu, true)
           .u32(0xffffffffu)
           .u32('I')
           .u32(1)
           .data,
       compound({{"l", array({}, &intPrototype)}}), 2,
       [](const Variant& t) { EXPECT_LE(t.members().at("l").asArray().size(), 1u); }},
      {"huge array count of compounds",
       Bytes()
           .key("l", 'A')
           .u8(0)
           .frame(3, 0, true)
           .u32(1)
           .u32(0)
           .frame(3, 0, true)
           .u32(0x7fffffffu)
           .u32('C')
           .frame(3, 4, true)
           .u32(0)
           .data,
       compound({{"l", array({}, &compoundPrototype)}}), 2,
       [](const Variant& t) { EXPECT_LE(t.members().at("l").asArray().size(), 1u); }},
      {"huge compound count",
       Bytes().key("a", 'I').u8(0).frame(3, 0, true).u32(0xffffffffu).u32(0).u32(3).data,
       compound({{"a", Variant(0)}}), 2,
       [](const Variant& t) { EXPECT_EQ(t.members().at("a").asInt(), 3); }},
      {"huge skip length",
       Bytes()
           .key("l", 'A')
           .u8(0)
           .frame(3, 0, true)
           .u32(1)
           .u32(0)
           .frame(3, 0xfffffff0u, true)
           .u32(1)
           .data,
       compound({}), 2, nullptr},
      {"unknown key id",
       Bytes().key("a", 'I').u8(0).frame(3, 16, true).u32(2).u32(0).u32(1).u32(7).u32(2).data,
       compound({{"a", Variant(0)}}), 2,
       [](const Variant& t) { EXPECT_EQ(t.members().at("a").asInt(), 1); }},
      {"negative key id",
       Bytes().key("a", 'I').u8(0).frame(3, 8, true).u32(1).u32(0xffffffffu).u32(1).data,
       compound({{"a", Variant(0)}}), 2, nullptr},
      {"unknown key id while skipping",
       Bytes()
           .key("c", 'C')
           .u8(0)
           .frame(3, 0, false)
           .u32(1)
           .u32(0)
           .frame(3, 0, false)
           .u32(1)
           .u32(9)
           .u32(0)
           .data,
       compound({}), 2, nullptr},
      {"key listed twice",
       Bytes()
           .key("a", 'I')
           .key("a", 'I')
           .key("b", 'I')
           .u8(0)
           .frame(3, 12, true)
           .u32(1)
           .u32(1)
           .u32(5)
           .data,
       compound({{"a", Variant(0)}, {"b", Variant(0)}}), 2, nullptr},
      {"key table cut short", Bytes().u8(5).u8('I').text("ab").data, compound({{"a", Variant(4)}}),
       2, [](const Variant& t) { EXPECT_EQ(t.members().at("a").asInt(), 4); }},
      {"newer key-table version",
       Bytes().key("a", 'I', 4).u8(0).frame(3, 12, true).u32(1).u32(0).u32(5).data,
       compound({{"a", Variant(1)}}), 2,
       [](const Variant& t) { EXPECT_EQ(t.members().at("a").asInt(), 1); }},
      {"newer version on an older entry",
       Bytes().key("a", 'I', 4).key("b", 'I').u8(0).frame(3, 12, true).u32(1).u32(0).u32(5).data,
       compound({{"a", Variant(1)}}), 2, nullptr},
      {"garbage after a version byte 4",
       Bytes().key("k", 'C', 4).u8(0).text(std::string(37, '\x5a')).data, compound({}), 2, nullptr},
      {"member of an unknown kind passed over",
       Bytes().key("a", 'Z').u8(0).frame(3, 12, true).u32(1).u32(0).u32(5).data,
       compound({{"a", Variant(1)}}), 2, nullptr},
      {"member of an unknown kind without template",
       Bytes().key("a", 'Z').u8(0).frame(3, 12, true).u32(1).u32(0).u32(5).data, compound({}), 1,
       nullptr},
      {"array element of an unknown kind",
       Bytes()
           .key("l", 'A')
           .u8(0)
           .frame(3, 21, true)
           .u32(1)
           .u32(0)
           .frame(3, 12, true)
           .u32(1)
           .u32('Z')
           .u32(7)
           .data,
       compound({{"l", array({}, &intPrototype)}}), 2, nullptr},
      {"fixed array element of an unknown kind",
       Bytes()
           .key("l", 'A')
           .u8(0)
           .frame(3, 21, true)
           .u32(1)
           .u32(0)
           .frame(3, 12, true)
           .u32(1)
           .u32('Z')
           .u32(7)
           .data,
       compound({{"l", array({Variant(0)})}}), 2, nullptr},
      {"deep nesting without template", nestedArrays(100000), compound({}), 1, nullptr},
      {"deep nesting passed over", nestedArrays(100000), compound({}), 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const and decoding writes into its target, so each run works on a copy.
    Variant target = c.target;
    EXPECT_FALSE(decode(c.bytes, target, c.mode));
    // Calling an empty std::function throws, so cases without a check are passed by.
    if (c.check) c.check(target);
  }
}

// Every element of a variable-length array starts as a copy of its prototype, so a stream of
// empty records (13 bytes each) once made a whole template apiece: megabytes of records grew
// into gigabytes of templates. Copies are charged to a budget the data read pays for; a
// stream of written records stays well inside it, one of empty records of the same count
// does not. So do shared objects whose content is kept.
TEST(BinaryStreamTest, TemplateCopiesArePaidForByTheData) {
  VariantMap members;
  // Forty members and the compound itself make 41 nodes per copy, so 5000 records cost 205000
  // nodes, far above the free 65536.
  for (int i = 0; i < 40; ++i) members["member" + std::to_string(i)] = Variant(i);
  const Variant prototype = compound(members);
  constexpr int kRecords = 5000;
  const auto stream = [&](bool written) {
    // The written records take 333 bytes each: kind 4, framing 5, count 4 and 40 members at 8. At
    // 4 bytes a node that pays for about 83 nodes, twice the 41 needed.
    std::vector<Variant> records(kRecords, written ? prototype : compound({}));
    return encode(compound({{"records", array(std::move(records))}}));
  };
  const auto decodedCount = [&](const std::string& bytes, bool& valid) {
    Variant target = compound({{"records", array({}, &prototype)}});
    valid = decode(bytes, target);
    return target.members()["records"].asArray().size();
  };
  bool valid = false;
  EXPECT_EQ(decodedCount(stream(true), valid), std::size_t{kRecords});
  EXPECT_TRUE(valid);
  // These records are 13 bytes each and the stream is 65033 bytes, paying for 16258 nodes on top
  // of the free 65536. The bound below therefore allows at most 1995 of the 5000 records; its
  // extra 41 leaves room for one copy.
  const std::string empty = stream(false);
  EXPECT_LT(decodedCount(empty, valid), std::size_t{kRecords});
  EXPECT_FALSE(valid);
  // The budget stops the copies near the free allowance plus what the data paid for.
  EXPECT_LT(decodedCount(empty, valid) * 41,
            BinaryInputStream::kFreeTemplateNodes +
                empty.size() / BinaryInputStream::kBytesPerTemplateNode + 41);

  // Shared objects: each first reference keeps its content, a copy of the prototype.
  const auto sharedStream = [&](bool written) {
    // The short form still has one member, since empty content would only repeat a reference and
    // need no copy. It takes 25 bytes per entry, so 125000 bytes buy about 31250 nodes, and with
    // the free ones that is under half of the 205000 required.
    std::vector<Variant> references;
    for (int i = 0; i < kRecords; ++i) {
      Variant entry;
      entry.setReference(SharedReferenceEntry{
          i, {written ? prototype : compound({{"member0", Variant(i)}})}});
      references.push_back(entry);
    }
    return encode(compound({{"shared", array(std::move(references))}}));
  };
  for (const bool written : {true, false}) {
    Variant referencePrototype;
    referencePrototype.setReference(SharedReferenceEntry{});
    // Two prototypes are nested here: the array copies the reference for each element, and the
    // reference copies this one for its content. The second copy is the expensive one.
    referencePrototype.setElementPrototype(prototype);
    Variant target = compound({{"shared", array({}, &referencePrototype)}});
    EXPECT_EQ(decode(sharedStream(written), target), written);
  }
}

TEST(BinaryStreamTest, ModerateNestingIsRead) {
  Variant target = compound({});
  // 200 levels stay below kMaxNestingDepth (256), so the limit that refuses the 100000 levels
  // above must not trigger here.
  EXPECT_TRUE(decode(nestedArrays(200), target, DeserializerStream::kTemplateFromStream));
  int depth = 0;
  for (const Variant* node = &target.members().at("a"); !node->asArray().empty();
       node = &node->asArray().front()) {
    ++depth;
  }
  // The loop counts steps from one array to the next and stops at the empty innermost one, so 200
  // arrays give 199.
  EXPECT_EQ(depth, 199);
}

TEST(BinaryStreamTest, RandomDamageNeverFaults) {
  const std::string bytes = collectionBytes();
  // The fixed seed makes a failing run repeatable with the same standard library. The
  // distributions may map the generator's output differently in another one.
  std::mt19937 random(1234);
  std::uniform_int_distribution<std::size_t> position(0, bytes.size() - 1);
  std::uniform_int_distribution<int> value(0, 255);
  for (int trial = 0; trial < 1500; ++trial) {
    std::string damaged = bytes;
    const int flips = 1 + trial % 4;
    // Positions may coincide and a new value may equal the old one, so a trial can leave the bytes
    // unchanged. For that reason validity is not checked; the test asks only that reading comes to
    // an end without a fault.
    for (int i = 0; i < flips; ++i) damaged[position(random)] = static_cast<char>(value(random));
    std::istringstream in(damaged);
    BinaryInputStream stream(in);
    // Even trials use mode 2 and odd ones mode 1. As the number of flips also follows the trial
    // number, mode 2 meets 1 or 3 flips and mode 1 meets 2 or 4.
    stream.setTemplateMode(trial % 2 == 0 ? 2 : 1);
    Collection read;
    // Only std::out_of_range is accepted; an exception of another type leaves the test body and
    // fails the test.
    try {
      stream.readObject(read);
    } catch (const std::out_of_range&) {
      // A damaged key name can remove a required member (mode 1); that is the reported error.
    }
  }
}

}  // namespace
