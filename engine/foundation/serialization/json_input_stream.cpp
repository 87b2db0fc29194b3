/*
 * Fills a template tree from JSON, with the template deciding which members exist and which kind
 * each value takes. The constructor parses the whole input into one document; read() then walks
 * template and document side by side, recursing through arrays, compounds and references. Where
 * the document has no matching value the template's own value stays, so a partial document acts as
 * a set of overrides.
 */
#include "engine/foundation/serialization/json_input_stream.h"

#include <array>

#include <json/reader.h>

JsonInputStream::JsonInputStream(std::istream& input) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  std::string errors;
  try {
    parsed_ = Json::parseFromStream(builder, input, &document_, &errors);
  } catch (const Json::Exception&) {
    // The reader throws on documents nested beyond its stack limit.
    parsed_ = false;
  }
  // A failed parse may leave part of a tree behind; dropping it keeps document() null whenever
  // parsed() is false.
  if (!parsed_) document_ = Json::Value();
}

// The cache's mark is set while shared references are resolved, so a document that parsed can
// still turn invalid after an object has been read.
bool JsonInputStream::isValid() { return parsed_ && !cache_.referencesCorrupt(); }

void JsonInputStream::read(Variant& root) {
  if (parsed_) readJsonValue(document_, root);
}

void JsonInputStream::readJsonValue(const Json::Value& json, Variant& target) {
  switch (target.kind()) {
    case Variant::Kind::Array: {
      if (!json.isArray() || json.empty()) return;
      std::vector<Variant>& elements = target.asArray();
      const Json::ArrayIndex jsonCount = json.size();
      if (elements.empty()) {
        const std::shared_ptr<Variant> prototype = target.elementPrototype();
        if (!prototype) return;  // nothing to build the elements from
        elements.reserve(jsonCount);
        for (Json::ArrayIndex i = 0; i < jsonCount; ++i) {
          Variant element;
          // Starts from the prototype's defaults, so members the JSON element lacks keep them and
          // the shared prototype is not written to.
          Variant::copyTemplate(element, *prototype);
          readJsonValue(json[i], element);
          elements.push_back(std::move(element));
        }
      } else {
        // Three JSON values over two template elements fill both and ignore the third; with fewer
        // values the remaining elements keep their defaults.
        const std::size_t count = std::min<std::size_t>(elements.size(), jsonCount);
        for (std::size_t i = 0; i < count; ++i) {
          readJsonValue(json[static_cast<Json::ArrayIndex>(i)], elements[i]);
        }
      }
      break;
    }
    case Variant::Kind::Bool:
      target.setBool(json.asBool());
      break;
    case Variant::Kind::Compound:
      // Walking the template's members rather than the document's ignores unknown JSON keys and
      // leaves absent ones at their defaults.
      for (auto& [key, member] : target.members()) {
        if (json.isMember(key)) readJsonValue(json[key], member);
      }
      break;
    case Variant::Kind::Double:
      target.setDouble(json.asDouble());
      break;
    case Variant::Kind::Float:
      target.setFloat(static_cast<float>(json.asDouble()));
      break;
    case Variant::Kind::Reference: {
      if (!json.isArray() || json.size() != 2) return;
      const std::shared_ptr<Variant> prototype = target.elementPrototype();
      if (!prototype) return;  // nothing to build the content from
      const uint32_t id = json[0].asUInt();
      Variant content;
      if (json[1].isObject() && json[1].empty()) {
        // A repeat reference: its content stays empty (see collectReferences).
        content.setCompound({});
      } else {
        Variant::copyTemplate(content, *prototype);
        readJsonValue(json[1], content);
      }
      // The id and the content are converted before the target changes, so a conversion error
      // leaves the reference as it was.
      target.setReferenceId(static_cast<int32_t>(id));
      std::vector<Variant>& elements = target.asArray();
      elements.clear();
      elements.push_back(std::move(content));
      break;
    }
    case Variant::Kind::Int:
      target.setInt(json.asInt());
      break;
    case Variant::Kind::Opaque: {
      std::string text = json.asString();
      decodeBase64(text);
      std::vector<char>* bytes = target.asBytes();
      bytes->insert(bytes->end(), text.begin(), text.end());
      break;
    }
    case Variant::Kind::String:
      target.setString(json.asString());
      break;
    case Variant::Kind::Unsigned:
      target.setUnsigned(json.asUInt());
      break;
    default:
      break;
  }
}

void decodeBase64(std::string& text) {
  static const std::array<uint8_t, 256> kValues = [] {
    std::array<uint8_t, 256> values{};
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
    return values;
  }();
  std::size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  auto value = [&](std::size_t i) -> uint32_t {
    return kValues[static_cast<unsigned char>(text[i])];
  };
  // Decoding writes at most three bytes per four characters read, so it never overtakes
  // the characters still to be read and can run in place.
  std::size_t out = 0;
  std::size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    // Four six-bit values make three bytes: "QUJD" is 16, 20, 9, 3 and gives 65, 66, 67, the bytes
    // of "ABC".
    const uint32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    text[out++] = static_cast<char>((a << 2) | (b >> 4));
    text[out++] = static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
    text[out++] = static_cast<char>(((c & 0x03) << 6) | d);
  }
  const std::size_t rest = length - i;
  // A single leftover character holds only six bits, too few for a byte, and is dropped. "QUI"
  // leaves three, 16, 20 and 8, which give 65 and 66.
  if (rest >= 2) {
    const uint32_t a = value(i), b = value(i + 1);
    text[out++] = static_cast<char>((a << 2) | (b >> 4));
    if (rest == 3) {
      const uint32_t c = value(i + 2);
      text[out++] = static_cast<char>(((b & 0x0f) << 4) | (c >> 2));
    }
  }
  text.resize(out);
}
