/*
 * Tests how shared objects are numbered, written once, and read back as one object, including the
 * refusal of cycles and overlong chains. The cache tests call idFor(), store() and resolve()
 * directly; the stream tests use in-memory streams that pass Variant trees along without any byte
 * format. A typical round trip serializes an Owner into a dictionary, hands that tree to
 * TreeInputStream and compares pointers as well as values after readObject(). The remaining tests
 * cover the content-less templates that readObject() starts from.
 */
#include "engine/foundation/serialization/serializable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/serialization/serialization_test_support.h"
#include "engine/foundation/serialization/serializer_stream.h"

namespace {

using serialization_test::Collection;
using serialization_test::Owner;
using serialization_test::SharedData;
using Kind = Variant::Kind;

// Reads a tree that is handed over as the external form: replaces the template wholesale.
// Enough to run the merge, collection and resolution steps of readObject without bytes.
class TreeInputStream : public DeserializerStream {
 public:
  explicit TreeInputStream(Variant tree) : tree_(std::move(tree)) {}
  bool isValid() override { return true; }
  void read(Variant& root) override {
    // A tree of another kind, such as the null Variant used below, reads nothing and leaves the
    // template as the result.
    if (tree_.isKind(Kind::Compound)) {
      // Replaces whole members, prototypes included, and keeps template members that the tree
      // lacks.
      for (auto& [key, value] : tree_.members()) root.members()[key] = value;
    }
  }

 private:
  Variant tree_;
};

// Keeps the tree that writeObject() produces, so a test can feed it straight into TreeInputStream.
class TreeOutputStream : public SerializerStream {
 public:
  WriteResult write(const Variant& root) override {
    written = root;
    return WriteResult::ok();
  }
  Variant written;
};

TEST(SerializerCacheTest, IdsFollowFirstSight) {
  SerializerCache cache;
  int a = 0, b = 0, c = 0;
  // The cache's constructor registers the null address as 0, so one id is already taken and the
  // first real object gets 1.
  EXPECT_EQ(cache.idFor(nullptr), 0u);
  EXPECT_EQ(cache.idFor(&a), 1u);
  EXPECT_EQ(cache.idFor(&b), 2u);
  EXPECT_EQ(cache.idFor(&c), 3u);
  // A known address returns its old id and uses up no new one.
  EXPECT_EQ(cache.idFor(&a), 1u);
}

TEST(SerializerCacheTest, StoreKeepsTheFirstContentAndSkipStoresNothing) {
  SerializerCache cache;
  // Id 0 counts as stored from the start, so a null pointer is never asked for content.
  EXPECT_TRUE(cache.isStored(0));
  EXPECT_FALSE(cache.isStored(1));
  cache.store(1, Variant(10));
  cache.store(1, Variant(20));
  EXPECT_TRUE(cache.isStored(1));
  EXPECT_EQ(cache.storedVariants().at(1).asInt(), 10);

  cache.setSkipContent(true);
  // While content is skipped every id reports as stored, which makes writers emit empty compounds.
  EXPECT_TRUE(cache.isStored(7));
  cache.store(7, Variant(1));
  cache.setSkipContent(false);
  // Once skipping is off, id 7 proves to have been reported as stored without being recorded.
  EXPECT_FALSE(cache.isStored(7));
}

TEST(SerializerCacheTest, ResolveOfAnUnstoredIdKeepsTheDefaultObjectUnderThatId) {
  SerializerCache cache;
  auto fresh = std::make_shared<SharedData>(3, "default");
  std::shared_ptr<Serializable> object = fresh;
  // No content was stored for id 9, so resolve() reads a null Variant into the object and still
  // registers the object under that id.
  cache.resolve(9, object);
  EXPECT_EQ(object, fresh);
  EXPECT_EQ(fresh->value, 3);  // the null content read nothing
  std::shared_ptr<Serializable> again = std::make_shared<SharedData>();
  // The second caller's own default object is replaced by the one registered first.
  cache.resolve(9, again);
  EXPECT_EQ(again, fresh);

  std::shared_ptr<Serializable> none = std::make_shared<SharedData>();
  cache.resolve(0, none);
  EXPECT_EQ(none, nullptr);

  cache.setSkipContent(true);
  auto kept = std::make_shared<SharedData>();
  std::shared_ptr<Serializable> skipped = kept;
  // Id 9 is already registered, yet skipping content is tested before that lookup, so the caller's
  // pointer stays.
  cache.resolve(9, skipped);
  EXPECT_EQ(skipped, kept);
}

TEST(SharedObjectTest, FirstReferenceCarriesContentLaterOnesOnlyTheId) {
  Owner owner;
  owner.first = std::make_shared<SharedData>(8, "shared");
  // Both members point at one object, so the cache sees the same address twice and gives it one
  // id.
  owner.second = owner.first;
  SerializerCache cache;
  VariantMap dictionary;
  owner.serialize(dictionary, cache);

  const Variant& first = dictionary.at("first");
  const Variant& second = dictionary.at("second");
  ASSERT_EQ(first.kind(), Kind::Reference);
  ASSERT_EQ(second.kind(), Kind::Reference);
  EXPECT_EQ(first.referenceId(), 1);
  EXPECT_EQ(second.referenceId(), 1);
  ASSERT_EQ(first.reference().content.size(), 1u);
  EXPECT_EQ(first.reference().content[0].members().at("value").asInt(), 8);
  ASSERT_EQ(second.reference().content.size(), 1u);
  EXPECT_EQ(second.reference().content[0].kind(), Kind::Compound);
  // The later reference holds an empty compound, not a missing one; its id alone links it to the
  // content under first.
  EXPECT_TRUE(second.reference().content[0].members().empty());
  ASSERT_NE(first.elementPrototype(), nullptr);
  // The prototype describes the members of the type's default object, which gives a reader the
  // layout even where the content is empty.
  EXPECT_EQ(first.elementPrototype()->members().count("label"), 1u);

  Variant root;
  root.setCompound(dictionary);
  TreeInputStream input(root);
  Owner read;
  input.readObject(read);
  ASSERT_NE(read.first, nullptr);
  // Pointer equality is the point here: two equal copies would pass the value checks but would
  // have lost the sharing.
  EXPECT_EQ(read.first, read.second);
  EXPECT_EQ(read.first->value, 8);
  EXPECT_EQ(read.first->label, "shared");
}

TEST(SharedObjectTest, NullPointerIsIdZeroAndReadsBackNull) {
  Owner owner;  // both shared members null
  SerializerCache cache;
  VariantMap dictionary;
  owner.serialize(dictionary, cache);
  EXPECT_EQ(dictionary.at("first").referenceId(), 0);
  // Id 0 always counts as stored, so the null pointer is never dereferenced and an empty compound
  // is written.
  EXPECT_TRUE(dictionary.at("first").reference().content[0].members().empty());

  Variant root;
  root.setCompound(dictionary);
  TreeInputStream input(root);
  Owner read;
  // A leftover object must not survive: the read starts from a fresh default object, and id 0 then
  // turns the result into null.
  read.first = std::make_shared<SharedData>(1, "stale");
  input.readObject(read);
  EXPECT_EQ(read.first, nullptr);
  EXPECT_EQ(read.second, nullptr);
}

TEST(SharedObjectTest, WriteObjectThenReadObjectKeepsSharingAcrossRecords) {
  TreeOutputStream output;
  // Goes through writeObject() and readObject(), so the streams' own caches do the numbering and
  // the resolving.
  ASSERT_TRUE(output.writeObject(serialization_test::makeCollection()));
  TreeInputStream input(output.written);
  Collection read;
  input.readObject(read);
  EXPECT_TRUE(serialization_test::isSameCollection(read));
}

// An owner whose first template form differs from the plain one.
struct CustomTemplateOwner : Owner {
  void serializeTemplate(VariantMap& dictionary) const override {
    // Only this form is overridden. serializeWithoutContent() still gives the plain members, so
    // the presence of "custom" tells which form built a template.
    Owner::serializeTemplate(dictionary);
    dictionary["custom"].setInt(1);
  }
};

TEST(SerializableTest, ContentLessFormsLeaveOutContentButKeepScalars) {
  Owner owner = serialization_test::makeCollection().owners[1];
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    VariantMap dictionary;
    if (form == 0) {
      owner.serializeTemplate(dictionary);
    } else {
      owner.serializeWithoutContent(dictionary);
    }
    EXPECT_EQ(dictionary.at("count").asInt(), 11);
    EXPECT_EQ(dictionary.at("blob").kind(), Kind::Opaque);
    // The blob keeps its kind although its bytes are left out, so a reader still knows what to
    // decode.
    EXPECT_TRUE(dictionary.at("blob").asBytes()->empty());
    EXPECT_TRUE(dictionary.at("weights").asArray().empty());
    // Without elements, the prototype is the only thing that tells a reader what kind to build.
    ASSERT_NE(dictionary.at("weights").elementPrototype(), nullptr);
    const Variant& first = dictionary.at("first");
    EXPECT_EQ(first.kind(), Kind::Reference);
    EXPECT_TRUE(first.reference().content[0].members().empty());
  }

  CustomTemplateOwner custom;
  VariantMap firstForm, secondForm;
  custom.serializeTemplate(firstForm);
  custom.serializeWithoutContent(secondForm);
  EXPECT_EQ(firstForm.count("custom"), 1u);
  EXPECT_EQ(secondForm.count("custom"), 0u);
}

struct TemplateModeCase {
  int32_t mode;
  bool templateHasCustom;
};

// A probe that records which members the template handed to deserialize().
struct TemplateProbe : CustomTemplateOwner {
  bool sawCustom = false;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    sawCustom = dictionary.count("custom") != 0;
    // With the empty template of mode 1 there is nothing to read, so the object keeps its values.
    if (dictionary.count("count") != 0) Owner::deserialize(dictionary, cache);
  }
};

TEST(SerializerStreamTest, ReadObjectBuildsTheTemplateByMode) {
  // Mode 0 has to use the overridable template form; modes 2 and 3 have to give one without the
  // extra member.
  const TemplateModeCase cases[] = {{0, true}, {2, false}, {3, false}};
  for (const TemplateModeCase& c : cases) {
    SCOPED_TRACE(c.mode);
    // The null tree changes nothing, so deserialize() sees exactly the template that the mode
    // built.
    TreeInputStream input{Variant()};
    input.setTemplateMode(c.mode);
    TemplateProbe probe;
    probe.count = 4;
    input.readObject(probe);
    EXPECT_EQ(probe.sawCustom, c.templateHasCustom);
    EXPECT_EQ(probe.count, 4);  // read back from its own template
  }
  TreeInputStream empty{Variant()};
  empty.setTemplateMode(1);
  TemplateProbe probe;
  probe.count = 4;
  empty.readObject(probe);  // an empty template: deserialize sees no members
  EXPECT_EQ(probe.count, 4);
}

TEST(SerializerStreamTest, ReadObjectClearsSkipContent) {
  TreeInputStream input{Variant()};
  // If the switch stayed on, resolve() would return at once and shared members would keep unread
  // default objects.
  input.cache().setSkipContent(true);
  Owner owner;
  input.readObject(owner);
  EXPECT_FALSE(input.cache().skipsContent());
}

TEST(SerializerStreamTest, MissingRequiredMemberAbortsTheRead) {
  // A template mode without members: the object's required lookup fails.
  TreeInputStream input{Variant()};
  input.setTemplateMode(1);
  SharedData data;
  // The failed lookup has to reach the caller; readObject() does not swallow it.
  EXPECT_THROW(input.readObject(data), std::out_of_range);
}

using serialization_test::chainContent;
using serialization_test::ChainNode;

// Content that refers back to an object whose read is in progress would make that object
// own itself through shared pointers (never freed: the leak checker reports it). Such a
// reference is refused and marks the references corrupt; the rest is read.
TEST(SerializerCacheTest, ReferencesBackIntoAReadInProgressAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, Variant>> stored;
    // The chain ends where the refused reference became null, so the objects before it must still
    // carry their values.
    std::vector<int> chain;  // the values read, following next from id 1
  };
  const std::vector<Case> cases = {
      {"itself", {{1, chainContent(5, 1)}}, {5}},
      {"A -> B -> A", {{1, chainContent(5, 2)}, {2, chainContent(6, 1)}}, {5, 6}},
      {"A -> B -> C -> B",
       {{1, chainContent(5, 2)}, {2, chainContent(6, 3)}, {3, chainContent(7, 2)}},
       {5, 6, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SerializerCache cache;
    for (const auto& [id, content] : c.stored) cache.store(id, content);
    std::shared_ptr<Serializable> object = std::make_shared<ChainNode>();
    // For A -> B -> A, id 1 is marked as being read, its content resolves id 2, and that content
    // asks for id 1 again. The mark refuses it with null, which leaves the values 5 and 6.
    cache.resolve(1, object);
    EXPECT_TRUE(cache.referencesCorrupt());
    std::vector<int> chain;
    for (auto node = std::dynamic_pointer_cast<ChainNode>(object); node; node = node->next) {
      chain.push_back(node->value);
      // Stops as soon as the chain is longer than expected, so a cycle that got through fails the
      // comparison instead of looping forever.
      if (chain.size() > c.chain.size()) break;
    }
    EXPECT_EQ(chain, c.chain);
  }
}

// Records read from archive entries of their own resolve their references in the entry's
// cache; a cycle found there makes the whole read corrupt.
struct ChainList : Serializable {
  std::vector<ChainNode> nodes;
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    variantFromObjectVector(nodes, dictionary["nodes"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    requiredMember(dictionary, "nodes").toObjectVector(nodes, cache);
  }
};

TEST(SerializerStreamTest, ACycleInsideAnEntryCacheMakesTheReadCorrupt) {
  // The run without a cycle is the control: it shows that using an entry cache does not by itself
  // mark the read corrupt.
  for (const bool cyclic : {false, true}) {
    SCOPED_TRACE(cyclic);
    SerializerCache entryCache;
    // Id 1 refers either to itself or to id 0, the null pointer.
    entryCache.store(1, chainContent(5, cyclic ? 1 : 0));
    Variant element = chainContent(4, 1);
    // The element refers to id 1, which is stored only in this cache; the stream's own cache has
    // no content for it.
    element.setCacheOverride(entryCache);
    Variant nodes;
    nodes.setArray({element});
    Variant tree;
    tree.setCompound({{"nodes", nodes}});
    TreeInputStream input(tree);
    ChainList list;
    input.readObject(list);
    // The mark is set while the entry's cache is in use and has to arrive in the stream's cache,
    // the one asked here.
    EXPECT_EQ(input.cache().referencesCorrupt(), cyclic);
    ASSERT_EQ(list.nodes.size(), 1u);
    ASSERT_NE(list.nodes[0].next, nullptr);
    EXPECT_EQ(list.nodes[0].next->value, 5);
    // Null in both runs, by id 0 or by refusal, so the corrupt mark is the only sign of the cycle.
    EXPECT_EQ(list.nodes[0].next->next, nullptr);
  }
}

TEST(SerializerCacheTest, ASharedObjectReachedTwiceWithoutACycleIsOneObject) {
  // 1 -> 2 and 3 -> 2: id 2 is read once, under 1, and found again under 3.
  SerializerCache cache;
  cache.store(1, chainContent(1, 2));
  cache.store(2, chainContent(2, 0));
  cache.store(3, chainContent(3, 2));
  std::shared_ptr<Serializable> first = std::make_shared<ChainNode>();
  std::shared_ptr<Serializable> third = std::make_shared<ChainNode>();
  cache.resolve(1, first);
  // Id 2 is no longer being read at this point. It is found among the finished objects, so the
  // second route to it is not mistaken for a cycle.
  cache.resolve(3, third);
  EXPECT_FALSE(cache.referencesCorrupt());
  const auto a = std::dynamic_pointer_cast<ChainNode>(first);
  const auto c = std::dynamic_pointer_cast<ChainNode>(third);
  ASSERT_TRUE(a && c && a->next);
  // Compares pointers, since a second object read from the same content would have equal values.
  EXPECT_EQ(a->next, c->next);
  EXPECT_EQ(a->next->value, 2);
}

TEST(SerializerCacheTest, OverlongChainsStopAtTheDepthBound) {
  SerializerCache cache;
  const int length = 5000;
  // The links nest, because each object resolves the next one while its own content is being read.
  // Ids 1 to 200 are entered at depths 0 to 199; id 201 arrives at depth 200, reaches
  // kMaxResolveDepth and keeps its default object.
  for (int id = 1; id <= length; ++id) cache.store(id, chainContent(id, id + 1));
  std::shared_ptr<Serializable> object = std::make_shared<ChainNode>();
  cache.resolve(1, object);
  EXPECT_TRUE(cache.referencesCorrupt());
  auto node = std::dynamic_pointer_cast<ChainNode>(object);
  ASSERT_NE(node, nullptr);
  // Hitting the bound stops only the descent; the head of the chain is still read.
  EXPECT_EQ(node->value, 1);
}

TEST(SerializerCacheTest, LegitimateNestingStaysBelowTheBound) {
  SerializerCache cache;
  // The last object refers to id 0, so the chain ends in null. Id 50 is entered at depth 49, well
  // under the bound of 200.
  for (int id = 1; id <= 50; ++id) cache.store(id, chainContent(id, id < 50 ? id + 1 : 0));
  std::shared_ptr<Serializable> object = std::make_shared<ChainNode>();
  cache.resolve(1, object);
  EXPECT_FALSE(cache.referencesCorrupt());
  int count = 0;
  for (auto node = std::dynamic_pointer_cast<ChainNode>(object); node; node = node->next) ++count;
  // Counting the links shows that no object was cut off, which the missing corrupt mark alone
  // would not prove.
  EXPECT_EQ(count, 50);
}

}  // namespace
