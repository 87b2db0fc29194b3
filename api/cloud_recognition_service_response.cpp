/*
 * Copies one recognition answer out of the core at construction and serves the application from
 * those copies. Each getter gives get its out pointer and a small lambda that produces the value.
 * Strings are converted anew at every read, while the target description is a single object
 * wrapped up front.
 */
#include "api/cloud_recognition_service_response.h"

namespace zentavio::sdk::api {

using component::makeObject;
using component::Ref;

HResult TargetInformations::get_Name(StringHandle* name) {
  return get(name, [this] { return component::toRuntimeString(name_); });
}

HResult TargetInformations::get_Rating(int32_t* rating) {
  return get(rating, [this] { return rating_; });
}

HResult TargetInformations::get_PhysicalHeight(int32_t* millimetres) {
  return get(millimetres, [this] { return physicalHeight_; });
}

// The description is made without a conflict reference, so its coreReference() is empty and it
// cannot stand for a conflict's target.
CloudRecognitionServiceResponse::CloudRecognitionServiceResponse(
    const sdk::CloudRecognitionServiceResponse& core)
    : recognized_(core.isRecognized()),
      metadata_(core.getMetadata()),
      informations_(Ref<ITargetInformationsPublicNonVirtuals>(
          makeObject<TargetInformations>(core.getTargetInformations()))) {}

HResult CloudRecognitionServiceResponse::get_Recognized(bool* recognized) {
  return get(recognized, [this] { return recognized_; });
}

HResult CloudRecognitionServiceResponse::get_TargetInformations(
    ITargetInformationsPublicNonVirtuals** informations) {
  return get(informations, [this] { return informations_; });
}

HResult CloudRecognitionServiceResponse::get_Metadata(StringHandle* metadata) {
  return get(metadata, [this] { return component::toRuntimeString(metadata_); });
}

}  // namespace zentavio::sdk::api
