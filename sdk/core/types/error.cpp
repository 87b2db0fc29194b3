#include "sdk/core/types/error.h"

#include <utility>

#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk {

namespace {

// The one place an Error reaches the log: level ERROR, category Runtime, the text as data.
void writeErrorLogLine(const std::string& line) {
  velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Runtime, "%s", line.c_str());
}

// The text inside double quotes, with a backslash before every double quote and backslash.
std::string quoted(const std::string& text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  result += '"';
  return result;
}

}  // namespace

Error::Error(int32_t code, const std::string& domain, const std::string& message,
             std::unique_ptr<Error> underlyingError, bool silent)
    : code_(code),
      domain_(domain),
      message_(message),
      underlyingError_(std::move(underlyingError)) {
  if (silent) return;
  std::string line = message_ + " (code " + std::to_string(code_) + ")";
  if (underlyingError_) {
    line += " (underlying error: " + underlyingError_->message_ + " (code " +
            std::to_string(underlyingError_->code_) + "))";
  }
  writeErrorLogLine(line);
}

Error::Error(const Error& other)
    : code_(other.code_), domain_(other.domain_), message_(other.message_) {
  // Copies the chain level by level (no recursion, no log lines).
  Error* tail = this;
  for (const Error* source = other.underlyingError_.get(); source != nullptr;
       source = source->underlyingError_.get()) {
    auto level = std::make_unique<Error>();
    level->code_ = source->code_;
    level->domain_ = source->domain_;
    level->message_ = source->message_;
    tail->underlyingError_ = std::move(level);
    tail = tail->underlyingError_.get();
  }
}

Error& Error::operator=(const Error& other) {
  if (this != &other) {
    // Copy first: `other` may be part of the chain this assignment releases.
    Error copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    // Take everything from `other` before releasing this chain, which might contain it.
    const int32_t code = other.code_;
    std::string domain = std::move(other.domain_);
    std::string message = std::move(other.message_);
    std::unique_ptr<Error> underlyingError = std::move(other.underlyingError_);
    releaseChain();
    code_ = code;
    domain_ = std::move(domain);
    message_ = std::move(message);
    underlyingError_ = std::move(underlyingError);
  }
  return *this;
}

Error::~Error() { releaseChain(); }

void Error::releaseChain() noexcept {
  std::unique_ptr<Error> level = std::move(underlyingError_);
  while (level) {
    std::unique_ptr<Error> next = std::move(level->underlyingError_);
    level = std::move(next);
  }
}

std::string Error::formatFields() const {
  return "code: " + std::to_string(code_) + ", domain: " + quoted(domain_) +
         ", message: " + quoted(message_);
}

std::string Error::toString() const {
  std::string text;
  std::size_t levels = 0;
  for (const Error* level = this; level != nullptr; level = level->underlyingError_.get()) {
    if (levels > 0) text += ", underlyingError: ";
    text += '{';
    text += level->formatFields();
    ++levels;
  }
  text.append(levels, '}');
  return text;
}

}  // namespace zentavio::sdk
