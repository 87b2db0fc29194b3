#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/capture/capture_devices.h"
#include "platform/capture/frame_producer.h"

namespace zentavio::platform::host {

struct VideoFileOptions {
  std::string path;
  // Horizontal; frames carry intrinsics only when it is given.
  std::optional<double> fieldOfViewDegrees;
};

// Replays the first video stream of a file as a camera (libavformat, libavcodec, libswscale;
// in the library velmar_video). Its format is the stream's size, odd sides rounded down to
// even (the last column or row is dropped), at the stream's average rate or 30/1 when the
// file gives none. Frames are numbered by what decodes, in presentation order, and decoded when
// they are due, none ahead; a packet that does not decode is stepped over and shifts no
// index: the count at opening finds every such packet, and the first frame delivered carries
// one warning naming them. Sizes are checked against a camera frame's limits (those of
// ImageSequenceProducer, well under the engine's decoded-image limits) before the decoder
// allocates anything.
class VideoFileProducer : public FrameProducer {
 public:
  // Null with a reason for a location that is not a regular file, a file that cannot be
  // opened as a local media file (only the "file" protocol, no playlist, concatenation or
  // image-pattern demuxer), holds no video stream, has no decoder here, declares a size
  // beyond the limits, or whose first frame cannot be decoded; or a field of view out of
  // range. The frames are counted once here, by decoding the stream; a file cut short (it
  // ends in a read error, or holds fewer packets than its header declares) lists one more,
  // which fails when produced: its reader hears of the loss once.
  static std::shared_ptr<VideoFileProducer> create(VideoFileOptions options,
                                                   std::string* reason = nullptr);
  ~VideoFileProducer() override;

  std::optional<int64_t> frameCount() const override { return frames_; }
  bool prepare(int width, int height) override;
  void produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) override;

  SourceFormat format() const { return format_; }
  const VideoFileOptions& options() const { return options_; }

 private:
  struct Decoder;
  explicit VideoFileProducer(VideoFileOptions options);
  // Decodes until frame `index` is in the decoder's frame: 0, or AVERROR_EOF.
  int decodeUpTo(int64_t index);

  VideoFileOptions options_;
  std::unique_ptr<Decoder> decoder_;
  int64_t frames_ = 0;
  int64_t declared_ = 0;  // the frames the file's header declares, at least those it holds
  SourceFormat format_;
  int width_ = 0;
  int height_ = 0;
};

// A device backed by the producer: panel Back, the 35 mm focal length of its field of view
// when it has one, one colour record source "<id>#video" listing the file's format.
CaptureDeviceDescription describeVideoFileDevice(std::string id, std::string name,
                                                 std::shared_ptr<VideoFileProducer> producer,
                                                 Pace pace = Pace::RealTime);

}  // namespace zentavio::platform::host
