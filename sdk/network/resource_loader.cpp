/*
 * Runs a thread that takes one request at a time from the manager, fills it from a local file or
 * through libcurl, and hands it back as finished or aborted. A failure is recorded in the request,
 * with a code, its domain and a text, and still counts as finished. During a transfer libcurl
 * calls back on the same thread, and the callbacks reach the request through currentRequest_, so
 * it is set before loading and cleared after. The guard sees body sizes, header lines and
 * progress, and can end a transfer by itself.
 */
#include "sdk/network/resource_loader.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "common/regular_file.h"
#include "engine/foundation/logging/logging.h"
#include "sdk/network/resource_manager.h"
#include "sdk/network/tls_trust.h"

namespace zentavio::universal_sdk {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr const char* kFilePrefix = "file://";

// The error number for a path that names no regular file.
int32_t notRegularFileCode(const std::string& path) {
  // The errno of stat gives the reason when the path cannot be reached, such as ENOENT. A
  // directory gives EISDIR, and anything else that is there EINVAL.
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return errno;
  return S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
}

// Reads to the end; false with errno set on a read error or past `maxBytes` (a file that
// grew after its size was checked).
bool readAll(int descriptor, std::vector<char>& bytes, int64_t maxBytes) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) return true;
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Tested before the chunk is added, so the buffer stays within the limit. With a limit of
    // 100000, a first chunk of 65536 fits and a second full one, making 131072, gives EFBIG.
    if (static_cast<int64_t>(bytes.size()) + count > maxBytes) {
      errno = EFBIG;
      return false;
    }
    bytes.insert(bytes.end(), buffer, buffer + count);
  }
}

}  // namespace

// libcurl takes plain C function pointers, so these are static and get the loader as their target.
// No exception may pass through libcurl's C frames, which is why the ones that store data catch it
// and return 0: a count other than the one offered ends the transfer.
struct ResourceLoader::Callbacks {
  static std::size_t writeBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* loader = static_cast<ResourceLoader*>(target);
    if (!loader->guard_.acceptBody(size * count)) return 0;
    Request* request = loader->currentRequest_;
    try {
      request->bytes->insert(request->bytes->end(), data, data + size * count);
    } catch (const std::exception&) {
      return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    return size * count;
  }

  static std::size_t writeHeader(char* data, std::size_t size, std::size_t count, void* target) {
    auto* loader = static_cast<ResourceLoader*>(target);
    loader->guard_.noteHeaderLine(data, size * count);
    try {
      loader->currentRequest_->responseHeader.parseLine(data, size * count);
    } catch (const std::exception&) {
      return 0;
    }
    return size * count;
  }

  static int reportProgress(void* target, curl_off_t downloadTotal, curl_off_t downloaded,
                            curl_off_t, curl_off_t) {
    auto* loader = static_cast<ResourceLoader*>(target);
    // Any non-zero result stops the transfer with the aborted-by-callback code, whether for a
    // cancel or for the guard; download tells the two apart afterwards.
    if (loader->currentRequest_->cancelled.load()) return 1;
    return loader->guard_.overdue(downloadTotal, downloaded) ? 1 : 0;
  }
};

ResourceLoader::ResourceLoader(ResourceManagerImpl& manager, std::string cacheDirectory, Kind kind,
                               const common_code::TransferLimits& limits)
    : manager_(manager),
      handle_(connections_.renew(nullptr)),
      cacheDirectory_(std::move(cacheDirectory)),
      kind_(kind),
      guard_(limits) {
  // The order matters: the new thread may enter run at once, so the options and the running flag
  // have to be in place before start.
  setFixedOptions();
  running = true;
  start();
}

ResourceLoader::~ResourceLoader() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void ResourceLoader::setFixedOptions() {
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, userAgent_.c_str());
  common_code::applyTlsVerification(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Callbacks::writeBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Callbacks::writeHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Callbacks::reportProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  // Progress calls are off by default, and without them neither a cancel nor the guard's overdue
  // check would reach a running transfer.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  guard_.applyTo(handle);
}

void ResourceLoader::run() {
  while (running) {
    std::shared_ptr<Request> request = manager_.takeNextRequest(kind_ == Kind::Files);
    if (!request) {
      running = false;
      break;
    }
    // The local shared pointer keeps the request alive while the callbacks use this raw one.
    currentRequest_ = request.get();
    Outcome outcome = Outcome::Finished;
    if (request->cancelled.load()) {
      outcome = Outcome::Aborted;
    } else {
      const bool file = kind_ == Kind::Files;
      // An exception becomes a failed request, so the manager still gets it back and the loop goes
      // on; the code is an errno value for files and a libcurl code for downloads.
      try {
        outcome = file ? loadFile(*request) : download(*request);
      } catch (const std::exception& exception) {
        if (file) {
          fail(*request, ENOMEM, exception.what());
        } else {
          fail(*request, CURLE_OUT_OF_MEMORY, exception.what(), Request::kTransferErrorDomain);
        }
        outcome = Outcome::Finished;
      }
    }
    currentRequest_ = nullptr;
    try {
      if (outcome == Outcome::Aborted) {
        manager_.requestAborted(request);
      } else {
        manager_.requestFinished(request);
      }
    } catch (const std::exception& exception) {
      velmar::logMessage(velmar::LogLevel::Error, velmar::LogCategory::Resource,
                         "Resource loader: delivering %s failed: %s", request->url.c_str(),
                         exception.what());
    }
  }
}

void ResourceLoader::fail(Request& request, int32_t code, const std::string& text,
                          const char* domain) {
  request.failed = true;
  request.errorCode = code;
  request.errorDomain = domain;
  // The text is cut to the buffer size, and the fixed format keeps percent signs in a URL from
  // being read as conversions.
  std::snprintf(request.errorText, Request::kErrorTextSize, "%s", text.c_str());
}

ResourceLoader::Outcome ResourceLoader::loadFile(Request& request) {
  const std::string& url = request.url;
  if (url.rfind(kFilePrefix, 0) != 0) {
    fail(request, EINVAL, "Not a file URL: " + url);
    return Outcome::Finished;
  }
  std::string rest = url.substr(std::strlen(kFilePrefix));
  const std::size_t query = rest.rfind('?');
  if (query != std::string::npos) rest.resize(query);

  int length = 0;
  // The length is returned separately, so a decoded NUL byte stays visible to the check below.
  // Without a handle nothing is decoded and the request fails.
  char* decoded = handle_ != nullptr ? curl_easy_unescape(static_cast<CURL*>(handle_), rest.c_str(),
                                                          static_cast<int>(rest.size()), &length)
                                     : nullptr;
  if (decoded == nullptr) {
    fail(request, ENOMEM, "Cannot decode the path of " + url);
    return Outcome::Finished;
  }
  const std::string path(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  // "%00" would cut the path short at the system call and open another file.
  if (path.find('\0') != std::string::npos) {
    fail(request, EINVAL, "The path of " + url + " holds a NUL byte");
    return Outcome::Finished;
  }
  // A FIFO or a device would block this thread; refuse anything but a regular file.
  const std::string reason = common_code::whyNotRegularFile(path);
  if (!reason.empty()) {
    const int32_t code = notRegularFileCode(path);
    fail(request, code, std::string(std::strerror(code)) + ": " + path + " " + reason);
    return Outcome::Finished;
  }
  // The path can change after the check above, so the open must not block on a FIFO, and the
  // descriptor itself is examined again before reading.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    const int32_t code = errno;
    fail(request, code, std::string(std::strerror(code)) + ": " + path);
    return Outcome::Finished;
  }
  struct stat status {};
  bool readable = ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
  if (!readable) {
    ::close(descriptor);
    fail(request, EINVAL,
         std::string(std::strerror(EINVAL)) + ": " + path + " is not a regular file");
    return Outcome::Finished;
  }
  // `wantsBytes`, not `options`: requesters joining now change the options under the
  // manager's mutex.
  if (request.wantsBytes.load()) {
    if (status.st_size > guard_.limits().maxBodyBytes) {
      ::close(descriptor);
      fail(request, EFBIG,
           std::string(std::strerror(EFBIG)) + ": " + path + " holds more than " +
               std::to_string(guard_.limits().maxBodyBytes) + " bytes");
      return Outcome::Finished;
    }
    if (!readAll(descriptor, *request.bytes, guard_.limits().maxBodyBytes)) {
      // Taken before the descriptor is closed, because close may overwrite errno.
      const int32_t code = errno;
      ::close(descriptor);
      fail(request, code, std::string(std::strerror(code)) + ": " + path);
      return Outcome::Finished;
    }
  }
  ::close(descriptor);
  // A request cancelled during the load is still handed back as finished, but without its time and
  // path.
  if (!request.cancelled.load()) {
    request.time = manager_.now();
    request.fromLocalFile = true;
    request.localPath = path;
  }
  return Outcome::Finished;
}

ResourceLoader::Outcome ResourceLoader::download(Request& request) {
  // A fresh handle, with the trusted authorities of now: a reused one would carry state of the
  // previous answer into this transfer.
  handle_ = connections_.renew(handle_);
  setFixedOptions();
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) {
    fail(request, CURLE_FAILED_INIT, curl_easy_strerror(CURLE_FAILED_INIT),
         Request::kTransferErrorDomain);
    return Outcome::Finished;
  }
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, request.errorText);
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  guard_.begin();
  const int result =
      guard_.finish(curl_easy_perform(handle), request.errorText, Request::kErrorTextSize);
  // The handle outlives this call, so it must not keep a pointer into the request's text buffer.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  // Only a cancel counts as aborted. When the guard stopped the transfer, the result goes on to
  // the failure branch below and the request carries an error.
  if (result == CURLE_ABORTED_BY_CALLBACK && !guard_.endedTransfer()) return Outcome::Aborted;
  if (result != CURLE_OK) {
    request.failed = true;
    request.errorCode = result;
    request.errorDomain = Request::kTransferErrorDomain;
    // libcurl may leave the buffer empty; the general text for the code then fills it.
    if (request.errorText[0] == '\0') {
      std::snprintf(request.errorText, Request::kErrorTextSize, "%s",
                    curl_easy_strerror(static_cast<CURLcode>(result)));
    }
    // What arrived of a failed body is let go now, not when the last requester is told.
    request.bytes = std::make_shared<std::vector<char>>();
    return Outcome::Finished;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // Fail-on-error stops at 400 and above; a redirect or other non-2xx page is no resource.
  if (status < 200 || status > 299) {
    // A 301, for example, arrives here with a success code from libcurl, since redirects are not
    // followed, while a 404 has already left above.
    fail(request, CURLE_HTTP_RETURNED_ERROR,
         "The requested URL returned error: " + std::to_string(status),
         Request::kTransferErrorDomain);
    return Outcome::Finished;
  }
  request.time = manager_.now();
  return Outcome::Finished;
}

}  // namespace zentavio::universal_sdk
