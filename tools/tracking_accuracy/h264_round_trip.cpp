#include "tools/tracking_accuracy/h264_round_trip.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace tracking_accuracy {
namespace {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

struct CodecFree {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using Codec = std::unique_ptr<AVCodecContext, CodecFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Takes every frame the decoder has ready.
bool drainDecoder(AVCodecContext* decoder, AVFrame* frame,
                  std::vector<velmar::Layer<unsigned char>>& decoded, std::string& reason) {
  while (true) {
    const int result = avcodec_receive_frame(decoder, frame);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      reason = "cannot decode: " + errorText(result);
      return false;
    }
    velmar::Layer<unsigned char> luma(frame->width, frame->height);
    for (int y = 0; y < frame->height; ++y) {
      std::memcpy(luma.row(y), frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                  static_cast<std::size_t>(frame->width));
    }
    decoded.push_back(std::move(luma));
    av_frame_unref(frame);
  }
}

// Hands every packet the encoder has ready to the decoder.
bool passPackets(AVCodecContext* encoder, AVCodecContext* decoder, AVPacket* packet,
                 AVFrame* frame, std::vector<velmar::Layer<unsigned char>>& decoded,
                 std::string& reason) {
  while (true) {
    const int result = avcodec_receive_packet(encoder, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      reason = "cannot encode: " + errorText(result);
      return false;
    }
    const int sent = avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    if (sent < 0) {
      reason = "cannot decode: " + errorText(sent);
      return false;
    }
    if (!drainDecoder(decoder, frame, decoded, reason)) return false;
  }
}

}  // namespace

bool h264RoundTrip(const std::vector<PhonePicture>& pictures, const H264Settings& settings,
                   std::vector<velmar::Layer<unsigned char>>& decoded, std::string& reason) {
  decoded.clear();
  if (pictures.empty()) return true;
  const int width = pictures.front().luma.width;
  const int height = pictures.front().luma.height;
  if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0) {
    reason = "the pictures need an even size of at least 16 x 16";
    return false;
  }
  av_log_set_level(AV_LOG_ERROR);  // not the encoder's statistics
  const AVCodec* encoderCodec = avcodec_find_encoder(AV_CODEC_ID_H264);
  const AVCodec* decoderCodec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (encoderCodec == nullptr || decoderCodec == nullptr) {
    reason = "no H.264 encoder or decoder in this libavcodec";
    return false;
  }
  Codec encoder(avcodec_alloc_context3(encoderCodec));
  Codec decoder(avcodec_alloc_context3(decoderCodec));
  Frame frame(av_frame_alloc());
  Frame output(av_frame_alloc());
  Packet packet(av_packet_alloc());
  if (!encoder || !decoder || !frame || !output || !packet) {
    reason = "out of memory";
    return false;
  }
  encoder->width = width;
  encoder->height = height;
  encoder->pix_fmt = AV_PIX_FMT_YUV420P;
  encoder->color_range = AVCOL_RANGE_JPEG;
  encoder->time_base = AVRational{1, settings.framesPerSecond};
  encoder->framerate = AVRational{settings.framesPerSecond, 1};
  encoder->bit_rate = settings.bitRate;
  encoder->rc_max_rate = settings.bitRate;
  encoder->rc_buffer_size = static_cast<int>(settings.bitRate);
  encoder->gop_size = settings.keyFrameInterval;
  encoder->max_b_frames = 0;
  encoder->thread_count = 1;
  decoder->thread_count = 1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", settings.preset, 0);
  int result = avcodec_open2(encoder.get(), encoderCodec, &options);
  av_dict_free(&options);
  if (result < 0) {
    reason = "cannot open the H.264 encoder: " + errorText(result);
    return false;
  }
  result = avcodec_open2(decoder.get(), decoderCodec, nullptr);
  if (result < 0) {
    reason = "cannot open the H.264 decoder: " + errorText(result);
    return false;
  }
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = width;
  frame->height = height;
  if (av_frame_get_buffer(frame.get(), 0) < 0) {
    reason = "out of memory";
    return false;
  }
  decoded.reserve(pictures.size());
  std::int64_t pts = 0;
  for (const PhonePicture& picture : pictures) {
    if (picture.luma.width != width || picture.luma.height != height) {
      reason = "the pictures differ in size";
      return false;
    }
    if (av_frame_make_writable(frame.get()) < 0) {
      reason = "out of memory";
      return false;
    }
    for (int y = 0; y < height; ++y) {
      std::memcpy(frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0],
                  picture.luma.row(y), static_cast<std::size_t>(width));
    }
    const auto u = static_cast<unsigned char>(std::clamp(128 + picture.castU, 0, 255));
    const auto v = static_cast<unsigned char>(std::clamp(128 + picture.castV, 0, 255));
    for (int y = 0; y < height / 2; ++y) {
      std::memset(frame->data[1] + static_cast<std::ptrdiff_t>(y) * frame->linesize[1], u,
                  static_cast<std::size_t>(width / 2));
      std::memset(frame->data[2] + static_cast<std::ptrdiff_t>(y) * frame->linesize[2], v,
                  static_cast<std::size_t>(width / 2));
    }
    frame->pts = pts++;
    result = avcodec_send_frame(encoder.get(), frame.get());
    if (result < 0) {
      reason = "cannot encode: " + errorText(result);
      return false;
    }
    if (!passPackets(encoder.get(), decoder.get(), packet.get(), output.get(), decoded, reason)) {
      return false;
    }
  }
  result = avcodec_send_frame(encoder.get(), nullptr);
  if (result < 0 ||
      !passPackets(encoder.get(), decoder.get(), packet.get(), output.get(), decoded, reason)) {
    if (result < 0) reason = "cannot flush the encoder: " + errorText(result);
    return false;
  }
  avcodec_send_packet(decoder.get(), nullptr);
  if (!drainDecoder(decoder.get(), output.get(), decoded, reason)) return false;
  if (decoded.size() != pictures.size()) {
    reason = "the decoder gave " + std::to_string(decoded.size()) + " frames for " +
             std::to_string(pictures.size());
    return false;
  }
  return true;
}

}  // namespace tracking_accuracy
