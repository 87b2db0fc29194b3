#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/image/layer.h"
#include "platform/capture/capture_devices.h"
#include "platform/capture/frame_producer.h"

namespace zentavio::platform::host {

// The code a producer's Failed event carries for a source frame it could not read (E_FAIL);
// its message names the file or frame and the cause ("cannot read the image <path>: it is not
// a PNG or JPEG image", "cannot decode frame <n> of <path>: <cause>").
inline constexpr int32_t kUnreadableFrameCode = -2147467259;

// Name order with runs of digits compared as numbers: "frame_2" before "frame_10". Equal
// numbers with more leading zeros come later; otherwise bytes compare as unsigned.
bool naturalNameLess(const std::string& a, const std::string& b);

struct ImageSequenceOptions {
  std::string folder;
  double rate = 30.0;  // frames per second
  // Horizontal; frames carry intrinsics only when it is given.
  std::optional<double> fieldOfViewDegrees;
};

// Replays a folder of images (names ending ".png", ".jpg" or ".jpeg", any case; other files
// are ignored) as a camera, in natural name order. Its format is the first image's size
// rounded down to even. Each file is decoded when its frame is due; an image of another size
// is scaled to the format (one whose sides round down to the format is cropped instead). A
// file that cannot be decoded costs its frame only: one Failed event naming it, one unreadable
// observer call; so does an image whose header shows a side more than kMaxScaleDown times the
// format's, or more than kMaxCameraFramePixels pixels (refused before its pixels are
// decoded). The producer keeps its buffers from frame to frame.
class ImageSequenceProducer : public FrameProducer {
 public:
  // A camera frame's limits, well under the engine's decoded-image limits: the first image
  // (which sets the format) and every later one.
  static constexpr int kMaxCameraFrameSide = 8192;
  static constexpr int64_t kMaxCameraFramePixels = int64_t{1} << 23;
  // How much larger than the format a later image may be, per side, to be scaled down.
  static constexpr int kMaxScaleDown = 4;

  // Null with a reason for a folder that cannot be listed, holds no image, or whose first
  // image cannot be read or lies beyond a camera frame's limits; or a rate or field of view
  // out of range.
  static std::shared_ptr<ImageSequenceProducer> create(ImageSequenceOptions options,
                                                       std::string* reason = nullptr);

  std::optional<int64_t> frameCount() const override {
    return static_cast<int64_t>(files_.size());
  }
  bool prepare(int width, int height) override;
  void produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) override;

  // The image files, full paths, in replay order.
  const std::vector<std::string>& files() const { return files_; }
  // The one format the sequence lists.
  SourceFormat format() const;
  const ImageSequenceOptions& options() const { return options_; }

 private:
  explicit ImageSequenceProducer(ImageSequenceOptions options) : options_(std::move(options)) {}
  bool writeFrame(const velmar::Layer<unsigned char>& image, uint8_t* nv12);

  ImageSequenceOptions options_;
  zentavio::common_code::FreeImageUser imageLibrary_;
  std::vector<std::string> files_;
  int formatWidth_ = 0;
  int formatHeight_ = 0;
  int width_ = 0;
  int height_ = 0;
  velmar::Layer<unsigned char> decoded_;
  velmar::Layer<unsigned char> scaled_;
  std::vector<uint8_t> rgb_;
};

// Intrinsics of a width x height frame with the given horizontal field of view.
// Visible outside libvelmar_api for the video library.
[[gnu::visibility("default")]] FrameIntrinsics intrinsicsOf(int width, int height, double fieldOfViewDegrees);

// A device backed by the producer: panel Back, the 35 mm focal length of its field of view
// when it has one, one colour record source "<id>#video" listing the sequence's format.
CaptureDeviceDescription describeImageSequenceDevice(
    std::string id, std::string name, std::shared_ptr<ImageSequenceProducer> producer,
    Pace pace = Pace::RealTime);

}  // namespace zentavio::platform::host
