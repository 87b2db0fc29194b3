#pragma once

// The box object the object-model and object-tracking tests share: a box of 0.30 x 0.20 x
// 0.15 units centred on the origin, as 12 textured triangles in two sub-meshes (the four
// sides in x and y with the brick photograph, top and bottom in z with the cat photograph,
// both RGBA as an object target stores them), edge samples every 0.01 along its 12 edges, an
// analytic visibility rule (a sample is visible when one of its two faces faces the camera),
// images of it through the rendered-scene support over a tiled grass background, viewpoints
// on a sphere around it (mirror pairs about the plane x = 0 included), and networks built
// from their stored form.

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/initialization/rendered_scene_test_support.h"
#include "engine/map/edge_tracking_point.h"
#include "engine/map/edge_visibility_lut.h"
#include "engine/map/mesh.h"
#include "engine/neuralnet/network.h"
#include "engine/neuralnet/rng.h"

namespace velmar::object_model_test {

using Vector3d = TooN::Vector<3, double>;

constexpr double kHalfExtent[3] = {0.15, 0.10, 0.075};
constexpr double kSampleSpacing = 0.01;
constexpr int kBrickTextureId = 1;
constexpr int kCatTextureId = 2;

// A photograph as 8-bit RGBA rows (bufferType 2), whatever channels it was stored with.
inline bool loadRgba(const std::string& photo, Layer<unsigned char>& rgba, std::string& error) {
  Layer<unsigned char> decoded;
  if (!photos::loadPhoto(photo, decoded, false, error)) return false;
  rgba = Layer<unsigned char>(decoded.width, decoded.height, nullptr, BufferType::Rgba);
  for (int y = 0; y < decoded.height; ++y) {
    const unsigned char* in = decoded.row(y);
    unsigned char* out = rgba.row(y);
    for (int x = 0; x < decoded.width; ++x) {
      const unsigned char* pixel = in + static_cast<std::ptrdiff_t>(x) * decoded.channels;
      const bool grey = decoded.channels < 3;
      out[4 * x + 0] = pixel[0];
      out[4 * x + 1] = grey ? pixel[0] : pixel[1];
      out[4 * x + 2] = grey ? pixel[0] : pixel[2];
      out[4 * x + 3] = decoded.channels == 4 ? pixel[3] : 255;
    }
  }
  return true;
}

// One face: outward normal along axis `axis` with sign `sign`; corners counter-clockwise
// seen from outside, texture (u, v) = (0, 0), (1, 0), (1, 1), (0, 1) at corners 0..3.
struct BoxFace {
  int axis = 0;
  int sign = 1;
  std::array<Vector3d, 4> corners;
  int textureId = kBrickTextureId;

  Vector3d normal() const {
    Vector3d n = TooN::Zeros;
    n[axis] = sign;
    return n;
  }
  // The face turns its outside towards a camera centred at `centre` (object coordinates).
  bool facesCamera(const Vector3d& centre) const {
    return sign * centre[axis] > kHalfExtent[axis];
  }
};

struct BoxObject {
  std::array<BoxFace, 6> faces;
  std::shared_ptr<Mesh> mesh;
  // Edge samples in edge order; sampleFaces[i] are the two faces that meet at sample i.
  std::vector<std::shared_ptr<EdgeTrackingPoint>> samples;
  std::vector<std::array<int, 2>> sampleFaces;
  std::array<Layer<unsigned char>, 2> greyTextures;  // brick, cat

  // The analytic rule: one bit per sample, set when one of its two faces faces the camera.
  std::vector<bool> visibleSamples(const TooN::SE3<float>& camFromObject) const {
    const TooN::SE3<float> objectFromCam = camFromObject.inverse();
    Vector3d centre;
    for (int i = 0; i < 3; ++i) centre[i] = objectFromCam.get_translation()[i];
    std::array<bool, 6> facing{};
    for (int f = 0; f < 6; ++f) facing[f] = faces[f].facesCamera(centre);
    std::vector<bool> bits(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bits[i] = facing[sampleFaces[i][0]] || facing[sampleFaces[i][1]];
    }
    return bits;
  }

  // The box's faces as textured rectangles (grey), over a 4 x 4 tiling of the grass
  // photograph on a plane facing the camera one unit behind the box centre.
  bool scene(const TooN::SE3<float>& camFromObject, double backgroundSize,
             rendered_scene_test::Scene& scene, std::string& error) const {
    scene.rectangles.clear();
    for (const BoxFace& face : faces) {
      const Layer<unsigned char>& texture =
          greyTextures[face.textureId == kBrickTextureId ? 0 : 1];
      scene.rectangles.push_back({face.corners[0], face.corners[1] - face.corners[0],
                                  face.corners[3] - face.corners[0], texture});
    }
    Layer<unsigned char> grass;
    if (!photos::loadPhoto("grass.png", grass, true, error)) return false;
    const TooN::SE3<float> objectFromCam = camFromObject.inverse();
    Vector3d centre, right, down, forward;
    for (int i = 0; i < 3; ++i) {
      centre[i] = objectFromCam.get_translation()[i];
      right[i] = objectFromCam.get_rotation().get_matrix()(i, 0);
      down[i] = objectFromCam.get_rotation().get_matrix()(i, 1);
      forward[i] = objectFromCam.get_rotation().get_matrix()(i, 2);
    }
    // The plane through the point one unit beyond the origin along the viewing axis.
    const double depth = (-centre) * forward + 1.0;
    const Vector3d planeCentre = centre + depth * forward;
    const double tile = backgroundSize / 4.0;
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        const Vector3d corner = planeCentre + ((column - 2) * tile) * right +
                                ((row - 2) * tile) * down;
        scene.rectangles.push_back({corner, tile * right, tile * down, grass});
      }
    }
    return true;
  }

  // The box through the camera at camFromObject (grey image; `depth` gets camera z), each
  // pixel averaging `supersampling` squared rays.
  bool render(const CameraModel_<float>& camera, const TooN::SE3<float>& camFromObject,
              Layer<unsigned char>& image, Layer<float>* depth, std::string& error,
              int supersampling = 1) const {
    rendered_scene_test::Scene world;
    const double halfWidth = 0.5 * camera.cameraWidth / camera.focalLength[0];
    const double halfHeight = 0.5 * camera.cameraHeight / camera.focalLength[1];
    const TooN::Vector<3, float> t = camFromObject.get_translation();
    const double distance = std::sqrt(t * t) + 1.0;
    const double size = 2.5 * distance * std::max(halfWidth, halfHeight) * 2.0;
    if (!scene(camFromObject, size, world, error)) return false;
    image = rendered_scene_test::render(world, camera, camFromObject, depth, supersampling);
    return true;
  }
};

// The box with its mesh (meshScale and render buffers computed as a writer leaves them) and
// its 260 edge samples (direction 0.01 long, score the edge's length).
inline bool makeBox(BoxObject& box, std::string& error) {
  Layer<unsigned char> brick;
  Layer<unsigned char> cat;
  if (!loadRgba("brick.png", brick, error) || !loadRgba("chelsea.png", cat, error)) return false;
  convertToGrey(brick, box.greyTextures[0]);
  convertToGrey(cat, box.greyTextures[1]);

  auto mesh = std::make_shared<Mesh>();
  for (int index = 0; index < 8; ++index) {
    Vertex vertex;
    for (int axis = 0; axis < 3; ++axis) {
      vertex.position[axis] =
          static_cast<float>(((index >> axis) & 1) != 0 ? kHalfExtent[axis] : -kHalfExtent[axis]);
    }
    mesh->vertices.push_back(vertex);
  }
  const auto vertexIndex = [](const Vector3d& p) {
    return (p[0] > 0 ? 1 : 0) + (p[1] > 0 ? 2 : 0) + (p[2] > 0 ? 4 : 0);
  };
  Texture brickTexture;
  brickTexture.name = "brick";
  brickTexture.diffuseTexImage = brick;
  brickTexture.diffuseReflectivity = TooN::makeVector(0.6f, 0.3f, 0.2f);
  Texture catTexture;
  catTexture.name = "chelsea";
  catTexture.diffuseTexImage = cat;
  catTexture.diffuseReflectivity = TooN::makeVector(0.5f, 0.5f, 0.5f);
  mesh->textures.emplace(kBrickTextureId, brickTexture);
  mesh->textures.emplace(kCatTextureId, catTexture);
  mesh->subMeshes.resize(2);
  mesh->subMeshes[0].textureId = kBrickTextureId;
  mesh->subMeshes[1].textureId = kCatTextureId;
  for (SubMeshData& subMesh : mesh->subMeshes) {
    subMesh.indivTexCoords = {{0, TooN::makeVector(0.0f, 0.0f, 0.0f)},
                              {1, TooN::makeVector(1.0f, 0.0f, 0.0f)},
                              {2, TooN::makeVector(1.0f, 1.0f, 0.0f)},
                              {3, TooN::makeVector(0.0f, 1.0f, 0.0f)}};
  }

  // Tangent axes (a, b) of each face with a x b = outward normal.
  const int tangents[3][2] = {{1, 2}, {2, 0}, {0, 1}};
  int faceNumber = 0;
  for (int axis = 0; axis < 3; ++axis) {
    for (const int sign : {1, -1}) {
      BoxFace& face = box.faces[static_cast<std::size_t>(faceNumber++)];
      face.axis = axis;
      face.sign = sign;
      face.textureId = axis == 2 ? kCatTextureId : kBrickTextureId;
      const int a = sign > 0 ? tangents[axis][0] : tangents[axis][1];
      const int b = sign > 0 ? tangents[axis][1] : tangents[axis][0];
      Vector3d c0 = TooN::Zeros;
      c0[axis] = sign * kHalfExtent[axis];
      c0[a] = -kHalfExtent[a];
      c0[b] = -kHalfExtent[b];
      Vector3d alongA = TooN::Zeros;
      alongA[a] = 2.0 * kHalfExtent[a];
      Vector3d alongB = TooN::Zeros;
      alongB[b] = 2.0 * kHalfExtent[b];
      face.corners = {c0, c0 + alongA, c0 + alongA + alongB, c0 + alongB};
      const int subMesh = axis == 2 ? 1 : 0;
      for (const std::array<int, 3>& corners : {std::array<int, 3>{0, 1, 2}, {0, 2, 3}}) {
        Polygon triangle;
        triangle.subMeshIdx = subMesh;
        for (const int corner : corners) {
          triangle.vertexIndices.push_back(vertexIndex(face.corners[static_cast<std::size_t>(corner)]));
          triangle.texCoordIndices.push_back(corner);
        }
        mesh->subMeshes[static_cast<std::size_t>(subMesh)].faceIndices.push_back(
            static_cast<int>(mesh->faces.size()));
        mesh->faces.push_back(triangle);
      }
    }
  }
  mesh->updateScale();
  mesh->updateRenderBuffers();
  box.mesh = mesh;

  // One edge where two faces of perpendicular normals meet.
  box.samples.clear();
  box.sampleFaces.clear();
  for (int first = 0; first < 6; ++first) {
    for (int second = first + 1; second < 6; ++second) {
      const BoxFace& f1 = box.faces[static_cast<std::size_t>(first)];
      const BoxFace& f2 = box.faces[static_cast<std::size_t>(second)];
      if (f1.axis == f2.axis) continue;
      const int along = 3 - f1.axis - f2.axis;
      const double length = 2.0 * kHalfExtent[along];
      const int count = static_cast<int>(std::lround(length / kSampleSpacing));
      for (int k = 0; k < count; ++k) {
        auto sample = std::make_shared<EdgeTrackingPoint>();
        sample->worldPos[f1.axis] = static_cast<float>(f1.sign * kHalfExtent[f1.axis]);
        sample->worldPos[f2.axis] = static_cast<float>(f2.sign * kHalfExtent[f2.axis]);
        sample->worldPos[along] =
            static_cast<float>(-kHalfExtent[along] + (k + 0.5) * kSampleSpacing);
        sample->worldLineDirection[along] = static_cast<float>(kSampleSpacing);
        sample->score = static_cast<float>(length);
        sample->modelPointIndex = static_cast<int32_t>(box.samples.size());
        box.samples.push_back(sample);
        box.sampleFaces.push_back({first, second});
      }
    }
  }
  return true;
}

// A camera at `centre` (object coordinates) looking at the origin, its image rows running
// against the object's z axis (against x near the poles).
inline TooN::SE3<float> lookAtOrigin(const Vector3d& centre, double roll = 0.0) {
  const double elevation = std::fabs(centre[2]) / std::sqrt(centre * centre);
  const Vector3d up = elevation > 0.9 ? TooN::makeVector(1.0, 0.0, 0.0)
                                      : TooN::makeVector(0.0, 0.0, -1.0);
  return patch_tracker_test::lookAtPose(centre, TooN::makeVector(0.0, 0.0, 0.0), roll, up);
}

// 2 x `pairs` viewpoints at `distance` around the origin: a Fibonacci spiral about the x axis
// over the cap x > 0.05 of the unit sphere (x uniform, so the points spread evenly) and the
// mirror image of each about the plane x = 0 (mirror pairs are consecutive). Both rotations
// are made from rotation vectors, (w0, w1, w2) and (w0, -w1, -w2) (D R D with D = diag(-1, 1,
// 1)), and the translations differ in the sign of x: only signs differ, so the two poses,
// their stored forms and the norms of their logarithms mirror each other exactly.
inline std::vector<TooN::SE3<float>> sphereViewpoints(int pairs, double distance) {
  std::vector<TooN::SE3<float>> poses;
  const double golden = std::numbers::pi * (3.0 - std::sqrt(5.0));
  for (int i = 0; i < pairs; ++i) {
    const double x = 0.05 + 0.95 * (i + 0.5) / pairs;
    const double radius = std::sqrt(1.0 - x * x);
    const Vector3d direction =
        TooN::makeVector(x, radius * std::cos(golden * i), radius * std::sin(golden * i));
    const TooN::SE3<float> look = lookAtOrigin(distance * direction);
    TooN::Vector<3, float> w = look.get_rotation().ln();
    TooN::Vector<3, float> t = look.get_translation();
    poses.emplace_back(TooN::SO3<float>::exp(w), t);
    w[1] = -w[1];
    w[2] = -w[2];
    t[0] = -t[0];
    poses.emplace_back(TooN::SO3<float>::exp(w), t);
  }
  return poses;
}

// Viewpoints in random directions (seeded) at `distance`, with random roll.
inline std::vector<TooN::SE3<float>> randomViewpoints(int count, double distance,
                                                      unsigned seed) {
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> roll(-std::numbers::pi, std::numbers::pi);
  std::vector<TooN::SE3<float>> poses;
  while (static_cast<int>(poses.size()) < count) {
    Vector3d direction = TooN::makeVector(normal(engine), normal(engine), normal(engine));
    const double norm = std::sqrt(direction * direction);
    if (norm < 1e-6) continue;
    poses.push_back(lookAtOrigin((distance / norm) * direction, roll(engine)));
  }
  return poses;
}

// A table of the viewpoints with the analytic bits of each.
inline EdgeVisibilityLut analyticTable(const BoxObject& box,
                                       const std::vector<TooN::SE3<float>>& viewpoints) {
  EdgeVisibilityLut table;
  for (const TooN::SE3<float>& pose : viewpoints) {
    const std::vector<bool> bits = box.visibleSamples(pose);
    table.entries.push_back({pose, std::vector<int>(bits.begin(), bits.end())});
  }
  table.rebuild();
  return table;
}

// A fully connected network (sizes[0] inputs, ...; activation codes per layer: 0 identity,
// 1 ReLU, 2 sigmoid) read from its stored form, as every network comes to exist. Each
// parameter vector holds W column by column (in x out values), then the out biases.
inline std::shared_ptr<MiniDNN::Network> fullyConnectedNetwork(
    const std::vector<int>& sizes, const std::vector<int>& activations,
    const std::vector<std::vector<float>>& parameters) {
  std::vector<Variant> pairs;
  const auto add = [&](const std::string& key, int value) {
    Variant pair;
    pair.setArray(std::vector<Variant>{Variant(key), Variant(value)});
    pairs.push_back(pair);
  };
  const int layers = static_cast<int>(sizes.size()) - 1;
  add("Nlayers", layers);
  add("OutputLayer", 0);
  for (int i = 0; i < layers; ++i) {
    const std::string s = std::to_string(i);
    add("Layer" + s, 0);
    add("Activation" + s, activations[static_cast<std::size_t>(i)]);
    add("in_size" + s, sizes[static_cast<std::size_t>(i)]);
    add("out_size" + s, sizes[static_cast<std::size_t>(i) + 1]);
  }
  SerializerCache cache;
  std::vector<Variant> entries(parameters.size());
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    variantFromFloatVector(parameters[i], entries[i], cache);
  }
  VariantMap dictionary;
  dictionary["metaInfo"].setArray(pairs);
  dictionary["networkParams"].setArray(entries);
  auto network = std::make_shared<MiniDNN::Network>();
  network->deserialize(dictionary, cache);
  return network;
}

// Hidden layers ReLU, output identity, weights and biases uniform in [-0.5, 0.5) from the
// network library's generator with the seed.
inline std::shared_ptr<MiniDNN::Network> seededNetwork(const std::vector<int>& sizes,
                                                       int seed) {
  MiniDNN::RNG rng(seed);
  std::vector<std::vector<float>> parameters;
  std::vector<int> activations;
  for (std::size_t i = 0; i + 1 < sizes.size(); ++i) {
    std::vector<float> values(static_cast<std::size_t>(sizes[i]) * sizes[i + 1] + sizes[i + 1]);
    for (float& value : values) value = rng.rand() - 0.5f;
    parameters.push_back(std::move(values));
    activations.push_back(i + 2 < sizes.size() ? 1 : 0);
  }
  return fullyConnectedNetwork(sizes, activations, parameters);
}

}  // namespace velmar::object_model_test
