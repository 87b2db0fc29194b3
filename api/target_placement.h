#pragma once

// Where an image target's rectangle lies in the camera frame, from what the application
// receives: the target's pose matrix and target scale, the camera's horizontal field of view
// and the frame size. Header-only, over the public headers; valid while nothing is drawn
// (the surface is the camera frame, the display angle 0, the back camera).

#include <array>
#include <cmath>
#include <numbers>

#include "api/image_tracking_interface.h"

namespace zentavio::sdk::api {

struct TargetPlacement {
  // The photograph's corners (0, 0), (w, 0), (w, h), (0, h) in frame pixels.
  std::array<std::array<double, 2>, 4> corners{};
  // Camera-from-target, column-major: camera x right, y down, z forward; target x right and
  // y down as in the photograph, origin at its top-left corner, its longer side 1.
  std::array<double, 16> cameraFromTarget{};
  // Every corner lies in front of the camera.
  bool inFront = false;
};

// `matrix` is the target's Matrix (column-major 4x4, column vectors). It maps the target's own
// frame (x right, y up the photograph, z out of it, origin at its centre, the photograph
// spanning the target scale) into the camera's frame (x right, y up, looking down -z).
inline TargetPlacement placeTarget(const float (&matrix)[16], TargetScale scale,
                                   double horizontalFieldOfViewDegrees, int width, int height) {
  const auto at = [&](int row, int column) { return static_cast<double>(matrix[column * 4 + row]); };
  const double focal = (width / 2.0) / std::tan(horizontalFieldOfViewDegrees * std::numbers::pi / 360.0);
  const double sx = scale.x;
  const double sy = scale.y;
  // A photograph point (x right, y down, z into it, longer side 1, origin top-left) in the
  // target's own frame.
  const auto toCamera = [&](double x, double y, double z) {
    const double mx = x - sx / 2.0;
    const double my = sy / 2.0 - y;
    const double mz = -z;
    std::array<double, 3> c{};
    for (int r = 0; r < 3; ++r) c[r] = at(r, 0) * mx + at(r, 1) * my + at(r, 2) * mz + at(r, 3);
    return c;
  };
  TargetPlacement placement;
  placement.inFront = true;
  const double photo[4][2] = {{0, 0}, {sx, 0}, {sx, sy}, {0, sy}};
  for (int i = 0; i < 4; ++i) {
    const std::array<double, 3> c = toCamera(photo[i][0], photo[i][1], 0.0);
    placement.inFront = placement.inFront && c[2] < 0.0;
    placement.corners[i] = {width / 2.0 + focal * c[0] / -c[2], height / 2.0 - focal * c[1] / -c[2]};
  }
  // Columns of the pose: images of the photograph's axes and origin, in the camera's vision
  // frame (y and z of the matrix's camera frame negated).
  const std::array<double, 3> origin = toCamera(0, 0, 0);
  const std::array<double, 3> ex = toCamera(1, 0, 0);
  const std::array<double, 3> ey = toCamera(0, 1, 0);
  const std::array<double, 3> ez = toCamera(0, 0, 1);
  const double sign[3] = {1.0, -1.0, -1.0};
  for (int r = 0; r < 3; ++r) {
    placement.cameraFromTarget[0 * 4 + r] = sign[r] * (ex[r] - origin[r]);
    placement.cameraFromTarget[1 * 4 + r] = sign[r] * (ey[r] - origin[r]);
    placement.cameraFromTarget[2 * 4 + r] = sign[r] * (ez[r] - origin[r]);
    placement.cameraFromTarget[3 * 4 + r] = sign[r] * origin[r];
  }
  placement.cameraFromTarget[15] = 1.0;
  return placement;
}

}  // namespace zentavio::sdk::api
