#include "engine/frame/shared_tracking_image.h"

namespace velmar {

SharedTrackingImage& sharedTrackingImage() {
  // Never destroyed: frames of an SDK object alive at the process's exit still use it.
  static SharedTrackingImage* const instance = new SharedTrackingImage;
  return *instance;
}

}  // namespace velmar
