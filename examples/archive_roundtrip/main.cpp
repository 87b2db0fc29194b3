// Writes a small engine-like scene (key frames sharing one camera, detected planes) to a
// ".zto"-style archive in a temporary folder, reads it back and prints a short summary.
// Exits with 0 when what was read matches what was written.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/frame/internal_stats.h"

namespace {

using velmar::InternalStats::PlaneStat;
using velmar::InternalStats::Point_3d;

// The intrinsics several key frames share; written once, read back as one object.
struct Camera : Serializable {
  int width = 0;
  int height = 0;
  float focalLength = 0.0f;

  // The keys written here are the ones deserialize asks for by name, so renaming one means
  // changing both methods, and archives written before the change no longer supply the new key.
  void serialize(VariantMap& dictionary, SerializerCache&) const override {
    dictionary["cameraWidth"].setInt(width);
    dictionary["cameraHeight"].setInt(height);
    dictionary["focalLength"].setFloat(focalLength);
  }
  void deserialize(VariantMap& dictionary, SerializerCache&) override {
    width = requiredMember(dictionary, "cameraWidth").asInt();
    height = requiredMember(dictionary, "cameraHeight").asInt();
    focalLength = requiredMember(dictionary, "focalLength").asFloat();
  }
};

// One view of the scene. The camera is held by shared pointer, so copying a key frame, as
// push_back does in makeScene, copies the reference and not the camera.
struct KeyFrame : Serializable {
  int index = 0;
  std::shared_ptr<Camera> camera;
  std::vector<float> pose;  // 16 floats, column-major
  std::vector<char> descriptors;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["index"].setInt(index);
    // The cache received from the caller is passed on unchanged: matches later demands that the
    // camera of a key frame is the very object the scene holds, not an equal copy.
    serializeSharedObject(dictionary["camera"], camera, cache);
    variantFromFloatVector(pose, dictionary["pose"], cache);
    dictionary["descriptors"].setBytes(descriptors, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    index = requiredMember(dictionary, "index").asInt();
    deserializeSharedObject(requiredMember(dictionary, "camera"), camera, cache);
    requiredMember(dictionary, "pose").toFloatVector(pose);
    requiredMember(dictionary, "descriptors").copyBytes(descriptors);
  }
};

// The root object of the archive: main hands it to writeObject and reads a second,
// default-constructed one back with readObject. Its two methods pass one cache down to the camera,
// the key frames and the planes.
struct Scene : Serializable {
  int mapVersion = 0;
  std::shared_ptr<Camera> camera;
  std::vector<KeyFrame> keyFrames;
  std::vector<PlaneStat> planes;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["mapVersion"].setInt(mapVersion);
    serializeSharedObject(dictionary["camera"], camera, cache);
    variantFromObjectVector(keyFrames, dictionary["keyFrames"], cache);
    velmar::InternalStats::variantFromPlaneStatVector(planes, dictionary["planes"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    mapVersion = requiredMember(dictionary, "mapVersion").asInt();
    deserializeSharedObject(requiredMember(dictionary, "camera"), camera, cache);
    requiredMember(dictionary, "keyFrames").toObjectVector(keyFrames, cache);
    requiredMember(dictionary, "planes").toObjectVector(planes, cache);
  }
};

Scene makeScene() {
  Scene scene;
  scene.mapVersion = 3;
  scene.camera = std::make_shared<Camera>();
  scene.camera->width = 640;
  scene.camera->height = 480;
  scene.camera->focalLength = 525.5f;
  for (int i = 0; i < 4; ++i) {
    KeyFrame keyFrame;
    keyFrame.index = i;
    keyFrame.camera = scene.camera;
    keyFrame.pose.assign(16, 0.0f);
    // Elements 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so the pose starts as the
    // identity.
    for (int d = 0; d < 4; ++d) keyFrame.pose[d * 5] = 1.0f;
    // In column-major order element 12 opens the fourth column, which makes it the x translation:
    // about 0, 0.1, 0.2 and 0.3 for the four key frames.
    keyFrame.pose[12] = 0.1f * static_cast<float>(i);
    // Length and content both depend on i (32 bytes of 0, 64 of 1, 96 of 2, 128 of 3), so swapped
    // or truncated descriptors show up in the comparison.
    keyFrame.descriptors.assign(32 * (i + 1), static_cast<char>(i));
    scene.keyFrames.push_back(keyFrame);
  }
  PlaneStat floor;
  floor.id = 1;
  floor.confidence = 0.93;
  floor.axisZ.y = 1.0f;
  for (int i = 0; i < 5; ++i) {
    Point_3d point;
    point.x = static_cast<float>(i);
    point.z = -static_cast<float>(i);
    floor.points.push_back(point);
  }
  scene.planes.push_back(floor);
  return scene;
}

// Compares the map version, the camera width, the key frames with their camera identity, and for
// the planes the counts and the confidence. A change to the counts in makeScene has to be repeated
// in the last condition.
bool matches(const Scene& read, const Scene& written) {
  if (read.mapVersion != written.mapVersion || !read.camera) return false;
  if (read.camera->width != written.camera->width) return false;
  // Has to precede the loop, which uses one index for both vectors.
  if (read.keyFrames.size() != written.keyFrames.size()) return false;
  for (std::size_t i = 0; i < read.keyFrames.size(); ++i) {
    const KeyFrame& a = read.keyFrames[i];
    const KeyFrame& b = written.keyFrames[i];
    // The floats of the pose are compared exactly, with no tolerance, so the archive must give
    // back the same values.
    if (a.index != b.index || a.pose != b.pose || a.descriptors != b.descriptors) return false;
    // Compares addresses: a separate camera with identical numbers fails here.
    if (a.camera != read.camera) return false;  // still one shared camera
  }
  // The size test comes first so that planes[0] is evaluated only when it exists.
  return read.planes.size() == 1 && read.planes[0].points.size() == 5 &&
         read.planes[0].confidence == written.planes[0].confidence;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // The process id keeps runs that overlap in time from sharing a folder and deleting each other's
  // archive.
  const fs::path folder =
      fs::temp_directory_path() / ("archive_roundtrip_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string path = (folder / "scene.zto").string();

  const Scene written = makeScene();
  ZipBinOutputStream output(path);
  // The stream object is still alive when the file is measured and reopened below, so this relies
  // on writeObject having completed the archive by the time it returns.
  const WriteResult result = output.writeObject(written);
  if (!result) {
    std::fprintf(stderr, "write failed: %s\n", result.message.c_str());
    fs::remove_all(folder);
    return 1;
  }
  const auto archiveSize = fs::file_size(path);

  ZipBinInputStream input(path);
  if (!input.isValid()) {
    std::fprintf(stderr, "cannot open %s\n", path.c_str());
    fs::remove_all(folder);
    return 1;
  }
  Scene read;
  input.readObject(read);
  // The stream is asked again after the read: one that turned invalid on the way fails the round
  // trip whatever the fields contain.
  const bool ok = input.isValid() && matches(read, written);

  std::printf("archive %s: %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(archiveSize));
  // The summary is printed for a failed round trip too, hence the zeros in place of a camera that
  // did not come back.
  std::printf("map version %d, camera %dx%d f=%.1f\n", read.mapVersion,
              read.camera ? read.camera->width : 0, read.camera ? read.camera->height : 0,
              read.camera ? read.camera->focalLength : 0.0f);
  std::printf("%zu key frames sharing one camera: %s\n", read.keyFrames.size(), ok ? "yes" : "no");
  std::printf("%zu plane(s), first with %zu points\n", read.planes.size(),
              read.planes.empty() ? std::size_t{0} : read.planes[0].points.size());
  std::printf("round trip %s\n", ok ? "ok" : "FAILED");
  fs::remove_all(folder);
  return ok ? 0 : 1;
}
