#pragma once

#include <string>

namespace zentavio::common_code {

// Process-wide trust of the network layer and the resource loader. TLS verification (peer
// certificate and host name) is always on; there is no setting that turns it off. The one
// setting is a PEM file of certificate authorities that every transfer uses in place of the
// system's bundle file (the system's certificate directory stays in use); empty, the default,
// means the system store alone. Safe to call from any thread; takes effect for transfers
// created afterwards.
void setTrustedCertificateAuthoritiesFile(const std::string& path);
std::string trustedCertificateAuthoritiesFile();

// Turns verification on for a new libcurl easy handle (`CURL*`) and applies the file above.
void applyTlsVerification(void* curlHandle);

}  // namespace zentavio::common_code
