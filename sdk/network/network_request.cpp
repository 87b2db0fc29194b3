/*
 * Builds a request that takes over its arguments: null headers become an empty map, while null
 * parts stay null, meaning no body.
 */
#include "sdk/network/network_request.h"

#include <utility>

namespace zentavio::common_code {

NetworkRequest::NetworkRequest(std::string url, int32_t method, std::shared_ptr<HeaderMap> headers,
                               std::shared_ptr<std::vector<BodyPart>> parts)
    : method_(method),
      url_(std::move(url)),
      headers_(headers ? std::move(headers) : std::make_shared<HeaderMap>()),
      parts_(std::move(parts)) {}

}  // namespace zentavio::common_code
