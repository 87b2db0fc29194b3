#pragma once

#include "sdk/core/types/point.h"
#include "sdk/core/types/scale_2d.h"
#include "sdk/core/types/size.h"

namespace zentavio::sdk {

// The aspect-fill scale of a camera image on a rendering surface: the image is stretched along
// one axis until it covers the surface, the other axis keeps 1. With the camera-to-surface
// angle exactly 90 or 270 the frame's aspect is taken upright (height over width). Sizes
// convert to float as they are; a zero height gives an infinite component.
Scale2D<float> computeAspectFillScale(Size<int> surface, Size<int> frame, float degrees);

// A pixel of the rendering surface as a pixel of the camera frame (toCameraFrame true: `from` is
// the surface, `to` the frame) or the reverse (false: `from` is the frame, `to` the surface):
// centred and normalised by the source size, mapped through the aspect-fill scale and the
// rotation by the angle (inverted towards the camera frame), rescaled to the destination and
// rounded to the nearest integer. A coordinate that comes out NaN becomes 0, one beyond the int
// range saturates to it.
Point<int> convertPointBetweenSurfaceAndCameraFrame(Point<int> point, Size<int> from, Size<int> to,
                                                    float degrees, bool toCameraFrame);

// The camera-frame pixel under a point of the rendering surface.
Point<int> convertScreenToCameraFramePoint(Point<int> point, Size<int> surfaceSize,
                                           Size<int> cameraFrameSize, float degrees);

}  // namespace zentavio::sdk
