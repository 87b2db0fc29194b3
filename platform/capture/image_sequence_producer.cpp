/*
 * Turns a folder of image files into NV12 camera frames, one file per frame index. The factory
 * validates the options, sorts the file names, and decodes the first image just to fix an
 * even-sized format. The prepare step then sets the output size and must succeed before any frame
 * is produced, because conversion reads that size and the RGB buffer allocated with it. Each
 * produce call decodes one file into a reused layer, scales or crops it, and converts it; a bad
 * file marks its own frame unreadable and leaves the sequence usable.
 */
#include "platform/capture/image_sequence_producer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/resampling.h"
#include "platform/capture/nv12.h"
#include "platform/capture/synthetic_producer.h"

namespace zentavio::platform::host {

namespace {

// The reason is optional, so a caller passing null still gets the failure, without its text.
bool fail(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isImageName(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension == ".png" || extension == ".jpg" || extension == ".jpeg";
}

}  // namespace

// Walks both names together, taking a digit run as one unit only when both sides have one at that
// point. For "a01b2" and "a1b10" the first runs tie and the extra zero is merely remembered; then
// 2 is shorter than 10, so "a01b2" comes first.
bool naturalNameLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  int zerosOrder = 0;  // the first difference in leading zeros between equal numbers
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t aStart = i;
      std::size_t bStart = j;
      while (aStart < a.size() && a[aStart] == '0') ++aStart;
      while (bStart < b.size() && b[bStart] == '0') ++bStart;
      // A run of only zeros leaves an empty digit span here, so "0" and "00" compare equal as
      // numbers and differ only in their zero counts.
      std::size_t aEnd = aStart;
      std::size_t bEnd = bStart;
      while (aEnd < a.size() && isDigit(a[aEnd])) ++aEnd;
      while (bEnd < b.size() && isDigit(b[bEnd])) ++bEnd;
      // Without leading zeros, a longer run is a larger number; equal lengths compare by digits.
      if (aEnd - aStart != bEnd - bStart) return aEnd - aStart < bEnd - bStart;
      const int digits = a.compare(aStart, aEnd - aStart, b, bStart, bEnd - bStart);
      if (digits != 0) return digits < 0;
      const std::size_t aZeros = aStart - i;
      const std::size_t bZeros = bStart - j;
      if (zerosOrder == 0 && aZeros != bZeros) zerosOrder = aZeros < bZeros ? -1 : 1;
      i = aEnd;
      j = bEnd;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // When one name is a prefix of the other, the exhausted one sorts first, whatever the zeros
  // said.
  if (i < a.size() || j < b.size()) return i == a.size();
  // Identical names give false, as std::sort requires of a strict ordering.
  return zerosOrder < 0;
}

// Half the width divided by the tangent of half the angle gives the focal length in pixels. A 1920
// x 1080 frame at 90 degrees gets 960 / tan(45°) = 960, with its centre at (960, 540). Both axes
// share the value, which assumes square pixels.
FrameIntrinsics intrinsicsOf(int width, int height, double fieldOfViewDegrees) {
  const auto focal = static_cast<float>(
      0.5 * width / std::tan(0.5 * fieldOfViewDegrees * std::numbers::pi / 180.0));
  return FrameIntrinsics{focal, focal, 0.5f * static_cast<float>(width),
                         0.5f * static_cast<float>(height)};
}

std::shared_ptr<ImageSequenceProducer> ImageSequenceProducer::create(ImageSequenceOptions options,
                                                                     std::string* reason) {
  // Written as a negated range so that NaN, which fails every comparison, is rejected too.
  if (!(options.rate > 0.0 && options.rate <= 1000.0)) {
    fail(reason, "the frame rate must lie in (0, 1000]");
    return nullptr;
  }
  if (options.fieldOfViewDegrees &&
      !(*options.fieldOfViewDegrees > 0.0 && *options.fieldOfViewDegrees < 180.0)) {
    fail(reason, "the field of view must lie in (0, 180) degrees");
    return nullptr;
  }
  // The options are moved away here, so later code reads them through the producer. The
  // constructor is private, which rules out std::make_shared.
  std::shared_ptr<ImageSequenceProducer> producer(new ImageSequenceProducer(std::move(options)));
  const std::filesystem::path folder(producer->options_.folder);
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) {
    fail(reason, "cannot list the folder " + folder.string() + ": " + error.message());
    return nullptr;
  }
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    std::error_code typeError;
    // An entry whose type cannot be determined counts as not regular and is skipped.
    if (entry.is_regular_file(typeError) && isImageName(entry.path())) {
      names.push_back(entry.path().filename().string());
    }
  }
  if (names.empty()) {
    fail(reason, "the folder " + folder.string() + " holds no .png, .jpg or .jpeg file");
    return nullptr;
  }
  std::sort(names.begin(), names.end(), naturalNameLess);
  for (const std::string& name : names) producer->files_.push_back((folder / name).string());

  // The first image sets the format; the loader checks its size before decoding pixels.
  velmar::Layer<unsigned char> first;
  const velmar::ImageSizeLimits frameLimits{kMaxCameraFrameSide, kMaxCameraFrameSide,
                                            kMaxCameraFramePixels};
  // A side of 1 would round down to 0 in the format below, hence the minimum of 2.
  if (!velmar::loadImageFile(producer->files_.front(), first, frameLimits) || first.width < 2 ||
      first.height < 2) {
    fail(reason, "cannot read the first image " + producer->files_.front() +
                     " (damaged, or larger than a camera frame may be)");
    return nullptr;
  }
  // Clearing the lowest bit makes a 641 x 481 image a 640 x 480 format; NV12 shares each chroma
  // pair among a 2 x 2 block of pixels.
  producer->formatWidth_ = first.width & ~1;
  producer->formatHeight_ = first.height & ~1;
  return producer;
}

SourceFormat ImageSequenceProducer::format() const {
  return nv12FormatAtRate(formatWidth_, formatHeight_, options_.rate);
}

bool ImageSequenceProducer::prepare(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return false;
  width_ = width;
  height_ = height;
  // Sized once for a whole frame; only one- and four-channel images pass through it.
  rgb_.assign(static_cast<std::size_t>(width) * height * 3, 0);
  return true;
}

bool ImageSequenceProducer::writeFrame(const velmar::Layer<unsigned char>& image, uint8_t* nv12) {
  const velmar::Layer<unsigned char>* source = &image;
  // An image whose sides round down to the frame's is cropped; any other size is scaled.
  if ((image.width & ~1) != width_ || (image.height & ~1) != height_) {
    velmar::resize(image, scaled_, width_, height_);
    if (scaled_.width != width_ || scaled_.height != height_) return false;
    source = &scaled_;
  }
  const int channels = source->channels;
  // The stride counts pixels, so it is multiplied by the channels. Stepping by it rather than by
  // the frame width skips the extra column of a cropped image.
  const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(source->stride) * channels;
  if (channels == 3) {
    rgbToNv12(source->data, width_, height_, rowBytes, nv12);
    return true;
  }
  if (channels != 1 && channels != 4) return false;
  // Grey is repeated into all three channels, and a fourth channel is dropped.
  for (int y = 0; y < height_; ++y) {
    const unsigned char* in = source->data + rowBytes * y;
    uint8_t* out = rgb_.data() + static_cast<std::size_t>(y) * width_ * 3;
    for (int x = 0; x < width_; ++x, in += channels, out += 3) {
      out[0] = in[0];
      out[1] = channels == 1 ? in[0] : in[1];
      out[2] = channels == 1 ? in[0] : in[2];
    }
  }
  rgbToNv12(rgb_.data(), width_, height_, static_cast<std::ptrdiff_t>(width_) * 3, nv12);
  return true;
}

void ImageSequenceProducer::produce(int64_t index, uint8_t* nv12, ProducedFrame& frame) {
  // An index outside the sequence throws std::out_of_range; a negative one becomes a huge unsigned
  // value and throws as well.
  const std::string& path = files_.at(static_cast<std::size_t>(index));
  // An image far larger than the frame it becomes is refused from its header: decoding it
  // would cost what a frame must not.
  const velmar::ImageSizeLimits limits{
      std::min<int64_t>(kMaxCameraFrameSide, int64_t{kMaxScaleDown} * (formatWidth_ + 1)),
      std::min<int64_t>(kMaxCameraFrameSide, int64_t{kMaxScaleDown} * (formatHeight_ + 1)),
      kMaxCameraFramePixels};
  std::string why;
  const bool loaded = velmar::loadImageFile(path, decoded_, limits, &why);
  // Setting the cause text is what marks a decoded but unusable image as failed in the next test.
  if (loaded && (decoded_.width < 1 || decoded_.height < 1 || !writeFrame(decoded_, nv12))) {
    why = "its pixels make no frame";
  }
  if (!loaded || !why.empty()) {
    frame.readable = false;
    frame.failure = AsyncError{kUnreadableFrameCode, "cannot read the image " + path + ": " +
                                                         (why.empty() ? "unknown cause" : why)};
    return;
  }
  if (options_.fieldOfViewDegrees) {
    // Uses the prepared size, not the format's, so the intrinsics match the pixels delivered.
    frame.intrinsics = intrinsicsOf(width_, height_, *options_.fieldOfViewDegrees);
  }
}

CaptureDeviceDescription describeImageSequenceDevice(
    std::string id, std::string name, std::shared_ptr<ImageSequenceProducer> producer,
    Pace pace) {
  // The format and field of view are copied out before the call, since arguments are evaluated in
  // no fixed order and the producer pointer is moved among them.
  std::vector<SourceFormat> formats{producer->format()};
  const std::optional<double> fieldOfViewDegrees = producer->options().fieldOfViewDegrees;
  return describeProducerDevice(std::move(id), std::move(name), std::move(producer),
                                std::move(formats), fieldOfViewDegrees, pace);
}

}  // namespace zentavio::platform::host
