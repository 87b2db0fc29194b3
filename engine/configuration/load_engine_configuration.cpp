#include "engine/configuration/load_engine_configuration.h"

#include <exception>
#include <mutex>
#include <string>

#include "engine/configuration/configuration_container.h"
#include "engine/foundation/serialization/json_input_stream.h"

namespace velmar {

namespace {

constexpr const char* kErrorDomain = "ConfigurationInterface";

// Keeps whole loads apart: a second document waits until the first one is applied.
constinit std::mutex documentLoadMutex;

zentavio::sdk::CallStatus loadFailure(int32_t code, const std::string& message) {
  return zentavio::sdk::CallStatus(0, zentavio::sdk::Error(code, kErrorDomain, message));
}

zentavio::sdk::CallStatus invalidJson() { return loadFailure(1, "invalid json file given"); }

}  // namespace

zentavio::sdk::CallStatus loadEngineConfiguration(std::istream& document) {
  std::lock_guard<std::mutex> lock(documentLoadMutex);
  ConfigurationContainer::resetAll();

  JsonInputStream stream(document);
  if (!stream.isValid()) return invalidJson();
  const Json::Value& root = stream.document();
  // Only an object can carry "Version"; any other non-null root is not a configuration document.
  if (!root.isObject() && !root.isNull()) return invalidJson();
  if (!root.isMember("Version")) return loadFailure(2, "no file version number was given");

  ConfigurationContainer::setLoadedFlag();
  try {
    stream.readObject(ConfigurationContainer::instance());
  } catch (const std::exception&) {
    // A set or key of the wrong JSON type: the stream stops before any set is loaded. Clear
    // again so that nothing of this document stays in force.
    ConfigurationContainer::resetAll();
    return invalidJson();
  }
  return zentavio::sdk::CallStatus::makeSuccess();
}

}  // namespace velmar
