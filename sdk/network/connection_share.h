#pragma once

namespace zentavio::common_code {

// libcurl's connection and DNS caches and TLS sessions, held apart from any easy handle, so
// that every transfer can run on a fresh easy handle and still reuse the connections of the
// earlier ones. A reused easy handle carries state of its previous transfer into the next one
// (libcurl 7.88 keeps a pointer to the freed last header and follows it when the next answer
// begins with a folded header line); a fresh handle carries nothing. Not locked: used by one
// thread at a time, like the handles made from it.
class ConnectionShare {
 public:
  ConnectionShare();
  ~ConnectionShare();  // after every handle made from it was cleaned up
  ConnectionShare(const ConnectionShare&) = delete;
  ConnectionShare& operator=(const ConnectionShare&) = delete;

  // Cleans up `handle` (a CURL*, or null) and returns a new easy handle using this share, with
  // libcurl's default options; null when libcurl fails. The connection of the old handle stays
  // in the share's cache.
  void* renew(void* handle) const;

 private:
  void* share_ = nullptr;  // CURLSH*
};

}  // namespace zentavio::common_code
