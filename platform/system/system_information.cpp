/*
 * Finds the temporary directory from the environment and describes the device from small system
 * files. Unreadable sources leave empty fields and do not raise errors. The machine id goes into
 * an HMAC, and the description carries the encoded digest in place of the id itself.
 */
#include "platform/system/system_information.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zentavio::platform::host {

namespace {

// The file's text without trailing white space; empty when it cannot be read.
std::string readTrimmed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.pop_back();
  }
  return value;
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes give 4 * 11 = 44.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                      static_cast<int>(size));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

}  // namespace

std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] == '/') {
    struct stat status {};
    // A path that is missing or is not a directory falls through to the default.
    if (::stat(value, &status) == 0 && S_ISDIR(status.st_mode)) {
      std::string path(value);
      if (path.back() != '/') path += '/';
      return path;
    }
  }
  return "/tmp/";
}

DeviceDescription describeDevice(const std::string& applicationName,
                                 const DeviceSources& sources) {
  DeviceDescription device;
  device.manufacturer = readTrimmed(sources.dmiFolder + "/sys_vendor");
  device.model = readTrimmed(sources.dmiFolder + "/product_name");
  const std::string machineId = readTrimmed(sources.machineIdPath);
  // Without this return, machines lacking an id would all get the same identifier for an
  // application.
  if (machineId.empty()) return device;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), applicationName.data(), static_cast<int>(applicationName.size()),
           reinterpret_cast<const unsigned char*>(machineId.data()), machineId.size(), digest,
           &length) == nullptr) {
    return device;
  }
  // SHA-256 yields 32 bytes, so length, not the buffer's size, bounds the input.
  device.identifier = base64(digest, length);
  return device;
}

}  // namespace zentavio::platform::host
