/*
 * Checks that Point3D transforms with a perspective divide, indexes and does arithmetic as
 * expected, and that a Unit starts at zero and keeps its subclass behind a base pointer.
 */
#include "sdk/core/types/point_3d.h"

#include <gtest/gtest.h>

#include <memory>

#include "sdk/core/types/matrix4.h"
#include "sdk/core/types/unit.h"

namespace zentavio::sdk {
namespace {

TEST(Point3DTest, TransformAppliesTheMatrixAndDividesByW) {
  Matrix4 rotation;
  rotation.rotateZ(90.0f);
  Point3D<float> p(1.0f, 0.0f, 0.0f);
  p.transform(rotation);
  // A tolerance is needed because the sine and cosine of 90 degrees are rounded in single
  // precision.
  EXPECT_NEAR(p.x, 0.0f, 1e-6f);
  EXPECT_NEAR(p.y, 1.0f, 1e-6f);
  EXPECT_NEAR(p.z, 0.0f, 1e-6f);

  // Last row (0, 0, 0, 2): w is 2 for every point, so the point halves.
  Matrix4 halving;
  halving.elementAt(15) = 2.0f;
  Point3D<float> q(3.0f, -5.0f, 7.0f);
  q.transform(halving);
  EXPECT_EQ(q, Point3D<float>(1.5f, -2.5f, 3.5f));

  // Translation moves the point; a w that depends on x divides by it.
  Matrix4 projective;
  projective.translate(1.0f, 2.0f, 3.0f);
  projective.elementAt(3) = 1.0f;  // w = x + 1
  Point3D<float> r(1.0f, 0.0f, 0.0f);
  // At x = 1 the divisor is 2, so the translated (2, 2, 3) becomes (1, 1, 1.5).
  r.transform(projective);
  EXPECT_EQ(r, Point3D<float>(1.0f, 1.0f, 1.5f));
}

TEST(Point3DTest, IndexArithmeticAndComparison) {
  Point3D<float> p(1.0f, 2.0f, 3.0f);
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 2.0f);
  EXPECT_EQ(p[2], 3.0f);
  EXPECT_EQ(p[5], 3.0f);
  EXPECT_EQ(p[-1], 3.0f);
  // Index 7 falls through to z and yields a reference, so this write turns z from 3 into 9 for the
  // checks below.
  p[7] = 9.0f;
  EXPECT_EQ(p.z, 9.0f);

  const Point3D<float> scaled = p * 2.0f;
  EXPECT_EQ(scaled, Point3D<float>(2.0f, 4.0f, 18.0f));
  EXPECT_EQ(p, Point3D<float>(1.0f, 2.0f, 9.0f));  // the product is a new point
  p += Point3D<float>(1.0f, 1.0f, 1.0f);
  EXPECT_EQ(p, Point3D<float>(2.0f, 3.0f, 10.0f));
  p -= Point3D<float>(2.0f, 3.0f, 10.0f);
  EXPECT_EQ(p, Point3D<float>());
}

TEST(UnitTest, MillimeterIsAUnitThatStartsAtZero) {
  Unit<int>::Millimeter height;
  EXPECT_EQ(height.getValue(), 0);
  std::unique_ptr<Unit<int>> unit = std::make_unique<Unit<int>::Millimeter>(180);
  EXPECT_EQ(unit->getValue(), 180);
  EXPECT_NE(dynamic_cast<Unit<int>::Millimeter*>(unit.get()), nullptr);
  // A plain Unit is not a Millimeter, so the cast yields null; the temporary pointer keeps its
  // object alive until the cast has run.
  EXPECT_EQ(dynamic_cast<Unit<int>::Millimeter*>(std::make_unique<Unit<int>>(5).get()), nullptr);
}

}  // namespace
}  // namespace zentavio::sdk
