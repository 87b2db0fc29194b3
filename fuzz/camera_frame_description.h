#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/foundation/image/layer.h"
#include "fuzz/fuzz_input.h"

namespace velmar::fuzz {

// What a caller says about a camera frame it hands the recogniser, as the recogniser fuzz
// target decodes it from its input and the seed generator encodes it: every number as the
// caller gives it, unchecked. The plane bytes follow the description in the input.
struct CameraFramePlaneDescription {
  int32_t dataSize = 0;  // the plane's byte count; the target allocates exactly this many
  int32_t pixelStride = -1;
  int32_t rowStride = -1;
  bool nullData = false;  // the plane's pointer is null whatever its size
};

struct CameraFrameDescription {
  // Bits of `controls`.
  static constexpr uint8_t kTexturePass = 0x01;  // some active target needs the texture pass
  static constexpr uint8_t kHdRecognition = 0x04;
  static constexpr uint8_t kLowPower = 0x08;
  static constexpr uint8_t kTrackersActive = 0x10;  // with the tracking mask below
  static constexpr uint8_t kRetained = 0x20;        // the frame's planes are kept (copied)
  static constexpr uint8_t kIntrinsics = 0x40;      // intrinsics instead of a field of view
  static constexpr uint8_t kSecondPass = 0x80;      // a second pass over the same frame
  static constexpr std::size_t kMaxPlanes = 4;
  static constexpr std::size_t kMaxCoefficients = 8;

  // What the recogniser has to recognise: only the preparation, an (empty) target collection
  // whose recognition extracts features, a map collection whose pass extracts key-frame
  // features (with the frame's colour image kept when the map wants it), or a classification
  // of one target, recognised on a key frame of its own.
  enum DatasetKind : uint8_t {
    kPreparationOnly = 0,
    kTargetCollection,
    kMap,
    kMapWithImage,
    kClassification,
    kDatasetKinds
  };

  uint8_t controls = kHdRecognition | kRetained;
  DatasetKind datasetKind = kPreparationOnly;
  int8_t colorSpace = 2;
  int32_t width = 0;
  int32_t height = 0;
  float fieldOfView = 60.0f;
  // Used with kIntrinsics only.
  int8_t distortionModel = 0;
  float focalX = 0.0f, focalY = 0.0f, principalX = 0.0f, principalY = 0.0f;
  std::vector<float> coefficients;
  // Size of the shared tracking mask; used with kTrackersActive only.
  uint16_t maskWidth = 0;
  uint16_t maskHeight = 0;
  std::vector<CameraFramePlaneDescription> planes;

  bool has(uint8_t bit) const { return (controls & bit) != 0; }

  static CameraFrameDescription decode(FuzzInput& input) {
    CameraFrameDescription frame;
    frame.controls = input.takeByte();
    frame.datasetKind = static_cast<DatasetKind>(input.takeByte() % kDatasetKinds);
    frame.colorSpace = static_cast<int8_t>(input.takeByte());
    frame.width = takeInt32(input);
    frame.height = takeInt32(input);
    frame.fieldOfView = takeFloat(input);
    if (frame.has(kIntrinsics)) {
      frame.distortionModel = static_cast<int8_t>(input.takeByte());
      frame.focalX = takeFloat(input);
      frame.focalY = takeFloat(input);
      frame.principalX = takeFloat(input);
      frame.principalY = takeFloat(input);
      const std::size_t count = input.takeByte() % (kMaxCoefficients + 1);
      for (std::size_t i = 0; i < count; ++i) frame.coefficients.push_back(takeFloat(input));
    }
    if (frame.has(kTrackersActive)) {
      frame.maskWidth = input.takeUint16();
      frame.maskHeight = input.takeUint16();
    }
    const std::size_t planeCount = input.takeByte() % (kMaxPlanes + 1);
    for (std::size_t i = 0; i < planeCount; ++i) {
      CameraFramePlaneDescription plane;
      plane.dataSize = takeInt32(input);
      plane.pixelStride = takeInt32(input);
      plane.rowStride = takeInt32(input);
      plane.nullData = (input.takeByte() & 1) != 0;
      frame.planes.push_back(plane);
    }
    return frame;
  }

  // The bytes decode reads back, without the plane bytes.
  std::vector<unsigned char> encode() const {
    std::vector<unsigned char> bytes;
    bytes.push_back(controls);
    bytes.push_back(datasetKind);
    bytes.push_back(static_cast<unsigned char>(colorSpace));
    putInt32(bytes, width);
    putInt32(bytes, height);
    putFloat(bytes, fieldOfView);
    if (has(kIntrinsics)) {
      bytes.push_back(static_cast<unsigned char>(distortionModel));
      for (float value : {focalX, focalY, principalX, principalY}) putFloat(bytes, value);
      bytes.push_back(static_cast<unsigned char>(coefficients.size()));
      for (float value : coefficients) putFloat(bytes, value);
    }
    if (has(kTrackersActive)) {
      putInt32(bytes, static_cast<int32_t>(maskWidth | (maskHeight << 16)));
    }
    bytes.push_back(static_cast<unsigned char>(planes.size()));
    for (const CameraFramePlaneDescription& plane : planes) {
      putInt32(bytes, plane.dataSize);
      putInt32(bytes, plane.pixelStride);
      putInt32(bytes, plane.rowStride);
      bytes.push_back(plane.nullData ? 1 : 0);
    }
    return bytes;
  }

 private:
  static int32_t takeInt32(FuzzInput& input) {
    const uint32_t low = input.takeUint16();
    const uint32_t high = input.takeUint16();
    return static_cast<int32_t>(low | (high << 16));
  }
  static float takeFloat(FuzzInput& input) {
    const int32_t bits = takeInt32(input);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  static void putInt32(std::vector<unsigned char>& bytes, int32_t value) {
    const auto bits = static_cast<uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
      bytes.push_back(static_cast<unsigned char>(bits >> shift));
  }
  static void putFloat(std::vector<unsigned char>& bytes, float value) {
    int32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    putInt32(bytes, bits);
  }
};

// The one target of the classification that the recogniser fuzz target recognises: flat grey
// rectangles, corners for the detector; the seed generator draws it into a frame.
inline Layer<unsigned char> classificationTargetImage() {
  constexpr int kWidth = 96;
  constexpr int kHeight = 72;
  Layer<unsigned char> image(kWidth, kHeight);
  std::mt19937 generator(57);
  for (int i = 0; i < 60; ++i) {
    const int x0 = static_cast<int>(generator() % kWidth);
    const int y0 = static_cast<int>(generator() % kHeight);
    const int x1 = std::min(kWidth, x0 + 4 + static_cast<int>(generator() % 24));
    const int y1 = std::min(kHeight, y0 + 4 + static_cast<int>(generator() % 18));
    const auto value = static_cast<unsigned char>(generator());
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) image.row(y)[x] = value;
    }
  }
  return image;
}

}  // namespace velmar::fuzz
