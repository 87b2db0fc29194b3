#pragma once

#include <istream>
#include <string>

#include <json/value.h>

#include "engine/foundation/serialization/serializer_stream.h"

// Reads JSON text (the engine configuration document) over a template tree. The whole
// input is parsed once in the constructor; a value the JSON library cannot convert to the
// template's kind raises the library's error out of read(). There is no JSON output.
class JsonInputStream : public DeserializerStream {
 public:
  explicit JsonInputStream(std::istream& input);

  // True when the document parsed.
  bool isValid() override;
  // Reads the document over the root; an unparsed document leaves the root unchanged.
  void read(Variant& root) override;

  // Reads one JSON value into a template node; the node keeps its kind.
  void readJsonValue(const Json::Value& json, Variant& target);

  const Json::Value& document() const { return document_; }
  bool parsed() const { return parsed_; }

 private:
  bool parsed_ = false;
  Json::Value document_;
};

// Decodes standard base64 text in place (trailing '=' dropped; final groups of two or
// three characters give one or two bytes). Characters outside the alphabet decode as 0, where
// the network layer's decodeBase64InPlace (for MIME parts with line breaks) skips them.
void decodeBase64(std::string& text);
