/*
 * Checks the three loss layers with small hand-computed cases, exact error messages, and a numeric
 * comparison of each gradient with its loss. Within a test one output object is reused, so later
 * expectations depend on the last successful evaluate. Failing calls are placed after it on
 * purpose, to show that they leave din, and the stored loss where there is one, unchanged.
 */
#include "engine/neuralnet/output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>

#include "engine/neuralnet/neuralnet_test_support.h"

namespace {

using MiniDNN::IntegerVector;
using MiniDNN::Matrix;

// Catches std::invalid_argument only. Any other exception leaves the helper and fails the test,
// and a call that succeeds yields a text that matches no real message.
std::string thrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// Builds one sample: n values become n rows in a single column, so a loss over it is divided by 1.
Matrix column(std::initializer_list<float> values) {
  Matrix m(static_cast<long>(values.size()), 1);
  long i = 0;
  for (float v : values) m(i++, 0) = v;
  return m;
}

TEST(OutputTest, RegressionMse) {
  MiniDNN::RegressionMSE output;
  Matrix previous(1, 2);
  previous << 1, 3;
  Matrix target(1, 2);
  target << 0, 1;
  output.evaluate(previous, target);
  // The differences are 1 - 0 and 3 - 1, and the loss is 0.5 * (1 + 4) / 2 columns.
  EXPECT_EQ(output.backpropData(), (Matrix(1, 2) << 1, 2).finished());
  EXPECT_FLOAT_EQ(output.loss(), 1.25f);
  EXPECT_EQ(output.outputType(), "RegressionMSE");
  // The message names the base class because RegressionMSE inherits both label methods unchanged.
  const char* labels = "[class Output]: This output type cannot take class labels as target data";
  EXPECT_EQ(thrownMessage([&] { output.evaluateLabels(previous, IntegerVector::Zero(2)); }), labels);
  EXPECT_EQ(thrownMessage([&] { output.checkTargetLabels(IntegerVector::Zero(2)); }), labels);
  EXPECT_EQ(thrownMessage([&] { output.evaluate(previous, Matrix::Zero(2, 2)); }),
            "[class RegressionMSE]: Target data have incorrect dimension");
  EXPECT_EQ(output.backpropData(), (Matrix(1, 2) << 1, 2).finished());  // unchanged
}

TEST(OutputTest, BinaryClassEntropy) {
  MiniDNN::BinaryClassEntropy output;
  // Both flags are still off, so the inputs are probabilities: -1 / 0.25 = -4 and 1 / (1 - 0.25) =
  // 1.3333. The loss stays 0 because it was not requested.
  output.evaluate(column({0.25f, 0.25f}), column({1, 0}));
  EXPECT_FLOAT_EQ(output.backpropData()(0, 0), -4.0f);
  EXPECT_FLOAT_EQ(output.backpropData()(1, 0), 1.3333334f);
  EXPECT_EQ(output.loss(), 0.0f);

  output.inputsAreLogits = true;
  output.computeLoss = true;
  output.evaluate(column({0.0f}), column({1}));
  EXPECT_FLOAT_EQ(output.backpropData()(0, 0), -0.5f);
  EXPECT_FLOAT_EQ(output.loss(), std::log(2.0f));
  // Large logits neither overflow nor lose the loss.
  output.evaluate(column({-100.0f, 100.0f}), column({1, 0}));
  // Each logit is on the wrong side of its target, so each gradient has magnitude 1 and each loss
  // term is 100. Both are in one column, hence 200 and not 100.
  EXPECT_FLOAT_EQ(output.backpropData()(0, 0), -1.0f);
  EXPECT_FLOAT_EQ(output.backpropData()(1, 0), 1.0f);
  EXPECT_FLOAT_EQ(output.loss(), 200.0f);

  // Three columns with one label each. This is the last successful evaluation in the test, and its
  // gradient and loss are what the checks at the end compare with.
  Matrix row(1, 3);
  row << 0.0f, 2.0f, -1.0f;
  IntegerVector labels(3);
  labels << 0, 1, 1;
  output.evaluateLabels(row, labels);
  EXPECT_EQ(output.backpropData().rows(), 1);

  const char* zeroOne = "[class BinaryClassEntropy]: Target data should only contain zero or one";
  EXPECT_EQ(thrownMessage([&] { output.checkTargetData(column({0, 0.5f})); }), zeroOne);
  EXPECT_EQ(thrownMessage([&] { output.checkTargetLabels((IntegerVector(2) << 1, 2).finished()); }),
            zeroOne);
  EXPECT_EQ(thrownMessage([&] { output.checkTargetData(column({0, 1})); }), "(nothing thrown)");
  // A copy is needed: backpropData returns a reference to din, and a reference would compare din
  // with itself.
  const Matrix before = output.backpropData();
  const float lossBefore = output.loss();
  // The label count is wrong here too, 3 labels for 1 column, but the row test comes first and
  // decides the message.
  EXPECT_EQ(thrownMessage([&] { output.evaluateLabels(column({0, 1}), labels); }),
            "[class BinaryClassEntropy]: Only one response variable is allowed when class labels "
            "are used as target data");
  EXPECT_EQ(thrownMessage([&] { output.evaluateLabels(row, IntegerVector::Zero(2)); }),
            "[class BinaryClassEntropy]: Target data have incorrect dimension");
  EXPECT_EQ(thrownMessage([&] { output.evaluate(row, Matrix::Zero(1, 2)); }),
            "[class BinaryClassEntropy]: Target data have incorrect dimension");
  EXPECT_EQ(output.backpropData(), before);
  EXPECT_EQ(output.loss(), lossBefore);
}

TEST(OutputTest, MultiClassEntropy) {
  MiniDNN::MultiClassEntropy output;
  IntegerVector label(1);
  label << 1;
  // Label 1 selects the second row: -1 / 0.8 = -1.25, and the other row stays 0.
  output.evaluateLabels(column({0.2f, 0.8f}), label);
  EXPECT_EQ(output.backpropData(), column({0.0f, -1.25f}));
  EXPECT_FLOAT_EQ(output.loss(), std::log(1.25f));
  output.evaluate(column({0.2f, 0.8f}), column({0, 1}));
  // The one-hot form gives the same gradient as the label form, with -0.0 in place of 0. Eigen's
  // comparison treats the two zeros as equal.
  EXPECT_EQ(output.backpropData(), column({-0.0f, -1.25f}));

  // The 0.5 is rejected while the column is scanned, before its ones are counted. The next target
  // has valid values but two ones, so it reaches the count.
  EXPECT_EQ(thrownMessage([&] { output.checkTargetData(column({0, 0.5f, 1})); }),
            "[class MultiClassEntropy]: Target data should only contain zero or one");
  EXPECT_EQ(thrownMessage([&] { output.checkTargetData(column({1, 1, 0})); }),
            "[class MultiClassEntropy]: Each column of target data should only contain one \"1\"");
  EXPECT_EQ(thrownMessage([&] { output.checkTargetData(column({0, 1, 0})); }), "(nothing thrown)");
  EXPECT_EQ(thrownMessage([&] { output.checkTargetLabels((IntegerVector(2) << 0, -1).finished()); }),
            "[class MultiClassEntropy]: Target data must be non-negative");

  // Labels outside the rows are refused before din changes.
  const char* dimension = "[class MultiClassEntropy]: Target data have incorrect dimension";
  // With 2 rows the valid labels are 0 and 1, so 2 is the first one past the end. The others cover
  // a negative label and one far outside.
  for (int bad : {2, -1, 1000}) {
    IntegerVector outside(1);
    outside << bad;
    EXPECT_EQ(thrownMessage([&] { output.evaluateLabels(column({0.2f, 0.8f}), outside); }),
              dimension);
  }
  // The vector's entries are left uninitialized, which is fine because the size test, 2 labels for
  // 1 column, throws before any label is read.
  EXPECT_EQ(thrownMessage([&] { output.evaluateLabels(column({0.2f, 0.8f}), IntegerVector(2)); }),
            dimension);
  EXPECT_EQ(thrownMessage([&] { output.evaluate(column({0.2f, 0.8f}), column({1})); }), dimension);
  EXPECT_EQ(output.backpropData(), column({-0.0f, -1.25f}));
}

// din of each output is the gradient of its loss (times the column count, since the losses
// are means over columns).
TEST(OutputTest, GradientsAgreeWithFiniteDifferences) {
  std::mt19937 engine(9);
  const long rows = 3;
  const long n = 2;
  // Staying between 0.1 and 0.9 keeps each probability inside 0 to 1 after a step of 0.001, so the
  // logarithms remain finite.
  Matrix probabilities = neuralnet_test::randomMatrix(rows, n, engine, 0.1f, 0.9f);
  Matrix oneHot = Matrix::Zero(rows, n);
  oneHot(0, 0) = 1;
  oneHot(2, 1) = 1;
  Matrix binaryTarget(rows, n);
  // Eigen's comma initializer fills row by row, so the first column is 1, 0, 1 and the second is
  // 0, 1, 1.
  binaryTarget << 1, 0, 0, 1, 1, 1;
  Matrix logits = neuralnet_test::randomMatrix(rows, n, engine, -3.0f, 3.0f);

  MiniDNN::RegressionMSE mse;
  MiniDNN::MultiClassEntropy multi;
  MiniDNN::BinaryClassEntropy binary;
  // Without this flag loss() returns 0 for each input, and the numeric gradient would be 0 as
  // well.
  binary.computeLoss = true;
  MiniDNN::BinaryClassEntropy binaryLogits;
  binaryLogits.computeLoss = true;
  binaryLogits.inputsAreLogits = true;
  struct Case {
    const char* name;
    MiniDNN::Output* output;
    Matrix input;
    Matrix target;
  } cases[] = {{"mse", &mse, probabilities, oneHot},
               {"multi", &multi, probabilities, oneHot},
               {"binary", &binary, probabilities, binaryTarget},
               {"binary logits", &binaryLogits, logits, binaryTarget}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.output->evaluate(c.input, c.target);
    // Copied because the evaluations in the loop below overwrite din.
    const Matrix din = c.output->backpropData();
    const double eps = 1e-3;
    for (long k = 0; k < c.input.size(); ++k) {
      Matrix plus = c.input, minus = c.input;
      plus.data()[k] += static_cast<float>(eps);
      minus.data()[k] -= static_cast<float>(eps);
      c.output->evaluate(plus, c.target);
      const double up = c.output->loss();
      c.output->evaluate(minus, c.target);
      const double down = c.output->loss();
      // Divides by the distance between the two stored floats, since adding 0.001 to a float
      // rounds and the real step differs slightly from 2 * eps. The factor n undoes the mean over
      // columns: with n = 2, an mse difference of 0.4 changes the loss at a rate of 0.2, while din
      // holds 0.4.
      const double numeric = (up - down) / (double(plus.data()[k]) - minus.data()[k]) * n;
      // The tolerance is absolute for gradients up to 1 and relative above that, because -1 / p
      // reaches about -10 when p is near 0.1.
      EXPECT_NEAR(din.data()[k], numeric, 1e-3 * std::max(1.0, std::abs(numeric))) << k;
    }
  }
}

}  // namespace
