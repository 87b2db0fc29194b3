/*
 * Keeps one certificate file path for the process behind a mutex and copies it, with verification
 * switched on, into each curl handle it is given.
 */
#include "sdk/network/tls_trust.h"

#include <curl/curl.h>

#include <mutex>

namespace zentavio::common_code {

namespace {

std::mutex& trustMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& trustFile() {  // guarded by trustMutex()
  static std::string path;
  return path;
}

}  // namespace

void setTrustedCertificateAuthoritiesFile(const std::string& path) {
  std::lock_guard lock(trustMutex());
  trustFile() = path;
}

std::string trustedCertificateAuthoritiesFile() {
  std::lock_guard lock(trustMutex());
  return trustFile();
}

void applyTlsVerification(void* curlHandle) {
  CURL* handle = static_cast<CURL*>(curlHandle);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string path = trustedCertificateAuthoritiesFile();
  // libcurl copies the string, so the local path may go afterwards; an empty path leaves the
  // handle's own default in place.
  if (!path.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, path.c_str());
}

}  // namespace zentavio::common_code
