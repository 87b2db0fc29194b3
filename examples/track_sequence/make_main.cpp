// track_sequence_make TARGET_IMAGE OUT_DIR [--frames N] [--size WxH] [--fov DEG]
//                     [--without-target] [--seed N] [--video FILE]
// track_sequence_make --floor FLOOR_IMAGE OUT_DIR [--frames N] [--size WxH] [--fov DEG]
//                     [--seed N] [--camera-height M]
// Renders a synthetic tour of the target photograph with its ground truth; with --video the
// frames also go into a video file (H.264 when this libavcodec can encode it, else lossless
// FFV1; ".mkv" holds either). With --floor, renders a walk over a floor of that texture for
// instant tracking, with the camera path and a device orientation reading per frame.

#include <charconv>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "examples/track_sequence/sequence_maker.h"
#if defined(TRACK_SEQUENCE_WITH_VIDEO)
#include "platform/capture/test_video_writer.h"
#endif

namespace {

int usage(const std::string& why) {
  std::fprintf(stderr,
               "track_sequence_make: %s\nusage: track_sequence_make TARGET_IMAGE OUT_DIR "
               "[--frames N] [--size WxH] [--fov DEG] [--without-target] [--seed N] "
               "[--video FILE]\n       track_sequence_make --floor FLOOR_IMAGE OUT_DIR "
               "[--frames N] [--size WxH] [--fov DEG] [--seed N] [--camera-height M]\n",
               why.c_str());
  return 2;
}

template <typename T>
bool parse(const std::string& text, T& value) {
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  track_sequence::SequenceOptions options;
  std::vector<std::string> positional;
  std::string videoPath;
  bool floor = false;
  double cameraHeight = track_sequence::FloorOptions().cameraHeight;
  for (int k = 1; k < argc; ++k) {
    const std::string argument = argv[k];
    const auto value = [&](std::string& out) {
      if (k + 1 >= argc) return false;
      out = argv[++k];
      return true;
    };
    std::string given;
    if (argument == "--without-target") {
      options.withoutTarget = true;
    } else if (argument == "--floor") {
      floor = true;
    } else if (argument == "--camera-height") {
      if (!value(given) || !parse(given, cameraHeight) ||
          !(cameraHeight >= 0.1 && cameraHeight <= 10.0)) {
        return usage("--camera-height needs metres from 0.1 to 10");
      }
    } else if (argument == "--frames") {
      if (!value(given) || !parse(given, options.frames) || options.frames < 1) {
        return usage("--frames needs a positive whole number");
      }
    } else if (argument == "--seed") {
      if (!value(given) || !parse(given, options.seed)) return usage("--seed needs a whole number");
    } else if (argument == "--fov") {
      if (!value(given) || !parse(given, options.fov) || !(options.fov > 1.0 && options.fov < 179.0)) {
        return usage("--fov needs degrees between 1 and 179");
      }
    } else if (argument == "--size") {
      if (!value(given) || given.find('x') == std::string::npos ||
          !parse(given.substr(0, given.find('x')), options.width) ||
          !parse(given.substr(given.find('x') + 1), options.height) || options.width < 16 ||
          options.height < 16 || options.width % 2 != 0 || options.height % 2 != 0) {
        return usage("--size needs WIDTHxHEIGHT, even sides of at least 16");
      }
    } else if (argument == "--video") {
      if (!value(videoPath) || videoPath.empty()) return usage("--video needs a file name");
    } else if (argument.rfind("--", 0) == 0) {
      return usage("unknown option " + argument);
    } else {
      positional.push_back(argument);
    }
  }
  if (positional.size() != 2) return usage("needs TARGET_IMAGE and OUT_DIR");
  options.target = positional[0];
  std::string reason;
  if (floor) {
    if (!videoPath.empty() || options.withoutTarget) {
      return usage("--floor takes neither --video nor --without-target");
    }
    track_sequence::FloorOptions walk;
    walk.floor = positional[0];
    walk.frames = options.frames;
    walk.width = options.width;
    walk.height = options.height;
    walk.fov = options.fov;
    walk.seed = options.seed;
    walk.cameraHeight = cameraHeight;
    if (!track_sequence::makeFloorSequence(walk, positional[1], &reason)) {
      std::fprintf(stderr, "track_sequence_make: %s\n", reason.c_str());
      return 1;
    }
    std::fprintf(stderr, "wrote %lld frames, ground_truth.jsonl and orientation.jsonl into %s\n",
                 static_cast<long long>(walk.frames), positional[1].c_str());
    return 0;
  }
  std::function<void(const track_sequence::Picture&)> eachFrame;
#if defined(TRACK_SEQUENCE_WITH_VIDEO)
  namespace host = zentavio::platform::host;
  std::unique_ptr<host::TestVideoWriter> video;
  std::string videoCodec = "H.264";
  bool videoFailed = false;
  if (!videoPath.empty()) {
    video = host::TestVideoWriter::open(videoPath, options.width, options.height, 30, 1,
                                        host::TestVideoCodec::H264, &reason);
    if (!video) {
      videoCodec = "FFV1";
      video = host::TestVideoWriter::open(videoPath, options.width, options.height, 30, 1,
                                          host::TestVideoCodec::Ffv1, &reason);
    }
    if (!video) {
      std::fprintf(stderr, "track_sequence_make: %s\n", reason.c_str());
      return 1;
    }
    eachFrame = [&](const track_sequence::Picture& picture) {
      std::string why;
      if (!videoFailed && !video->write(picture.rgb.data(), 3 * picture.width, &why)) {
        videoFailed = true;
        std::fprintf(stderr, "track_sequence_make: %s\n", why.c_str());
      }
    };
  }
#else
  if (!videoPath.empty()) return usage("--video needs the video library, left out of this build");
#endif
  if (!track_sequence::makeSequence(options, positional[1], eachFrame, &reason)) {
    std::fprintf(stderr, "track_sequence_make: %s\n", reason.c_str());
    return 1;
  }
#if defined(TRACK_SEQUENCE_WITH_VIDEO)
  if (video) {
    if (videoFailed || !video->close(&reason)) {
      if (!videoFailed) std::fprintf(stderr, "track_sequence_make: %s\n", reason.c_str());
      return 1;
    }
    std::fprintf(stderr, "wrote %s as %s\n", videoPath.c_str(), videoCodec.c_str());
  }
#endif
  std::fprintf(stderr, "wrote %lld frames and ground_truth.jsonl into %s\n",
               static_cast<long long>(options.frames), positional[1].c_str());
  return 0;
}
