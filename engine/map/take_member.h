#pragma once

#include <utility>
#include <vector>

#include "engine/foundation/serialization/variant.h"

namespace velmar {

// Reads an optional member of a record: when the key is present, `read` receives its value
// and the key is erased from the dictionary. Returns whether the key was present.
template <class Read>
bool takeMember(VariantMap& dictionary, const char* key, Read&& read) {
  const auto entry = dictionary.find(key);
  if (entry == dictionary.end()) return false;
  std::forward<Read>(read)(std::as_const(entry->second));
  dictionary.erase(entry);
  return true;
}

// The bytes of an opaque value (empty for a value of another kind), as unsigned bytes.
inline void readOpaqueBytes(const Variant& value, std::vector<unsigned char>& out) {
  if (!value.isKind(Variant::Kind::Opaque)) {
    out.clear();
    return;
  }
  const std::vector<char>& bytes = *value.asBytes();
  out.assign(bytes.begin(), bytes.end());
}

}  // namespace velmar
