/*
 * Encodes RGB pictures into a video file through libavcodec and libavformat. Opening builds
 * container, encoder, frame and packet in one shared state; each write converts a picture to 4:2:0
 * planes, numbers it and hands it to the encode step, which moves finished packets into the
 * container. Closing runs that step without a frame to drain the encoder, then writes the trailer,
 * after which writes are refused.
 */
#include "platform/capture/test_video_writer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>

#include "platform/capture/nv12.h"

namespace zentavio::platform::host {

namespace {

bool fail(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

}  // namespace

// Owns the raw library objects. The pointers start null and open fills them one by one, so an
// early return there needs no cleanup: the destructor frees whatever exists by then.
struct TestVideoWriter::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  int width = 0;
  int height = 0;
  // Frames submitted so far, which is also the next frame's timestamp in encoder ticks.
  int64_t written = 0;
  bool headerWritten = false;
  bool closed = false;
  bool damageNext = false;
  std::vector<uint8_t> padded;  // RGB at even size
  std::vector<uint8_t> nv12;

  // The file handle hangs off the format context, so it is closed before the context is freed.
  // Formats flagged AVFMT_NOFILE are skipped because open gave them no handle.
  ~State() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    if (format != nullptr) {
      if (format->pb != nullptr && !(format->oformat->flags & AVFMT_NOFILE)) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }
};

TestVideoWriter::TestVideoWriter() : state_(std::make_unique<State>()) {}

// A failed open also ends here, and the trailer may be written only after a successful header.
TestVideoWriter::~TestVideoWriter() {
  if (!state_->closed && state_->headerWritten) close(nullptr);
}

std::unique_ptr<TestVideoWriter> TestVideoWriter::open(const std::string& path, int width,
                                                       int height, int rateNumerator,
                                                       int rateDenominator, TestVideoCodec codec,
                                                       std::string* reason) {
  if (width < 1 || height < 1 || rateNumerator < 1 || rateDenominator < 1) {
    fail(reason, "a video needs a positive size and rate");
    return nullptr;
  }
  std::unique_ptr<TestVideoWriter> writer(new TestVideoWriter);
  State& state = *writer->state_;
  state.width = width;
  state.height = height;
  int result = avformat_alloc_output_context2(&state.format, nullptr, nullptr, path.c_str());
  if (result < 0 || state.format == nullptr) {
    fail(reason, "no container for " + path + ": " + errorText(result));
    return nullptr;
  }
  const AVCodecID codecId = codec == TestVideoCodec::Ffv1    ? AV_CODEC_ID_FFV1
                            : codec == TestVideoCodec::Mpeg4 ? AV_CODEC_ID_MPEG4
                                                             : AV_CODEC_ID_H264;
  const AVCodec* encoder = avcodec_find_encoder(codecId);
  if (encoder == nullptr) {
    fail(reason, std::string("no ") + avcodec_get_name(codecId) + " encoder in this libavcodec");
    return nullptr;
  }
  state.stream = avformat_new_stream(state.format, nullptr);
  state.codec = avcodec_alloc_context3(encoder);
  state.frame = av_frame_alloc();
  state.packet = av_packet_alloc();
  if (state.stream == nullptr || state.codec == nullptr || state.frame == nullptr ||
      state.packet == nullptr) {
    fail(reason, "out of memory");
    return nullptr;
  }
  state.codec->width = width;
  state.codec->height = height;
  state.codec->pix_fmt = AV_PIX_FMT_YUV420P;
  state.codec->color_range = AVCOL_RANGE_MPEG;
  state.codec->colorspace = AVCOL_SPC_SMPTE170M;
  // One tick lasts one frame, so the frame counter serves as timestamp: a rate of 30000/1001 gives
  // ticks of 1001/30000 s.
  state.codec->time_base = AVRational{rateDenominator, rateNumerator};
  state.codec->framerate = AVRational{rateNumerator, rateDenominator};
  // Every FFV1 frame a key frame: a damaged packet costs its own frame alone.
  if (codec == TestVideoCodec::Ffv1) state.codec->gop_size = 1;
  if (codec == TestVideoCodec::Mpeg4) {
    state.codec->bit_rate = static_cast<int64_t>(width) * height * 8;
    state.codec->gop_size = 12;
  }
  AVDictionary* encoderOptions = nullptr;
  if (codec == TestVideoCodec::H264) {
    // A phone's kind of stream: B-frames (decode order differs from presentation order) and a
    // key frame every second, at a quality that keeps the picture's texture.
    state.codec->gop_size = std::max(1, rateNumerator / rateDenominator);
    state.codec->max_b_frames = 2;
    av_dict_set(&encoderOptions, "preset", "veryfast", 0);
    av_dict_set(&encoderOptions, "crf", "20", 0);
  }
  // Containers with this flag keep the codec headers once, outside the packets. The encoder must
  // know before it is opened, since it prepares them then.
  if (state.format->oformat->flags & AVFMT_GLOBALHEADER) {
    state.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  result = avcodec_open2(state.codec, encoder, &encoderOptions);
  // avcodec_open2 leaves unrecognised options in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&encoderOptions);
  if (result < 0) {
    fail(reason, "cannot open the encoder: " + errorText(result));
    return nullptr;
  }
  avcodec_parameters_from_context(state.stream->codecpar, state.codec);
  // Only a hint: avformat_write_header may pick another time base, which is why encode rescales
  // the packets.
  state.stream->time_base = state.codec->time_base;
  state.stream->avg_frame_rate = state.codec->framerate;
  state.frame->format = AV_PIX_FMT_YUV420P;
  state.frame->width = width;
  state.frame->height = height;
  if (av_frame_get_buffer(state.frame, 0) < 0) {
    fail(reason, "out of memory");
    return nullptr;
  }
  if (!(state.format->oformat->flags & AVFMT_NOFILE)) {
    result = avio_open(&state.format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (result < 0) {
      fail(reason, "cannot write " + path + ": " + errorText(result));
      return nullptr;
    }
  }
  result = avformat_write_header(state.format, nullptr);
  if (result < 0) {
    fail(reason, "cannot write the header of " + path + ": " + errorText(result));
    return nullptr;
  }
  state.headerWritten = true;
  // One chroma pair covers 2 x 2 pixels, so the work buffers round odd sides up: 5 x 3 becomes 6 x
  // 4.
  const int evenWidth = width + (width & 1);
  const int evenHeight = height + (height & 1);
  state.padded.resize(static_cast<std::size_t>(evenWidth) * evenHeight * 3);
  state.nv12.resize(nv12ByteSize(evenWidth, evenHeight));
  return writer;
}

bool TestVideoWriter::write(const uint8_t* rgb, std::ptrdiff_t stride, std::string* reason) {
  State& state = *state_;
  if (state.closed) return fail(reason, "the video is closed");
  const int evenWidth = state.width + (state.width & 1);
  const int evenHeight = state.height + (state.height & 1);
  for (int y = 0; y < evenHeight; ++y) {
    const uint8_t* row = rgb + stride * std::min(y, state.height - 1);
    uint8_t* out = state.padded.data() + static_cast<std::size_t>(y) * evenWidth * 3;
    std::memcpy(out, row, static_cast<std::size_t>(state.width) * 3);
    if (evenWidth != state.width) std::memcpy(out + state.width * 3, row + (state.width - 1) * 3, 3);
  }
  rgbToNv12(state.padded.data(), evenWidth, evenHeight, static_cast<std::ptrdiff_t>(evenWidth) * 3,
            state.nv12.data());
  // The encoder may still hold the buffers of an earlier frame, for instance while reordering
  // B-frames. This call then switches to fresh ones, so the plane pointers are read after it.
  if (av_frame_make_writable(state.frame) < 0) return fail(reason, "out of memory");
  for (int y = 0; y < state.height; ++y) {
    std::memcpy(state.frame->data[0] + static_cast<std::ptrdiff_t>(y) * state.frame->linesize[0],
                state.nv12.data() + static_cast<std::size_t>(y) * evenWidth, state.width);
  }
  // Chroma follows the padded luma, at byte 307,200 for 640 x 480, as alternating U and V bytes
  // that are split into separate planes.
  const uint8_t* chroma = state.nv12.data() + static_cast<std::size_t>(evenWidth) * evenHeight;
  for (int y = 0; y < evenHeight / 2; ++y) {
    uint8_t* u = state.frame->data[1] + static_cast<std::ptrdiff_t>(y) * state.frame->linesize[1];
    uint8_t* v = state.frame->data[2] + static_cast<std::ptrdiff_t>(y) * state.frame->linesize[2];
    const uint8_t* pairs = chroma + static_cast<std::size_t>(y) * evenWidth;
    for (int x = 0; x < evenWidth / 2; ++x) {
      u[x] = pairs[2 * x];
      v[x] = pairs[2 * x + 1];
    }
  }
  state.frame->pts = state.written++;
  return encode(false, reason);
}

// Sends one frame, or null to start draining, then takes packets until none is ready. One frame
// may yield no packet or several, because encoders can delay output. EAGAIN asks for more input
// and EOF means drained; both count as success.
bool TestVideoWriter::encode(bool flush, std::string* reason) {
  State& state = *state_;
  int result = avcodec_send_frame(state.codec, flush ? nullptr : state.frame);
  if (result < 0) return fail(reason, "cannot encode: " + errorText(result));
  while (true) {
    result = avcodec_receive_packet(state.codec, state.packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) return fail(reason, "cannot encode: " + errorText(result));
    // At 30 frames per second, encoder tick 3 becomes 100 in a 1/1000 s stream time base.
    av_packet_rescale_ts(state.packet, state.codec->time_base, state.stream->time_base);
    state.packet->stream_index = state.stream->index;
    // The flag stays set until a packet with a payload comes out, so with a delaying encoder the
    // damage can land on a frame written before the request.
    if (state.damageNext && state.packet->size > 0 && av_packet_make_writable(state.packet) >= 0) {
      std::memset(state.packet->data, 0, static_cast<std::size_t>(state.packet->size));
      state.damageNext = false;
    }
    // Takes over the packet's reference and leaves it blank, so the loop reuses it without an
    // unref.
    result = av_interleaved_write_frame(state.format, state.packet);
    if (result < 0) return fail(reason, "cannot write a frame: " + errorText(result));
  }
}

void TestVideoWriter::damageNextPacket() { state_->damageNext = true; }

// Marks the video closed first, so a repeated call returns true without a second trailer, even
// after a failure. The trailer is attempted although the flush failed; if both fail, the reason
// carries the trailer's error.
bool TestVideoWriter::close(std::string* reason) {
  State& state = *state_;
  if (state.closed) return true;
  state.closed = true;
  const bool flushed = encode(true, reason);
  const int result = av_write_trailer(state.format);
  if (result < 0) return fail(reason, "cannot finish the video: " + errorText(result));
  return flushed;
}

}  // namespace zentavio::platform::host
