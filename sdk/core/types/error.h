#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zentavio::sdk {

// A failure on the SDK side, as a value: an integer code, the reverse-domain name of the module
// that raised it, an English message and, optionally, the error that caused it (owned, so errors
// form a chain). The main constructor writes one ERROR line to the log unless the error is
// created silently; copies never log again. A default Error (code 0, empty texts) stands for "no
// error". Copies are deep; an Error is used by one thread at a time.
class Error {
 public:
  Error() = default;
  Error(int32_t code, const std::string& domain, const std::string& message,
        std::unique_ptr<Error> underlyingError = nullptr, bool silent = false);
  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&& other) noexcept = default;
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();

  int32_t getCode() const { return code_; }
  const std::string& getDomain() const { return domain_; }
  const std::string& getMessage() const { return message_; }
  // The underlying error, or null; ownership stays with this error.
  const Error* getUnderlyingError() const { return underlyingError_.get(); }

  // code: N, domain: "...", message: "..." (texts quoted with backslash escapes).
  std::string formatFields() const;
  // {fields[, underlyingError: {...}]}: the whole chain, each level in its own braces.
  std::string toString() const;

 private:
  // Destroys the chain below this error one level at a time, so long chains cannot exhaust the
  // stack.
  void releaseChain() noexcept;

  int32_t code_ = 0;
  std::string domain_;
  std::string message_;
  std::unique_ptr<Error> underlyingError_;
};

}  // namespace zentavio::sdk
