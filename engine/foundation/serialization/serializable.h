#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/foundation/serialization/variant.h"

// The context of one write or one read: numbers the objects several owners share, so each
// is written once and read back as one object, and carries the skip-content switch that
// turns a write into a content-less template. Every stream owns one; a compound read from
// an archive entry of its own keeps a copy. One thread at a time; no locks.
class SerializerCache {
 public:
  SerializerCache();

  // The id of a shared object while writing: a known address keeps its id; a new one gets
  // the number of ids given so far (the null address is 0, so the first object gets 1).
  uint32_t idFor(const void* address);
  // True when content is skipped, the id is 0, or the id's content is already stored.
  bool isStored(uint32_t id) const;
  // Records the content of a shared object unless content is skipped; the first store wins.
  void store(uint32_t id, const Variant& content);
  // Turns an id into a shared object while reading: the object read earlier for that id, a
  // new one read into the caller's default object, or null for id 0. While content is
  // skipped the caller's object stays as it is. An id whose content is still being read
  // (content that refers back to itself, directly or through other objects) is refused:
  // the pointer becomes null and the references are marked corrupt, so no object ever
  // owns itself through a cycle of shared pointers.
  void resolve(uint32_t id, std::shared_ptr<Serializable>& object);

  bool skipsContent() const { return skipContent_; }
  void setSkipContent(bool skip) { skipContent_ = skip; }

  std::map<uint32_t, Variant>& storedVariants() { return storedVariants_; }
  const std::map<uint32_t, Variant>& storedVariants() const { return storedVariants_; }
  const std::map<uint32_t, std::shared_ptr<Serializable>>& objects() const { return objects_; }
  const std::map<const void*, uint32_t>& objectIds() const { return objectIds_; }

  // Set when the shared objects of a read were corrupt or hostile: nested deeper than
  // kMaxResolveDepth, or referring back to an object whose read is in progress. The
  // streams then report themselves invalid.
  bool referencesCorrupt() const { return referencesCorrupt_; }
  void markReferencesCorrupt() { referencesCorrupt_ = true; }
  static constexpr int kMaxResolveDepth = 200;

 private:
  std::map<uint32_t, Variant> storedVariants_;
  std::map<uint32_t, std::shared_ptr<Serializable>> objects_;
  std::map<const void*, uint32_t> objectIds_;
  std::set<uint32_t> resolving_;  // ids whose content is being read right now
  bool skipContent_ = false;
  int resolveDepth_ = 0;
  bool referencesCorrupt_ = false;
};

// Base of every persisted engine object: writes itself as the members of a compound and
// reads itself back from one. Member names and kinds belong to each subclass; required
// members are read with requiredMember(), optional ones tested with count().
class Serializable {
 public:
  virtual ~Serializable();

  // Content-less template form: serialize() with a fresh cache that skips content. A
  // subclass may override this form alone to give a different template.
  virtual void serializeTemplate(VariantMap& dictionary) const;
  // The plain content-less form; same behaviour as the default serializeTemplate().
  virtual void serializeWithoutContent(VariantMap& dictionary) const;
  // Writes the object's members into the dictionary.
  virtual void serialize(VariantMap& dictionary, SerializerCache& cache) const = 0;
  // Reads the object's members from the dictionary.
  virtual void deserialize(VariantMap& dictionary, SerializerCache& cache) = 0;
};

namespace serialization_detail {

// Builds the default object of a type once per process. Prototype building for a type
// whose default object (indirectly) holds a prototype of itself stops at the first level.
template <class T>
const T& defaultObject() {
  static const T object{};
  return object;
}

template <class T>
struct PrototypeGuard {
  static inline thread_local bool building = false;
};

template <class T>
std::shared_ptr<Variant> makeObjectPrototype(SerializerCache& cache) {
  if (PrototypeGuard<T>::building) return nullptr;
  PrototypeGuard<T>::building = true;
  auto prototype = std::make_shared<Variant>();
  try {
    prototype->setObject(defaultObject<T>(), cache);
  } catch (...) {
    PrototypeGuard<T>::building = false;
    throw;
  }
  PrototypeGuard<T>::building = false;
  return prototype;
}

}  // namespace serialization_detail

// Writes a shared member: the first reference to an object in a write carries its content,
// later ones (and all while content is skipped) an empty compound; a null pointer is id 0.
// The reference's prototype is the type's default object.
template <class T>
void serializeSharedObject(Variant& target, const std::shared_ptr<T>& object,
                           SerializerCache& cache) {
  const Serializable* address = object.get();
  const uint32_t id = cache.idFor(address);
  Variant content;
  if (cache.isStored(id)) {
    content.setCompound({});
  } else {
    content.setObject(*object, cache);
    cache.store(id, content);
  }
  target.setReference(SharedReferenceEntry{static_cast<int32_t>(id), {content}});
  target.setElementPrototype(serialization_detail::makeObjectPrototype<T>(cache));
}

// Reads a shared member: starts from a fresh default object, lets the cache resolve the
// reference, and casts to the expected type (null when the cast fails or the id is 0).
template <class T>
void deserializeSharedObject(const Variant& source, std::shared_ptr<T>& object,
                             SerializerCache& cache) {
  std::shared_ptr<Serializable> resolved = std::make_shared<T>();
  source.resolveReference(resolved, cache);
  object = std::dynamic_pointer_cast<T>(resolved);
}

// Writes a variable-length array of records: one compound per record (none while content
// is skipped), and a default record as the element prototype.
template <class Record>
void variantFromObjectVector(const std::vector<Record>& records, Variant& target,
                             SerializerCache& cache) {
  std::vector<Variant> elements;
  if (!cache.skipsContent()) {
    elements.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) elements[i].setObject(records[i], cache);
  }
  target.setArray(std::move(elements));
  target.setElementPrototype(serialization_detail::makeObjectPrototype<Record>(cache));
}
