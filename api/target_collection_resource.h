#pragma once

#include <memory>

#include "api/component/runtime_object.h"
#include "api/image_tracking_interface.h"
#include "sdk/trackers/target_collection_resource.h"

namespace zentavio::sdk::api {

// The application's handle on a target collection named by a URL (a local collection by the
// file:// URL of its absolute path). Without a core resource (a refused creation) its URL is
// empty, it never loads, and Load answers its handler at once with (false, null).
class TargetCollectionResource final
    : public component::RuntimeClass<TargetCollectionResource,
                                     ITargetCollectionResourcePublicNonVirtuals> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = kTargetCollectionResourceClassName;

  explicit TargetCollectionResource(std::shared_ptr<sdk::TargetCollectionResource> core)
      : core_(std::move(core)) {}

  HResult get_Url(StringHandle* url) override;
  HResult get_IsLoading(bool* loading) override;
  // The handler runs on the loader thread; a failing handler is logged there.
  HResult Load(LoadCompletionHandler* handler) override;
  HResult CancelLoading() override;

  const std::shared_ptr<sdk::TargetCollectionResource>& coreResource() const { return core_; }

 private:
  const std::shared_ptr<sdk::TargetCollectionResource> core_;
};

class TargetCollectionResourceActivationFactory final
    : public component::ActivationFactory<TargetCollectionResourceActivationFactory> {
 public:
  static constexpr std::u16string_view kRuntimeClassName =
      u"zentavio.sdk.uwp.__TargetCollectionResourceActivationFactory";
};

}  // namespace zentavio::sdk::api
