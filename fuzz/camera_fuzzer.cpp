// VELMAR_CAMERA choices of a video file or an image folder whose content is the fuzz input,
// through the registry's chooser and then the producer as a capture session drives it
// (prepare, a few frames). A refusal must come with a reason; a device that is described
// must produce its frames, failed ones included, without crashing or throwing.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "platform/capture/camera_choice.h"
#include "platform/capture/capture_devices.h"
#include "platform/capture/frame_producer.h"

namespace {

// A folder of the temporary directory holding the image files, removed with the object.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    char pattern[] = "/tmp/velmar_fuzz_camera_XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TemporaryFolder() {
    for (const std::string& file : files_) std::remove(file.c_str());
    rmdir(path_.c_str());
  }
  void write(const std::string& name, const uint8_t* data, std::size_t size) {
    const std::string file = path_ + "/" + name;
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
    std::fclose(out);
    files_.push_back(file);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Options a choice may carry beyond its location.
const char* const kOptions[] = {"", ";fov=60", ";loop", ";fps=5", ";fov=179;loop",
                                ";pace=lockstep", ";position=front", ";fov=0"};

void drive(const std::string& text) {
  using namespace zentavio::platform::host;
  std::string reason;
  const std::optional<CaptureDeviceDescription> device = describeChosenCamera(text, &reason);
  if (!device) {
    if (reason.empty()) std::abort();  // a refusal says why
    return;
  }
  if (device->producer == nullptr || device->sources.empty() ||
      device->sources.front().formats.empty()) {
    std::abort();
  }
  const SourceFormat format = device->sources.front().formats.front();
  if (format.width <= 0 || format.height <= 0 || format.width % 2 != 0 || format.height % 2 != 0) {
    std::abort();
  }
  FrameProducer& producer = *device->producer;
  if (!producer.prepare(format.width, format.height)) return;
  std::vector<uint8_t> nv12(static_cast<std::size_t>(format.width) * format.height * 3 / 2);
  const int64_t frames = std::min<int64_t>(producer.frameCount().value_or(3), 3);
  for (int64_t index = 0; index < frames; ++index) {
    ProducedFrame frame;
    producer.produce(index, nv12.data(), frame);
    if (!frame.readable && !frame.failure) std::abort();  // a lost frame is reported
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  velmar::fuzz::FuzzInput input(data, size);
  const uint8_t control = input.takeByte();
  const std::string options = kOptions[(control >> 1) % (sizeof(kOptions) / sizeof(kOptions[0]))];
  if (control % 2 == 0) {
    const velmar::fuzz::TemporaryInputFile file(input.rest(), input.restSize(), ".mkv");
    drive("video:" + file.path() + options);
    return 0;
  }
  // Up to three images: the first two lengths lead, the third takes the rest.
  const std::size_t first = input.takeUint16();
  const std::size_t second = input.takeUint16();
  const uint8_t* bytes = input.rest();
  const std::size_t available = input.restSize();
  const std::size_t firstSize = std::min(first, available);
  const std::size_t secondSize = std::min(second, available - firstSize);
  TemporaryFolder folder;
  folder.write("frame_1.png", bytes, firstSize);
  folder.write("frame_2.jpg", bytes + firstSize, secondSize);
  folder.write("frame_3.png", bytes + firstSize + secondSize, available - firstSize - secondSize);
  drive("images:" + folder.path() + options);
  return 0;
}
