/*
 * Declares the objects through which an application reads a recognition answer and the target it
 * describes. Construction copies the values out of the core objects into const fields, so a later
 * change in the core does not show here. The answer holds its description through a Ref, and a
 * description can in turn share ownership of a core description.
 */
#pragma once

#include <memory>
#include <string>

#include "api/cloud_recognition_interface.h"
#include "api/component/ref.h"
#include "api/component/runtime_object.h"
#include "sdk/trackers/cloud_recognition_service_interface.h"

namespace zentavio::sdk::api {

// A target description as the application sees it: a snapshot of the core's. One made for a
// conflict also keeps the core description, which its solution hands back to the core.
class TargetInformations final
    : public component::RuntimeClass<TargetInformations, ITargetInformationsPublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kTargetInformationsClassName;

  // The values come from core, while conflictReference is stored as given and not compared with
  // it, so a caller passing both must make them the same description. The shared pointer keeps
  // that core object alive as long as this one.
  explicit TargetInformations(const sdk::TargetInformations& core,
                              std::shared_ptr<sdk::TargetInformations> conflictReference = nullptr)
      : name_(core.getName()),
        rating_(core.getRating()),
        physicalHeight_(core.getPhysicalHeight()),
        core_(std::move(conflictReference)) {}

  HResult get_Name(StringHandle* name) override;
  HResult get_Rating(int32_t* rating) override;
  HResult get_PhysicalHeight(int32_t* millimetres) override;

  // The core description of a conflict's target; empty otherwise.
  const std::shared_ptr<sdk::TargetInformations>& coreReference() const { return core_; }

 private:
  const std::string name_;
  const int32_t rating_;
  // Copied without a range check: a core height of -1 reaches the application as -1.
  const int32_t physicalHeight_;
  const std::shared_ptr<sdk::TargetInformations> core_;
};

// One recognition answer, a snapshot of the core's.
class CloudRecognitionServiceResponse final
    : public component::RuntimeClass<CloudRecognitionServiceResponse,
                                     ICloudRecognitionServiceResponsePublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      kCloudRecognitionServiceResponseClassName;

  // Reads what it needs during construction and keeps no reference to core.
  explicit CloudRecognitionServiceResponse(const sdk::CloudRecognitionServiceResponse& core);

  HResult get_Recognized(bool* recognized) override;
  HResult get_TargetInformations(ITargetInformationsPublicNonVirtuals** informations) override;
  HResult get_Metadata(StringHandle* metadata) override;

 private:
  const bool recognized_;
  const std::string metadata_;
  // Made once by the constructor, so two reads hand out the same object.
  const component::Ref<ITargetInformationsPublicNonVirtuals> informations_;
};

class TargetInformationsActivationFactory final
    : public component::ActivationFactory<TargetInformationsActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__TargetInformationsActivationFactory";
};

class CloudRecognitionServiceResponseActivationFactory final
    : public component::ActivationFactory<CloudRecognitionServiceResponseActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__CloudRecognitionServiceResponseActivationFactory";
};

}  // namespace zentavio::sdk::api
