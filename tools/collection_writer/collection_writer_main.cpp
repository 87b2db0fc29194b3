// Builds a target-collection file from images: BRISK key points with 64-byte descriptors per
// image, the descriptor forest over all targets, each image as a JPEG entry, LZMA-compressed.
//
//   collection_writer [--bare] [--name NAME] [--threshold N] [--max-keypoints N] [--seed N]
//                     OUTPUT IMAGE[=TARGET[:HEIGHT_MM]]...
//
// Without a target name the image's file name without its extension is used; --bare writes
// the main block at the start of the stream instead of as a first tar entry; --seed makes the
// forest reproducible.
//
// With --object it makes an object target (".zto") from the object's mesh and a key-frame map
// of it instead:
//
//   collection_writer --object [--name NAME] [--edge-spacing UNITS] [--crease-angle DEGREES]
//                     [--viewpoints N] [--viewpoint-distance RADII] [--seed N]
//                     OUTPUT.zto MESH MAP.zto
//
// MESH is the engine's stored binary form of a mesh, in the frame and units MAP.zto (a map
// the engine saved, with key frames and map points) stores its key frames in.
#include <FreeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/compute/random_engine.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/map/edge_model_builder.h"
#include "engine/objecttracking/object_target_writer.h"
#include "engine/recognition/target_collection_writer.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: collection_writer [--bare] [--name NAME] [--threshold N] "
               "[--max-keypoints N] [--seed N] OUTPUT IMAGE[=TARGET[:HEIGHT_MM]]...\n"
               "       collection_writer --object [--name NAME] [--edge-spacing UNITS] "
               "[--crease-angle DEGREES] [--viewpoints N] [--viewpoint-distance RADII] "
               "[--seed N] OUTPUT.zto MESH MAP.zto\n"
               "  --object: an object target from MESH (the engine's stored binary form of a "
               "mesh, faces counter-clockwise seen from outside) and MAP.zto (a key-frame map "
               "the engine saved, in the mesh's frame and units); edges are sampled every "
               "--edge-spacing units (0.01) where faces meet at more than --crease-angle "
               "degrees (30) and along borders, their visibility tabled from --viewpoints "
               "cameras (200) at --viewpoint-distance bounding radii (4)\n");
  return 2;
}

// A number of the whole text, or nullopt.
std::optional<double> number(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

int writeObjectTarget(const std::vector<std::string>& arguments, std::size_t next) {
  velmar::ObjectTargetWriter writer;
  for (; next < arguments.size() && arguments[next].rfind("--", 0) == 0; ++next) {
    const std::string& option = arguments[next];
    if (next + 1 >= arguments.size()) return usage();
    const std::string& value = arguments[++next];
    const std::optional<double> parsed = number(value);
    if (option == "--name") {
      writer.name = value;
    } else if (!parsed) {
      std::fprintf(stderr, "collection_writer: %s needs a number, not '%s'\n", option.c_str(),
                   value.c_str());
      return 2;
    } else if (option == "--edge-spacing") {
      writer.edges.sampleSpacing = *parsed;
    } else if (option == "--crease-angle") {
      writer.edges.creaseAngleDegrees = *parsed;
    } else if (option == "--viewpoints") {
      writer.edges.viewpointCount = static_cast<int>(
          std::clamp(*parsed, -1.0, velmar::EdgeModelBuilder::kMaxViewpoints + 1.0));
    } else if (option == "--viewpoint-distance") {
      writer.edges.viewpointDistanceInRadii = *parsed;
    } else if (option == "--seed") {
      velmar::engineRandomEngine().seed(static_cast<uint32_t>(*parsed));
    } else {
      return usage();
    }
  }
  if (arguments.size() != next + 3) return usage();
  velmar::ObjectTargetWriter::Summary summary;
  std::string error;
  if (!writer.write(arguments[next + 1], arguments[next + 2], arguments[next], error, &summary)) {
    std::fprintf(stderr, "collection_writer: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "%s: %zu edge samples, %zu viewpoints, %zu key frames, %zu map points (%.0f %% on "
      "the mesh)\n",
      arguments[next].c_str(), summary.edgeSamples, summary.viewpoints, summary.keyFrames,
      summary.mapPoints, 100.0 * summary.shareOnMesh);
  return 0;
}

// The image as JPEG bytes (quality 90); empty when it cannot be encoded.
std::vector<unsigned char> encodeJpeg(const velmar::Layer<unsigned char>& image) {
  std::vector<unsigned char> bytes;
  velmar::BitmapHandle bitmap(velmar::toImageLibraryBitmap(image));
  if (!bitmap) return bytes;
  if (FreeImage_GetBPP(bitmap.get()) == 32) bitmap.reset(FreeImage_ConvertTo24Bits(bitmap.get()));
  FIMEMORY* memory = FreeImage_OpenMemory();
  if (bitmap && FreeImage_SaveToMemory(FIF_JPEG, bitmap.get(), memory, JPEG_QUALITYGOOD)) {
    BYTE* data = nullptr;
    DWORD size = 0;
    if (FreeImage_AcquireMemory(memory, &data, &size)) bytes.assign(data, data + size);
  }
  FreeImage_CloseMemory(memory);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  velmar::TargetCollectionWriter writer;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (!arguments.empty() && arguments.front() == "--object") return writeObjectTarget(arguments, 1);
  std::size_t next = 0;
  for (; next < arguments.size() && arguments[next].rfind("--", 0) == 0; ++next) {
    const std::string& option = arguments[next];
    if (option == "--bare") {
      writer.tarWrapped = false;
      continue;
    }
    if (next + 1 >= arguments.size()) return usage();
    const std::string& value = arguments[++next];
    if (option == "--name") {
      writer.header.collectionName = value;
    } else if (option == "--threshold") {
      writer.detectionThreshold = std::atoi(value.c_str());
    } else if (option == "--max-keypoints") {
      writer.maxKeyPoints = static_cast<std::size_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (option == "--seed") {
      velmar::engineRandomEngine().seed(
          static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10)));
    } else {
      return usage();
    }
  }
  if (arguments.size() < next + 2) return usage();
  const std::string output = arguments[next++];

  zentavio::common_code::FreeImageUser imageLibrary;
  for (; next < arguments.size(); ++next) {
    const std::string& argument = arguments[next];
    const std::size_t equals = argument.find('=');
    const std::string path = argument.substr(0, equals);
    std::string name = std::filesystem::path(path).stem().string();
    int32_t heightMm = -1;
    if (equals != std::string::npos) {
      const std::string rest = argument.substr(equals + 1);
      const std::size_t colon = rest.find(':');
      name = rest.substr(0, colon);
      if (colon != std::string::npos) heightMm = std::atoi(rest.c_str() + colon + 1);
    }
    velmar::Layer<unsigned char> image;
    if (!velmar::loadImageFile(path, image)) {
      std::fprintf(stderr, "collection_writer: cannot read %s\n", path.c_str());
      return 1;
    }
    velmar::Layer<unsigned char> grey;
    velmar::convertToGrey(image, grey);
    writer.targets.push_back(writer.targetFromImage(name, grey, heightMm, encodeJpeg(image)));
    std::printf("%s: %zu key points\n", name.c_str(), writer.targets.back().keyPoints.size());
  }
  if (!writer.writeFile(output)) {
    std::fprintf(stderr, "collection_writer: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
