#pragma once

// Helpers shared by the map tests: a write and read through the tagged binary stream.

#include <sstream>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/serializable.h"

namespace velmar::map_test {

// Writes `written` into a binary stream and reads the bytes over `read` (merge semantics:
// `read` starts from its own state). Returns whether both sides succeeded.
inline bool roundTrip(const Serializable& written, Serializable& read) {
  std::ostringstream out;
  BinaryOutputStream output(out);
  if (!output.writeObject(written)) return false;
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  input.readObject(read);
  return input.isValid();
}

}  // namespace velmar::map_test
