#pragma once

#include <istream>

#include "sdk/core/types/call_status.h"

namespace velmar {

// Applies an engine configuration document (JSON: a root object with "Version" and one object
// per configuration set) to every registered set as a whole. Every override is cleared first,
// whatever follows; on success every key of every set is overridden with the document's value
// or, where the document is silent, its built-in default. Failures, with domain
// "ConfigurationInterface", leave every override cleared and log an ERROR line:
//   code 1 "invalid json file given": the text does not parse, the root is neither an object
//          nor null, or a set or key holds a value of the wrong JSON type;
//   code 2 "no file version number was given": the root has no "Version" member.
// Loads are serialised with each other; any thread may call it.
zentavio::sdk::CallStatus loadEngineConfiguration(std::istream& document);

}  // namespace velmar
