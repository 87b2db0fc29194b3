/*
 * Pins down how Variant behaves as a value tree: which getter sees which kind, when copies share
 * their contents, and what copyTemplate keeps. Containers are shared between copies until a setter
 * replaces one, so several tests change one copy and then look at the other. A prototype separates
 * variable-length arrays, whose elements are data, from fixed-length ones, whose elements belong
 * to the shape. SerializerCache takes part through its skip-content flag, under which writers keep
 * the kind and prototype but drop the contents.
 */
#include "engine/foundation/serialization/variant.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/vector_converters.h"

namespace {

using Kind = Variant::Kind;

// One table row: a value, its kind and the expected result of each getter. Rows are filled by
// position, so the field order must match the initialisers.
struct GetterCase {
  const char* name;
  Variant value;
  Kind kind;
  int asInt;
  unsigned asUnsigned;
  float asFloat;
  double asDouble;
  bool asBool;
  std::string asString;
};

// Getters never convert between kinds: only the matching getter sees the value.
TEST(VariantTest, GettersReturnValueOnlyForTheirOwnKind) {
  // Int -7 reads as 0 through asUnsigned, not as a wrapped number. The C string row guards
  // overload choice: a character pointer converts to bool in preference to std::string, so without
  // a constructor of its own it would be stored as Bool.
  const std::vector<GetterCase> cases = {
      {"null", Variant(), Kind::Null, 0, 0u, 0.0f, 0.0, false, ""},
      {"int", Variant(-7), Kind::Int, -7, 0u, 0.0f, 0.0, false, ""},
      {"unsigned", Variant(9u), Kind::Unsigned, 0, 9u, 0.0f, 0.0, false, ""},
      {"float", Variant(1.5f), Kind::Float, 0, 0u, 1.5f, 0.0, false, ""},
      {"double 2.5", Variant(2.5), Kind::Double, 0, 0u, 0.0f, 2.5, false, ""},
      {"bool", Variant(true), Kind::Bool, 0, 0u, 0.0f, 0.0, true, ""},
      {"string", Variant(std::string("abc")), Kind::String, 0, 0u, 0.0f, 0.0, false, "abc"},
      {"c string", Variant("xy"), Kind::String, 0, 0u, 0.0f, 0.0, false, "xy"},
  };
  for (const GetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.kind(), c.kind);
    EXPECT_EQ(c.value.asInt(), c.asInt);
    EXPECT_EQ(c.value.asUnsigned(), c.asUnsigned);
    EXPECT_EQ(c.value.asFloat(), c.asFloat);
    EXPECT_EQ(c.value.asDouble(), c.asDouble);
    EXPECT_EQ(c.value.asBool(), c.asBool);
    EXPECT_EQ(c.value.toString(), c.asString);
    // Filled beforehand to show that asString clears the output for the other kinds instead of
    // leaving it alone.
    std::string out = "previous";
    c.value.asString(out);
    EXPECT_EQ(out, c.asString);
  }
}

TEST(VariantTest, NumberVectorsTakeZeroForElementsOfAnotherKind) {
  Variant array;
  array.setArray({Variant(1.0), Variant(7), Variant(3.0)});
  // Longer than the array, to show that the output is replaced and cut to three elements, not
  // overwritten in part.
  std::vector<double> doubles = {9.0, 9.0, 9.0, 9.0};
  array.toDoubleVector(doubles);
  EXPECT_EQ(doubles, (std::vector<double>{1.0, 0.0, 3.0}));
  std::vector<int> ints;
  array.toIntVector(ints);
  EXPECT_EQ(ints, (std::vector<int>{0, 7, 0}));
  std::vector<float> floats = {1.0f};
  // The array holds no Float, so the three results are zeros, yet the length still follows the
  // array.
  array.toFloatVector(floats);
  EXPECT_EQ(floats, (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(VariantTest, CopiesSharePayloadsButSettersReplace) {
  Variant original;
  original.setCompound({{"a", Variant(1)}});
  Variant copy = original;
  // Changes the shared map in place, so the new member is visible through original as well.
  copy.members()["b"] = Variant(2);
  EXPECT_EQ(original.members().count("b"), 1u);
  EXPECT_EQ(original.members().at("b").asInt(), 2);

  // A setter detaches this copy and leaves the shared map to original.
  copy.setInt(5);
  EXPECT_EQ(original.kind(), Kind::Compound);
  EXPECT_EQ(original.members().size(), 2u);

  // A container setter gives a new holder: the other copy keeps its elements.
  Variant array;
  array.setArray({Variant(1), Variant(2)});
  Variant arrayCopy = array;
  arrayCopy.setArray({Variant(3)});
  EXPECT_EQ(array.asArray().size(), 2u);
  EXPECT_EQ(arrayCopy.asArray().size(), 1u);
}

TEST(VariantTest, SetBytesHonoursSkipContent) {
  // The zero byte in the middle shows that the length is kept and the data is not treated as a C
  // string.
  const std::vector<char> bytes = {'a', '\0', 'b'};
  SerializerCache cache;
  Variant full;
  full.setBytes(bytes, cache);
  EXPECT_EQ(full.kind(), Kind::Opaque);
  EXPECT_EQ(*full.asBytes(), bytes);

  // With the flag set the value still becomes Opaque, so its kind is recorded, but without bytes.
  cache.setSkipContent(true);
  Variant skipped;
  skipped.setBytes(bytes, cache);
  EXPECT_EQ(skipped.kind(), Kind::Opaque);
  EXPECT_TRUE(skipped.asBytes()->empty());

  std::vector<char> out;
  full.copyBytes(out);
  EXPECT_EQ(out, bytes);
  // Source and destination are the same buffer here; clearing the destination first would lose the
  // data.
  full.copyBytes(*full.asBytes());  // copying onto itself keeps the bytes
  EXPECT_EQ(*full.asBytes(), bytes);
}

// deserialize reads nothing and just counts its calls, which shows whether readObject reached the
// object.
struct CountingObject : Serializable {
  int reads = 0;
  void serialize(VariantMap& dictionary, SerializerCache&) const override {
    dictionary["n"].setInt(1);
  }
  void deserialize(VariantMap&, SerializerCache&) override { ++reads; }
};

TEST(VariantTest, ReadObjectOnlyReadsCompounds) {
  SerializerCache cache;
  CountingObject object;
  Variant array;
  array.setArray({Variant(1)});
  array.readObject(object, cache);
  Variant().readObject(object, cache);
  EXPECT_EQ(object.reads, 0);
  Variant compound;
  // setObject runs serialize, which leaves a compound with the member n.
  compound.setObject(object, cache);
  EXPECT_EQ(compound.members().at("n").asInt(), 1);
  compound.readObject(object, cache);
  EXPECT_EQ(object.reads, 1);
}

TEST(VariantTest, CopyTemplateOfVariableArrayKeepsOnlyThePrototype) {
  Variant source;
  source.setArray({Variant(1), Variant(2), Variant(3), Variant(4), Variant(5)});
  // The prototype makes this a variable-length array: its five elements are data, which a template
  // copy leaves out.
  source.setElementPrototype(Variant(0));
  Variant copy;
  Variant::copyTemplate(copy, source);
  EXPECT_EQ(copy.kind(), Kind::Array);
  EXPECT_TRUE(copy.asArray().empty());
  EXPECT_EQ(copy.elementPrototype(), source.elementPrototype());  // shared, not copied
}

TEST(VariantTest, CopyTemplateMakesIndependentFixedArraysAndCompounds) {
  Variant fixed;
  // Without a prototype the three elements are part of the shape, so copyTemplate has to copy them
  // with their values.
  fixed.setArray({Variant(1.0), Variant(2.0), Variant(3.0)});
  Variant source;
  source.setCompound({{"fixed", fixed}, {"name", Variant("n")}, {"flag", Variant(true)}});
  // Set on the source so that the check on the copy below shows the override is not carried over.
  source.setCacheOverride(SerializerCache());

  Variant copy;
  Variant::copyTemplate(copy, source);
  ASSERT_EQ(copy.kind(), Kind::Compound);
  EXPECT_FALSE(copy.hasCacheOverride());
  Variant& copiedFixed = copy.members().at("fixed");
  ASSERT_EQ(copiedFixed.asArray().size(), 3u);
  EXPECT_EQ(copiedFixed.asArray()[2].asDouble(), 3.0);
  EXPECT_EQ(copy.members().at("name").toString(), "n");
  EXPECT_TRUE(copy.members().at("flag").asBool());

  // Both writes go through accessors that change contents in place, as a setter would detach the
  // copy and hide any sharing. The array in source shares its elements with fixed, so checking
  // fixed covers source too.
  copiedFixed.asArray()[0].setDouble(-1.0);
  copy.members().at("name").asBytes()->push_back('!');
  EXPECT_EQ(fixed.asArray()[0].asDouble(), 1.0);
  EXPECT_EQ(source.members().at("name").toString(), "n");
}

TEST(VariantTest, CopyTemplateOfReferenceKeepsPrototypeOnly) {
  Variant content;
  content.setCompound({{"v", Variant(3)}});
  Variant reference;
  // Id 4 and one content value, so that the id 0 and empty content of the copy are a visible
  // reset.
  reference.setReference(SharedReferenceEntry{4, {content}});
  reference.setElementPrototype(content);
  Variant copy;
  Variant::copyTemplate(copy, reference);
  EXPECT_EQ(copy.kind(), Kind::Reference);
  EXPECT_EQ(copy.referenceId(), 0);
  EXPECT_TRUE(copy.reference().content.empty());
  EXPECT_EQ(copy.elementPrototype(), reference.elementPrototype());
}

TEST(VariantTest, RequiredMemberThrowsTheFixedMessage) {
  VariantMap dictionary = {{"present", Variant(1)}};
  EXPECT_EQ(requiredMember(dictionary, "present").asInt(), 1);
  // Caught by hand because the message text is checked too, not just the exception type.
  try {
    requiredMember(dictionary, "missing");
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
  const VariantMap& constDictionary = dictionary;
  EXPECT_THROW(requiredMember(constDictionary, "missing"), std::out_of_range);
  // The insert-or-access operator adds a null member instead.
  EXPECT_TRUE(dictionary["missing"].isNull());
  // The present member plus the null one that operator[] has just inserted.
  EXPECT_EQ(dictionary.size(), 2u);
}

TEST(VariantTest, SetMatrix4WritesSixteenFloatsWithoutPrototype) {
  float values[16];
  // Multiples of 0.5 are exact in float and differ from one another, so a changed order would
  // show.
  for (int i = 0; i < 16; ++i) values[i] = static_cast<float>(i) * 0.5f;
  Variant matrix;
  matrix.setMatrix4(values);
  ASSERT_EQ(matrix.kind(), Kind::Array);
  ASSERT_EQ(matrix.asArray().size(), 16u);
  EXPECT_EQ(matrix.elementPrototype(), nullptr);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(matrix.asArray()[i].kind(), Kind::Float);
    EXPECT_EQ(matrix.asArray()[i].asFloat(), values[i]);
  }
}

TEST(VariantTest, VectorConvertersRecordThePrototypeEvenWhenEmptyOrSkipped) {
  SerializerCache cache;
  Variant ints;
  // An empty vector has no element to show its kind; the prototype alone tells that it holds ints.
  variantFromIntVector({}, ints, cache);
  EXPECT_TRUE(ints.asArray().empty());
  ASSERT_NE(ints.elementPrototype(), nullptr);
  EXPECT_EQ(ints.elementPrototype()->kind(), Kind::Int);
  EXPECT_EQ(ints.elementPrototype()->asInt(), 0);

  Variant floats;
  variantFromFloatVector({1.0f, 2.0f}, floats, cache);
  std::vector<float> readFloats;
  floats.toFloatVector(readFloats);
  EXPECT_EQ(readFloats, (std::vector<float>{1.0f, 2.0f}));
  EXPECT_EQ(floats.elementPrototype()->kind(), Kind::Float);

  Variant bools;
  variantFromBoolVector({true, false, true}, bools, cache);
  ASSERT_EQ(bools.asArray().size(), 3u);
  EXPECT_TRUE(bools.asArray()[2].asBool());
  EXPECT_EQ(bools.elementPrototype()->kind(), Kind::Bool);

  Variant nested;
  variantFromDoubleVectorVector({{1.0}, {2.0, 3.0}}, nested, cache);
  ASSERT_EQ(nested.asArray().size(), 2u);
  EXPECT_EQ(nested.asArray()[1].asArray()[1].asDouble(), 3.0);
  EXPECT_EQ(nested.elementPrototype()->kind(), Kind::Array);
  // The prototype of the outer array stands for an inner vector, so it is itself an array, with no
  // elements.
  EXPECT_TRUE(nested.elementPrototype()->asArray().empty());

  // From here on the writers drop the values, so the two doubles below leave just an empty array
  // and its Double prototype.
  cache.setSkipContent(true);
  Variant skipped;
  variantFromDoubleVector({1.0, 2.0}, skipped, cache);
  EXPECT_TRUE(skipped.asArray().empty());
  EXPECT_EQ(skipped.elementPrototype()->kind(), Kind::Double);
}

TEST(VariantTest, HolderAccessorsOnScalarsAreHarmless) {
  // Missing elements come back as null values in the geometry readers, which then call asArray on
  // them; such reads rely on these empty results.
  const Variant scalar(3);
  EXPECT_TRUE(scalar.asArray().empty());
  EXPECT_TRUE(scalar.members().empty());
  EXPECT_TRUE(scalar.asBytes()->empty());
  EXPECT_EQ(scalar.referenceId(), 0);
  EXPECT_EQ(scalar.elementPrototype(), nullptr);
  EXPECT_FALSE(scalar.hasCacheOverride());
}

}  // namespace
