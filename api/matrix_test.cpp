/*
 * Checks the public matrix as an application reaches it: the factory comes from the component
 * registry and the values are read through get_Values. The tests cover storage order, scaling in
 * place, the order of the factors in a product and default activation. The inputs are small whole
 * numbers, which floats hold exactly, so results are compared for equality without a tolerance.
 */
#include "api/matrix.h"

#include <gtest/gtest.h>

#include <array>

#include "api/component/module.h"

namespace zentavio::sdk::api {
namespace {

using component::Ref;
using component::S_OK;

// The factory as an application gets it, through the component's registry.
Ref<IMatrixFactory> matrixFactory() {
  Ref<component::IActivationFactory> factory;
  component::check(component::Module::getActivationFactory(kMatrixClassName, factory.put()));
  // The registry hands out the general activation factory; the constructors with parameters are on
  // this second interface of the same object.
  return factory.as<IMatrixFactory>();
}

Ref<IMatrixPublicNonVirtuals> fromElements(const std::array<float, 16>& e) {
  Ref<IMatrixPublicNonVirtuals> matrix;
  component::check(matrixFactory()->CreateFromElements(e[0], e[1], e[2], e[3], e[4], e[5], e[6],
                                                       e[7], e[8], e[9], e[10], e[11], e[12], e[13],
                                                       e[14], e[15], matrix.put()));
  return matrix;
}

std::array<float, 16> valuesOf(IMatrixPublicNonVirtuals* matrix) {
  MatrixValues values{};
  component::check(matrix->get_Values(&values));
  std::array<float, 16> out;
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = values.elements[i];
  return out;
}

constexpr std::array<float, 16> kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

TEST(MatrixTest, ElementsReadBackInStorageOrder) {
  std::array<float, 16> sequence;
  // Sixteen different values, 1 to 16, so a transposed or shifted element shows; element 12, the x
  // translation, must read 13.
  for (int i = 0; i < 16; ++i) sequence[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  Ref<IMatrixPublicNonVirtuals> matrix = fromElements(sequence);
  EXPECT_EQ(valuesOf(matrix.get()), sequence);
  EXPECT_EQ(valuesOf(matrix.get())[12], 13.0f);

  MatrixValues values{};
  for (int i = 0; i < 16; ++i) values.elements[i] = static_cast<float>(i + 1);
  Ref<IMatrixPublicNonVirtuals> fromValue;
  ASSERT_EQ(matrixFactory()->CreateFromValues(values, fromValue.put()), S_OK);
  EXPECT_EQ(valuesOf(fromValue.get()), sequence);
}

TEST(MatrixTest, ScaleChangesThisObjectInPlace) {
  Ref<IMatrixPublicNonVirtuals> identity = fromElements(kIdentity);
  Ref<IMatrixPublicNonVirtuals> unchanged;
  ASSERT_EQ(identity->Scale(1, 1, 1, unchanged.put()), S_OK);
  // Compares the references, not the values: Scale must return the very object it was called on.
  EXPECT_EQ(unchanged, identity);
  EXPECT_EQ(valuesOf(identity.get()), kIdentity);

  Ref<IMatrixPublicNonVirtuals> scaled;
  // From here on identity holds the scaled matrix in spite of its name, with 2, 3, 4 and 1 on the
  // diagonal.
  ASSERT_EQ(identity->Scale(2, 3, 4, scaled.put()), S_OK);
  EXPECT_EQ(scaled, identity);
  EXPECT_EQ(valuesOf(identity.get()),
            (std::array<float, 16>{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1}));

  // Rows 0 to 2 of every column, the translation included.
  Ref<IMatrixPublicNonVirtuals> pose =
      fromElements({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1});
  // The translation scales with its row: 5 * 2 = 10, 6 * 3 = 18 and 7 * 4 = 28, while row 3 keeps
  // its 1.
  ASSERT_EQ(pose->Scale(2, 3, 4, scaled.put()), S_OK);
  EXPECT_EQ(valuesOf(pose.get())[12], 10.0f);
  EXPECT_EQ(valuesOf(pose.get())[13], 18.0f);
  EXPECT_EQ(valuesOf(pose.get())[14], 28.0f);
  EXPECT_EQ(valuesOf(pose.get())[15], 1.0f);
}

TEST(MatrixTest, MultiplyGivesANewMatrixWithThisOnTheLeft) {
  std::array<float, 16> sequence;
  for (int i = 0; i < 16; ++i) sequence[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
  Ref<IMatrixPublicNonVirtuals> matrix = fromElements(sequence);
  Ref<IMatrixPublicNonVirtuals> identity = fromElements(kIdentity);
  Ref<IMatrixPublicNonVirtuals> product;
  // Multiplying by the identity keeps the values, so the checks below can tell a new object with
  // equal values from a changed operand.
  ASSERT_EQ(matrix->Multiply(identity.get(), product.put()), S_OK);
  EXPECT_NE(product, matrix);
  EXPECT_EQ(valuesOf(product.get()), sequence);
  EXPECT_EQ(valuesOf(matrix.get()), sequence);
  EXPECT_EQ(valuesOf(identity.get()), kIdentity);

  // T translates by (1, 2, 3); R turns 90 degrees about z. T.R maps (1, 0, 0) to
  // T(R(1, 0, 0)) = (1, 3, 3); R.T would give (-2, 2, 3).
  Ref<IMatrixPublicNonVirtuals> t = fromElements({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1});
  Ref<IMatrixPublicNonVirtuals> r = fromElements({0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1});
  ASSERT_EQ(t->Multiply(r.get(), product.put()), S_OK);
  const std::array<float, 16> tr = valuesOf(product.get());
  const float p[4] = {1, 0, 0, 1};
  float mapped[4] = {0, 0, 0, 0};
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      // Column-major lookup: row 1 sums tr[1] * 1 + tr[13] * 1 = 1 + 2 = 3, since only p[0] and
      // p[3] are not zero.
      mapped[row] += tr[static_cast<std::size_t>(row + 4 * column)] * p[column];
    }
  }
  EXPECT_EQ(mapped[0], 1.0f);
  EXPECT_EQ(mapped[1], 3.0f);
  EXPECT_EQ(mapped[2], 3.0f);
  EXPECT_EQ(mapped[3], 1.0f);
  // With T on the left its translation 1, 2, 3 stays in elements 12 to 14; R.T would put -2, 1, 3
  // there.
  EXPECT_EQ(tr, (std::array<float, 16>{0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}));
}

TEST(MatrixTest, DefaultActivationIsTheIdentity) {
  Ref<component::IActivationFactory> factory;
  ASSERT_EQ(component::Module::getActivationFactory(kMatrixClassName, factory.put()), S_OK);
  Ref<IInspectable> instance;
  // Takes no arguments, so this goes through the general factory interface and not through
  // IMatrixFactory.
  ASSERT_EQ(factory->ActivateInstance(instance.put()), S_OK);
  EXPECT_EQ(valuesOf(instance.as<IMatrixPublicNonVirtuals>().get()), kIdentity);
}

}  // namespace
}  // namespace zentavio::sdk::api
