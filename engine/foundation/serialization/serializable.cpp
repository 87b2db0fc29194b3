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

void SerializerCache::resolve(uint32_t id, std::shared_ptr<Serializable>& object) {
  if (skipContent_) return;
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
    resolveDepthExceeded_ = true;
    return;
  }
  // The object is registered before its content is read, so content that refers back to
  // its own id (a cycle, only possible in corrupt data) gets this object instead of
  // recursing without end.
  objects_.emplace(id, object);
  const Variant content = storedVariants_[id];
  ++resolveDepth_;
  try {
    content.readObject(*object, *this);
  } catch (...) {
    --resolveDepth_;
    throw;
  }
  --resolveDepth_;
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
