#pragma once

#include <cstddef>
#include <cstdint>

namespace zentavio::platform::host {

// BT.601 video-range conversion shared by every frame producer and the tests: luma 16-235,
// chroma 16-240 centred on 128, integer coefficients scaled by 256. Chroma comes from the mean
// of each 2x2 block.
inline int videoLuma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int videoU(int r, int g, int b) { return ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128; }
inline int videoV(int r, int g, int b) { return ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128; }

// Tight NV12 bytes of a width x height frame: (height + height / 2) x width.
inline std::size_t nv12ByteSize(int width, int height) {
  return static_cast<std::size_t>(height + height / 2) * static_cast<std::size_t>(width);
}

// Converts interleaved RGB (rows `rgbStride` bytes apart) to tight NV12: the luma plane, then
// interleaved U,V pairs at half resolution. Width and height must be even and positive.
void rgbToNv12(const uint8_t* rgb, int width, int height, std::ptrdiff_t rgbStride,
               uint8_t* nv12);

}  // namespace zentavio::platform::host
