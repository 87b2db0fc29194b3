/*
 * Serves the public error's getters from the core error it owns. Each getter hands its out
 * parameter to get, together with a lambda that reads the core value and converts strings for the
 * ABI.
 */
#include "api/error.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;
using component::toRuntimeString;

HResult Error::get_Code(int32_t* code) {
  return get(code, [this] { return error_.getCode(); });
}

HResult Error::get_Domain(StringHandle* domain) {
  return get(domain, [this] { return toRuntimeString(error_.getDomain()); });
}

HResult Error::get_Message(StringHandle* message) {
  return get(message, [this] { return toRuntimeString(error_.getMessage()); });
}

HResult Error::get_UnderlyingError(IErrorPublicNonVirtuals** error) {
  return get(error, [this] {
    const sdk::Error* underlying = error_.getUnderlyingError();
    // No underlying error is a success with a null result. Otherwise makeError copies it, so the
    // new object does not depend on this one's lifetime.
    return underlying == nullptr ? Ref<IErrorPublicNonVirtuals>() : makeError(*underlying);
  });
}

HResult Error::get_FieldsDescription(StringHandle* description) {
  return get(description, [this] { return toRuntimeString(error_.formatFields()); });
}

HResult Error::get_Description(StringHandle* description) {
  return get(description, [this] { return toRuntimeString(error_.toString()); });
}

Ref<IErrorPublicNonVirtuals> makeError(const sdk::Error& error) {
  // Unqualified Error is the ABI class here; sdk::Error is the core type.
  return Ref<IErrorPublicNonVirtuals>(makeObject<Error>(error));
}

}  // namespace zentavio::sdk::api
