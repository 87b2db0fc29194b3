/*
 * Checks the geometry adapters by writing a value, looking at the resulting Variant tree and
 * reading it back. Comparisons are exact where a float is merely widened and narrowed again, and
 * use a tolerance of 1e-6 where the rotation is recomputed by Gram-Schmidt. The pose tests
 * serialise samplePose and then edit the tree through members(), which is how scaled, skewed,
 * mirrored or missing parts reach deserializeSE3.
 */
#include "engine/foundation/serialization/variant_adapters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace {

TEST(VariantAdaptersTest, VectorsAreArraysOfDoublesExceptTheFloatForm) {
  const TooN::Vector<3, float> v = TooN::makeVector(1.5f, -2.0f, 0.25f);
  const Variant stored = fromVector3(v);
  ASSERT_EQ(stored.kind(), Variant::Kind::Array);
  // A null prototype marks a fixed-length array; ZipBinInputStream::readTree then takes the
  // array's own elements as templates.
  EXPECT_EQ(stored.elementPrototype(), nullptr);
  ASSERT_EQ(stored.asArray().size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stored.asArray()[i].kind(), Variant::Kind::Double);
    EXPECT_EQ(stored.asArray()[i].asDouble(), static_cast<double>(v[i]));
  }
  const TooN::Vector<3, float> back = deserializeVector3(stored);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(back[i], v[i]);

  // Each form must be read with its own reader: the other kind reads as zero.
  const TooN::Vector<3, float> wrongReader = toVector3(stored);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(wrongReader[i], 0.0f);
  const Variant floats = fromVector3F(v);
  EXPECT_EQ(floats.asArray()[0].kind(), Variant::Kind::Float);
  const TooN::Vector<3, float> fromFloats = toVector3(floats);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fromFloats[i], v[i]);
  EXPECT_EQ(deserializeVector3(floats)[0], 0.0f);
}

TEST(VariantAdaptersTest, MatricesAreRowMajorArraysOfRows) {
  TooN::Matrix<2, 6, float> m;
  for (int r = 0; r < 2; ++r) {
    // The value encodes its position, so m[1][5] is 15 and a transposed layout would show.
    for (int c = 0; c < 6; ++c) m[r][c] = static_cast<float>(10 * r + c);
  }
  const Variant stored = fromMatrix2x6(m);
  ASSERT_EQ(stored.asArray().size(), 2u);
  EXPECT_EQ(stored.asArray()[1].asArray()[5].asDouble(), 15.0);
  const TooN::Matrix<2, 6, float> back = toMatrix2x6(stored);
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 6; ++c) EXPECT_EQ(back[r][c], m[r][c]);
  }

  TooN::Matrix<4, 4, double> d = TooN::Identity;
  // 0.1 has no exact float form, so the expected value below is the nearest float widened to
  // double.
  d[0][1] = 0.1;
  const Variant narrowed = fromMatrix4x4(d);
  EXPECT_EQ(narrowed.asArray()[0].asArray()[1].asDouble(), 0.10000000149011612);
  TooN::Matrix<4, 4, double> read;
  toMatrix4x4(narrowed, read);
  EXPECT_EQ(read[0][1], 0.10000000149011612);
  EXPECT_EQ(read[3][3], 1.0);
}

TEST(VariantAdaptersTest, MalformedArraysReadAsZeros) {
  Variant shortArray = fromVector2(std::array<float, 2>{4.0f, 5.0f});
  // Elements 2 to 5 do not exist in the two-element array and come from the null fallback.
  const TooN::Vector<6, float> six = toVector6(shortArray);
  EXPECT_EQ(six[1], 5.0f);
  EXPECT_EQ(six[5], 0.0f);
  // A scalar has no elements, so the three rows are missing and the nine values are 0.
  const TooN::Matrix<3, 3, float> fromScalar = toMatrix3x3(Variant(2.0));
  EXPECT_EQ(fromScalar[2][2], 0.0f);
}

// SO3 takes the vector as axis times angle, here about 0.787 radians. The axis is not a coordinate
// axis, so swapped rows and columns would not go unnoticed.
TooN::SE3<float> samplePose() {
  return TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.3f, -0.2f, 0.7f)),
                          TooN::makeVector(1.0f, -2.0f, 3.5f));
}

TEST(VariantAdaptersTest, RigidTransformsRoundTripAndReorthonormalise) {
  const TooN::SE3<float> pose = samplePose();
  const Variant stored = serializeSE3(pose);
  ASSERT_EQ(stored.kind(), Variant::Kind::Compound);
  const TooN::SE3<float> back = deserializeSE3(stored);
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(back.get_translation()[r], pose.get_translation()[r], 1e-6f);
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(back.get_rotation().get_matrix()[r][c], pose.get_rotation().get_matrix()[r][c],
                  1e-6f);
    }
  }

  // A rotation stored scaled by 2 reads as the rotation itself.
  Variant scaled = serializeSE3(pose);
  // members() gives access to the tree itself, so this replaces the stored rotation in place.
  setMatrix3x3(scaled.members()["rotation"], pose.get_rotation().get_matrix() * 2.0f);
  const TooN::Matrix<3, 3, float> unscaled = deserializeSE3(scaled).get_rotation().get_matrix();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(unscaled[r][c], pose.get_rotation().get_matrix()[r][c], 1e-6f);
    }
  }

  // Skewed rows become orthonormal; the first row keeps its direction.
  TooN::Matrix<3, 3, float> skewed = TooN::Identity;
  // Normalising keeps the ratio of the components, 0.1 / 2 = 0.05, which the last check of this
  // test expects.
  skewed[0] = TooN::makeVector(2.0f, 0.1f, 0.0f);
  skewed[1] = TooN::makeVector(0.2f, 1.0f, 0.05f);
  Variant skewedPose = serializeSE3(pose);
  setMatrix3x3(skewedPose.members()["rotation"], skewed);
  const TooN::Matrix<3, 3, float> rotation = deserializeSE3(skewedPose).get_rotation().get_matrix();
  // A matrix times its transpose is the identity exactly when its rows are orthonormal.
  const TooN::Matrix<3, 3, float> product = rotation * rotation.T();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(product[r][c], r == c ? 1.0f : 0.0f, 1e-6f);
  }
  EXPECT_NEAR(rotation[0][1] / rotation[0][0], 0.05f, 1e-6f);
}

TEST(VariantAdaptersTest, RigidTransformReadRefusesMissingOrImproperMembers) {
  // Copies of a Variant share its members, so every case starts from a fresh compound.
  Variant noTranslation = serializeSE3(samplePose());
  noTranslation.members().erase("translation");
  EXPECT_THROW(deserializeSE3(noTranslation), std::out_of_range);
  Variant noRotation = serializeSE3(samplePose());
  noRotation.members().erase("rotation");
  EXPECT_THROW(deserializeSE3(noRotation), std::out_of_range);

  Variant reflection = serializeSE3(samplePose());
  TooN::Matrix<3, 3, float> mirror = TooN::Identity;
  // The rows stay orthonormal, so Gram-Schmidt leaves them as they are and the triple product is
  // -1: the handedness test must refuse it.
  mirror[2][2] = -1.0f;
  setMatrix3x3(reflection.members()["rotation"], mirror);
  EXPECT_THROW(deserializeSE3(reflection), std::invalid_argument);
  Variant degenerate = serializeSE3(samplePose());
  // Normalising a zero row gives NaN, so this case depends on the finiteness check.
  setMatrix3x3(degenerate.members()["rotation"], TooN::Zeros);
  EXPECT_THROW(deserializeSE3(degenerate), std::invalid_argument);
}

}  // namespace
