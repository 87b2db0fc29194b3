#pragma once

#include <string>
#include <vector>

#include "engine/foundation/image/layer.h"

namespace tracking_accuracy {

// One frame as a phone's camera hands it to the encoder: the grey picture becomes the luma
// plane, and a colour cast (a white-balance drift) the two chroma planes.
struct PhonePicture {
  velmar::Layer<unsigned char> luma;  // even width and height
  int castU = 0;                      // added to the neutral chroma value 128
  int castV = 0;
};

// Settings of the encode, those of a phone recording 640 x 480 video.
struct H264Settings {
  int framesPerSecond = 30;
  long bitRate = 1'500'000;  // bits per second
  int keyFrameInterval = 30;
  const char* preset = "veryfast";
};

// Encodes the pictures as one H.264 stream through libavcodec (one thread, so the stream is
// the same on every run) and decodes it again; `decoded` gets the luma plane of every frame in
// order. False with a reason when this libavcodec has no H.264 encoder or a step fails.
bool h264RoundTrip(const std::vector<PhonePicture>& pictures, const H264Settings& settings,
                   std::vector<velmar::Layer<unsigned char>>& decoded, std::string& reason);

}  // namespace tracking_accuracy
