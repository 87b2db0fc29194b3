#include "sdk/network/easy_transfer.h"

#include <curl/curl.h>

#include <climits>
#include <cstring>

#include "sdk/network/tls_trust.h"

namespace zentavio::common_code {

static_assert(EasyTransfer::kErrorBufferSize >= CURL_ERROR_SIZE);

namespace {

void copyErrorText(char* buffer, const char* text) {
  std::strncpy(buffer, text, EasyTransfer::kErrorBufferSize - 1);
  buffer[EasyTransfer::kErrorBufferSize - 1] = '\0';
}

}  // namespace

struct EasyTransfer::Trampolines {
  static std::size_t write(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* self = static_cast<EasyTransfer*>(transfer);
    if (!self->guard_.acceptBody(size * count)) return 0;
    return self->write_ ? self->write_(data, size, count) : size * count;
  }
  static std::size_t header(char* data, std::size_t size, std::size_t count, void* transfer) {
    auto* self = static_cast<EasyTransfer*>(transfer);
    self->guard_.noteHeaderLine(data, size * count);
    return self->header_ ? self->header_(data, size, count) : size * count;
  }
  static int progress(void* transfer, curl_off_t downloadTotal, curl_off_t downloaded,
                      curl_off_t uploadTotal, curl_off_t uploaded) {
    auto* self = static_cast<EasyTransfer*>(transfer);
    if (self->guard_.overdue(downloadTotal, downloaded)) return 1;
    if (!self->progress_) return 0;
    return self->progress_(static_cast<double>(downloadTotal), static_cast<double>(downloaded),
                           static_cast<double>(uploadTotal), static_cast<double>(uploaded));
  }
};

EasyTransfer::EasyTransfer(std::shared_ptr<NetworkRequest> request, DataCallable write,
                           DataCallable header, ProgressCallable progress)
    : request_(std::move(request)),
      handle_(connections_.renew(nullptr)),
      write_(std::move(write)),
      header_(std::move(header)),
      progress_(std::move(progress)) {
  setFixedOptions();
}

EasyTransfer::~EasyTransfer() {
  freeHeaderList();  // before the handle goes: it unsets the list on the handle
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void EasyTransfer::renewHandle() {
  freeHeaderList();
  handle_ = connections_.renew(handle_);
  performed_ = false;
  setFixedOptions();
}

void EasyTransfer::setFixedOptions() {
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "");
  applyTlsVerification(handle);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Trampolines::write);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Trampolines::header);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Trampolines::progress);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer_);
}

void EasyTransfer::freeHeaderList() {
  if (headerList_ == nullptr) return;
  if (handle_ != nullptr)
    curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

void EasyTransfer::setHeaderList() {
  freeHeaderList();
  for (const auto& [name, value] : *request_->getHeaders()) {
    const std::string line = name + ": " + value;
    curl_slist* extended = curl_slist_append(headerList_, line.c_str());
    if (extended != nullptr) headerList_ = extended;
  }
  curl_easy_setopt(static_cast<CURL*>(handle_), CURLOPT_HTTPHEADER, headerList_);
}

void EasyTransfer::configure() {
  if (!request_) return;
  if (performed_ || handle_ == nullptr) renewHandle();
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) return;
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT,
                   static_cast<long>(request_->getConnectTimeout()));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, static_cast<long>(request_->getTimeout()));
  guard_.setLimits(request_->getLimits());
  guard_.applyTo(handle);
  curl_easy_setopt(handle, CURLOPT_URL, request_->getUrl().c_str());
  if (request_->getMethod() != NetworkRequest::kMethodPost) {
    setHeaderList();
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  if (request_->hasSeveralParts()) return;  // refused by perform
  setHeaderList();
  if (request_->hasBody()) {
    const std::vector<char>& data = request_->getParts()->front().data;
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, data.data());
  } else {
    // An empty body given as such; a null body would make libcurl read one from stdin.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, "");
  }
}

int EasyTransfer::perform(int32_t& statusCode) {
  statusCode = 0;
  errorBuffer_[0] = '\0';
  if (!request_) {
    copyErrorText(errorBuffer_, "no request");
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  if (performed_) configure();
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) {
    copyErrorText(errorBuffer_, "no transfer handle");
    return CURLE_FAILED_INIT;
  }
  if (request_->getMethod() == NetworkRequest::kMethodPost && request_->hasSeveralParts()) {
    copyErrorText(errorBuffer_, kSeveralPartsText);
    return CURLE_BAD_FUNCTION_ARGUMENT;
  }
  guard_.begin();
  performed_ = true;
  const int result = guard_.finish(curl_easy_perform(handle), errorBuffer_, kErrorBufferSize);
  long responseCode = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &responseCode);
  statusCode = static_cast<int32_t>(responseCode);
  if (result != CURLE_OK && errorBuffer_[0] == '\0') {
    copyErrorText(errorBuffer_, curl_easy_strerror(static_cast<CURLcode>(result)));
  }
  return result;
}

EasyTransfer::Timings EasyTransfer::timings() const {
  Timings timings;
  CURL* handle = static_cast<CURL*>(handle_);
  if (handle == nullptr) return timings;
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &timings.total);
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME, &timings.connect);
  curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME, &timings.firstByte);
  return timings;
}

void EasyTransfer::reset(bool resetOptions) {
  if (resetOptions) {
    renewHandle();
    return;
  }
  freeHeaderList();
}

CurlHandle::CurlHandle() : handle_(curl_easy_init()) {}

CurlHandle::~CurlHandle() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string CurlHandle::escape(const std::string& text) const {
  if (handle_ == nullptr || text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  char* escaped =
      curl_easy_escape(static_cast<CURL*>(handle_), text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

}  // namespace zentavio::common_code
