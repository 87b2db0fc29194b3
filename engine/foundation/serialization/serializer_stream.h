#pragma once

#include <cstdint>
#include <string>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

// What a write reports: success, or failure with an English message.
struct WriteResult {
  bool success = true;
  std::string message;

  static WriteResult ok() { return {}; }
  static WriteResult failure(std::string text) { return {false, std::move(text)}; }
  explicit operator bool() const { return success; }
};

// Input side of every stream form: reads an external form over a template tree. Objects are
// read with merge semantics (readObject): the object's own content-less state is the
// template, the stream fills what it holds, and the object deserialises the merged tree.
// One thread at a time.
class DeserializerStream {
 public:
  // How readObject builds the template (see setTemplateMode).
  enum TemplateMode : int32_t {
    kTemplateFirstForm = 0,   // Serializable::serializeTemplate
    kTemplateFromStream = 1,  // no template: the stream's own kinds build the tree
    kTemplateWithCache = 2,   // serialize() with the stream's cache, content skipped
    kTemplateSecondForm = 3,  // Serializable::serializeWithoutContent
  };

  DeserializerStream();
  virtual ~DeserializerStream();

  // False once the external form could not be opened or parsed, or turned out truncated
  // or corrupt.
  virtual bool isValid() = 0;
  // Reads the external form over the root template.
  virtual void read(Variant& root) = 0;

  // Reads one object with merge semantics. Does not consult isValid(); test it first (and
  // afterwards: a corrupt stream reads as far as it can and reports itself invalid).
  void readObject(Serializable& object);
  // read() followed by collectReferences().
  void readAndCollect(Variant& node);
  // Records the content of every shared object of a freshly read tree in the cache.
  void collectReferences(Variant& node);

  SerializerCache& cache() { return cache_; }
  const SerializerCache& cache() const { return cache_; }
  int32_t templateMode() const { return templateMode_; }
  void setTemplateMode(int32_t mode) { templateMode_ = mode; }

 protected:
  SerializerCache cache_;
  int32_t templateMode_ = kTemplateWithCache;
};

// Output side of every stream form: turns a whole tree into an external form. One thread
// at a time.
class SerializerStream {
 public:
  SerializerStream();
  virtual ~SerializerStream();

  virtual WriteResult write(const Variant& root) = 0;
  WriteResult writeVariant(const Variant& root) { return write(root); }
  // Serialises the object with the stream's cache into a root compound and writes it.
  WriteResult writeObject(const Serializable& object);

  SerializerCache& cache() { return cache_; }
  const SerializerCache& cache() const { return cache_; }

 protected:
  SerializerCache cache_;
};
