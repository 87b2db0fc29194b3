#pragma once

// Helpers shared by the map tests: a write and read through the tagged binary stream.

#include <sstream>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"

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

// A list of records persisted as one array: lets tests write several handles in one
// serialisation context and read them back together.
template <class Record>
struct RecordList : Serializable {
  std::vector<Record> records;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    variantFromObjectVector(records, dictionary["records"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    requiredMember(dictionary, "records").toObjectVector(records, cache);
  }
};

}  // namespace velmar::map_test
