#include "platform/capture/video_file_producer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <set>

#include "common/regular_file.h"
#include "platform/capture/camera_choice.h"
#include "platform/capture/image_sequence_producer.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host {

namespace {

std::string errorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof(text));
  return text;
}

// Demuxers of single local media files. Playlist, concatenation and image-pattern demuxers
// (hls, dash, concat, image2, ...) open further files or URLs the location names; devices and
// network demuxers read what is no file.
constexpr char kDemuxerWhitelist[] =
    "matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,avi,mpeg,mpegts,mpegvideo,m4v,h264,hevc,flv,ogg,"
    "ivf,nut,yuv4mpegpipe,mjpeg,asf";

// Opens a location as a local media file: only a regular file, read through the "file"
// protocol alone (the camera never goes on the network or reads standard input), by a
// demuxer of the whitelist. Empty on success, else why not.
std::string openLocalVideo(const std::string& path, AVFormatContext** format) {
  // Asked first: opening a FIFO would block the caller until a writer comes.
  const std::string notAFile = common_code::whyNotRegularFile(path);
  if (!notAFile.empty()) return "it " + notAFile;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  av_dict_set(&options, "format_whitelist", kDemuxerWhitelist, 0);
  // With the prefix a name such as "pipe:0" or "http:clip" stays a file name.
  const std::string url = "file:" + path;
  const int result = avformat_open_input(format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  return result < 0 ? errorText(result) : std::string();
}

// A camera frame's limits, as for a folder of images: well under the engine's decoded-image
// limits, since a few KB of video can declare pictures of any size and every frame is handed
// on at that size.
constexpr int kMaxFrameSide = ImageSequenceProducer::kMaxCameraFrameSide;
constexpr int64_t kMaxFramePixels = ImageSequenceProducer::kMaxCameraFramePixels;

bool withinLimits(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
         static_cast<int64_t>(width) * height <= kMaxFramePixels;
}

std::optional<CaptureDeviceDescription> describeVideo(const CameraChoice& choice,
                                                      std::string* reason) {
  CameraChoiceOptions options(choice);
  double fov = 0.0;
  bool loop = false;
  if (!options.number("fov", 1.0, 179.0, fov, reason) || !options.flag("loop", loop, reason) ||
      !options.finish(choice.kind, reason)) {
    return std::nullopt;
  }
  VideoFileOptions video{choice.location, std::nullopt};
  if (fov > 0.0) video.fieldOfViewDegrees = fov;
  auto producer = VideoFileProducer::create(video, reason);
  if (!producer) return std::nullopt;
  CaptureDeviceDescription description =
      describeVideoFileDevice("camera", "Video file (" + choice.location + ")", producer);
  description.loop = loop;
  return description;
}

}  // namespace

// The libraries' state for one open file: demuxer, decoder, converter and reused frames.
// Frames are numbered by what the decoder gives, in presentation order: a packet that does not
// decode is stepped over and costs no index.
struct VideoFileProducer::Decoder {
  AVFormatContext* format = nullptr;
  const AVCodec* decoder = nullptr;
  AVCodecContext* codec = nullptr;
  SwsContext* scaler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  int64_t next = 0;  // the index of the frame the next decode gives
  bool draining = false;
  int64_t packetsRead = 0;  // the stream's packets read since the start
  int readResult = 0;       // of the last av_read_frame: AVERROR_EOF at a clean end
  // Damage stepped over since the caller last took it, and the packets already reported (by
  // their place in the stream), so that each is reported once: the counting pass finds them
  // all, and the first frame delivered carries the report.
  std::string damage;
  std::set<int64_t> reportedPackets;

  ~Decoder() {
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  // (Re)creates the decoder from the stream's parameters: 0 or a libavcodec error.
  int openCodec() {
    avcodec_free_context(&codec);
    codec = avcodec_alloc_context3(decoder);
    if (codec == nullptr) return AVERROR(ENOMEM);
    int result = avcodec_parameters_to_context(codec, format->streams[stream]->codecpar);
    if (result < 0) return result;
    codec->max_pixels = kMaxFramePixels;
    return avcodec_open2(codec, decoder, nullptr);
  }

  void noteDamage(int64_t packetNumber, int64_t position, int code) {
    if (!reportedPackets.insert(packetNumber).second) return;
    if (!damage.empty()) damage += "; ";
    damage += "skipped packet " + std::to_string(packetNumber) +
              (position >= 0 ? " (byte " + std::to_string(position) + ")" : std::string()) +
              ", which does not decode: " + errorText(code);
  }

  // Decodes the next frame into `frame`: 0, or AVERROR_EOF at the end. Packets and pictures
  // that fail to decode are noted and stepped over.
  int decodeNext() {
    // A decoder that keeps failing without taking a new packet (drained, say) gives up after
    // this many errors in a row.
    constexpr int kMaxErrorsInARow = 64;
    int errorsInARow = 0;
    while (true) {
      int result = avcodec_receive_frame(codec, frame);
      if (result == 0) {
        ++next;
        return 0;
      }
      if (result == AVERROR_EOF) return AVERROR_EOF;
      if (result != AVERROR(EAGAIN)) {
        noteDamage(packetsRead - 1, -1, result);
        if (++errorsInARow > kMaxErrorsInARow) return AVERROR_EOF;
        continue;
      }
      if (draining) return AVERROR_EOF;
      result = av_read_frame(format, packet);
      if (result < 0) {
        readResult = result;
        draining = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (packet->stream_index != stream) {
        av_packet_unref(packet);
        continue;
      }
      errorsInARow = 0;
      const int64_t number = packetsRead++;
      const int64_t position = packet->pos;
      result = avcodec_send_packet(codec, packet);
      av_packet_unref(packet);
      if (result < 0 && result != AVERROR(EAGAIN)) noteDamage(number, position, result);
    }
  }

  // Whether the first frame that decodes is within the image limits; back at the start after.
  bool firstFrameDecodes() {
    const int result = decodeNext();
    const bool decoded = result == 0 && withinLimits(frame->width, frame->height);
    return rewind() && decoded;
  }

  // Decodes the whole stream once and returns the frames it gives; the decoder is left at the
  // end (rewind before use).
  int64_t countFrames() {
    while (decodeNext() == 0) {
    }
    return next;
  }

  bool rewind() {
    const int64_t start =
        format->streams[stream]->start_time == AV_NOPTS_VALUE ? 0 : format->streams[stream]->start_time;
    if (av_seek_frame(format, stream, start, AVSEEK_FLAG_BACKWARD) < 0) return false;
    // A fresh decoder rather than a flushed one: some keep state a flush leaves (FFV1 decodes a
    // damaged first packet against the last key frame it saw), and a replay must decode as the
    // count did.
    if (openCodec() < 0) return false;
    next = 0;
    packetsRead = 0;
    readResult = 0;
    draining = false;
    return true;
  }
};

VideoFileProducer::VideoFileProducer(VideoFileOptions options)
    : options_(std::move(options)), decoder_(std::make_unique<Decoder>()) {}

VideoFileProducer::~VideoFileProducer() = default;

std::shared_ptr<VideoFileProducer> VideoFileProducer::create(VideoFileOptions options,
                                                             std::string* reason) {
  const auto refuse = [reason](const std::string& why) {
    if (reason != nullptr) *reason = why;
    return nullptr;
  };
  if (options.fieldOfViewDegrees &&
      !(*options.fieldOfViewDegrees > 0.0 && *options.fieldOfViewDegrees < 180.0)) {
    return refuse("the field of view must lie in (0, 180) degrees");
  }
  std::shared_ptr<VideoFileProducer> producer(new VideoFileProducer(std::move(options)));
  Decoder& decoder = *producer->decoder_;
  const std::string& path = producer->options_.path;
  const std::string openFailure = openLocalVideo(path, &decoder.format);
  if (!openFailure.empty()) return refuse("cannot open the video " + path + ": " + openFailure);
  int result = 0;
  // The header's sizes are checked before any decoder runs; stream probing decodes frames,
  // and its decoders refuse pictures beyond the limit too.
  for (unsigned k = 0; k < decoder.format->nb_streams; ++k) {
    const AVCodecParameters* parameters = decoder.format->streams[k]->codecpar;
    if (parameters->codec_type == AVMEDIA_TYPE_VIDEO && (parameters->width != 0 || parameters->height != 0) &&
        !withinLimits(parameters->width, parameters->height)) {
      return refuse("the video " + path + " declares a size beyond the image limits (" +
                    std::to_string(parameters->width) + "x" + std::to_string(parameters->height) +
                    ")");
    }
  }
  std::vector<AVDictionary*> probeOptions(decoder.format->nb_streams, nullptr);
  for (AVDictionary*& each : probeOptions) {
    av_dict_set_int(&each, "max_pixels", kMaxFramePixels, 0);
  }
  result = avformat_find_stream_info(decoder.format, probeOptions.data());
  for (AVDictionary*& each : probeOptions) av_dict_free(&each);
  if (result < 0) return refuse("cannot read the video " + path + ": " + errorText(result));
  const AVCodec* codec = nullptr;
  decoder.stream = av_find_best_stream(decoder.format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (decoder.stream < 0 || codec == nullptr) {
    return refuse("the file " + path + " holds no video stream this build can decode");
  }
  AVStream* stream = decoder.format->streams[decoder.stream];
  const int width = stream->codecpar->width;
  const int height = stream->codecpar->height;
  if (!withinLimits(width, height) || width < 2 || height < 2) {
    return refuse("the video " + path + " has a size beyond the image limits (" +
                  std::to_string(width) + "x" + std::to_string(height) + ")");
  }
  decoder.decoder = codec;
  result = decoder.openCodec();
  if (result < 0) return refuse("cannot open the decoder for " + path + ": " + errorText(result));
  decoder.packet = av_packet_alloc();
  decoder.frame = av_frame_alloc();
  if (decoder.packet == nullptr || decoder.frame == nullptr) return refuse("out of memory");

  // Frames are counted once, by decoding the stream: containers need not state a count, and
  // a packet that does not decode gives no frame.
  const int64_t frames = decoder.countFrames();
  const int64_t packets = decoder.packetsRead;
  result = decoder.readResult;
  if (frames == 0) return refuse("the video " + path + " holds no frame that decodes");
  if (!decoder.rewind()) return refuse("cannot return to the start of " + path);
  if (!decoder.firstFrameDecodes()) return refuse("the first frame of " + path + " cannot be decoded");
  AVRational rate = stream->avg_frame_rate;
  if (rate.num <= 0 || rate.den <= 0) rate = AVRational{30, 1};
  // A file that ends before the frames its header declares (cut short, damaged) lists one
  // frame more, which fails: its reader hears of the loss once.
  int64_t declared = stream->nb_frames;
  if (declared <= 0 && stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    declared = av_rescale_q_rnd(stream->duration, stream->time_base, av_inv_q(rate),
                                AV_ROUND_NEAR_INF);
  }
  if (declared <= 0 && decoder.format->duration != AV_NOPTS_VALUE && decoder.format->duration > 0) {
    declared = av_rescale_q_rnd(decoder.format->duration, AV_TIME_BASE_Q, av_inv_q(rate),
                                AV_ROUND_NEAR_INF);
  }
  const bool truncated = result != AVERROR_EOF || declared > packets;
  producer->frames_ = frames + (truncated ? 1 : 0);
  producer->declared_ = std::max(declared, frames);
  av_reduce(&rate.num, &rate.den, rate.num, rate.den, INT32_MAX);
  producer->format_ = SourceFormat{width & ~1, height & ~1, static_cast<uint32_t>(rate.num),
                                   static_cast<uint32_t>(rate.den), kNv12Subtype};
  return producer;
}

int VideoFileProducer::decodeUpTo(int64_t index) {
  Decoder& decoder = *decoder_;
  // Frames a real-time reader skipped are decoded and dropped.
  while (decoder.next <= index) {
    if (decoder.decodeNext() == AVERROR_EOF) return AVERROR_EOF;
  }
  return 0;
}

bool VideoFileProducer::prepare(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  width_ = width;
  height_ = height;
  return true;
}

void VideoFileProducer::produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) {
  Decoder& decoder = *decoder_;
  const auto failed = [&](const std::string& why) {
    frame.readable = false;
    frame.failure = AsyncError{kUnreadableFrameCode, "cannot decode frame " +
                                                         std::to_string(index) + " of " +
                                                         options_.path + ": " + why};
  };
  if (index < decoder.next && !decoder.rewind()) return failed("cannot return to the start");
  const int result = decodeUpTo(index);
  if (!decoder.damage.empty()) {
    frame.warning = "video " + options_.path + ": " + decoder.damage;
    decoder.damage.clear();
  }
  if (result == AVERROR_EOF) {
    return failed("the file ends after " + std::to_string(decoder.next) + " of " +
                  std::to_string(declared_) + " frames");
  }

  const AVFrame& picture = *decoder.frame;
  if (!withinLimits(picture.width, picture.height)) return failed("size beyond the image limits");
  // A picture whose sides round down to the frame's is cropped; any other size is scaled.
  const bool crop = (picture.width & ~1) == width_ && (picture.height & ~1) == height_;
  const int sourceWidth = crop ? width_ : picture.width;
  const int sourceHeight = crop ? height_ : picture.height;
  const auto pixelFormat = static_cast<AVPixelFormat>(picture.format);
  decoder.scaler = sws_getCachedContext(decoder.scaler, sourceWidth, sourceHeight, pixelFormat,
                                        width_, height_, AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                                        nullptr, nullptr);
  if (decoder.scaler == nullptr) return failed("unsupported pixel format");
  int* inverse = nullptr;
  int* table = nullptr;
  int sourceRange = 0;
  int targetRange = 0;
  int brightness = 0;
  int contrast = 0;
  int saturation = 0;
  sws_getColorspaceDetails(decoder.scaler, &inverse, &sourceRange, &table, &targetRange,
                           &brightness, &contrast, &saturation);
  const int wantedSource =
      picture.color_range == AVCOL_RANGE_JPEG ? 1 : sourceRange;  // yuvj formats set it already
  if (targetRange != 0 || wantedSource != sourceRange) {
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(decoder.scaler, bt601, wantedSource, bt601, 0, brightness,
                             contrast, saturation);
  }
  uint8_t* planes[2] = {nv12, nv12 + static_cast<std::size_t>(width_) * height_};
  const int strides[2] = {width_, width_};
  if (sws_scale(decoder.scaler, picture.data, picture.linesize, 0, sourceHeight, planes,
                strides) != height_) {
    return failed("conversion failed");
  }
  if (options_.fieldOfViewDegrees) {
    frame.intrinsics = intrinsicsOf(width_, height_, *options_.fieldOfViewDegrees);
  }
}

CaptureDeviceDescription describeVideoFileDevice(std::string id, std::string name,
                                                 std::shared_ptr<VideoFileProducer> producer,
                                                 Pace pace) {
  std::vector<SourceFormat> formats{producer->format()};
  const std::optional<double> fieldOfViewDegrees = producer->options().fieldOfViewDegrees;
  return describeProducerDevice(std::move(id), std::move(name), std::move(producer),
                                std::move(formats), fieldOfViewDegrees, pace);
}

}  // namespace zentavio::platform::host

// Linking the library adds the "video" kind to VELMAR_CAMERA's choices; the library's users
// are linked with --undefined of this symbol, so the linker keeps this object and its
// initialiser.
extern "C" {
[[gnu::visibility("default")]] extern const bool velmar_video_camera_kind;
const bool velmar_video_camera_kind =
    zentavio::platform::host::registerCameraKind("video", zentavio::platform::host::describeVideo);
}
