#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Serializable;
class SerializerCache;
class Variant;

namespace velmar::InternalStats {
struct PlaneStat;
}

// The dictionary an object writes its members into and reads them back from.
using VariantMap = std::map<std::string, Variant>;

// The record a reference is built from: the shared object's id and its content list
// (writers put exactly one compound into it).
struct SharedReferenceEntry {
  int32_t id = 0;
  std::vector<Variant> content;
};

// One node of the value tree every persisted engine object is written into: a scalar
// (bool, int, unsigned, float, double), a string, an opaque blob, an ordered compound,
// an array, a reference to a shared object, or null.
// Scalars live inline; the other kinds keep their payload in a shared holder, so copies
// share payloads and see each other's in-place changes. Setters always replace the whole
// value (a new holder), never a holder another copy shares. Not thread-safe: one tree is
// built and read by one thread at a time (holder reference counts are atomic).
class Variant {
 public:
  // The kind letters; the tagged binary format writes these same codes.
  enum class Kind : int32_t {
    Array = 'A',
    Bool = 'B',
    Compound = 'C',
    Double = 'D',
    Float = 'F',
    Reference = 'H',
    Int = 'I',
    Null = 'N',
    Opaque = 'O',
    String = 'S',
    Unsigned = 'U',
  };

  // Payload of the container, text and blob kinds. Each field serves the kinds noted.
  struct ReferenceHolder {
    VariantMap members;                              // C
    std::vector<char> bytes;                         // O, S
    int32_t id = 0;                                  // H
    std::vector<Variant> elements;                   // A; H (exactly one element: the content)
    std::shared_ptr<Variant> prototype;              // A (element prototype), H (content prototype)
    std::shared_ptr<SerializerCache> cacheOverride;  // C read from an archive entry of its own
  };

  Variant() = default;
  Variant(int value);
  Variant(unsigned int value);
  Variant(float value);
  Variant(double value);
  Variant(bool value);
  Variant(const std::string& value);
  Variant(const char* value);             // a string, not a bool
  Variant(const void* pointer) = delete;  // would otherwise silently become a bool

  Kind kind() const { return kind_; }
  bool isKind(Kind kind) const { return kind_ == kind; }
  bool isNull() const { return kind_ == Kind::Null; }
  static bool isKindCode(int32_t code);  // true for the eleven kind letters

  // Scalar and string setters.
  void setInt(int value);
  void setUnsigned(unsigned int value);
  void setFloat(float value);
  void setDouble(double value);
  void setBool(bool value);
  void setString(const std::string& value);

  // Container setters: each gives the Variant a new holder.
  void setArray(const std::vector<Variant>& elements);
  void setArray(std::vector<Variant>&& elements);
  void setCompound(const VariantMap& members);
  // Kind O; the blob stays empty while the cache skips content.
  void setBytes(const std::vector<char>& bytes, const SerializerCache& cache);
  void setBytes(const void* data, std::size_t size, const SerializerCache& cache);
  // Kind H with the entry's id and content; the writer sets the prototype afterwards.
  void setReference(const SharedReferenceEntry& entry);
  // Kind C; the object writes its members into the new compound.
  void setObject(const Serializable& object, SerializerCache& cache);
  // Statistics plane arrays: the prototype becomes a default plane record's compound.
  void setPlaneStatPrototype(SerializerCache& cache);
  // 16 floats in memory order as 16 F elements, no prototype; written even when the cache
  // skips content (a fixed-length array).
  void setMatrix4(const float* values);

  // Scalar getters never convert between kinds: another kind gives the neutral value.
  int asInt() const;
  unsigned int asUnsigned() const;
  float asFloat() const;
  double asDouble() const;
  bool asBool() const;
  std::string toString() const;
  void asString(std::string& out) const;

  // Holder accessors. On a Variant without a holder the mutable forms attach an empty
  // holder (the kind stays) and the const forms see empty containers.
  std::vector<Variant>& asArray();
  const std::vector<Variant>& asArray() const;
  std::vector<char>* asBytes();
  const std::vector<char>* asBytes() const;
  void copyBytes(std::vector<char>& out) const;
  VariantMap& members();
  const VariantMap& members() const;
  // The id and content list of a reference (the content Variant shares its payload).
  SharedReferenceEntry reference() const;
  int32_t referenceId() const;
  void setReferenceId(int32_t id);
  std::shared_ptr<Variant> elementPrototype() const;
  void setElementPrototype(const Variant& prototype);
  void setElementPrototype(std::shared_ptr<Variant> prototype);
  ReferenceHolder* holder() const { return holder_.get(); }

  // Object bridging. readObject deserialises a compound into the object (with the holder's
  // cache override when it has one); other kinds leave the object alone.
  void readObject(Serializable& object, SerializerCache& cache) const;
  // For a reference, lets the cache turn its id into the shared object.
  void resolveReference(std::shared_ptr<Serializable>& object, SerializerCache& cache) const;
  void setCacheOverride(const SerializerCache& cache);
  bool hasCacheOverride() const;
  std::shared_ptr<SerializerCache> cacheOverride() const;

  // Array conversions: the vector is emptied, then one value per element (another kind
  // gives 0).
  void toIntVector(std::vector<int>& out) const;
  void toFloatVector(std::vector<float>& out) const;
  void toDoubleVector(std::vector<double>& out) const;
  // Destroys the records, then appends one default record per element read from it.
  template <class Record>
  void toObjectVector(std::vector<Record>& out, SerializerCache& cache) const;

  // A fresh, independent template made from a template: containers get new holders,
  // variable-length arrays and references keep only their (shared) prototype.
  static void copyTemplate(Variant& destination, const Variant& source);

 private:
  union Scalar {
    bool boolValue;
    int32_t intValue;
    uint32_t unsignedValue;
    float floatValue;
    double doubleValue;
    uint64_t bits;
  };

  static Variant withHolder(Kind kind);
  ReferenceHolder& ensureHolder();

  Scalar scalar_{.bits = 0};
  std::shared_ptr<ReferenceHolder> holder_;
  Kind kind_ = Kind::Null;
};

// The lookup deserialisers use for required members: throws std::out_of_range with
// "invalid map<K, T> key" when the key is missing.
Variant& requiredMember(VariantMap& dictionary, const std::string& key);
const Variant& requiredMember(const VariantMap& dictionary, const std::string& key);

template <class Record>
void Variant::toObjectVector(std::vector<Record>& out, SerializerCache& cache) const {
  out.clear();
  const std::vector<Variant>& elements = asArray();
  out.reserve(elements.size());
  for (const Variant& element : elements) {
    out.emplace_back();
    element.readObject(out.back(), cache);
  }
}
