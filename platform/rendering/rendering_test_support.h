#pragma once

#include <GLES3/gl3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/rendering/egl_rendering_context.h"
#include "sdk/core/types/camera_frame.h"

namespace zentavio::platform::testing {

// A headless context with a pbuffer of the given size, current on the calling thread; null when
// this machine has no EGL display.
inline std::unique_ptr<EglRenderingContext> makeCurrentHeadlessContext(int width, int height) {
  NativeRenderingSurface surface;
  surface.width = width;
  surface.height = height;
  try {
    auto context = std::make_unique<EglRenderingContext>(surface);
    if (!context->makeCurrent()) return nullptr;
    return context;
  } catch (const RenderingUnavailableError&) {
    return nullptr;
  }
}

// The bound framebuffer's pixels as RGBA rows from the top.
inline std::vector<unsigned char> readTopDown(int width, int height) {
  std::vector<unsigned char> bottomUp(static_cast<size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  std::vector<unsigned char> topDown(bottomUp.size());
  const size_t row = static_cast<size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    std::copy_n(bottomUp.data() + (height - 1 - y) * row, row, topDown.data() + y * row);
  }
  return topDown;
}

// An RGB image of linear ramps: red grows along x, green along y, blue constant. Bilinear
// sampling reproduces such an image exactly between texel centres.
struct RampImage {
  int width;
  int height;
  double red(double x) const { return 40.0 + 4.0 * x; }
  double green(double y) const { return 40.0 + 6.0 * y; }
  static constexpr double kBlue = 120.0;

  std::vector<unsigned char> rgb(int bytesPerPixel) const {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bytesPerPixel);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        unsigned char* p = pixels.data() + (static_cast<size_t>(y) * width + x) * bytesPerPixel;
        p[0] = static_cast<unsigned char>(std::lround(red(x)));
        p[1] = static_cast<unsigned char>(std::lround(green(y)));
        p[2] = static_cast<unsigned char>(kBlue);
        if (bytesPerPixel == 4) p[3] = 200;  // drawn opaque all the same
      }
    }
    return pixels;
  }

  // NV12 (BT.601 video range), chroma of each 2x2 block from the block's mean colour.
  std::vector<unsigned char> nv12() const {
    const auto luma = [](double r, double g, double b) {
      return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0;
    };
    std::vector<unsigned char> bytes(static_cast<size_t>(width) * height * 3 / 2);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        bytes[static_cast<size_t>(y) * width + x] =
            static_cast<unsigned char>(std::lround(luma(red(x), green(y), kBlue)));
      }
    }
    unsigned char* chroma = bytes.data() + static_cast<size_t>(width) * height;
    for (int y = 0; y < height / 2; ++y) {
      for (int x = 0; x < width / 2; ++x) {
        const double r = red(2 * x + 0.5) / 255.0;
        const double g = green(2 * y + 0.5) / 255.0;
        const double b = kBlue / 255.0;
        chroma[y * width + 2 * x] =
            static_cast<unsigned char>(std::lround(128.0 - 37.797 * r - 74.203 * g + 112.0 * b));
        chroma[y * width + 2 * x + 1] =
            static_cast<unsigned char>(std::lround(128.0 + 112.0 * r - 93.786 * g - 18.214 * b));
      }
    }
    return bytes;
  }
};

inline sdk::ManagedCameraFrame makeCameraFrame(int id, int colorSpace, int width, int height,
                                               const std::vector<unsigned char>& bytes,
                                               sdk::CameraPosition position, int rowStride = -1) {
  std::vector<sdk::CameraFramePlane> planes;
  if (!bytes.empty()) {
    planes.emplace_back(bytes.data(), static_cast<int32_t>(bytes.size()), -1, rowStride);
  }
  sdk::CameraFrameMetadata metadata(60.0f, sdk::Size<int>(width, height), position, colorSpace, 0);
  sdk::CameraFrame frame(id, "test", position, 1, 1000 * id, metadata, planes);
  return sdk::ManagedCameraFrame(frame);
}

}  // namespace zentavio::platform::testing
