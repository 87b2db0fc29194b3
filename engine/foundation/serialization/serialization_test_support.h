#pragma once

// Small persisted objects shared by the serialisation tests: a shared record, an owner of
// two shared members with a blob and a number array, a collection whose array of owners
// shares objects with another member, and a chain node for hostile reference graphs.

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/vector_converters.h"

namespace serialization_test {

struct SharedData : Serializable {
  int value = 0;
  std::string label;

  SharedData() = default;
  SharedData(int v, std::string l) : value(v), label(std::move(l)) {}

  void serialize(VariantMap& dictionary, SerializerCache&) const override {
    dictionary["value"].setInt(value);
    dictionary["label"].setString(label);
  }
  void deserialize(VariantMap& dictionary, SerializerCache&) override {
    value = requiredMember(dictionary, "value").asInt();
    label = requiredMember(dictionary, "label").toString();
  }
};

struct Owner : Serializable {
  std::shared_ptr<SharedData> first;
  std::shared_ptr<SharedData> second;
  int count = 0;
  std::vector<float> weights;
  std::vector<char> blob;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    serializeSharedObject(dictionary["first"], first, cache);
    serializeSharedObject(dictionary["second"], second, cache);
    dictionary["count"].setInt(count);
    variantFromFloatVector(weights, dictionary["weights"], cache);
    dictionary["blob"].setBytes(blob, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    deserializeSharedObject(requiredMember(dictionary, "first"), first, cache);
    deserializeSharedObject(requiredMember(dictionary, "second"), second, cache);
    count = requiredMember(dictionary, "count").asInt();
    requiredMember(dictionary, "weights").toFloatVector(weights);
    requiredMember(dictionary, "blob").copyBytes(blob);
  }
};

struct Collection : Serializable {
  std::string name;
  int version = 0;
  std::shared_ptr<SharedData> common;
  std::vector<Owner> owners;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["name"].setString(name);
    dictionary["version"].setInt(version);
    variantFromObjectVector(owners, dictionary["owners"], cache);
    serializeSharedObject(dictionary["common"], common, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    name = requiredMember(dictionary, "name").toString();
    version = requiredMember(dictionary, "version").asInt();
    requiredMember(dictionary, "owners").toObjectVector(owners, cache);
    deserializeSharedObject(requiredMember(dictionary, "common"), common, cache);
  }
};

// A collection in which both owners and the collection itself share `common`, and the two
// owners also share one more object.
inline Collection makeCollection() {
  Collection collection;
  collection.name = "scene";
  collection.version = 7;
  collection.common = std::make_shared<SharedData>(42, "common");
  auto pair = std::make_shared<SharedData>(5, "pair");
  for (int i = 0; i < 2; ++i) {
    Owner owner;
    owner.first = collection.common;
    owner.second = pair;
    owner.count = 10 + i;
    owner.weights = {0.5f * static_cast<float>(i), 1.25f};
    owner.blob = {'x', static_cast<char>(i), '\0', 'z'};
    collection.owners.push_back(owner);
  }
  return collection;
}

// Checks that a read collection has the shape and sharing of makeCollection().
inline bool isSameCollection(const Collection& read) {
  const Collection expected = makeCollection();
  if (read.name != expected.name || read.version != expected.version) return false;
  if (!read.common || read.common->value != 42 || read.common->label != "common") return false;
  if (read.owners.size() != 2) return false;
  for (std::size_t i = 0; i < 2; ++i) {
    const Owner& owner = read.owners[i];
    if (owner.count != expected.owners[i].count) return false;
    if (owner.weights != expected.owners[i].weights) return false;
    if (owner.blob != expected.owners[i].blob) return false;
    if (owner.first != read.common) return false;  // one object, not a copy
    if (!owner.second || owner.second->value != 5 || owner.second != read.owners[0].second) {
      return false;
    }
  }
  return true;
}

// A node that holds a shared pointer to another node, for hostile reference graphs.
struct ChainNode : Serializable {
  std::shared_ptr<ChainNode> next;
  int value = 0;
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["value"].setInt(value);
    serializeSharedObject(dictionary["next"], next, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    value = requiredMember(dictionary, "value").asInt();
    deserializeSharedObject(requiredMember(dictionary, "next"), next, cache);
  }
};

// The content of a ChainNode whose next member refers to nextId (0: null) without content.
inline Variant chainContent(int value, int nextId) {
  Variant empty;
  empty.setCompound({});
  Variant next;
  next.setReference(SharedReferenceEntry{nextId, {empty}});
  Variant content;
  content.setCompound({{"value", Variant(value)}, {"next", next}});
  return content;
}

}  // namespace serialization_test
