#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/map/edge_tracking_point.h"
#include "engine/map/mesh.h"

namespace velmar {

// The building blocks of the offscreen edge renderer, as free functions over plain buffers so
// that each can be run and inspected alone: the edge textures (three RGBA8 texels per edge,
// 340 edges per row of 1020 texels), the clip range and projection of one render, and the
// read-back of the verdict image. Plain values; no state of their own.
namespace edge_render {

constexpr int kTextureRowWidth = 1020;  // texels per row of the edge textures
constexpr int kEdgesPerRow = kTextureRowWidth / 3;

// Rows of the edge textures for n edges: n div 340 + 1 (a full extra row when 3n is a
// multiple of 1020; one row for no edges).
int32_t textureRows(int64_t edgeCount);

// The four bytes of a value with scale b: R = floor(f) for f = |a| / b x 255, G and B from the
// successive fractions x 255, A = 255 when the sign bit is set (-0.0 included). The magnitude
// is clamped to the scale, so R never overflows.
void encodeTexel(float value, float scale, unsigned char texel[4]);
// What the visibility pass reads back from a texel: (R + G/255 + B/65025) x scale x (1 - 2A),
// each channel taken as byte / 255.
float decodeTexel(const unsigned char texel[4], float scale);

// The scale of the position encoding: the largest of the mesh's maxCoordValue and the largest
// absolute coordinate of the edge samples; 1 when both are 0 (or not finite).
float positionScale(const Mesh* mesh, const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges);

// The two edge textures, 4 x 1020 x rows bytes each: edge k's worldPos (scale `scale`) and
// worldLineDirection (scale 1) in texels 3k .. 3k + 2; texels past the last edge are zero.
void encodeEdgeTexels(const std::vector<std::shared_ptr<EdgeTrackingPoint>>& edges, float scale,
                      std::vector<unsigned char>& positionTexels,
                      std::vector<unsigned char>& orientationTexels);

// The bounding sphere the clip range is built around: the mesh's stored one when its radius
// is positive and finite, else one computed from the vertices by Mesh::updateScale's rule
// (the mesh is not changed). False when neither gives a positive, finite radius.
bool boundingSphere(const Mesh& mesh, TooN::Vector<3, float>& centre, float& radius);

// Near and far planes around the sphere seen at the pose: z -/+ 1.05 radius for the centre's
// depth z; a near plane below 0.001 radius is raised to it and the far plane grown by the same
// amount. False when the range is not finite or empty.
bool clipRange(const TooN::SE3<float>& pose, const TooN::Vector<3, float>& centre, float radius,
               float& nearPlane, float& farPlane);

// The projection of an image width x height with the horizontal field of view (degrees):
// the window spans width x height pixels around the optical axis at column width div 2 and
// row height - height div 2 (the window's y runs up), equal focal lengths hw / tan(fov / 2),
// z mapped to [0, 1] between near and far (w = camera z).
TooN::Matrix<4, 4, float> projection(int32_t width, int32_t height, float fieldOfView,
                                     float nearPlane, float farPlane);

// What one render hands to its passes: MVP = P MV, the linear-depth row L with
// L (x, y, z, 1) = (camera z - near) / (far - near), and MVP with its third row replaced by L.
struct RenderTransforms {
  TooN::Matrix<4, 4, float> modelViewProjection = TooN::Zeros;
  TooN::Vector<4, float> linearDepthRow = TooN::Zeros;
  TooN::Matrix<4, 4, float> visibilityProjection = TooN::Zeros;
  float nearPlane = 0.0f;
  float farPlane = 0.0f;
};

RenderTransforms renderTransforms(const TooN::SE3<float>& pose,
                                  const TooN::Matrix<4, 4, float>& projectionMatrix,
                                  float nearPlane, float farPlane);

// An RGBA8 texture (4 bytes per texel, rows packed) or an R8 mask, as the mesh pass samples
// them: colour bilinearly, the mask by point, both with clamping at the texel centres.
struct TextureImage {
  int32_t width = 0;
  int32_t height = 0;
  int32_t channels = 4;
  std::vector<unsigned char> texels;
};

// The colour texture of a mesh texture: its diffuse image (grey, RGB or RGBA, as RGBA texels;
// alpha 255 where it has none) when at least 1 x 1, else 8 x 8 of its diffuse colour
// (floor(c x 255), alpha 255).
TextureImage colourTexture(const Texture& texture);
// The ignore mask of a texture id: 255 where the layer is set, else 0; 8 x 8 zeros without one.
TextureImage maskTexture(const Layer<bool>* layer);

// One drawable sub-mesh: a triangle list of positions (3 floats per corner) and texture
// coordinates (2 floats per corner) with its colour texture and mask.
struct MeshDraw {
  const std::vector<float>* positions = nullptr;
  const std::vector<float>* texCoords = nullptr;
  const TextureImage* colour = nullptr;
  const TextureImage* mask = nullptr;
};

// The pass-1 images: an RGBA8 frame (R, G: linear depth z as floor(255 z) / 255 and the
// rest; B: 0.4960784 grey + 0.5 mask; A: 1) cleared to (1, 1, 0, 1), and the float depth
// buffer (z / w) cleared to 1. With keepTexCoords set, the pass also records the interpolated
// texture coordinates (u, v) of the fragment each pixel keeps (NaN where none), for inspection.
struct FrameImages {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<unsigned char> frame;
  std::vector<float> depth;
  bool keepTexCoords = false;
  std::vector<float> texCoords;  // 2 floats per pixel when keepTexCoords
  // Working image of the pass, kept to reuse its storage: per pixel, the triangle (counted
  // in draw order after clipping) whose fragment the pixel keeps, -1 where none.
  std::vector<int32_t> owners;
  // Set when the pass stopped drawing at its fragment budget: the frame is incomplete.
  bool overBudget = false;
};

// The mesh pass's work budget: triangle bounding-box pixels walked per frame, at most
// kMaxFragmentsPerPixel times the frame's pixels plus kMinFragmentBudget.
inline constexpr int64_t kMaxFragmentsPerPixel = 64;
inline constexpr int64_t kMinFragmentBudget = int64_t{1} << 20;

// Pass 1: rasterises the triangles of every draw in order with the modelViewProjection and
// linearDepthRow of the transforms: clipped to 0 <= z <= w, viewport x = (ndc.x + 1) / 2 W,
// y = (1 - ndc.y) / 2 H, pixel centres with the top-left fill rule, no culling, depth z / w
// interpolated linearly in screen space and tested less-or-equal (an equal later fragment
// wins), texture coordinates and linear depth interpolated perspective-correctly. Drawing
// stops, with overBudget set, once the triangles walked exceed the fragment budget.
void meshPass(const RenderTransforms& transforms, int32_t width, int32_t height,
              const std::vector<MeshDraw>& draws, FrameImages& images);

// What the gradient pass reads besides the frame: the clip range, (1 / P(0,0), 1 / P(1,1))
// of the projection (the second negative) and the texture-edge threshold.
struct GradientParameters {
  float nearPlane = 0.0f;
  float farPlane = 1.0f;
  float xProjection = 1.0f;
  float yProjection = -1.0f;
  float gradThreshold = 0.05f;
};

// Pass 2 at one pixel: the 5 x 5 window of the frame (point sampled, clamped) gives a texture
// gradient of the grey values (background -2.0158103, zero when every pixel is masked) and a
// geometric gradient of the 16 cell normals of the camera-space points; out = (1, 0.5 + 0.5
// dx, 0.5 + 0.5 dy, 1) for the texture edge or else the geometric edge (y up), else
// (0, 0, 0, 1), as bytes.
void gradientPixel(const FrameImages& images, const GradientParameters& parameters, int32_t x,
                   int32_t y, unsigned char out[4]);
// Pass 2 over the whole frame: width x height RGBA8 texels.
void gradientPass(const FrameImages& images, const GradientParameters& parameters,
                  std::vector<unsigned char>& gradient);

// What the visibility pass reads besides the images: the edge textures of encodeEdgeTexels,
// their scale and the renderer's depth tolerance (divided by 1.1 for the test).
struct EdgeTextures {
  const std::vector<unsigned char>* positionTexels = nullptr;
  const std::vector<unsigned char>* orientationTexels = nullptr;
  int32_t rows = 1;
  float maxPointCoord = 1.0f;
};

// Pass 3: one verdict texel per edge slot (columns 0..339 of every row; the rest keep the clear
// value (1, 0, 0, 1) and are never read) in a 1020 x rows RGBA8 image. An edge point is
// visible when its linear depth matches the frame at its pixel or one of the four neighbours
// (within depthTolerance / 1.1), the gradient image shows an edge along its projected
// direction (mean direction over 5 reads along it, |m . mean| > cos 22.5 degrees) and it is
// not squeezed between parallel edges (|m . dir| > cos 35 degrees at 3, 4.42 or 5.84 pixels)
// on both sides. A point or second point at or behind the camera (clip w <= 0), or a projected
// direction of at most 0.001 in normalised device units, is not visible.
void visibilityPass(const FrameImages& images, const std::vector<unsigned char>& gradient,
                    const RenderTransforms& transforms, const EdgeTextures& edges,
                    float depthTolerance, std::vector<unsigned char>& verdicts);
// The same with the gradient computed on demand at the pixels the pass reads (gradientPixel,
// memoised per call): the verdicts equal those over the full gradient image.
void visibilityPass(const FrameImages& images, const GradientParameters& parameters,
                    const RenderTransforms& transforms, const EdgeTextures& edges,
                    float depthTolerance, std::vector<unsigned char>& verdicts);

// Bits from a verdict image of 1020 x rows RGBA8 texels: bits resized to edgeCount, bit i set
// when byte 4i of the first 340 texels of each row (texel (i mod 340, i div 340)) is not zero.
void readVerdicts(const std::vector<unsigned char>& verdictImage, int64_t edgeCount,
                  std::vector<bool>& bits);

}  // namespace edge_render
}  // namespace velmar
