#pragma once

#include <string>

namespace zentavio::common_code {

// True when the whole UTF-8 text is a web address the SDK accepts for its cloud server:
// scheme http, https or ftp in lower case; optional user information; a host that is either a
// public dotted IPv4 address (first octet 1-223, last 1-254; not 10/8, 127/8, 169.254/16,
// 192.168/16 or 172.16/12) or a domain name of lower-case letters, digits, inner hyphens and
// characters from U+00A1 upward, with a last label of two or more letters; an optional port of
// 2 to 5 digits; an optional rest beginning with "/", "?" or "#" without white space. White
// space is that of ECMAScript (U+00A0 among it). Invalid UTF-8 gives false; raises nothing.
// Time grows linearly with the text's length. Independent of the process locale; any thread.
bool isValidUrl(const std::string& text);

}  // namespace zentavio::common_code
