#include "engine/frame/shared_tracking_image.h"

namespace velmar {

SharedTrackingImage& sharedTrackingImage() {
  static SharedTrackingImage instance;
  return instance;
}

}  // namespace velmar
