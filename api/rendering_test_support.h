#pragma once

// The rendering classes' test harness: the application's callbacks object, which records what
// the renderer hands it and reads the drawn pixels back, and a camera of four grey quadrants.

#include <GLES3/gl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "api/api_test_support.h"
#include "api/component/module.h"
#include "api/component/runtime_object.h"
#include "api/native_sdk_interface.h"
#include "api/rendering_interface.h"
#include "platform/capture/capture_test_support.h"

namespace zentavio::sdk::api::rendering_test {

using component::HResult;
using component::makeObject;
using component::Ref;
using component::S_OK;

const bool kEnvironment = testing::installApplicationDataEnvironment();

template <typename Interface>
Ref<Interface> factoryOf(std::u16string_view className) {
  Ref<component::IActivationFactory> factory;
  EXPECT_EQ(component::Module::getActivationFactory(className, factory.put()), S_OK);
  return factory ? factory.as<Interface>() : Ref<Interface>();
}

// The application's side of internal rendering: counts the calls and, while asked to, reads
// the drawn frame back in Render (the renderer's context is current there).
class RecordingCallbacks final
    : public component::RuntimeClass<RecordingCallbacks, IInternalRenderingCallbacks> {
 public:
  static constexpr std::u16string_view kRuntimeClassName = u"velmar.test.RecordingCallbacks";

  HResult Render() override {
    std::lock_guard lock(mutex_);
    ++renders;
    if (renderResult != S_OK) return renderResult;
    if (readWidth > 0) {
      pixels.resize(static_cast<size_t>(readWidth) * readHeight * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, readWidth, readHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
      ++reads;
      changed_.notify_all();
    }
    return S_OK;
  }
  HResult ReservedFirst() override { return record(reserved); }
  HResult ReservedSecond() override { return record(reserved); }
  HResult SetDevice(void* device) override {
    std::lock_guard lock(mutex_);
    devices.push_back(device);
    sawRenderBeforeDevice = sawRenderBeforeDevice || renders > 0;
    return setDeviceResult;
  }
  HResult SurfaceSizeChanged(int32_t width, int32_t height) override {
    std::lock_guard lock(mutex_);
    sizes.emplace_back(width, height);
    return S_OK;
  }
  HResult ReservedThird() override { return record(reserved); }
  HResult Update() override { return record(updates); }

  // Waits until `count` frames were read back after this call.
  bool waitForReads(int count) {
    std::unique_lock lock(mutex_);
    const int target = reads + count;
    return changed_.wait_for(lock, testing::kPatience, [&] { return reads >= target; });
  }
  // The last frame read, rows from the top.
  std::vector<uint8_t> topDown() {
    std::lock_guard lock(mutex_);
    std::vector<uint8_t> rows(pixels.size());
    const size_t row = static_cast<size_t>(readWidth) * 4;
    for (int y = 0; y < readHeight; ++y) {
      std::memcpy(rows.data() + y * row, pixels.data() + (readHeight - 1 - y) * row, row);
    }
    return rows;
  }

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  int renders = 0;
  int updates = 0;
  int reserved = 0;
  int reads = 0;
  std::vector<void*> devices;
  bool sawRenderBeforeDevice = false;
  std::vector<std::pair<int32_t, int32_t>> sizes;
  HResult setDeviceResult = S_OK;
  HResult renderResult = S_OK;
  int readWidth = 0;
  int readHeight = 0;
  std::vector<uint8_t> pixels;

 private:
  HResult record(int& counter) {
    std::lock_guard lock(mutex_);
    ++counter;
    return S_OK;
  }
};

// Frames of four grey quadrants: luma 40 top left, 100 top right, 160 bottom left, 220 bottom
// right, chroma neutral.
class QuadrantProducer : public platform::host::FrameProducer {
 public:
  static constexpr uint8_t kLuma[4] = {40, 100, 160, 220};

  std::optional<int64_t> frameCount() const override { return std::nullopt; }
  bool prepare(int width, int height) override {
    width_ = width;
    height_ = height;
    return true;
  }
  void produce(int64_t /*index*/, uint8_t* nv12, platform::host::ProducedFrame& frame) override {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        nv12[static_cast<size_t>(y) * width_ + x] = lumaAt(x, y, width_, height_);
      }
    }
    const size_t luma = static_cast<size_t>(width_) * height_;
    std::memset(nv12 + luma, 128, platform::host::nv12ByteSize(width_, height_) - luma);
    frame.intrinsics =
        platform::host::FrameIntrinsics{500.0f, 500.0f, width_ / 2.0f, height_ / 2.0f};
  }
  static uint8_t lumaAt(int x, int y, int width, int height) {
    return kLuma[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
  }
  // The grey the video-range conversion makes of a luma value.
  static double grey(uint8_t luma) { return 1.164383 * (luma - 16.0); }

 private:
  int width_ = 0;
  int height_ = 0;
};

// The largest difference between the drawn frame and the camera's quadrants, over the pixels
// at least `margin` pixels from a quadrant edge (bilinear sampling blends across the edges).
inline double quadrantError(const std::vector<uint8_t>& topDown, int width, int height,
                            int margin) {
  double worst = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (std::abs(x - width / 2) < margin || std::abs(y - height / 2) < margin) continue;
      const double expected = QuadrantProducer::grey(QuadrantProducer::lumaAt(x, y, width, height));
      const uint8_t* p = topDown.data() + (static_cast<size_t>(y) * width + x) * 4;
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - expected));
    }
  }
  return worst;
}

}  // namespace zentavio::sdk::api::rendering_test
