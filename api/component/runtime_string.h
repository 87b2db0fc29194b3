#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "api/velmar_api_export.h"

namespace zentavio::component {

// The runtime string of the boundary: immutable UTF-16 text in a reference-counted block. The
// null handle is the empty string, and the empty text is always the null handle. A handle
// passed into a call is borrowed; one returned through an out-parameter belongs to the caller,
// who releases it (a `String` does that).
struct StringBuffer {
  std::atomic<uint32_t> references;
  uint32_t length;
  // The text follows the header: `length` code units and a terminating NUL.
};
using StringHandle = StringBuffer*;

namespace detail {
inline char16_t* stringText(StringHandle handle) { return reinterpret_cast<char16_t*>(handle + 1); }
}  // namespace detail

// A new handle holding a copy of the text (null for empty text); std::bad_alloc when memory or
// the length runs out.
inline StringHandle createString(std::u16string_view text) {
  if (text.empty()) return nullptr;
  if (text.size() > 0x7fffffffu) throw std::bad_alloc();
  void* memory = ::operator new(sizeof(StringBuffer) + (text.size() + 1) * sizeof(char16_t));
  auto* handle = new (memory) StringBuffer{{1}, static_cast<uint32_t>(text.size())};
  char16_t* out = detail::stringText(handle);
  text.copy(out, text.size());
  out[text.size()] = u'\0';
  return handle;
}

// Another reference to the same text.
inline StringHandle duplicateString(StringHandle handle) {
  if (handle != nullptr) handle->references.fetch_add(1, std::memory_order_relaxed);
  return handle;
}

inline void deleteString(StringHandle handle) {
  if (handle == nullptr) return;
  if (handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    handle->~StringBuffer();
    ::operator delete(handle);
  }
}

inline std::u16string_view stringView(StringHandle handle) {
  return handle == nullptr ? std::u16string_view()
                           : std::u16string_view(detail::stringText(handle), handle->length);
}

// Owns one reference to a runtime string.
class String {
 public:
  String() = default;
  String(std::u16string_view text) : handle_(createString(text)) {}
  String(const char16_t* text) : String(std::u16string_view(text)) {}
  String(const String& other) : handle_(duplicateString(other.handle_)) {}
  String(String&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  String& operator=(String other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~String() { deleteString(handle_); }

  // Takes over a handle the caller owns.
  static String attach(StringHandle handle) {
    String string;
    string.handle_ = handle;
    return string;
  }
  // A new reference to a borrowed handle.
  static String copyOf(StringHandle handle) { return attach(duplicateString(handle)); }

  StringHandle get() const { return handle_; }
  // A new reference for an out-parameter.
  StringHandle duplicate() const { return duplicateString(handle_); }
  // Gives up the reference.
  StringHandle detach() { return std::exchange(handle_, nullptr); }
  // Empties this string and returns the slot for an out-parameter.
  StringHandle* put() {
    deleteString(std::exchange(handle_, nullptr));
    return &handle_;
  }

  bool isNull() const { return handle_ == nullptr; }
  std::u16string_view view() const { return stringView(handle_); }

  // Ordinal comparison of the UTF-16 code units; null equals empty.
  friend bool operator==(const String& a, const String& b) { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const String& a, const String& b) {
    return a.view().compare(b.view()) <=> 0;
  }

 private:
  StringHandle handle_ = nullptr;
};

// Text crosses the boundary as UTF-8 inside the component and UTF-16 outside. Both directions
// replace each invalid sequence (an unpaired surrogate, malformed UTF-8) with U+FFFD.

// UTF-16 to UTF-8, up to the first NUL.
VELMAR_API_EXPORT std::string utf16ToUtf8(std::u16string_view text);
// UTF-8 to UTF-16, every byte included.
VELMAR_API_EXPORT std::u16string utf8ToUtf16(std::string_view text);

// A runtime string as the core's text: up to its first NUL (a null string gives "").
inline std::string toStdString(StringHandle handle) { return utf16ToUtf8(stringView(handle)); }
inline std::string toStdString(const String& string) { return toStdString(string.get()); }
// A core text as a runtime string; the empty text gives the null string.
inline String toRuntimeString(std::string_view text) { return String(utf8ToUtf16(text)); }

}  // namespace zentavio::component
