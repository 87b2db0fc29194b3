#pragma once

#include <cstdint>
#include <string_view>

namespace zentavio::component {

// A 128-bit interface identifier. Both sides of the boundary compute it at compile time as the
// 128-bit FNV-1a hash of the interface's full name, so application and component agree on the
// value without a generated table.
struct InterfaceId {
  uint64_t high = 0;
  uint64_t low = 0;

  friend constexpr bool operator==(const InterfaceId&, const InterfaceId&) = default;
};

namespace detail {

using Hash128 = unsigned __int128;

inline constexpr Hash128 kFnv128Offset =
    (static_cast<Hash128>(0x6c62272e07bb0142ULL) << 64) | 0x62b821756295c58dULL;
inline constexpr Hash128 kFnv128Prime = (static_cast<Hash128>(1) << 88) | 0x13b;

constexpr Hash128 fnv1a128(std::string_view text, Hash128 hash = kFnv128Offset) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnv128Prime;
  }
  return hash;
}

constexpr InterfaceId toInterfaceId(Hash128 hash) {
  return InterfaceId{static_cast<uint64_t>(hash >> 64), static_cast<uint64_t>(hash)};
}

}  // namespace detail

// The identifier of the interface with this full name.
constexpr InterfaceId interfaceId(std::string_view name) {
  return detail::toInterfaceId(detail::fnv1a128(name));
}

// The identifier of a generic instance, hashed as prefix + argument + ">" (for example
// "IVector<" + "String" + ">").
constexpr InterfaceId interfaceId(std::string_view prefix, std::string_view argument) {
  return detail::toInterfaceId(
      detail::fnv1a128(">", detail::fnv1a128(argument, detail::fnv1a128(prefix))));
}

// A string literal usable as a template argument (names of delegate types).
template <std::size_t N>
struct FixedName {
  char text[N] = {};
  constexpr FixedName(const char (&name)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
  constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

}  // namespace zentavio::component
