/*
 * Moves whole objects through a stream by way of a Variant tree. On reading, the object first
 * writes a template, read() fills it, collectReferences() records shared content in the cache, and
 * only then does the object deserialise. On writing, the object serialises into a compound that
 * goes to write() as the root.
 */
#include "engine/foundation/serialization/serializer_stream.h"

#include <utility>

namespace {

// Clears the cache's skip-content switch on every way out of the template step.
class SkipContentScope {
 public:
  explicit SkipContentScope(SerializerCache& cache) : cache_(cache) { cache_.setSkipContent(true); }
  ~SkipContentScope() { cache_.setSkipContent(false); }
  SkipContentScope(const SkipContentScope&) = delete;
  SkipContentScope& operator=(const SkipContentScope&) = delete;

 private:
  SerializerCache& cache_;
};

}  // namespace

DeserializerStream::DeserializerStream() = default;
DeserializerStream::~DeserializerStream() = default;

void DeserializerStream::readObject(Serializable& object) {
  Variant root;
  {
    VariantMap dictionary;
    // The scope must close before read(): with the switch still on, collectReferences would store
    // nothing.
    SkipContentScope skip(cache_);
    switch (templateMode_) {
      case kTemplateFirstForm:
        object.serializeTemplate(dictionary);
        break;
      case kTemplateWithCache:
        object.serialize(dictionary, cache_);
        break;
      case kTemplateSecondForm:
        object.serializeWithoutContent(dictionary);
        break;
      // kTemplateFromStream and unknown modes leave the template an empty compound.
      default:
        break;
    }
    root.setCompound(dictionary);
  }
  read(root);
  collectReferences(root);
  object.deserialize(root.members(), cache_);
}

void DeserializerStream::readAndCollect(Variant& node) {
  read(node);
  collectReferences(node);
}

void DeserializerStream::collectReferences(Variant& node) {
  switch (node.kind()) {
    case Variant::Kind::Array:
      for (Variant& element : node.asArray()) collectReferences(element);
      break;
    case Variant::Kind::Compound:
      // Ids in such a compound belong to its own cache and could clash with those here.
      if (node.hasCacheOverride()) return;
      for (auto& [key, member] : node.members()) collectReferences(member);
      break;
    case Variant::Kind::Reference: {
      std::vector<Variant>& elements = node.asArray();
      if (elements.empty()) return;
      const uint32_t id = static_cast<uint32_t>(node.referenceId());
      Variant& content = elements.front();
      if (!cache_.skipsContent()) {
        if (id == 0 || cache_.storedVariants().count(id) != 0) return;
      }
      // Content without members is not recorded, so a later reference to the same id can still
      // supply it.
      if (std::as_const(content).members().empty()) return;
      // Stored before the recursion: content that leads back to id 3 then finds it stored and
      // stops.
      if (!cache_.skipsContent()) cache_.storedVariants().emplace(id, content);
      collectReferences(content);
      break;
    }
    default:
      break;
  }
}

SerializerStream::SerializerStream() = default;
SerializerStream::~SerializerStream() = default;

WriteResult SerializerStream::writeObject(const Serializable& object) {
  VariantMap dictionary;
  object.serialize(dictionary, cache_);
  Variant root;
  root.setCompound(dictionary);
  return write(root);
}
