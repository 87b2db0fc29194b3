/*
 * Checks which model edge points visibilityPass reports as visible, using synthetic 64 x 64 images
 * in place of a rendered scene. The helpers paint a frame of one depth and a gradient image with
 * vertical lines, encode the edge points into texels, run the pass on them and unpack its output
 * into one bool per edge. Encoding and unpacking must use the same edge list and count, because
 * verdict i belongs to edge i. Identity transforms let most cases be stated in pixel columns, rows
 * and a linear depth; the last test uses a real projection instead.
 */
#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <memory>
#include <vector>

#include "engine/objecttracking/edge_render_passes.h"

namespace velmar {
namespace {

using namespace edge_render;

constexpr int kSize = 64;

// Transforms that take a position straight to normalised device coordinates (w = 1) with its
// z as linear depth.
RenderTransforms screenTransforms() {
  RenderTransforms transforms;
  transforms.modelViewProjection = TooN::Identity;
  transforms.linearDepthRow = TooN::makeVector(0.0f, 0.0f, 1.0f, 0.0f);
  transforms.visibilityProjection = TooN::Identity;
  return transforms;
}

// Converts a pixel position to normalised device coordinates, so pixel centres end in .5: column
// 32.5 gives 65 / 64 - 1 = 0.015625. The product with 2.0f comes first, which keeps the division
// by the integer kSize in floating point.
float ndcX(float column) { return 2.0f * column / kSize - 1.0f; }
// Rows count downwards while y points up, hence the flipped sign: row 0 gives 1 and row 64 gives
// -1.
float ndcY(float row) { return 1.0f - 2.0f * row / kSize; }

// A frame of uniform linear depth.
FrameImages uniformFrame(float depth) {
  FrameImages images;
  images.width = kSize;
  images.height = kSize;
  images.frame.resize(kSize * kSize * 4);
  // This plane stays at 0.5 whatever `depth` is, so cases that vary the frame's depth do so
  // through the packed bytes of `frame` alone.
  images.depth.assign(kSize * kSize, 0.5f);
  // The depth is split over two bytes: the whole part of 255 x depth, then the remainder in steps
  // of 1/255. For 0.5 the product is 127.5, so the bytes are 127 and 128. A depth of 1 still fits,
  // as 255 and 0.
  const float high = std::floor(255.0f * depth);
  for (int i = 0; i < kSize * kSize; ++i) {
    images.frame[4 * i] = static_cast<unsigned char>(high);
    images.frame[4 * i + 1] = static_cast<unsigned char>(std::lround((255.0f * depth - high) * 255.0f));
    images.frame[4 * i + 2] = 64;
    images.frame[4 * i + 3] = 255;
  }
  return images;
}

// A gradient image with vertical edge lines (direction (1, 0)) at the given columns.
std::vector<unsigned char> verticalLines(const std::vector<int>& columns) {
  std::vector<unsigned char> gradient(kSize * kSize * 4, 0);
  for (int i = 0; i < kSize * kSize; ++i) gradient[4 * i + 3] = 255;
  for (const int column : columns) {
    for (int row = 0; row < kSize; ++row) {
      // Columns must lie in 0 to 63. There is no bounds check, and column 64 would land on the
      // first pixel of the next row, or past the buffer on the last one.
      unsigned char* g = &gradient[(row * kSize + column) * 4];
      g[0] = 255;
      g[1] = 255;
      g[2] = 128;
    }
  }
  return gradient;
}

struct EdgePoint {
  float column, row, depth;
};

// Verdicts of vertical model edges (direction along the image's y) at the given points.
std::vector<bool> verdictsFor(const FrameImages& frame, const std::vector<unsigned char>& gradient,
                              const std::vector<EdgePoint>& points,
                              const RenderTransforms& transforms = screenTransforms()) {
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
  for (const EdgePoint& point : points) {
    auto edge = std::make_shared<EdgeTrackingPoint>();
    edge->worldPos = TooN::makeVector(ndcX(point.column), ndcY(point.row), point.depth);
    // In these coordinates a length of 0.05 is 0.05 x 64 / 2 = 1.6 pixels along y.
    edge->worldLineDirection = TooN::makeVector(0.0f, 0.05f, 0.0f);
    edges.push_back(edge);
  }
  std::vector<unsigned char> positions;
  std::vector<unsigned char> orientations;
  const float scale = 1.0f;
  encodeEdgeTexels(edges, scale, positions, orientations);
  // EdgeTextures receives pointers to the two byte vectors, so both must stay alive and unresized
  // until the pass has run.
  const EdgeTextures textures{&positions, &orientations,
                              textureRows(static_cast<int64_t>(edges.size())), scale};
  std::vector<unsigned char> verdicts;
  visibilityPass(frame, gradient, transforms, textures, 0.03f, verdicts);
  std::vector<bool> bits;
  readVerdicts(verdicts, static_cast<int64_t>(edges.size()), bits);
  return bits;
}

TEST(VisibilityPassTest, DepthDirectionAndParallelEdges) {
  struct Case {
    const char* name;
    // Compared with the point's 0.5 under the tolerance of 0.03: 0.52 differs by 0.02 and passes,
    // while 0.4 is nearer by 0.1 and hides the point.
    float frameDepth;
    std::vector<int> lines;
    bool visible;
  };
  // The edge point sits on column 32 (pixel centre 32.5) at linear depth 0.5.
  const Case cases[] = {
      {"on a rendered edge of its direction", 0.5f, {32}, true},
      {"occluded: the frame is nearer", 0.4f, {32}, false},
      {"depth within the tolerance", 0.52f, {32}, true},
      {"no rendered edge", 0.5f, {}, false},
      {"parallel edges 4 pixels away on both sides", 0.5f, {32, 28, 36}, false},
      {"a parallel edge on one side only", 0.5f, {32, 36}, true},
      {"parallel edges 3 pixels away on both sides", 0.5f, {32, 29, 35}, false},
      {"parallel edges 6 pixels away on both sides", 0.5f, {32, 26, 38}, false},
      {"parallel edges 7 pixels away on both sides", 0.5f, {32, 25, 39}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<bool> bits =
        verdictsFor(uniformFrame(c.frameDepth), verticalLines(c.lines), {{32.5f, 20.5f, 0.5f}});
    // Must stop the test before bits[0] is read from an empty vector.
    ASSERT_EQ(bits.size(), 1u);
    EXPECT_EQ(bits[0], c.visible);
  }
}

TEST(VisibilityPassTest, EachEdgeIsJudgedOnItsOwn) {
  // Two points of one edge one pixel apart: only the one on the rendered edge is visible.
  const std::vector<bool> bits =
      verdictsFor(uniformFrame(0.5f), verticalLines({32}),
                  {{32.5f, 20.5f, 0.5f}, {33.5f, 20.5f, 0.5f}, {32.5f, 40.5f, 0.5f}});
  // The third point lies 20 rows further down the same line, so its verdict also shows that a
  // hidden edge does not affect the one after it.
  EXPECT_EQ(bits, (std::vector<bool>{true, false, true}));
}

TEST(VisibilityPassTest, PointsBehindTheCameraAreHidden) {
  const TooN::Matrix<4, 4, float> p = projection(kSize, kSize, 60.0f, 0.5f, 2.0f);
  const RenderTransforms transforms = renderTransforms(TooN::SE3<float>(), p, 0.5f, 2.0f);
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edges(1, std::make_shared<EdgeTrackingPoint>());
  edges[0]->worldPos = TooN::makeVector(0.0f, 0.0f, -1.0f);
  edges[0]->worldLineDirection = TooN::makeVector(0.0f, 0.1f, 0.0f);
  std::vector<unsigned char> positions;
  std::vector<unsigned char> orientations;
  encodeEdgeTexels(edges, 1.0f, positions, orientations);
  // A frame whose depth matches the mirrored point, and an edge everywhere.
  std::vector<int> all;
  for (int column = 0; column < kSize; ++column) all.push_back(column);
  std::vector<unsigned char> verdicts;
  visibilityPass(uniformFrame(0.0f), verticalLines(all), transforms,
                 {&positions, &orientations, 1, 1.0f}, 100.0f, verdicts);
  std::vector<bool> bits;
  // The count has to be passed in, since the output holds more slots than there are edges.
  readVerdicts(verdicts, 1, bits);
  EXPECT_EQ(bits, std::vector<bool>{false});
  // Slots past the last edge keep the clear value.
  EXPECT_EQ(verdicts[400 * 4], 255);
}

}  // namespace
}  // namespace velmar
