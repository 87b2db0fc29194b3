/*
 * Turns a sequence description into frames with known truth, plays them through each tracking
 * method and adds the scores to a report. makeFrames loads the two photographs, settles the target
 * image and its file, renders the frames and, for phone video, passes them through H.264.
 * runSequence calls it once, so all methods and seeds see the same pictures, then starts a method,
 * feeds it the frames in order and scores the outcomes. Failures travel up as false with `reason`
 * filled in.
 */
#include "tools/tracking_accuracy/tracking_run.h"

#include <fstream>

#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/recognition/jpeg_encoder.h"
#include "tools/tracking_accuracy/h264_round_trip.h"

namespace tracking_accuracy {
namespace {

namespace fs = std::filesystem;

// Both sides must be at least 64 pixels; `grey` is written only on success.
bool loadGrey(const fs::path& path, velmar::Layer<unsigned char>& grey, std::string& reason) {
  velmar::Layer<unsigned char> decoded;
  if (!velmar::loadImageFile(path.string(), decoded) || decoded.width < 64 || decoded.height < 64) {
    reason = "cannot use '" + path.string() + "'";
    return false;
  }
  velmar::convertToGrey(decoded, grey);
  return true;
}

// The wide strip as a JPEG file, and the grey image that file decodes to.
bool writeStrip(const velmar::Layer<unsigned char>& photo, double aspect, const fs::path& path,
                velmar::Layer<unsigned char>& target, std::string& reason) {
  const velmar::Layer<unsigned char> strip = wideStrip(photo, aspect);
  std::vector<unsigned char> bytes;
  // The target is decoded back from the encoded bytes, so the image in memory carries the same
  // JPEG losses as the file whose path the methods get.
  if (!velmar::encodeJpeg(strip, bytes) || !velmar::decodeImage(bytes, target, true)) {
    reason = "cannot encode the target strip";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) {
    reason = "cannot write '" + path.string() + "'";
    return false;
  }
  return true;
}

}  // namespace

bool makeFrames(const SequenceRun& run, const fs::path& workFolder,
                std::vector<velmar::Layer<unsigned char>>& frames, std::vector<FrameTruth>& truths,
                velmar::Layer<unsigned char>& target, fs::path& targetPath, std::string& reason) {
  const SequenceSpec& spec = run.spec;
  velmar::Layer<unsigned char> photo, background;
  if (!loadGrey(run.targetPhoto, photo, reason) ||
      !loadGrey(run.backgroundPhoto, background, reason)) {
    return false;
  }
  targetPath = run.targetPhoto;
  target = photo;
  // The strip depends on targetAspect, not on `phone`. With an aspect of 0 the target is the whole
  // photograph in grey and targetPath stays the original file.
  if (spec.targetAspect > 0.0) {
    // Named by the photo's stem alone, so a later strip with the same stem in this folder replaces
    // the earlier one.
    targetPath = workFolder / (run.targetPhoto.stem().string() + "_strip.jpg");
    if (!writeStrip(photo, spec.targetAspect, targetPath, target, reason)) return false;
  }
  const SequenceRenderer renderer(target, background);
  frames.assign(static_cast<std::size_t>(spec.frames), {});
  truths.assign(static_cast<std::size_t>(spec.frames), {});
  for (int i = 0; i < spec.frames; ++i) {
    renderer.render(spec, i, run.noiseSeed + static_cast<unsigned>(i),
                    frames[static_cast<std::size_t>(i)], truths[static_cast<std::size_t>(i)]);
  }
  if (!spec.phone) return true;
  std::vector<PhonePicture> pictures(frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The rendered frames are moved out, not copied, and `frames` then serves as the output of the
    // round trip. After a failure there its contents must not be used.
    pictures[i].luma = std::move(frames[i]);
    // Phone sequences need an entry in spec.effects for each frame, as the index is not checked.
    pictures[i].castU = spec.effects[i].castU;
    pictures[i].castV = spec.effects[i].castV;
  }
  if (!h264RoundTrip(pictures, H264Settings(), frames, reason)) return false;
  return true;
}

bool runSequence(const SequenceRun& run, const std::vector<std::unique_ptr<TrackingMethod>>& methods,
                 int seeds, bool engineOnly, const fs::path& workFolder, TrackingReport& report,
                 std::FILE* details, std::string& reason) {
  const SequenceSpec& spec = run.spec;
  std::vector<velmar::Layer<unsigned char>> frames;
  std::vector<FrameTruth> truths;
  velmar::Layer<unsigned char> target;
  fs::path targetPath;
  if (!makeFrames(run, workFolder, frames, truths, target, targetPath, reason)) return false;
  // Only the focal length is wanted here, so the target fills the background's place too.
  const double focal = SequenceRenderer(target, target).focal();
  for (const auto& method : methods) {
    if (engineOnly && method->name() != kEngineMethod) continue;
    // OpenCV's pipelines draw only in RANSAC: one seed shows them.
    const int runs = method->name() == kEngineMethod ? seeds : 1;
    for (int seed = 1; seed <= runs; ++seed) {
      // Each seed begins with its own start, before frame 0. If one fails, the runs already added
      // stay in the report.
      if (!method->start(targetPath.string(), target, focal, static_cast<std::uint32_t>(seed))) {
        reason = method->name() + " cannot start on " + targetPath.string();
        return false;
      }
      std::vector<FrameOutcome> outcomes;
      for (int i = 0; i < spec.frames; ++i) {
        // A frame without a pose adds an outcome as well, which keeps outcomes and truths aligned
        // by index for scoreRun.
        outcomes.push_back(method->process(frames[static_cast<std::size_t>(i)], i));
      }
      if (details != nullptr) {
        for (int i = 0; i < spec.frames; ++i) {
          const FrameOutcome& outcome = outcomes[static_cast<std::size_t>(i)];
          const FrameTruth& truth = truths[static_cast<std::size_t>(i)];
          const double error = worstCornerError(outcome.corners, truth.corners);
          if (outcome.reported && error <= kCorrectPixels) continue;
          // A missing pose is listed only for phone video with the whole target in view: at
          // visible 0.9 it is passed over, at 1.0 it gets a line.
          if (!outcome.reported && !(spec.phone && truth.visible >= kFullyVisible)) continue;
          // The temporary string behind c_str() lives until the end of this full expression, so
          // the pointer stays valid throughout the call; stored in a variable first, it would
          // dangle.
          std::fprintf(details, "%s | %s | seed %d | frame %d | %s | visible %.2f\n",
                       spec.name.c_str(), method->name().c_str(), seed, i,
                       outcome.reported ? (std::to_string(error) + " px off").c_str()
                                        : "not reported",
                       truth.visible);
        }
      }
      report.add(run.label, method->name(), seed, scoreRun(truths, outcomes), spec.phone);
    }
  }
  return true;
}

}  // namespace tracking_accuracy
