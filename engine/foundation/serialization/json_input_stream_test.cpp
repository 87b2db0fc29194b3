/*
 * Checks how JSON text is laid over template trees: which values replace defaults, which leave
 * them alone and which raise the JSON library's error. Bare Variant templates go through
 * readInto(), while Settings takes the longer path of readObject(), where the object supplies the
 * template and then reads the merged members back. The base64 decoder is tested both through a
 * blob member and directly.
 */
#include "engine/foundation/serialization/json_input_stream.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using Kind = Variant::Kind;

// A configuration-like object: an int and a float member with defaults.
struct Settings : Serializable {
  int a = 1;
  float b = 0.5f;
  void serialize(VariantMap& dictionary, SerializerCache&) const override {
    dictionary["a"].setInt(a);
    dictionary["b"].setFloat(b);
  }
  void deserialize(VariantMap& dictionary, SerializerCache&) override {
    // Both members are required, yet a document may omit either, because the template built by
    // serialize() already holds them.
    a = requiredMember(dictionary, "a").asInt();
    b = requiredMember(dictionary, "b").asFloat();
  }
};

// Returns the target after the read, so a test can inspect the values and the kinds the template
// imposed. A document that fails to parse is reported with its text.
Variant readInto(const std::string& json, Variant target) {
  std::istringstream text(json);
  JsonInputStream stream(text);
  EXPECT_TRUE(stream.isValid()) << json;
  stream.read(target);
  return target;
}

TEST(JsonInputStreamTest, ReadObjectMergesOverTheTemplate) {
  // The document overrides a, omits b and adds c, which the template does not have; b therefore
  // keeps 0.5 and c is ignored.
  std::istringstream text(R"({"a": 7, "c": 3})");
  JsonInputStream stream(text);
  ASSERT_TRUE(stream.isValid());
  Settings settings;
  stream.readObject(settings);
  EXPECT_EQ(settings.a, 7);
  EXPECT_EQ(settings.b, 0.5f);
}

TEST(JsonInputStreamTest, ScalarsAreConvertedToTheTemplateKind) {
  struct Case {
    const char* json;
    Variant target;
    Kind kind;
    double expected;  // compared through the getter of the kind
  };
  // The JSON spelling does not choose the kind: "1" becomes a float and "2.0" an int, because
  // their templates say so.
  const std::vector<Case> cases = {
      {"1", Variant(0.0f), Kind::Float, 1.0},    {"2.0", Variant(0), Kind::Int, 2.0},
      {"-3", Variant(0.0), Kind::Double, -3.0},  {"4", Variant(0u), Kind::Unsigned, 4.0},
      {"true", Variant(false), Kind::Bool, 1.0}, {"1.25", Variant(0.0f), Kind::Float, 1.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const Variant read = readInto(c.json, c.target);
    EXPECT_EQ(read.kind(), c.kind);
    // The conditional's common type is double, which holds each of these small values exactly, so
    // the plain equality below is sound.
    const double value = c.kind == Kind::Float      ? read.asFloat()
                         : c.kind == Kind::Int      ? read.asInt()
                         : c.kind == Kind::Unsigned ? read.asUnsigned()
                         : c.kind == Kind::Bool     ? read.asBool()
                                                    : read.asDouble();
    EXPECT_EQ(value, c.expected);
  }
  EXPECT_EQ(readInto(R"("text")", Variant("")).toString(), "text");
  // Null targets and unknown kinds read nothing.
  EXPECT_TRUE(readInto("5", Variant()).isNull());
}

TEST(JsonInputStreamTest, UnconvertibleValuesRaiseTheLibraryError) {
  // In turn: text that is no number, a number beyond the range of int, and an array where a scalar
  // is needed.
  const char* documents[] = {R"({"a": "seven"})", R"({"a": 1e20})", R"({"a": [1]})"};
  for (const char* document : documents) {
    SCOPED_TRACE(document);
    std::istringstream text(document);
    JsonInputStream stream(text);
    Settings settings;
    // Differs from the default 1, so an object reset to its defaults would be noticed.
    settings.a = 3;
    EXPECT_THROW(stream.readObject(settings), Json::Exception);
    EXPECT_EQ(settings.a, 3);  // deserialize was not called
  }
  Variant compound;
  compound.setCompound({{"x", Variant(1)}});
  // Looking up a member by key in a JSON array is itself an error, so a compound template rejects
  // it.
  std::istringstream text("[1, 2]");
  JsonInputStream stream(text);
  EXPECT_THROW(stream.read(compound), Json::Exception);
}

TEST(JsonInputStreamTest, ArraysFollowPrototypeOrFixedElements) {
  Variant variable;
  variable.setArray({});
  // With no elements in the template, the prototype sets the kind and the document sets the
  // length.
  variable.setElementPrototype(Variant(0));
  const Variant ints = readInto("[1, 2, 3]", variable);
  ASSERT_EQ(ints.asArray().size(), 3u);
  EXPECT_EQ(ints.asArray()[2].kind(), Kind::Int);
  EXPECT_EQ(ints.asArray()[2].asInt(), 3);

  Variant fixed;
  // Existing elements fix the length at two, so the third JSON value is ignored.
  fixed.setArray({Variant(0.0), Variant(0.0)});
  const Variant doubles = readInto("[1.5, 2.5, 3.5]", fixed);
  ASSERT_EQ(doubles.asArray().size(), 2u);
  EXPECT_EQ(doubles.asArray()[0].asDouble(), 1.5);
  EXPECT_EQ(doubles.asArray()[1].asDouble(), 2.5);

  Variant kept;
  kept.setArray({Variant(9.0)});
  // An empty JSON array does not clear a template that has elements.
  EXPECT_EQ(readInto("[]", kept).asArray()[0].asDouble(), 9.0);
  Variant empty;
  empty.setArray({});
  empty.setElementPrototype(Variant(0));
  EXPECT_EQ(readInto("[]", empty).asArray().size(), 0u);
  // A JSON value that is not an array is passed over without an error here, unlike a scalar
  // mismatch.
  EXPECT_EQ(readInto("{}", kept).asArray()[0].asDouble(), 9.0);

  // With neither elements nor a prototype there is no kind to read into, so the array stays empty.
  Variant noPrototype;
  noPrototype.setArray({});
  EXPECT_TRUE(readInto("[1, 2]", noPrototype).asArray().empty());
}

TEST(JsonInputStreamTest, ReferencesNeedAnIdAndOneContent) {
  Variant prototype;
  prototype.setCompound({{"v", Variant(0)}, {"w", Variant(0.0f)}});
  Variant reference;
  reference.setReference(SharedReferenceEntry{});
  reference.setElementPrototype(prototype);

  // The document gives only v; w comes from the prototype copy, which is why its kind can be
  // checked below.
  const Variant read = readInto(R"([5, {"v": 8}])", reference);
  EXPECT_EQ(read.referenceId(), 5);
  ASSERT_EQ(read.reference().content.size(), 1u);
  const Variant content = read.reference().content[0];  // shares the payload
  EXPECT_EQ(content.members().at("v").asInt(), 8);
  EXPECT_EQ(content.members().at("w").kind(), Kind::Float);
  EXPECT_EQ(prototype.members().at("v").asInt(), 0);  // the prototype itself is untouched

  // A repeat reference keeps an empty content, not the prototype's defaults.
  Variant repeat;
  repeat.setReference(SharedReferenceEntry{});
  repeat.setElementPrototype(prototype);
  const Variant repeated = readInto("[5, {}]", repeat);
  EXPECT_EQ(repeated.referenceId(), 5);
  ASSERT_EQ(repeated.reference().content.size(), 1u);
  EXPECT_TRUE(repeated.reference().content[0].members().empty());

  Variant untouched;
  untouched.setReference(SharedReferenceEntry{});
  untouched.setElementPrototype(prototype);
  // One element is not an id with content, so the id stays 0 and no content is added.
  const Variant single = readInto("[5]", untouched);
  EXPECT_EQ(single.referenceId(), 0);
  EXPECT_TRUE(single.reference().content.empty());
}

TEST(JsonInputStreamTest, BlobsAreBase64Decoded) {
  SerializerCache cache;
  Variant blob;
  blob.setBytes(std::vector<char>{}, cache);
  const Variant read = readInto(R"("QUJD")", blob);
  EXPECT_EQ(*read.asBytes(), (std::vector<char>{'A', 'B', 'C'}));
}

TEST(JsonInputStreamTest, DecodeBase64) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // Padded and unpadded text must agree, and "QQ==" keeps two characters, 16 and 16, for the
  // single byte 65. "AP8A" is 0, 15, 60, 0 and gives 0, 255, 0; the explicit length keeps those
  // zero bytes in the expected string.
  const std::vector<Case> cases = {
      {"QUI", "AB"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ==", "A"},
      {"", ""},
      {"====", ""},
      {"aGVsbG8gd29ybGQ=", "hello world"},
      {"AP8A", std::string("\x00\xff\x00", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    decodeBase64(text);
    EXPECT_EQ(text, c.decoded);
  }
  std::string bytes = "QUJD";
  decodeBase64(bytes);
  ASSERT_EQ(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 65);
  EXPECT_EQ(bytes[1], 66);
  EXPECT_EQ(bytes[2], 67);
}

TEST(JsonInputStreamTest, UnparsedTextIsInvalidAndReadsNothing) {
  // Nested far enough to make the reader throw, which the constructor must turn into an unparsed
  // stream instead of letting the error out.
  const std::string deep(100000, '[');
  for (const std::string& document : {std::string("{\"a\": "), std::string("not json"), deep}) {
    std::istringstream text(document);
    JsonInputStream stream(text);
    EXPECT_FALSE(stream.isValid());
    Variant root;
    root.setCompound({{"a", Variant(4)}});
    stream.read(root);
    // The template value survives because read() does nothing without a parsed document.
    EXPECT_EQ(root.members().at("a").asInt(), 4);
    Settings settings;
    settings.a = 9;
    stream.readObject(settings);  // reads the object back from its own template
    EXPECT_EQ(settings.a, 9);
  }
}

}  // namespace
