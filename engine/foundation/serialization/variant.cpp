/*
 * Builds, reads and copies the nodes of the persisted value tree. Setters assemble a finished node
 * first and move it over the current one last. Scalar getters check the kind, while container
 * accessors look only at the holder, and both fall back to neutral or empty values; requiredMember
 * is strict and throws instead. Objects enter the tree through setObject and leave it through
 * readObject or resolveReference, and copyTemplate makes the separate tree that a read can fill.
 */
#include "engine/foundation/serialization/variant.h"

#include <cstring>
#include <stdexcept>

#include "engine/foundation/serialization/serializable.h"
#include "engine/frame/internal_stats.h"

namespace {

// A function-local static outlives the call, so const accessors can return a reference to it when
// a Variant has no holder.
const std::vector<Variant>& emptyElements() {
  static const std::vector<Variant> empty;
  return empty;
}

const VariantMap& emptyMembers() {
  static const VariantMap empty;
  return empty;
}

}  // namespace

Variant::Variant(int value) : kind_(Kind::Int) { scalar_.intValue = value; }
Variant::Variant(unsigned int value) : kind_(Kind::Unsigned) { scalar_.unsignedValue = value; }
Variant::Variant(float value) : kind_(Kind::Float) { scalar_.floatValue = value; }
Variant::Variant(double value) : kind_(Kind::Double) { scalar_.doubleValue = value; }
Variant::Variant(bool value) : kind_(Kind::Bool) { scalar_.boolValue = value; }

// Copied by length, so zero bytes inside the text survive.
Variant::Variant(const std::string& value)
    : holder_(std::make_shared<ReferenceHolder>()), kind_(Kind::String) {
  holder_->bytes.assign(value.begin(), value.end());
}

// Null gives an empty string of kind String, not a Null Variant.
Variant::Variant(const char* value) : Variant(std::string(value != nullptr ? value : "")) {}

// The list must match Kind: a letter added there but not here is still rejected.
bool Variant::isKindCode(int32_t code) {
  switch (code) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'F':
    case 'H':
    case 'I':
    case 'N':
    case 'O':
    case 'S':
    case 'U':
      return true;
    default:
      return false;
  }
}

Variant Variant::withHolder(Kind kind) {
  Variant result;
  result.holder_ = std::make_shared<ReferenceHolder>();
  result.kind_ = kind;
  return result;
}

// Copies share a holder only if it existed when they were made. If a is copied to b while neither
// has one, a later a.members() gives a holder to a alone.
Variant::ReferenceHolder& Variant::ensureHolder() {
  if (!holder_) holder_ = std::make_shared<ReferenceHolder>();
  return *holder_;
}

// Assigning a whole new Variant also drops any holder, and with it an old prototype or cache
// override.
void Variant::setInt(int value) { *this = Variant(value); }
void Variant::setUnsigned(unsigned int value) { *this = Variant(value); }
void Variant::setFloat(float value) { *this = Variant(value); }
void Variant::setDouble(double value) { *this = Variant(value); }
void Variant::setBool(bool value) { *this = Variant(value); }
void Variant::setString(const std::string& value) { *this = Variant(value); }

// The argument may be this Variant's own array, since the old holder lives until the final move.
// The vector is copied, but its elements still share their holders with the originals.
void Variant::setArray(const std::vector<Variant>& elements) {
  Variant result = withHolder(Kind::Array);
  result.holder_->elements = elements;
  *this = std::move(result);
}

void Variant::setArray(std::vector<Variant>&& elements) {
  Variant result = withHolder(Kind::Array);
  result.holder_->elements = std::move(elements);
  *this = std::move(result);
}

void Variant::setCompound(const VariantMap& members) {
  Variant result = withHolder(Kind::Compound);
  result.holder_->members = members;
  *this = std::move(result);
}

void Variant::setBytes(const std::vector<char>& bytes, const SerializerCache& cache) {
  setBytes(bytes.data(), bytes.size(), cache);
}

void Variant::setBytes(const void* data, std::size_t size, const SerializerCache& cache) {
  Variant result = withHolder(Kind::Opaque);
  // Skipping content still leaves kind Opaque, so a template shows that a blob belongs here. With
  // size 0 the data pointer is not touched and may be null.
  if (!cache.skipsContent() && size > 0) {
    const char* begin = static_cast<const char*>(data);
    result.holder_->bytes.assign(begin, begin + size);
  }
  *this = std::move(result);
}

void Variant::setReference(const SharedReferenceEntry& entry) {
  Variant result = withHolder(Kind::Reference);
  result.holder_->id = entry.id;
  result.holder_->elements = entry.content;
  *this = std::move(result);
}

// If serialize throws, the move is never reached and this Variant keeps its old value.
void Variant::setObject(const Serializable& object, SerializerCache& cache) {
  Variant result = withHolder(Kind::Compound);
  // The holder is kept alive by result; members may be filled before it replaces *this,
  // so an object may serialise a Variant it was handed a copy of.
  object.serialize(result.holder_->members, cache);
  *this = std::move(result);
}

// Sets only the prototype, not the kind. Call it after setArray, because that installs a new
// holder without one.
void Variant::setPlaneStatPrototype(SerializerCache& cache) {
  setElementPrototype(
      serialization_detail::makeObjectPrototype<velmar::InternalStats::PlaneStat>(cache));
}

// The caller must supply at least 16 readable floats; no length is checked.
void Variant::setMatrix4(const float* values) {
  std::vector<Variant> elements(16);
  for (int i = 0; i < 16; ++i) elements[i] = Variant(values[i]);
  setArray(std::move(elements));
}

// The scalars share one union, so the kind must be checked before a field is read. Without the
// check, the bits of 1.0f would come back as the int 1065353216.
int Variant::asInt() const { return kind_ == Kind::Int ? scalar_.intValue : 0; }
unsigned int Variant::asUnsigned() const {
  return kind_ == Kind::Unsigned ? scalar_.unsignedValue : 0u;
}
float Variant::asFloat() const { return kind_ == Kind::Float ? scalar_.floatValue : 0.0f; }
double Variant::asDouble() const { return kind_ == Kind::Double ? scalar_.doubleValue : 0.0; }
bool Variant::asBool() const { return kind_ == Kind::Bool ? scalar_.boolValue : false; }

// The kind check matters because blobs use the same bytes field and would otherwise read as text.
std::string Variant::toString() const {
  if (kind_ != Kind::String || !holder_) return std::string();
  return std::string(holder_->bytes.begin(), holder_->bytes.end());
}

void Variant::asString(std::string& out) const { out = toString(); }

// The reference points into the holder, so it dangles once a setter replaces the last Variant
// using that holder.
std::vector<Variant>& Variant::asArray() { return ensureHolder().elements; }

const std::vector<Variant>& Variant::asArray() const {
  return holder_ ? holder_->elements : emptyElements();
}

std::vector<char>* Variant::asBytes() { return &ensureHolder().bytes; }

const std::vector<char>* Variant::asBytes() const {
  static const std::vector<char> empty;
  return holder_ ? &holder_->bytes : &empty;
}

void Variant::copyBytes(std::vector<char>& out) const {
  // Without a holder, out keeps its old bytes, unlike toFloatVector, which empties its output
  // first. The second test skips copying a vector onto itself.
  if (!holder_ || &out == &holder_->bytes) return;
  out = holder_->bytes;
}

VariantMap& Variant::members() { return ensureHolder().members; }

const VariantMap& Variant::members() const { return holder_ ? holder_->members : emptyMembers(); }

SharedReferenceEntry Variant::reference() const {
  if (!holder_) return {};
  return SharedReferenceEntry{holder_->id, holder_->elements};
}

int32_t Variant::referenceId() const { return holder_ ? holder_->id : 0; }

// Changes the holder in place, so every copy that shares it gets the new id too.
void Variant::setReferenceId(int32_t id) { ensureHolder().id = id; }

std::shared_ptr<Variant> Variant::elementPrototype() const {
  return holder_ ? holder_->prototype : nullptr;
}

// The new prototype Variant still shares the argument's holder, so later in-place changes to that
// payload show up here.
void Variant::setElementPrototype(const Variant& prototype) {
  ensureHolder().prototype = std::make_shared<Variant>(prototype);
}

void Variant::setElementPrototype(std::shared_ptr<Variant> prototype) {
  ensureHolder().prototype = std::move(prototype);
}

void Variant::readObject(Serializable& object, SerializerCache& cache) const {
  if (kind_ != Kind::Compound || !holder_) return;
  // Keep the holder alive while the object reads (it may replace the tree it came from).
  std::shared_ptr<ReferenceHolder> holder = holder_;
  // An override means the ids inside this compound were numbered for that cache; resolving them in
  // the caller's cache could pick unrelated objects.
  SerializerCache& readCache = holder->cacheOverride ? *holder->cacheOverride : cache;
  object.deserialize(holder->members, readCache);
  // Corrupt references met in an entry's own cache make the whole read corrupt.
  if (&readCache != &cache && readCache.referencesCorrupt()) cache.markReferencesCorrupt();
}

void Variant::resolveReference(std::shared_ptr<Serializable>& object,
                               SerializerCache& cache) const {
  if (kind_ != Kind::Reference || !holder_) return;
  // The same cast as in collectReferences, so both treat an id of -1 as 4294967295.
  cache.resolve(static_cast<uint32_t>(holder_->id), object);
}

// The override sits in the holder, so copies sharing it read with the same cache, while
// copyTemplate does not carry it over.
void Variant::setCacheOverride(const SerializerCache& cache) {
  ensureHolder().cacheOverride = std::make_shared<SerializerCache>(cache);
}

bool Variant::hasCacheOverride() const { return holder_ && holder_->cacheOverride; }

std::shared_ptr<SerializerCache> Variant::cacheOverride() const {
  return holder_ ? holder_->cacheOverride : nullptr;
}

void Variant::toIntVector(std::vector<int>& out) const {
  out.clear();
  const std::vector<Variant>& elements = asArray();
  out.reserve(elements.size());
  // An element of another kind still adds a 0, so positions hold: Int 4, Float 2.5, Int 6 gives 4,
  // 0, 6.
  for (const Variant& element : elements) out.push_back(element.asInt());
}

void Variant::toFloatVector(std::vector<float>& out) const {
  out.clear();
  const std::vector<Variant>& elements = asArray();
  out.reserve(elements.size());
  for (const Variant& element : elements) out.push_back(element.asFloat());
}

void Variant::toDoubleVector(std::vector<double>& out) const {
  out.clear();
  const std::vector<Variant>& elements = asArray();
  out.reserve(elements.size());
  for (const Variant& element : elements) out.push_back(element.asDouble());
}

// Recurses through compounds and fixed-length arrays so the copy can be filled without altering
// the template. The kind is kept even where the payload is left out.
void Variant::copyTemplate(Variant& destination, const Variant& source) {
  Variant result;
  result.kind_ = source.kind_;
  switch (source.kind_) {
    case Kind::Bool:
    case Kind::Int:
    case Kind::Unsigned:
    case Kind::Float:
    case Kind::Double:
      result.scalar_ = source.scalar_;
      break;
    case Kind::String:
    case Kind::Opaque:
      result.holder_ = std::make_shared<ReferenceHolder>();
      if (source.holder_) result.holder_->bytes = source.holder_->bytes;
      break;
    case Kind::Compound:
      result.holder_ = std::make_shared<ReferenceHolder>();
      if (source.holder_) {
        for (const auto& [key, member] : source.holder_->members) {
          copyTemplate(result.holder_->members[key], member);
        }
      }
      break;
    case Kind::Array:
      result.holder_ = std::make_shared<ReferenceHolder>();
      if (source.holder_) {
        // A prototype marks a variable-length array: its elements are dropped and the copy starts
        // empty. Without one the length is fixed, so 16 matrix elements give 16 copied elements.
        if (source.holder_->prototype) {
          result.holder_->prototype = source.holder_->prototype;
        } else {
          result.holder_->elements.resize(source.holder_->elements.size());
          for (std::size_t i = 0; i < source.holder_->elements.size(); ++i) {
            copyTemplate(result.holder_->elements[i], source.holder_->elements[i]);
          }
        }
      }
      break;
    case Kind::Reference:
      result.holder_ = std::make_shared<ReferenceHolder>();
      // Id and content stay behind, so the copy starts with id 0 and no elements until a read
      // fills them.
      if (source.holder_) result.holder_->prototype = source.holder_->prototype;
      break;
    default:
      break;
  }
  // Assigned last, so destination may be source itself or the node that holds it.
  destination = std::move(result);
}

// Uses find because operator[] would insert a Null for a missing key and hide the error. A throw
// can leave an object half read: members assigned before the missing one keep their new values.
Variant& requiredMember(VariantMap& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) throw std::out_of_range("invalid map<K, T> key");
  return found->second;
}

const Variant& requiredMember(const VariantMap& dictionary, const std::string& key) {
  auto found = dictionary.find(key);
  if (found == dictionary.end()) throw std::out_of_range("invalid map<K, T> key");
  return found->second;
}
