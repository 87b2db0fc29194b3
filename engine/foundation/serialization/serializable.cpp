#include "engine/foundation/serialization/serializable.h"

SerializerCache::SerializerCache() { objectIds_.emplace(nullptr, 0u); }

uint32_t SerializerCache::idFor(const void* address) {
  auto [position, inserted] = objectIds_.emplace(address, static_cast<uint32_t>(objectIds_.size()));
  return position->second;
}

bool SerializerCache::isStored(uint32_t id) const {
  return skipContent_ || id == 0 || storedVariants_.count(id) != 0;
}

void SerializerCache::store(uint32_t id, const Variant& content) {
  if (skipContent_) return;
  storedVariants_.emplace(id, content);
}

namespace {

// Marks an id as being read for the duration of one resolve, on every way out.
class ResolvingScope {
 public:
  ResolvingScope(std::set<uint32_t>& resolving, int& depth, uint32_t id)
      : resolving_(resolving), depth_(depth), id_(id) {
    resolving_.insert(id_);
    ++depth_;
  }
  ~ResolvingScope() {
    resolving_.erase(id_);
    --depth_;
  }
  ResolvingScope(const ResolvingScope&) = delete;
  ResolvingScope& operator=(const ResolvingScope&) = delete;

 private:
  std::set<uint32_t>& resolving_;
  int& depth_;
  uint32_t id_;
};

}  // namespace

void SerializerCache::resolve(uint32_t id, std::shared_ptr<Serializable>& object) {
  if (skipContent_) return;
  if (resolving_.count(id) != 0) {
    // Content that refers back to an object still being read would make that object own
    // itself (a shared-pointer cycle that is never freed). Writers never produce it.
    object.reset();
    referencesCorrupt_ = true;
    return;
  }
  auto known = objects_.find(id);
  if (known != objects_.end()) {
    object = known->second;
    return;
  }
  if (id == 0) {
    object.reset();
    return;
  }
  if (!object) return;
  if (resolveDepth_ >= kMaxResolveDepth) {
    // Shared objects nested this deep only come from corrupt or hostile data; stop before
    // the stack runs out and leave the caller's default object unread.
    referencesCorrupt_ = true;
    return;
  }
  const Variant content = storedVariants_[id];
  {
    ResolvingScope scope(resolving_, resolveDepth_, id);
    content.readObject(*object, *this);
  }
  objects_.emplace(id, object);
}

Serializable::~Serializable() = default;

void Serializable::serializeTemplate(VariantMap& dictionary) const {
  SerializerCache cache;
  cache.setSkipContent(true);
  serialize(dictionary, cache);
}

void Serializable::serializeWithoutContent(VariantMap& dictionary) const {
  SerializerCache cache;
  cache.setSkipContent(true);
  serialize(dictionary, cache);
}
