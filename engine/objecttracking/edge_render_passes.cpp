#include "engine/objecttracking/edge_render_passes.h"

#include <emmintrin.h>
#include <smmintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace velmar::edge_render {

int32_t textureRows(int64_t edgeCount) {
  return static_cast<int32_t>(std::max<int64_t>(edgeCount, 0) / kEdgesPerRow + 1);
}

void encodeTexel(float value, float scale, unsigned char texel[4]) {
  const float magnitude = std::min(std::fabs(value), scale);
  float f = magnitude / scale * 255.0f;
  if (!(f >= 0.0f)) f = 0.0f;  // a NaN value or scale
  const float r = std::floor(f);
  f = (f - r) * 255.0f;
  const float g = std::floor(f);
  f = (f - g) * 255.0f;
  const float b = std::floor(f);
  texel[0] = static_cast<unsigned char>(r);
  texel[1] = static_cast<unsigned char>(g);
  texel[2] = static_cast<unsigned char>(b);
  texel[3] = std::signbit(value) ? 255 : 0;
}

float decodeTexel(const unsigned char texel[4], float scale) {
  const float r = static_cast<float>(texel[0]) / 255.0f;
  const float g = static_cast<float>(texel[1]) / 255.0f;
  const float b = static_cast<float>(texel[2]) / 255.0f;
  const float a = static_cast<float>(texel[3]) / 255.0f;
  return (r + g / 255.0f + b / 65025.0f) * scale * (1.0f - 2.0f * a);
}

float positionScale(const Mesh* mesh,
                    const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges) {
  float scale = 0.0f;
  if (mesh != nullptr && std::isfinite(mesh->meshScale.maxCoordValue)) {
    scale = std::max(scale, mesh->meshScale.maxCoordValue);
  }
  for (const auto& edge : edges) {
    for (int i = 0; i < 3; ++i) {
      const float coordinate = std::fabs(edge->worldPos[i]);
      if (std::isfinite(coordinate)) scale = std::max(scale, coordinate);
    }
  }
  return scale > 0.0f ? scale : 1.0f;
}

void encodeEdgeTexels(const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges, float scale,
                      std::vector<unsigned char>& positionTexels,
                      std::vector<unsigned char>& orientationTexels) {
  const std::size_t bytes = static_cast<std::size_t>(textureRows(static_cast<int64_t>(edges.size()))) *
                            kTextureRowWidth * 4;
  positionTexels.assign(bytes, 0);
  orientationTexels.assign(bytes, 0);
  for (std::size_t k = 0; k < edges.size(); ++k) {
    for (int axis = 0; axis < 3; ++axis) {
      const std::size_t offset = (3 * k + static_cast<std::size_t>(axis)) * 4;
      encodeTexel(edges[k]->worldPos[axis], scale, &positionTexels[offset]);
      encodeTexel(edges[k]->worldLineDirection[axis], 1.0f, &orientationTexels[offset]);
    }
  }
}

bool boundingSphere(const Mesh& mesh, TooN::Vector<3, float>& centre, float& radius) {
  centre = mesh.meshScale.bSphereCenter;
  radius = mesh.meshScale.bSphereRadius;
  if (radius > 0.0f && std::isfinite(radius)) return true;
  Mesh measured;
  measured.vertices = mesh.vertices;
  measured.updateScale();
  centre = measured.meshScale.bSphereCenter;
  radius = measured.meshScale.bSphereRadius;
  return radius > 0.0f && std::isfinite(radius);
}

bool clipRange(const TooN::SE3<float>& pose, const TooN::Vector<3, float>& centre, float radius,
               float& nearPlane, float& farPlane) {
  const float depth = (pose * centre)[2];
  nearPlane = depth - 1.05f * radius;
  farPlane = depth + 1.05f * radius;
  const float minimum = 0.001f * radius;
  if (minimum > nearPlane) {
    farPlane += minimum - nearPlane;
    nearPlane = minimum;
  }
  return std::isfinite(nearPlane) && std::isfinite(farPlane) && farPlane > nearPlane &&
         nearPlane > 0.0f;
}

TooN::Matrix<4, 4, float> projection(int32_t width, int32_t height, float fieldOfView,
                                     float nearPlane, float farPlane) {
  const int32_t hw = width / 2;
  const int32_t hh = height / 2;
  const float g = std::tan(fieldOfView * std::numbers::pi_v<float> / 360.0f) / static_cast<float>(hw);
  const float xmin = -static_cast<float>(hw) * g;
  const float xmax = static_cast<float>(width - hw) * g;
  const float ymin = -static_cast<float>(hh) * g;
  const float ymax = static_cast<float>(height - hh) * g;
  TooN::Matrix<4, 4, float> p = TooN::Zeros;
  p(0, 0) = 2.0f / (xmax - xmin);
  p(0, 2) = -(xmax + xmin) / (xmax - xmin);
  p(1, 1) = -2.0f / (ymax - ymin);
  p(1, 2) = -(ymax + ymin) / (ymax - ymin);
  p(2, 2) = farPlane / (farPlane - nearPlane);
  p(2, 3) = -nearPlane * farPlane / (farPlane - nearPlane);
  p(3, 2) = 1.0f;
  return p;
}

RenderTransforms renderTransforms(const TooN::SE3<float>& pose,
                                  const TooN::Matrix<4, 4, float>& projectionMatrix,
                                  float nearPlane, float farPlane) {
  TooN::Matrix<4, 4, float> modelView = TooN::Identity;
  modelView.slice<0, 0, 3, 3>() = pose.get_rotation().get_matrix();
  modelView.slice<0, 3, 3, 1>() = pose.get_translation().as_col();
  RenderTransforms transforms;
  transforms.nearPlane = nearPlane;
  transforms.farPlane = farPlane;
  transforms.modelViewProjection = projectionMatrix * modelView;
  transforms.linearDepthRow = (modelView[2] - nearPlane * modelView[3]) / (farPlane - nearPlane);
  transforms.visibilityProjection = transforms.modelViewProjection;
  transforms.visibilityProjection[2] = transforms.linearDepthRow;
  return transforms;
}

TextureImage colourTexture(const Texture& texture) {
  TextureImage image;
  const Layer<unsigned char>& diffuse = texture.diffuseTexImage;
  const int32_t channels = diffuse.channels;
  if (diffuse.width >= 1 && diffuse.height >= 1 &&
      (channels == 1 || channels == 3 || channels == 4)) {
    // Grey, RGB and RGBA pictures all become RGBA texels; a missing alpha is opaque.
    image.width = diffuse.width;
    image.height = diffuse.height;
    image.texels.resize(static_cast<std::size_t>(diffuse.width) * diffuse.height * 4);
    unsigned char* texel = image.texels.data();
    for (int32_t y = 0; y < diffuse.height; ++y) {
      const unsigned char* source = diffuse.row(y);
      for (int32_t x = 0; x < diffuse.width; ++x, source += channels, texel += 4) {
        if (channels == 1) {
          texel[0] = texel[1] = texel[2] = source[0];
          texel[3] = 255;
        } else {
          texel[0] = source[0];
          texel[1] = source[1];
          texel[2] = source[2];
          texel[3] = channels == 4 ? source[3] : 255;
        }
      }
    }
    return image;
  }
  image.width = 8;
  image.height = 8;
  std::array<unsigned char, 4> colour{};
  for (int i = 0; i < 3; ++i) {
    const float channel = std::clamp(std::floor(texture.diffuseReflectivity[i] * 255.0f), 0.0f, 255.0f);
    colour[static_cast<std::size_t>(i)] = static_cast<unsigned char>(channel);
  }
  colour[3] = 255;
  image.texels.resize(8 * 8 * 4);
  for (std::size_t i = 0; i < image.texels.size(); ++i) image.texels[i] = colour[i % 4];
  return image;
}

TextureImage maskTexture(const Layer<bool>* layer) {
  TextureImage image;
  image.channels = 1;
  if (layer == nullptr || layer->width < 1 || layer->height < 1) {
    image.width = 8;
    image.height = 8;
    image.texels.assign(64, 0);
    return image;
  }
  image.width = layer->width;
  image.height = layer->height;
  image.texels.resize(static_cast<std::size_t>(layer->width) * layer->height);
  for (int32_t y = 0; y < layer->height; ++y) {
    const bool* row = layer->row(y);
    for (int32_t x = 0; x < layer->width; ++x) {
      image.texels[static_cast<std::size_t>(y) * layer->width + x] = row[x * layer->channels] ? 255 : 0;
    }
  }
  return image;
}

namespace {

// A vertex after the vertex stage: clip position and (u, v, linear depth).
struct ClipVertex {
  TooN::Vector<4, float> clip;
  TooN::Vector<3, float> attributes;
};

ClipVertex interpolate(const ClipVertex& a, const ClipVertex& b, float t) {
  return {a.clip + t * (b.clip - a.clip), a.attributes + t * (b.attributes - a.attributes)};
}

// Clips a convex polygon against distance(v) >= 0.
void clipPolygon(std::vector<ClipVertex>& polygon, float (*distance)(const ClipVertex&),
                 std::vector<ClipVertex>& scratch) {
  scratch.clear();
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const ClipVertex& current = polygon[i];
    const ClipVertex& next = polygon[(i + 1) % polygon.size()];
    const float dc = distance(current);
    const float dn = distance(next);
    if (dc >= 0.0f) scratch.push_back(current);
    if ((dc >= 0.0f) != (dn >= 0.0f)) scratch.push_back(interpolate(current, next, dc / (dc - dn)));
  }
  polygon.swap(scratch);
}

float nearDistance(const ClipVertex& v) { return v.clip[2]; }
float farDistance(const ClipVertex& v) { return v.clip[3] - v.clip[2]; }

// floor(x), inline: exact for every float (below 2^23 in magnitude through an integer, beyond
// that, and for NaN, by std::floor), without the library call the baseline instruction set
// needs for it.
inline float floorOf(float x) {
  if (!(std::fabs(x) < 8388608.0f)) return std::floor(x);
  const float truncated = static_cast<float>(static_cast<int32_t>(x));
  return truncated > x ? truncated - 1.0f : truncated;
}

// A whole-valued float (a floor or ceiling) as an index, clamped to +-2^30 first: huge or
// non-finite texture coordinates and screen positions must not reach the conversion, whose
// result is undefined beyond int32_t. NaN gives the lower bound.
inline int32_t clampedIndex(float whole) {
  constexpr float kLimit = 1073741824.0f;
  if (!(whole > -kLimit)) return -(int32_t{1} << 30);
  if (whole > kLimit) return int32_t{1} << 30;
  return static_cast<int32_t>(whole);
}

// byte / 255 for every byte, as the division gives it (a table read instead of a division).
constexpr std::array<float, 256> kByteUnit = [] {
  std::array<float, 256> table{};
  for (int i = 0; i < 256; ++i) table[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
  return table;
}();

// UNORM8 of a value: clamped to [0, 1] (NaN to 0, as the conversion to normalised integers
// takes it), x 255, rounded to nearest.
unsigned char unorm8(float value) {
  const float scaled = (value >= 0.0f ? std::min(value, 1.0f) : 0.0f) * 255.0f;
  // Halves round up, as lround does for these non-negative values (scaled - whole is exact).
  const int whole = static_cast<int>(scaled);
  return static_cast<unsigned char>(scaled - static_cast<float>(whole) >= 0.5f ? whole + 1 : whole);
}

// Texel (x, y) clamped to the image, channel c, as byte / 255.
float texel(const TextureImage& image, int32_t x, int32_t y, int32_t c) {
  x = std::clamp(x, 0, image.width - 1);
  y = std::clamp(y, 0, image.height - 1);
  return kByteUnit[image.texels[(static_cast<std::size_t>(y) * image.width + x) * image.channels + c]];
}

float sampleGrey(const TextureImage& image, float u, float v) {
  const float x = u * static_cast<float>(image.width) - 0.5f;
  const float y = v * static_cast<float>(image.height) - 0.5f;
  const float x0 = floorOf(x);
  const float y0 = floorOf(y);
  const float fx = x - x0;
  const float fy = y - y0;
  const int32_t ix = clampedIndex(x0);
  const int32_t iy = clampedIndex(y0);
  // The four texels, each clamped to the image once.
  const std::size_t left = static_cast<std::size_t>(std::clamp(ix, 0, image.width - 1));
  const std::size_t right = static_cast<std::size_t>(std::clamp(ix + 1, 0, image.width - 1));
  const std::size_t top = static_cast<std::size_t>(std::clamp(iy, 0, image.height - 1));
  const std::size_t bottom = static_cast<std::size_t>(std::clamp(iy + 1, 0, image.height - 1));
  const std::size_t stride = static_cast<std::size_t>(image.width);
  const std::size_t channels = static_cast<std::size_t>(image.channels);
  const unsigned char* topLeft = &image.texels[(top * stride + left) * channels];
  const unsigned char* topRight = &image.texels[(top * stride + right) * channels];
  const unsigned char* bottomLeft = &image.texels[(bottom * stride + left) * channels];
  const unsigned char* bottomRight = &image.texels[(bottom * stride + right) * channels];
  const float weights[3] = {0.29901123f, 0.5869751f, 0.11401367f};
  float grey = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const float upper = kByteUnit[topLeft[c]] * (1.0f - fx) + kByteUnit[topRight[c]] * fx;
    const float lower = kByteUnit[bottomLeft[c]] * (1.0f - fx) + kByteUnit[bottomRight[c]] * fx;
    grey += weights[c] * (upper * (1.0f - fy) + lower * fy);
  }
  return grey;
}

float sampleMask(const TextureImage& image, float u, float v) {
  const int32_t x = clampedIndex(floorOf(u * static_cast<float>(image.width)));
  const int32_t y = clampedIndex(floorOf(v * static_cast<float>(image.height)));
  return texel(image, x, y, 0);
}

struct ScreenVertex {
  float x, y, z, inverseW;
  TooN::Vector<3, float> attributesOverW;
};

// Includes a pixel centre exactly on an edge when the edge is a top or a left edge.
bool topLeft(float dx, float dy) { return dy < 0.0f || (dy == 0.0f && dx > 0.0f); }

// Fills count elements of `size` bytes with copies of `element`, by doubling block copies.
void fillRepeated(void* data, std::size_t count, const void* element, std::size_t size) {
  if (count == 0) return;
  unsigned char* const bytes = static_cast<unsigned char*>(data);
  std::memcpy(bytes, element, size);
  const std::size_t total = count * size;
  for (std::size_t filled = size; filled < total;) {
    const std::size_t block = std::min(filled, total - filled);
    std::memcpy(bytes + filled, bytes, block);
    filled += block;
  }
}

// One triangle in window coordinates, corners ordered so that its area is positive.
struct ScreenTriangle {
  ScreenVertex a, b, c;
  float area = 0.0f;
  bool include[3] = {false, false, false};  // pixel centres on edge bc, ca, ab count
  const MeshDraw* draw = nullptr;
  float uniformMask = -1.0f;  // the mask's value when all its texels agree, else -1
};

// The value sampleMask gives everywhere when every texel of the mask is the same, else -1.
float uniformMaskValue(const TextureImage& mask) {
  if (mask.texels.empty()) return -1.0f;
  const unsigned char first = mask.texels.front();
  const bool uniform = std::all_of(mask.texels.begin(), mask.texels.end(),
                                   [first](unsigned char texel) { return texel == first; });
  return uniform ? kByteUnit[first] : -1.0f;
}

// (b - a) x (p - a): positive when p lies left of a -> b (window y down).
inline float edgeFunction(const ScreenVertex& a, const ScreenVertex& b, float px, float py) {
  return (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
}

// Orders the corners and records the fill rule; false for a degenerate or non-finite one.
bool screenTriangle(const ScreenVertex& v0, const ScreenVertex& v1, const ScreenVertex& v2,
                    const MeshDraw& draw, ScreenTriangle& triangle) {
  float area = edgeFunction(v0, v1, v2.x, v2.y);
  if (area == 0.0f || !std::isfinite(area)) return false;
  triangle.a = v0;
  triangle.b = v1;
  triangle.c = v2;
  if (area < 0.0f) {
    std::swap(triangle.b, triangle.c);
    area = -area;
  }
  const ScreenVertex& a = triangle.a;
  const ScreenVertex& b = triangle.b;
  const ScreenVertex& c = triangle.c;
  triangle.area = area;
  triangle.include[0] = topLeft(c.x - b.x, c.y - b.y);
  triangle.include[1] = topLeft(a.x - c.x, a.y - c.y);
  triangle.include[2] = topLeft(b.x - a.x, b.y - a.y);
  triangle.draw = &draw;
  return true;
}

// The barycentric weights w / area of a fragment at a pixel centre the triangle covers.
inline void barycentric(const ScreenTriangle& t, float px, float py, float l[3]) {
  l[0] = edgeFunction(t.b, t.c, px, py) / t.area;
  l[1] = edgeFunction(t.c, t.a, px, py) / t.area;
  l[2] = edgeFunction(t.a, t.b, px, py) / t.area;
}

// The depth stage of one triangle: every covered pixel centre whose depth passes the
// less-or-equal test takes the depth and names the triangle as its owner. A pixel's owner at
// the end is the last fragment that passed there, the one whose colour the frame keeps.
// Returns the pixels of the triangle's bounding box inside the image: what the walk costs at
// most.
int64_t rasteriseDepth(const ScreenTriangle& t, int32_t id, FrameImages& images) {
  const ScreenVertex& a = t.a;
  const ScreenVertex& b = t.b;
  const ScreenVertex& c = t.c;
  const float minX = std::min({a.x, b.x, c.x});
  const float maxX = std::max({a.x, b.x, c.x});
  const float minY = std::min({a.y, b.y, c.y});
  const float maxY = std::max({a.y, b.y, c.y});
  const int32_t x0 = std::max(0, clampedIndex(std::floor(minX - 0.5f)));
  const int32_t x1 = std::min(images.width - 1, clampedIndex(std::ceil(maxX - 0.5f)));
  const int32_t y0 = std::max(0, clampedIndex(std::floor(minY - 0.5f)));
  const int32_t y1 = std::min(images.height - 1, clampedIndex(std::ceil(maxY - 0.5f)));
  const int64_t boxPixels =
      x1 < x0 || y1 < y0 ? 0 : (int64_t{x1} - x0 + 1) * (int64_t{y1} - y0 + 1);
  const ScreenVertex* const corners[3] = {&a, &b, &c};
  // Per edge, w = (to.x - from.x) (py - from.y) - (to.y - from.y) (px - from.x), evaluated
  // with the operations of edgeFunction so that the shading stage finds the same coverage.
  const ScreenVertex* const from[3] = {&b, &c, &a};
  const ScreenVertex* const to[3] = {&c, &a, &b};
  for (int32_t y = y0; y <= y1; ++y) {
    const float py = static_cast<float>(y) + 0.5f;
    // The columns the row can cover, widened by a margin so that rounding never drops a
    // covered pixel; the exact test below decides every pixel in them.
    float left = static_cast<float>(x0);
    float right = static_cast<float>(x1);
    for (int k = 0; k < 3; ++k) {
      const ScreenVertex& f = *corners[(k + 1) % 3];
      const ScreenVertex& e = *corners[(k + 2) % 3];
      const float slope = e.y - f.y;
      if (slope == 0.0f) continue;
      const float bound = f.x + (e.x - f.x) * (py - f.y) / slope - 0.5f;
      const float margin = 2.0f + 1e-4f * (std::fabs(f.x) + std::fabs(bound));
      if (slope > 0.0f) {
        right = std::min(right, bound + margin);
      } else {
        left = std::max(left, bound - margin);
      }
    }
    if (!(left <= right)) continue;
    const int32_t first = std::max(x0, clampedIndex(floorOf(left)));
    const int32_t last = std::min(x1, clampedIndex(floorOf(right)) + 1);
    float rowTerm[3];
    float slopeTerm[3];
    float fromX[3];
    for (int k = 0; k < 3; ++k) {
      rowTerm[k] = (to[k]->x - from[k]->x) * (py - from[k]->y);
      slopeTerm[k] = to[k]->y - from[k]->y;
      fromX[k] = from[k]->x;
    }
    const std::size_t offset = static_cast<std::size_t>(y) * images.width;
    float* __restrict const depthRow = images.depth.data() + offset;
    int32_t* __restrict const ownerRow = images.owners.data() + offset;
    // Branch-free over the row, on locals, so that the compiler runs it several pixels at a
    // time; every lane computes what the scalar form does.
    const float area = t.area;
    const float za = a.z;
    const float zb = b.z;
    const float zc = c.z;
    const bool include0 = t.include[0];
    const bool include1 = t.include[1];
    const bool include2 = t.include[2];
    const float row0 = rowTerm[0], row1 = rowTerm[1], row2 = rowTerm[2];
    const float slope0 = slopeTerm[0], slope1 = slopeTerm[1], slope2 = slopeTerm[2];
    const float from0 = fromX[0], from1 = fromX[1], from2 = fromX[2];
    for (int32_t x = first; x <= last; ++x) {
      const float px = static_cast<float>(x) + 0.5f;
      const float w0 = row0 - slope0 * (px - from0);
      const float w1 = row1 - slope1 * (px - from1);
      const float w2 = row2 - slope2 * (px - from2);
      const float depth = w0 / area * za + w1 / area * zb + w2 / area * zc;
      const float stored = depthRow[x];
      const bool passes = ((w0 > 0.0f) | ((w0 == 0.0f) & include0)) &
                          ((w1 > 0.0f) | ((w1 == 0.0f) & include1)) &
                          ((w2 > 0.0f) | ((w2 == 0.0f) & include2)) & (depth <= stored);
      depthRow[x] = passes ? depth : stored;
      ownerRow[x] = passes ? id : ownerRow[x];
    }
  }
  return boxPixels;
}

// The frame texel (and the kept texture coordinates) of pixel (x, y) from its fragment's
// perspective-correct (u, v, linear depth).
void writeFragment(const ScreenTriangle& t, int32_t x, int32_t y, const float attributes[3],
                   FrameImages& images) {
  const std::size_t pixel = static_cast<std::size_t>(y) * images.width + x;
  const float z = attributes[2];
  const float grey = sampleGrey(*t.draw->colour, attributes[0], attributes[1]);
  const float mask = t.uniformMask >= 0.0f ? t.uniformMask
                                            : sampleMask(*t.draw->mask, attributes[0], attributes[1]);
  unsigned char* out = &images.frame[pixel * 4];
  const float high = floorOf(255.0f * z);
  // A whole h in 0..255 quantises back to h after the division by 255.
  out[0] = high >= 0.0f && high <= 255.0f ? static_cast<unsigned char>(high) : unorm8(high / 255.0f);
  out[1] = unorm8(255.0f * z - high);
  out[2] = unorm8(0.4960784f * grey + 0.5f * mask);
  out[3] = 255;
  if (images.keepTexCoords) {
    images.texCoords[2 * pixel] = attributes[0];
    images.texCoords[2 * pixel + 1] = attributes[1];
  }
}

// The shading stage at a pixel its owner covers: the perspective-correct (u, v, linear depth)
// and the frame texel of that fragment.
void shadePixel(const ScreenTriangle& t, int32_t x, int32_t y, FrameImages& images) {
  const float px = static_cast<float>(x) + 0.5f;
  const float py = static_cast<float>(y) + 0.5f;
  float l[3];
  barycentric(t, px, py, l);
  const ScreenVertex& a = t.a;
  const ScreenVertex& b = t.b;
  const ScreenVertex& c = t.c;
  const float inverseW = l[0] * a.inverseW + l[1] * b.inverseW + l[2] * c.inverseW;
  float attributes[3];
  for (int i = 0; i < 3; ++i) {
    attributes[i] = (l[0] * a.attributesOverW[i] + l[1] * b.attributesOverW[i] +
                     l[2] * c.attributesOverW[i]) /
                    inverseW;
  }
  writeFragment(t, x, y, attributes, images);
}

// edgeFunction(from, to, px, py) at four pixel centres of one row: the same operations in the
// same order, the terms that do not depend on px computed once.
inline __m128 edgeFunctionFour(const ScreenVertex& from, const ScreenVertex& to, __m128 px,
                               float py) {
  const float rowTerm = (to.x - from.x) * (py - from.y);
  return _mm_sub_ps(_mm_set1_ps(rowTerm), _mm_mul_ps(_mm_set1_ps(to.y - from.y),
                                                     _mm_sub_ps(px, _mm_set1_ps(from.x))));
}

// ((l0 s0 + l1 s1) + l2 s2), the order of the scalar interpolation.
inline __m128 interpolateFour(const __m128 l[3], float s0, float s1, float s2) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(l[0], _mm_set1_ps(s0)), _mm_mul_ps(l[1], _mm_set1_ps(s1))),
                    _mm_mul_ps(l[2], _mm_set1_ps(s2)));
}

// floorOf at four values known to lie below 2^23 in magnitude.
inline __m128 floorFour(__m128 x) {
  const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
  return _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, x), _mm_set1_ps(1.0f)));
}

// True when every lane lies below 2^23 in magnitude (false for a NaN lane): where floorOf
// takes its integer path.
inline bool floorsExactly(__m128 x) {
  const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), x);
  return _mm_movemask_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(8388608.0f))) == 0xF;
}

// unorm8 at four values, as 32-bit lanes.
inline __m128i unorm8Four(__m128 value) {
  // value >= 0 ? min(value, 1) : 0 (NaN to 0); min keeps value below 1, as std::min does.
  const __m128 clamped = _mm_and_ps(_mm_cmpge_ps(value, _mm_setzero_ps()),
                                    _mm_min_ps(value, _mm_set1_ps(1.0f)));
  const __m128 scaled = _mm_mul_ps(clamped, _mm_set1_ps(255.0f));
  const __m128i whole = _mm_cvttps_epi32(scaled);
  const __m128 rest = _mm_sub_ps(scaled, _mm_cvtepi32_ps(whole));
  // The comparison's all-ones lanes are -1: subtracting them adds one.
  return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(rest, _mm_set1_ps(0.5f))));
}

// writeFragment at pixels x .. x + 3 of row y, all owned by t, four lanes at a time: each lane
// the scalar operations bit for bit, the texel reads lane by lane. Coordinates where floorOf
// would leave its integer path go through writeFragment.
void writeFourFragments(const ScreenTriangle& t, int32_t x, int32_t y,
                        const float attributes[3][4], FrameImages& images) {
  const TextureImage& colour = *t.draw->colour;
  const __m128 u = _mm_load_ps(attributes[0]);
  const __m128 v = _mm_load_ps(attributes[1]);
  const __m128 z = _mm_load_ps(attributes[2]);
  const __m128 sampleX =
      _mm_sub_ps(_mm_mul_ps(u, _mm_set1_ps(static_cast<float>(colour.width))), _mm_set1_ps(0.5f));
  const __m128 sampleY =
      _mm_sub_ps(_mm_mul_ps(v, _mm_set1_ps(static_cast<float>(colour.height))), _mm_set1_ps(0.5f));
  const __m128 depth = _mm_mul_ps(_mm_set1_ps(255.0f), z);
  if (!floorsExactly(sampleX) || !floorsExactly(sampleY) || !floorsExactly(depth)) {
    for (int k = 0; k < 4; ++k) {
      const float lane[3] = {attributes[0][k], attributes[1][k], attributes[2][k]};
      writeFragment(t, x + k, y, lane, images);
    }
    return;
  }
  // sampleGrey: the four texels of each lane clamped to the image, read lane by lane.
  const __m128 x0 = floorFour(sampleX);
  const __m128 y0 = floorFour(sampleY);
  const __m128 fx = _mm_sub_ps(sampleX, x0);
  const __m128 fy = _mm_sub_ps(sampleY, y0);
  const __m128i ix = _mm_cvttps_epi32(x0);
  const __m128i iy = _mm_cvttps_epi32(y0);
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(1);
  const __m128i lastColumn = _mm_set1_epi32(colour.width - 1);
  const __m128i lastRow = _mm_set1_epi32(colour.height - 1);
  const auto clamp = [&](__m128i value, __m128i last) {
    return _mm_min_epi32(_mm_max_epi32(value, zero), last);
  };
  alignas(16) int32_t left[4], right[4], top[4], bottom[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(left), clamp(ix, lastColumn));
  _mm_store_si128(reinterpret_cast<__m128i*>(right), clamp(_mm_add_epi32(ix, one), lastColumn));
  _mm_store_si128(reinterpret_cast<__m128i*>(top), clamp(iy, lastRow));
  _mm_store_si128(reinterpret_cast<__m128i*>(bottom), clamp(_mm_add_epi32(iy, one), lastRow));
  const std::size_t stride = static_cast<std::size_t>(colour.width);
  const std::size_t channels = static_cast<std::size_t>(colour.channels);
  alignas(16) float corner[4][3][4];  // top left, top right, bottom left, bottom right
  for (int k = 0; k < 4; ++k) {
    const std::size_t rows[2] = {static_cast<std::size_t>(top[k]) * stride,
                                 static_cast<std::size_t>(bottom[k]) * stride};
    const std::size_t columns[2] = {static_cast<std::size_t>(left[k]),
                                    static_cast<std::size_t>(right[k])};
    for (int n = 0; n < 4; ++n) {
      const unsigned char* texel = &colour.texels[(rows[n / 2] + columns[n % 2]) * channels];
      for (int c = 0; c < 3; ++c) corner[n][c][k] = kByteUnit[texel[c]];
    }
  }
  const float weights[3] = {0.29901123f, 0.5869751f, 0.11401367f};
  const __m128 oneMinusFx = _mm_sub_ps(_mm_set1_ps(1.0f), fx);
  const __m128 oneMinusFy = _mm_sub_ps(_mm_set1_ps(1.0f), fy);
  __m128 grey = _mm_setzero_ps();
  for (int c = 0; c < 3; ++c) {
    const __m128 upper = _mm_add_ps(_mm_mul_ps(_mm_load_ps(corner[0][c]), oneMinusFx),
                                    _mm_mul_ps(_mm_load_ps(corner[1][c]), fx));
    const __m128 lower = _mm_add_ps(_mm_mul_ps(_mm_load_ps(corner[2][c]), oneMinusFx),
                                    _mm_mul_ps(_mm_load_ps(corner[3][c]), fx));
    grey = _mm_add_ps(grey, _mm_mul_ps(_mm_set1_ps(weights[c]),
                                       _mm_add_ps(_mm_mul_ps(upper, oneMinusFy),
                                                  _mm_mul_ps(lower, fy))));
  }
  __m128 mask;
  if (t.uniformMask >= 0.0f) {
    mask = _mm_set1_ps(t.uniformMask);
  } else {
    alignas(16) float lanes[4];
    for (int k = 0; k < 4; ++k) lanes[k] = sampleMask(*t.draw->mask, attributes[0][k], attributes[1][k]);
    mask = _mm_load_ps(lanes);
  }
  // The texel: high byte and rest of 255 z, then the grey and mask byte, alpha 255.
  const __m128 high = floorFour(depth);
  const __m128 highInRange = _mm_and_ps(_mm_cmpge_ps(high, _mm_setzero_ps()),
                                        _mm_cmple_ps(high, _mm_set1_ps(255.0f)));
  const __m128i first = _mm_castps_si128(
      _mm_or_ps(_mm_and_ps(highInRange, _mm_castsi128_ps(_mm_cvttps_epi32(high))),
                _mm_andnot_ps(highInRange, _mm_castsi128_ps(unorm8Four(
                                               _mm_div_ps(high, _mm_set1_ps(255.0f)))))));
  const __m128i second = unorm8Four(_mm_sub_ps(depth, high));
  const __m128i third = unorm8Four(_mm_add_ps(_mm_mul_ps(_mm_set1_ps(0.4960784f), grey),
                                              _mm_mul_ps(_mm_set1_ps(0.5f), mask)));
  const __m128i texels = _mm_or_si128(
      _mm_or_si128(first, _mm_slli_epi32(second, 8)),
      _mm_or_si128(_mm_slli_epi32(third, 16), _mm_set1_epi32(static_cast<int32_t>(0xFF000000u))));
  const std::size_t pixel = static_cast<std::size_t>(y) * images.width + x;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&images.frame[pixel * 4]), texels);
  if (images.keepTexCoords) {
    for (int k = 0; k < 4; ++k) {
      images.texCoords[2 * (pixel + k)] = attributes[0][k];
      images.texCoords[2 * (pixel + k) + 1] = attributes[1][k];
    }
  }
}

// shadePixel for pixels x .. x + 3 of row y, all owned by t: the interpolation (with its
// divisions) four lanes at a time, each lane the scalar operations bit for bit; the texture
// reads and the texel per pixel as shadePixel does them.
void shadeFourPixels(const ScreenTriangle& t, int32_t x, int32_t y, FrameImages& images) {
  const __m128 px = _mm_add_ps(_mm_cvtepi32_ps(_mm_add_epi32(_mm_set1_epi32(x),
                                                             _mm_setr_epi32(0, 1, 2, 3))),
                               _mm_set1_ps(0.5f));
  const float py = static_cast<float>(y) + 0.5f;
  const __m128 area = _mm_set1_ps(t.area);
  const __m128 l[3] = {_mm_div_ps(edgeFunctionFour(t.b, t.c, px, py), area),
                       _mm_div_ps(edgeFunctionFour(t.c, t.a, px, py), area),
                       _mm_div_ps(edgeFunctionFour(t.a, t.b, px, py), area)};
  const ScreenVertex& a = t.a;
  const ScreenVertex& b = t.b;
  const ScreenVertex& c = t.c;
  const __m128 inverseW = interpolateFour(l, a.inverseW, b.inverseW, c.inverseW);
  alignas(16) float attributes[3][4];
  for (int i = 0; i < 3; ++i) {
    _mm_store_ps(attributes[i],
                 _mm_div_ps(interpolateFour(l, a.attributesOverW[i], b.attributesOverW[i],
                                            c.attributesOverW[i]),
                            inverseW));
  }
  writeFourFragments(t, x, y, attributes, images);
}

}  // namespace

void meshPass(const RenderTransforms& transforms, int32_t width, int32_t height,
              const std::vector<MeshDraw>& draws, FrameImages& images) {
  images.width = width;
  images.height = height;
  const std::size_t pixels = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  images.frame.resize(pixels * 4);
  const unsigned char clearTexel[4] = {255, 255, 0, 255};
  fillRepeated(images.frame.data(), pixels, clearTexel, sizeof(clearTexel));
  images.depth.resize(pixels);
  const float clearDepth = 1.0f;
  fillRepeated(images.depth.data(), pixels, &clearDepth, sizeof(clearDepth));
  images.owners.resize(pixels);
  const int32_t noOwner = -1;
  fillRepeated(images.owners.data(), pixels, &noOwner, sizeof(noOwner));
  if (images.keepTexCoords) {
    images.texCoords.assign(2 * pixels, std::numeric_limits<float>::quiet_NaN());
  } else {
    images.texCoords.clear();
  }
  // Depth first, over every triangle in draw order; then each pixel is shaded once, by the
  // last fragment that passed the depth test there. That is the frame drawing and shading
  // every fragment in order gives, without shading the fragments later ones overwrite.
  std::vector<ScreenTriangle> triangles;
  std::size_t cornerCount = 0;
  for (const MeshDraw& draw : draws) {
    if (draw.positions != nullptr && draw.texCoords != nullptr) {
      cornerCount += std::min(draw.positions->size() / 3, draw.texCoords->size() / 2);
    }
  }
  triangles.reserve(cornerCount / 3 + 16);  // clipping may add a few
  std::vector<ClipVertex> polygon;
  std::vector<ClipVertex> scratch;
  // Bounds the depth walk's work whatever the mesh: many triangles covering the whole frame
  // cost pixels times triangles.
  const int64_t fragmentBudget =
      kMaxFragmentsPerPixel * static_cast<int64_t>(pixels) + kMinFragmentBudget;
  int64_t fragments = 0;
  images.overBudget = false;
  for (const MeshDraw& draw : draws) {
    if (images.overBudget) break;
    if (draw.positions == nullptr || draw.texCoords == nullptr || draw.colour == nullptr ||
        draw.mask == nullptr) {
      continue;
    }
    const std::vector<float>& p = *draw.positions;
    const std::vector<float>& t = *draw.texCoords;
    const std::size_t corners = std::min(p.size() / 3, t.size() / 2);
    if (corners < 3) continue;
    const float uniformMask = uniformMaskValue(*draw.mask);
    for (std::size_t first = 0; first + 3 <= corners && !images.overBudget; first += 3) {
      polygon.clear();
      for (std::size_t k = first; k < first + 3; ++k) {
        const TooN::Vector<4, float> position = TooN::makeVector(p[3 * k], p[3 * k + 1], p[3 * k + 2], 1.0f);
        polygon.push_back({transforms.modelViewProjection * position,
                           TooN::makeVector(t[2 * k], t[2 * k + 1],
                                            transforms.linearDepthRow * position)});
      }
      clipPolygon(polygon, nearDistance, scratch);
      if (polygon.size() >= 3) clipPolygon(polygon, farDistance, scratch);
      if (polygon.size() < 3) continue;
      std::array<ScreenVertex, 9> screen;
      const std::size_t count = std::min<std::size_t>(polygon.size(), screen.size());
      bool usable = true;
      for (std::size_t k = 0; k < count; ++k) {
        const ClipVertex& v = polygon[k];
        if (!(v.clip[3] > 0.0f)) usable = false;
        const float inverseW = 1.0f / v.clip[3];
        screen[k] = {(v.clip[0] * inverseW + 1.0f) * 0.5f * static_cast<float>(width),
                     (1.0f - v.clip[1] * inverseW) * 0.5f * static_cast<float>(height),
                     v.clip[2] * inverseW, inverseW, v.attributes * inverseW};
      }
      if (!usable) continue;
      for (std::size_t k = 1; k + 1 < count; ++k) {
        if (triangles.size() >= static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) break;
        ScreenTriangle triangle;
        if (!screenTriangle(screen[0], screen[k], screen[k + 1], draw, triangle)) continue;
        triangle.uniformMask = uniformMask;
        triangles.push_back(triangle);
        fragments +=
            rasteriseDepth(triangles.back(), static_cast<int32_t>(triangles.size() - 1), images);
        if (fragments > fragmentBudget) {
          images.overBudget = true;
          break;
        }
      }
    }
  }
  // Runs of four pixels of one owner are interpolated together.
  for (int32_t y = 0; y < height; ++y) {
    const int32_t* const ownerRow = images.owners.data() + static_cast<std::size_t>(y) * width;
    for (int32_t x = 0; x < width;) {
      const int32_t owner = ownerRow[x];
      if (owner < 0) {
        ++x;
        continue;
      }
      const ScreenTriangle& triangle = triangles[static_cast<std::size_t>(owner)];
      if (x + 4 <= width && ownerRow[x + 1] == owner && ownerRow[x + 2] == owner &&
          ownerRow[x + 3] == owner) {
        shadeFourPixels(triangle, x, y, images);
        x += 4;
      } else {
        shadePixel(triangle, x, y, images);
        ++x;
      }
    }
  }
}

namespace {

struct Point3 {
  float x, y, z;
};

// ((0 + x x) + y y) + z z, the summation order of the vector dot product.
inline float squaredLength(const Point3& v) {
  float sum = 0.0f;
  sum += v.x * v.x;
  sum += v.y * v.y;
  sum += v.z * v.z;
  return sum;
}

}  // namespace

void gradientPixel(const FrameImages& images, const GradientParameters& parameters, int32_t x,
                   int32_t y, unsigned char out[4]) {
  constexpr float kBackground = -2.0158103f;
  constexpr float kGreyScale = 2.0158103f;
  float values[5][5];
  float depths[5][5];
  bool allMasked = true;
  for (int row = 0; row < 5; ++row) {
    const int32_t cy = std::clamp(y + row - 2, 0, images.height - 1);
    const unsigned char* const line = &images.frame[static_cast<std::size_t>(cy) * images.width * 4];
    for (int column = 0; column < 5; ++column) {
      const int32_t cx = std::clamp(x + column - 2, 0, images.width - 1);
      const unsigned char* pixel = line + static_cast<std::size_t>(cx) * 4;
      const float r = kByteUnit[pixel[0]];
      const float g = kByteUnit[pixel[1]];
      const float b = kByteUnit[pixel[2]];
      const float depth = r + g / 255.0f;
      depths[row][column] = depth;
      values[row][column] =
          depth >= 1.0f ? kBackground : kGreyScale * (b >= 0.5f ? b - 0.5f : b);
      if (!(b > 0.5f)) allMasked = false;
    }
  }

  // Texture gradient: k(i, j) by the offsets along and across the derivative.
  const float k[3][3] = {{0.0f, 0.0f, 0.0f},
                         {0.2324612f, 0.1574259f, 0.0320808f},
                         {0.1477037f, 0.100027f, 0.0203839f}};
  float gx = 0.0f;
  float gy = 0.0f;
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 5; ++column) {
      const int dx = column - 2;
      const int dy = row - 2;
      const float sx = static_cast<float>((dx > 0) - (dx < 0));
      const float sy = static_cast<float>((dy > 0) - (dy < 0));
      gx += sx * k[std::abs(dx)][std::abs(dy)] * values[row][column];
      gy += -sy * k[std::abs(dy)][std::abs(dx)] * values[row][column];
    }
  }
  if (allMasked) gx = gy = 0.0f;
  const float textureMagnitude = std::sqrt(gx * gx + gy * gy);
  float directionX = 0.0f;
  float directionY = 0.0f;
  bool edge = false;
  if (textureMagnitude > parameters.gradThreshold) {
    edge = true;
    directionX = gx / (textureMagnitude + 1e-6f);
    directionY = gy / (textureMagnitude + 1e-6f);
  } else {
    // Geometric gradient from the cell normals of the camera-space points.
    const float width = static_cast<float>(images.width);
    const float height = static_cast<float>(images.height);
    Point3 points[5][5];
    for (int row = 0; row < 5; ++row) {
      const float ny = 2.0f * (static_cast<float>(y + row - 2) + 0.5f) / height - 1.0f;
      for (int column = 0; column < 5; ++column) {
        const float z = parameters.nearPlane +
                        (parameters.farPlane - parameters.nearPlane) * depths[row][column];
        const float nx = 2.0f * (static_cast<float>(x + column - 2) + 0.5f) / width - 1.0f;
        points[row][column] = {nx * parameters.xProjection * z, ny * parameters.yProjection * z, z};
      }
    }
    const auto weight = [](float a, float b) {
      const float fa = std::fabs(a);
      const float fb = std::fabs(b);
      if (fa == 1.5f) return fb == 0.5f ? 0.4159791f : 0.0341456f;
      return fb == 0.5f ? 0.0460918f : 0.0037834f;
    };
    Point3 sumX = {0.0f, 0.0f, 0.0f};
    Point3 sumY = {0.0f, 0.0f, 0.0f};
    for (int row = 0; row < 4; ++row) {
      for (int column = 0; column < 4; ++column) {
        const Point3& tl = points[row][column];
        const Point3& tr = points[row][column + 1];
        const Point3& bl = points[row + 1][column];
        const Point3& br = points[row + 1][column + 1];
        // normal = (br - tl) x (bl - tr), made unit.
        const Point3 d1 = {br.x - tl.x, br.y - tl.y, br.z - tl.z};
        const Point3 d2 = {bl.x - tr.x, bl.y - tr.y, bl.z - tr.z};
        Point3 normal = {d1.y * d2.z - d1.z * d2.y, d1.z * d2.x - d1.x * d2.z,
                         d1.x * d2.y - d1.y * d2.x};
        const float length = std::sqrt(squaredLength(normal));
        normal = {normal.x / length, normal.y / length, normal.z / length};
        const float cx = static_cast<float>(column) - 1.5f;
        const float cy = static_cast<float>(row) - 1.5f;
        const float signX = cx > 0.0f ? 1.0f : -1.0f;
        const float signY = cy > 0.0f ? 1.0f : -1.0f;
        const float wx = -signX * weight(cx, cy);
        const float wy = signY * weight(cy, cx);
        sumX = {sumX.x + wx * normal.x, sumX.y + wx * normal.y, sumX.z + wx * normal.z};
        sumY = {sumY.x + wy * normal.x, sumY.y + wy * normal.y, sumY.z + wy * normal.z};
      }
    }
    const auto signedLength = [](const Point3& v) {
      const float length = std::sqrt(squaredLength(v));
      return v.z > 0.0f ? length : (v.z < 0.0f ? -length : 0.0f);
    };
    const float geometricX = signedLength(sumX);
    const float geometricY = signedLength(sumY);
    const float magnitude = 0.707107f * std::sqrt(geometricX * geometricX + geometricY * geometricY);
    if (magnitude > 0.25f) {
      edge = true;
      directionX = geometricX / (magnitude + 1e-6f);
      directionY = geometricY / (magnitude + 1e-6f);
    }
  }
  if (!edge) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 255;
    return;
  }
  out[0] = 255;
  out[1] = unorm8(0.5f + 0.5f * directionX);
  out[2] = unorm8(0.5f + 0.5f * directionY);
  out[3] = 255;
}

void gradientPass(const FrameImages& images, const GradientParameters& parameters,
                  std::vector<unsigned char>& gradient) {
  gradient.resize(static_cast<std::size_t>(images.width) * images.height * 4);
  for (int32_t y = 0; y < images.height; ++y) {
    for (int32_t x = 0; x < images.width; ++x) {
      gradientPixel(images, parameters, x, y,
                    &gradient[(static_cast<std::size_t>(y) * images.width + x) * 4]);
    }
  }
}

namespace {

// The RGBA8 texel of a width x height image at texture coordinates (u, v), point sampled
// with clamping.
const unsigned char* pointSample(const std::vector<unsigned char>& image, int32_t width,
                                 int32_t height, float u, float v) {
  const int32_t x = std::clamp(clampedIndex(std::floor(u * static_cast<float>(width))), 0,
                               width - 1);
  const int32_t y = std::clamp(clampedIndex(std::floor(v * static_cast<float>(height))),
                               0, height - 1);
  return &image[(static_cast<std::size_t>(y) * width + x) * 4];
}

bool gradientEdge(const unsigned char* g) { return g[0] / 255.0f > 0.5f; }

TooN::Vector<2, float> gradientDirection(const unsigned char* g) {
  return TooN::makeVector(2.0f * (g[1] / 255.0f - 0.5f), 2.0f * (g[2] / 255.0f - 0.5f));
}

// The gradient texel at a pixel: from a full image, or computed once on demand.
class GradientReader {
 public:
  GradientReader(const std::vector<unsigned char>& image) : image_(&image) {}
  GradientReader(const FrameImages& frame, const GradientParameters& parameters)
      : frame_(&frame), parameters_(parameters) {
    const std::size_t pixels = static_cast<std::size_t>(frame.width) * frame.height;
    memo_.assign(pixels * 4, 0);
    known_.assign(pixels, false);
  }
  const unsigned char* at(int32_t x, int32_t y, int32_t width) {
    const std::size_t pixel = static_cast<std::size_t>(y) * width + x;
    if (image_ != nullptr) return &(*image_)[pixel * 4];
    if (!known_[pixel]) {
      gradientPixel(*frame_, parameters_, x, y, &memo_[pixel * 4]);
      known_[pixel] = true;
    }
    return &memo_[pixel * 4];
  }

 private:
  const std::vector<unsigned char>* image_ = nullptr;
  const FrameImages* frame_ = nullptr;
  GradientParameters parameters_;
  std::vector<unsigned char> memo_;
  std::vector<bool> known_;
};

bool edgeVisible(const FrameImages& images, GradientReader& gradient,
                 const RenderTransforms& transforms, const TooN::Vector<3, float>& p,
                 const TooN::Vector<3, float>& o, float tolerance) {
  const TooN::Matrix<4, 4, float>& vp = transforms.visibilityProjection;
  const TooN::Vector<4, float> clip = vp * TooN::makeVector(p[0], p[1], p[2], 1.0f);
  const TooN::Vector<3, float> second = p + o;
  const TooN::Vector<4, float> clipQ = vp * TooN::makeVector(second[0], second[1], second[2], 1.0f);
  if (!(clip[3] > 0.0f) || !(clipQ[3] > 0.0f)) return false;
  const TooN::Vector<2, float> np = TooN::makeVector(clip[0] / clip[3], clip[1] / clip[3]);
  const TooN::Vector<2, float> nq = TooN::makeVector(clipQ[0] / clipQ[3], clipQ[1] / clipQ[3]);
  const float depth = clip[2];
  const float width = static_cast<float>(images.width);
  const float height = static_cast<float>(images.height);
  const float px = 1.0f / width;
  const float py = 1.0f / height;
  const float su = (np[0] + 1.0f) / 2.0f;
  const float sv = 1.0f - (np[1] + 1.0f) / 2.0f;

  bool depthPasses = false;
  const float offsets[5][2] = {{0, 0}, {px, 0}, {-px, 0}, {0, py}, {0, -py}};
  for (const auto& offset : offsets) {
    const unsigned char* f =
        pointSample(images.frame, images.width, images.height, su + offset[0], sv + offset[1]);
    const float read = f[0] / 255.0f + f[1] / 255.0f / 255.0f;
    if (std::fabs(read - depth) < tolerance) depthPasses = true;
  }
  if (!depthPasses) return false;

  const TooN::Vector<2, float> difference = nq - np;
  const float length = std::sqrt(difference * difference);
  if (!(length > 0.001f)) return false;
  const TooN::Vector<2, float> t = difference / length;
  const TooN::Vector<2, float> m = TooN::makeVector(t[1], -t[0]);
  // The read at s + k d, offsets per axis in pixels, y up in the offset.
  const auto readAt = [&](const TooN::Vector<2, float>& d, float k) {
    const float u = (np[0] + 1.0f) / 2.0f + k * d[0] * px;
    const float v = 1.0f - ((np[1] + 1.0f) / 2.0f + k * d[1] * py);
    const int32_t x = std::clamp(clampedIndex(std::floor(u * width)), 0, images.width - 1);
    const int32_t y = std::clamp(clampedIndex(std::floor(v * height)), 0, images.height - 1);
    return gradient.at(x, y, images.width);
  };

  TooN::Vector<2, float> mean = TooN::Zeros;
  for (const float k : {0.0f, 1.5f, -1.5f, 4.0f, -4.0f}) {
    const unsigned char* g = readAt(t, k);
    if (gradientEdge(g)) mean += gradientDirection(g);
  }
  mean /= 5.0f;
  if (!(std::fabs(m * mean) > 0.9238795f)) return false;

  const auto parallelEdgeOn = [&](float side) {
    for (const float k : {3.0f, 4.42f, 5.84f}) {
      const unsigned char* g = readAt(m, side * k);
      if (gradientEdge(g) && std::fabs(m * gradientDirection(g)) > 0.8191521f) return true;
    }
    return false;
  };
  return !(parallelEdgeOn(1.0f) && parallelEdgeOn(-1.0f));
}

}  // namespace

namespace {

void runVisibilityPass(const FrameImages& images, GradientReader& gradient,
                       const RenderTransforms& transforms, const EdgeTextures& edges,
                       float depthTolerance, std::vector<unsigned char>& verdicts) {
  const std::size_t rowBytes = static_cast<std::size_t>(kTextureRowWidth) * 4;
  verdicts.resize(rowBytes * static_cast<std::size_t>(edges.rows));
  for (std::size_t i = 0; i < verdicts.size(); i += 4) {
    verdicts[i] = 255;
    verdicts[i + 1] = 0;
    verdicts[i + 2] = 0;
    verdicts[i + 3] = 255;
  }
  if (edges.positionTexels == nullptr || edges.orientationTexels == nullptr ||
      images.width <= 0 || images.height <= 0) {
    return;
  }
  const std::size_t needed = rowBytes * static_cast<std::size_t>(edges.rows);
  if (edges.positionTexels->size() < needed || edges.orientationTexels->size() < needed) return;
  const float tolerance = depthTolerance / 1.1f;
  for (int32_t row = 0; row < edges.rows; ++row) {
    for (int32_t column = 0; column < kEdgesPerRow; ++column) {
      const std::size_t first = static_cast<std::size_t>(row) * rowBytes + 3 * column * 4;
      TooN::Vector<3, float> p;
      TooN::Vector<3, float> o;
      for (int axis = 0; axis < 3; ++axis) {
        p[axis] = decodeTexel(&(*edges.positionTexels)[first + 4 * axis], edges.maxPointCoord);
        o[axis] = decodeTexel(&(*edges.orientationTexels)[first + 4 * axis], 1.0f);
      }
      const bool visible = edgeVisible(images, gradient, transforms, p, o, tolerance);
      unsigned char* out = &verdicts[static_cast<std::size_t>(row) * rowBytes + column * 4];
      const unsigned char value = visible ? 255 : 0;
      out[0] = out[1] = out[2] = out[3] = value;
    }
  }
}

}  // namespace

void visibilityPass(const FrameImages& images, const std::vector<unsigned char>& gradient,
                    const RenderTransforms& transforms, const EdgeTextures& edges,
                    float depthTolerance, std::vector<unsigned char>& verdicts) {
  if (gradient.size() < static_cast<std::size_t>(std::max(images.width, 0)) * std::max(images.height, 0) * 4) {
    verdicts.assign(static_cast<std::size_t>(kTextureRowWidth) * 4 * std::max(edges.rows, 1), 0);
    return;
  }
  GradientReader reader(gradient);
  runVisibilityPass(images, reader, transforms, edges, depthTolerance, verdicts);
}

void visibilityPass(const FrameImages& images, const GradientParameters& parameters,
                    const RenderTransforms& transforms, const EdgeTextures& edges,
                    float depthTolerance, std::vector<unsigned char>& verdicts) {
  GradientReader reader(images, parameters);
  runVisibilityPass(images, reader, transforms, edges, depthTolerance, verdicts);
}

void readVerdicts(const std::vector<unsigned char>& verdictImage, int64_t edgeCount,
                  std::vector<bool>& bits) {
  bits.assign(static_cast<std::size_t>(std::max<int64_t>(edgeCount, 0)), false);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    const std::size_t row = i / kEdgesPerRow;
    const std::size_t column = i % kEdgesPerRow;
    const std::size_t byte = (row * kTextureRowWidth + column) * 4;
    bits[i] = byte < verdictImage.size() && verdictImage[byte] != 0;
  }
}

}  // namespace velmar::edge_render
