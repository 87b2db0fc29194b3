#pragma once

#include <utility>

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

}  // namespace velmar
