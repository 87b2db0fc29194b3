/*
 * Checks the arithmetic around the edge renderer's passes against small inputs whose results can
 * be worked out by hand. The edge texture tests follow an edge from its slot and byte encoding to
 * the verdict bit read back for it, so writer and reader have to agree on 340 edges per row. The
 * transform tests cover the sphere, the clip range and the projection, then the matrices combined
 * from them. Each test builds its own inputs and shares no state, so they can run in any order.
 */
#include "engine/objecttracking/edge_render_passes.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <random>
#include <vector>

namespace velmar {
namespace {

using namespace edge_render;

TEST(EdgeTexturesTest, RowsAndReadBackLayout) {
  struct Case {
    int64_t edges;
    int32_t rows;
  };
  // The counts sit on both sides of the row boundary: 339 div 340 + 1 = 1, but 340 div 340 + 1 =
  // 2, although 340 edges fill one row exactly.
  for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{339, 1}, Case{340, 2}, Case{341, 2},
                        Case{680, 3}}) {
    EXPECT_EQ(textureRows(c.edges), c.rows) << c.edges;
  }
  // 341 edges: texels 0..339 of row 0, then texel 0 of row 1; texels past 339 are not read.
  std::vector<unsigned char> verdicts(static_cast<std::size_t>(kTextureRowWidth) * 2 * 4, 0);
  verdicts[339 * 4] = 255;
  verdicts[340 * 4] = 255;  // computed, never read
  // Edge 340 maps to texel (340 mod 340, 340 div 340) = (0, 1), so its byte starts one full row of
  // 1020 texels in, not right after edge 339.
  verdicts[kTextureRowWidth * 4] = 255;
  verdicts[1 * 4 + 1] = 255;  // not the red channel
  std::vector<bool> bits;
  readVerdicts(verdicts, 341, bits);
  ASSERT_EQ(bits.size(), 341u);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    EXPECT_EQ(bits[i], i == 339 || i == 340) << i;
  }
  // The vector still holds 341 bits from the call before, so this also shows that old bits are
  // dropped.
  readVerdicts(verdicts, 0, bits);
  EXPECT_TRUE(bits.empty());
}

TEST(EdgeTexturesTest, TexelEncoding) {
  struct Case {
    const char* name;
    float value;
    float scale;
    unsigned char texel[4];
  };
  // For half the scale, f = 0.5 x 255 = 127.5 gives R = 127, and the remaining 0.5 x 255 gives 127
  // again for G and then B. The sign is kept apart in A, which is why -0.0 differs from 0.0.
  const Case cases[] = {
      {"zero", 0.0f, 2.0f, {0, 0, 0, 0}},
      {"negative zero", -0.0f, 2.0f, {0, 0, 0, 255}},
      {"the scale", 2.0f, 2.0f, {255, 0, 0, 0}},
      {"minus the scale", -1.0f, 1.0f, {255, 0, 0, 255}},
      {"beyond the scale is clamped", 3.5f, 2.0f, {255, 0, 0, 0}},
      {"half", 1.0f, 2.0f, {127, 127, 127, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char texel[4];
    encodeTexel(c.value, c.scale, texel);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(texel[i], c.texel[i]) << i;
  }
  std::mt19937 engine(9);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  for (const float scale : {1.0f, 0.15f, 37.0f}) {
    for (int trial = 0; trial < 1000; ++trial) {
      const float value = uniform(engine) * scale;
      unsigned char texel[4];
      encodeTexel(value, scale, texel);
      // The tolerance is one step of the G channel. Truncating after B loses less than 1/255 of
      // that, which leaves room for float rounding.
      EXPECT_NEAR(decodeTexel(texel, scale), value, scale / 65025.0f) << value;
    }
  }
}

TEST(EdgeTexturesTest, EdgesAreEncodedInTheirSlots) {
  std::vector<std::shared_ptr<EdgeTrackingPoint>> edges;
  // 341 is the smallest count that puts an edge in the second row; x grows with k so that a wrong
  // slot shows up as a wrong value.
  for (int k = 0; k < 341; ++k) {
    auto edge = std::make_shared<EdgeTrackingPoint>();
    edge->worldPos = TooN::makeVector(0.001f * k, -0.5f, 0.25f);
    edge->worldLineDirection = TooN::makeVector(0.0f, 0.01f, -0.01f);
    edges.push_back(edge);
  }
  Mesh mesh;
  mesh.meshScale.maxCoordValue = 0.3f;
  // A sample beyond the mesh's extent widens the scale.
  EXPECT_EQ(positionScale(&mesh, edges), 0.5f);
  // With no mesh and no samples the largest coordinate is 0; the fallback of 1 keeps the encoding
  // from dividing by zero.
  EXPECT_EQ(positionScale(nullptr, {}), 1.0f);
  std::vector<unsigned char> positions;
  std::vector<unsigned char> orientations;
  encodeEdgeTexels(edges, 0.5f, positions, orientations);
  ASSERT_EQ(positions.size(), static_cast<std::size_t>(kTextureRowWidth) * 2 * 4);
  // Edge 340 sits in texels 0..2 of row 1.
  const unsigned char* texel = &positions[kTextureRowWidth * 4];
  EXPECT_NEAR(decodeTexel(texel, 0.5f), 0.34f, 0.5f / 65025.0f);
  EXPECT_NEAR(decodeTexel(texel + 4, 0.5f), -0.5f, 0.5f / 65025.0f);
  // Edge 7 owns texels 21 to 23, and the third of them holds z.
  EXPECT_NEAR(decodeTexel(&orientations[(3 * 7 + 2) * 4], 1.0f), -0.01f, 1.0f / 65025.0f);
  // Edge 340 ends at texel 1022, so 1023 is the first unused one.
  EXPECT_EQ(positions[(3 * 341) * 4 + 3], 0);  // past the last edge
  EXPECT_EQ(positions[(3 * 341 - 2) * 4 + 3], 255);  // y of the last edge is negative
}

TEST(RenderTransformsTest, ClipRangeAroundTheSphere) {
  const TooN::SE3<float> identity;
  float nearPlane = 0.0f;
  float farPlane = 0.0f;
  ASSERT_TRUE(clipRange(identity, TooN::makeVector(0.0f, 0.0f, 10.0f), 2.0f, nearPlane, farPlane));
  EXPECT_FLOAT_EQ(nearPlane, 7.9f);
  EXPECT_FLOAT_EQ(farPlane, 12.1f);
  // The centre half a radius in front: near raised to 0.001 radius, far grown by as much.
  ASSERT_TRUE(clipRange(identity, TooN::makeVector(0.0f, 0.0f, 1.0f), 2.0f, nearPlane, farPlane));
  EXPECT_FLOAT_EQ(nearPlane, 0.002f);
  // The unclamped near plane is 1 - 2.1 = -1.1. Raising it to 0.002 is a shift of 1.102, which
  // moves the far plane from 3.1 to 4.202.
  EXPECT_FLOAT_EQ(farPlane, 1.0f + 2.1f + (0.002f - (1.0f - 2.1f)));
  // A zero radius puts both planes at depth 1, an empty range.
  EXPECT_FALSE(clipRange(identity, TooN::makeVector(0.0f, 0.0f, 1.0f), 0.0f, nearPlane, farPlane));

  // A mesh read without its extent takes the sphere from its vertices, unchanged itself.
  Mesh mesh;
  Vertex a;
  a.position = TooN::makeVector(1.0f, 2.0f, 3.0f);
  Vertex b;
  b.position = TooN::makeVector(-3.0f, 0.0f, 1.0f);
  mesh.vertices = {a, b};
  TooN::Vector<3, float> centre;
  float radius = 0.0f;
  ASSERT_TRUE(boundingSphere(mesh, centre, radius));
  // The centre is midway between the two vertices, each of which lies (2, 1, 1) away from it in
  // absolute terms, hence the radius sqrt(4 + 1 + 1).
  EXPECT_EQ(centre, TooN::makeVector(-1.0f, 1.0f, 2.0f));
  EXPECT_FLOAT_EQ(radius, std::sqrt(6.0f));
  EXPECT_EQ(mesh.meshScale.bSphereRadius, 0.0f);
  EXPECT_FALSE(boundingSphere(Mesh(), centre, radius));
}

TEST(RenderTransformsTest, ProjectionWindowAndLinearDepth) {
  // An even and an odd width share the axis column 320, so the integer halving is exercised; the
  // odd height puts the axis on row 481 - 240 = 241.
  for (const int width : {640, 641}) {
    SCOPED_TRACE(width);
    const int height = 481;
    const float fov = 60.0f;
    const TooN::Matrix<4, 4, float> p = projection(width, height, fov, 0.5f, 4.0f);
    // Repeats the mesh pass's viewport mapping: divide by w, then flip y because image rows run
    // down.
    const auto pixelOf = [&](const TooN::Vector<3, float>& camera, float& x, float& y, float& z) {
      const TooN::Vector<4, float> clip = p * TooN::makeVector(camera[0], camera[1], camera[2], 1.0f);
      x = (clip[0] / clip[3] + 1.0f) * 0.5f * static_cast<float>(width);
      y = (1.0f - clip[1] / clip[3]) * 0.5f * static_cast<float>(height);
      z = clip[2] / clip[3];
    };
    // The optical axis lands on column width div 2 and, the window's y running up, on row
    // height - height div 2; the focal length is hw / tan(fov / 2) on both axes.
    float x, y, z;
    pixelOf(TooN::makeVector(0.0f, 0.0f, 2.0f), x, y, z);
    EXPECT_NEAR(x, static_cast<float>(width / 2), 1e-3f);
    EXPECT_NEAR(y, static_cast<float>(height - height / 2), 1e-3f);
    const float focal = static_cast<float>(width / 2) / std::tan(fov * 3.14159265f / 360.0f);
    pixelOf(TooN::makeVector(0.3f, 0.2f, 2.0f), x, y, z);
    // The point's x / z is 0.3 / 2 = 0.15 and the focal length is 320 / tan(30 degrees), about
    // 554.3, so it lands some 83 pixels right of the axis.
    EXPECT_NEAR(x, static_cast<float>(width / 2) + focal * 0.15f, 2e-3f);
    EXPECT_NEAR(y, static_cast<float>(height - height / 2) + focal * 0.1f, 2e-3f);
    pixelOf(TooN::makeVector(0.0f, 0.0f, 0.5f), x, y, z);
    EXPECT_NEAR(z, 0.0f, 1e-6f);
    pixelOf(TooN::makeVector(0.0f, 0.0f, 4.0f), x, y, z);
    EXPECT_NEAR(z, 1.0f, 1e-6f);
  }

  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.2f, -0.1f, 0.3f)),
                              TooN::makeVector(0.1f, 0.0f, 3.0f));
  const RenderTransforms transforms =
      renderTransforms(pose, projection(640, 480, 60.0f, 2.0f, 4.0f), 2.0f, 4.0f);
  const TooN::Vector<3, float> point = TooN::makeVector(0.3f, -0.4f, 0.5f);
  const TooN::Vector<4, float> homogeneous = TooN::makeVector(point[0], point[1], point[2], 1.0f);
  const float cameraZ = (pose * point)[2];
  EXPECT_NEAR(transforms.linearDepthRow * homogeneous, (cameraZ - 2.0f) / 2.0f, 1e-6f);
  const TooN::Vector<4, float> clip = transforms.visibilityProjection * homogeneous;
  // This component is already the linear depth and must not be divided by w, unlike the z / w that
  // the projection test above reads.
  EXPECT_NEAR(clip[2], (cameraZ - 2.0f) / 2.0f, 1e-6f);
  EXPECT_NEAR(clip[3], cameraZ, 1e-6f);
  // Compared exactly, since only the third row may differ between the two matrices.
  EXPECT_EQ(clip[0], (transforms.modelViewProjection * homogeneous)[0]);
}

}  // namespace
}  // namespace velmar
