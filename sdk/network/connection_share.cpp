#include "sdk/network/connection_share.h"

#include <curl/curl.h>

namespace zentavio::common_code {

ConnectionShare::ConnectionShare() : share_(curl_share_init()) {
  CURLSH* share = static_cast<CURLSH*>(share_);
  if (share == nullptr) return;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

ConnectionShare::~ConnectionShare() {
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void* ConnectionShare::renew(void* handle) const {
  if (handle != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle));
  CURL* fresh = curl_easy_init();
  // Without the share the handle still works, with a cache of its own.
  if (fresh != nullptr && share_ != nullptr) curl_easy_setopt(fresh, CURLOPT_SHARE, share_);
  return fresh;
}

}  // namespace zentavio::common_code
