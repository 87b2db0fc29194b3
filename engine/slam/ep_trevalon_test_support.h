#pragma once

#include <TooN/se3.h>

#include "engine/map/key_frame.h"

// The key frames of the external-pose mapper's tests: a VGA camera and a view of it.
namespace velmar::ep_trevalon_test {

inline CameraModel_<float> vgaCamera(int distortionMode = 0) {
  CameraModel_<float> camera;
  if (distortionMode == 0) {
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f}, 0);
  } else {
    // Radial-tangential with zero coefficients: the pinhole geometry under another mode.
    camera.setIntrinsics(640, 480, {500.0f, 500.0f, 319.5f, 239.5f, 0, 0, 0, 0}, distortionMode);
  }
  return camera;
}

// A key frame with a level-0 image of the camera's size, its pose and no features yet.
inline KeyFrame viewKeyFrame(const TooN::SE3<float>& pose, int distortionMode = 0) {
  KeyFrame keyFrame;
  keyFrame.setCameraModel(vgaCamera(distortionMode));
  keyFrame->levels.resize(1);
  keyFrame->levels[0].im = Layer<unsigned char>(640, 480);
  keyFrame.setCamFromWorld(pose);
  keyFrame->frameId = 0;
  return keyFrame;
}

}  // namespace velmar::ep_trevalon_test
