#pragma once

#include <memory>

#include "api/cloud_recognition_interface.h"
#include "api/component/runtime_object.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"

namespace zentavio::sdk::api {

// The application's cloud-recognition client: forwards to the core client, which it shares
// with the core tracker manager and the image trackers that follow it. Without a core client
// (a refused creation) its methods do nothing and its properties read empty.
class CloudRecognitionService final
    : public component::RuntimeClass<CloudRecognitionService,
                                     ICloudRecognitionServicePublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kCloudRecognitionServiceClassName;

  explicit CloudRecognitionService(std::shared_ptr<sdk::CloudRecognitionService> core)
      : core_(std::move(core)) {}

  HResult get_ClientToken(StringHandle* token) override;
  HResult get_GroupId(StringHandle* group) override;
  HResult get_TargetCollectionId(StringHandle* collection) override;
  HResult get_IsInitialized(bool* initialized) override;
  HResult Initialize(LoadCompletionHandler* handler) override;
  HResult Recognize(RecognitionHandler* handler) override;
  HResult StartContinuousRecognition(int32_t intervalMilliseconds,
                                     InterruptionHandler* interruptionHandler,
                                     RecognitionHandler* responseHandler) override;
  HResult StopContinuousRecognition() override;

  const std::shared_ptr<sdk::CloudRecognitionService>& coreService() const { return core_; }

 private:
  const std::shared_ptr<sdk::CloudRecognitionService> core_;
};

class CloudRecognitionServiceActivationFactory final
    : public component::ActivationFactory<CloudRecognitionServiceActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CloudRecognitionServiceActivationFactory";
};

}  // namespace zentavio::sdk::api
