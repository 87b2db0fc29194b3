/*
 * Implements the loss layers: each evaluate call compares the last layer's output with a target
 * and stores the gradient in din, which backpropData and loss then read. Columns are samples, and
 * a loss is the mean over columns, while din holds the gradient of the column sums without that
 * division. Evaluation tests shapes, and for multi-class labels also the range, before it touches
 * din, so a rejected call leaves the previous result in place. It does not run the checkTarget
 * methods, so the caller has to call those first to have target values verified.
 */
#include "engine/neuralnet/output.h"

#include <cmath>
#include <stdexcept>

namespace MiniDNN {

namespace {

const char kNoLabels[] = "[class Output]: This output type cannot take class labels as target data";

}  // namespace

// The default for outputs without label support. A subclass that accepts labels has to override
// both this and evaluateLabels, otherwise one of the two still throws.
void Output::checkTargetLabels(const IntegerVector& /*labels*/) {
  throw std::invalid_argument(kNoLabels);
}

// Accepts any values by default, which suits regression, where a target may be any number.
void Output::checkTargetData(const Matrix& /*target*/) {}

void Output::evaluateLabels(const Matrix& /*previousOutput*/, const IntegerVector& /*labels*/) {
  throw std::invalid_argument(kNoLabels);
}

void RegressionMSE::evaluate(const Matrix& previousOutput, const Matrix& target) {
  if (target.rows() != previousOutput.rows() || target.cols() != previousOutput.cols()) {
    throw std::invalid_argument("[class RegressionMSE]: Target data have incorrect dimension");
  }
  din = previousOutput - target;
}

// Derived from din alone, so it needs an earlier evaluate. Differences 1 and 2 in two columns give
// 0.5 * (1 + 4) / 2 = 1.25. The factor 0.5 is what makes din the plain difference.
float RegressionMSE::loss() const {
  return 0.5f * din.squaredNorm() / static_cast<float>(din.cols());
}

void BinaryClassEntropy::checkTargetLabels(const IntegerVector& labels) {
  for (long i = 0; i < labels.size(); ++i) {
    if (labels[i] != 0 && labels[i] != 1) {
      throw std::invalid_argument(
          "[class BinaryClassEntropy]: Target data should only contain zero or one");
    }
  }
}

void BinaryClassEntropy::checkTargetData(const Matrix& target) {
  for (long i = 0; i < target.size(); ++i) {
    const float t = target.data()[i];
    if (t != 0.0f && t != 1.0f) {
      throw std::invalid_argument(
          "[class BinaryClassEntropy]: Target data should only contain zero or one");
    }
  }
}

void BinaryClassEntropy::evaluateLabels(const Matrix& previousOutput, const IntegerVector& labels) {
  // One label per column can describe only a single output row. This is tested before the label
  // count, so its message wins when both are wrong.
  if (previousOutput.rows() != 1) {
    throw std::invalid_argument(
        "[class BinaryClassEntropy]: Only one response variable is allowed when class labels "
        "are used as target data");
  }
  if (labels.size() != previousOutput.cols()) {
    throw std::invalid_argument("[class BinaryClassEntropy]: Target data have incorrect dimension");
  }
  Matrix target(1, labels.size());
  for (long j = 0; j < labels.size(); ++j) {
    // With probabilities, a nonzero label counts as 1. With logits, the label enters the formulas
    // as its own value, so it has to be 0 or 1 already.
    target(0, j) = inputsAreLogits ? static_cast<float>(labels[j]) : (labels[j] == 0 ? 0.0f : 1.0f);
  }
  apply(previousOutput, target);
}

void BinaryClassEntropy::evaluate(const Matrix& previousOutput, const Matrix& target) {
  if (target.rows() != previousOutput.rows() || target.cols() != previousOutput.cols()) {
    throw std::invalid_argument("[class BinaryClassEntropy]: Target data have incorrect dimension");
  }
  apply(previousOutput, target);
}

// Logits use exp of a non-positive argument only, so neither branch overflows.
void BinaryClassEntropy::apply(const Matrix& previousOutput, const Matrix& target) {
  Matrix gradient(previousOutput.rows(), previousOutput.cols());
  // Summed in double, so that many small float terms are not lost against a large total.
  double sum = 0.0;
  for (long i = 0; i < previousOutput.size(); ++i) {
    const float v = previousOutput.data()[i];
    const float t = target.data()[i];
    if (inputsAreLogits) {
      if (v >= 0.0f) {
        const float e = std::exp(-v);
        // The gradient is sigmoid(v) - t, with the sigmoid written as 1 - e / (1 + e). For v = 0
        // and t = 1, e is 1, the gradient is 0 - 0.5 = -0.5 and the loss term is log(2).
        gradient.data()[i] = (1.0f - t) - e / (1.0f + e);
        if (computeLoss) sum += std::log(1.0f + e) + (1.0f - t) * v;
      } else {
        const float e = std::exp(v);
        // For negative v the sigmoid is e / (1 + e) directly. At v = -100 and t = 1 the gradient
        // is about -1 and the loss term about 100.
        gradient.data()[i] = e / (1.0f + e) - t;
        if (computeLoss) sum += std::log(1.0f + e) - t * v;
      }
    } else if (t >= 0.5f) {
      // Derivative of -log(v): v = 0.25 gives -4. The other branch differentiates -log(1 - v),
      // where the same v gives 1 / 0.75 = 1.3333.
      gradient.data()[i] = -1.0f / v;
      if (computeLoss) sum += -std::log(v);
    } else {
      gradient.data()[i] = 1.0f / (1.0f - v);
      if (computeLoss) sum += -std::log(1.0f - v);
    }
  }
  din = std::move(gradient);
  // Reset to 0 when the loss is switched off, so loss() does not report a value from an earlier
  // call.
  lossValue = computeLoss ? static_cast<float>(sum / static_cast<double>(previousOutput.cols()))
                          : 0.0f;
}

// Only the lower bound can be tested here, since the number of classes is not known.
// evaluateLabels tests the upper one against the row count.
void MultiClassEntropy::checkTargetLabels(const IntegerVector& labels) {
  for (long i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0) {
      throw std::invalid_argument("[class MultiClassEntropy]: Target data must be non-negative");
    }
  }
}

void MultiClassEntropy::checkTargetData(const Matrix& target) {
  for (long j = 0; j < target.cols(); ++j) {
    int ones = 0;
    for (long i = 0; i < target.rows(); ++i) {
      const float t = target(i, j);
      if (t != 0.0f && t != 1.0f) {
        throw std::invalid_argument(
            "[class MultiClassEntropy]: Target data should only contain zero or one");
      }
      if (t == 1.0f) ++ones;
    }
    // A column without any 1 is rejected as well as one with several.
    if (ones != 1) {
      throw std::invalid_argument(
          "[class MultiClassEntropy]: Each column of target data should only contain one \"1\"");
    }
  }
}

void MultiClassEntropy::evaluate(const Matrix& previousOutput, const Matrix& target) {
  if (target.rows() != previousOutput.rows() || target.cols() != previousOutput.cols()) {
    throw std::invalid_argument("[class MultiClassEntropy]: Target data have incorrect dimension");
  }
  // Entries with target 0 become zero, often -0.0, which compares equal to 0 and is not below it.
  // loss() relies on that to skip them.
  din = -target.cwiseQuotient(previousOutput);
}

// A label outside the rows would index past din: rejected before din changes.
void MultiClassEntropy::evaluateLabels(const Matrix& previousOutput, const IntegerVector& labels) {
  if (labels.size() != previousOutput.cols()) {
    throw std::invalid_argument("[class MultiClassEntropy]: Target data have incorrect dimension");
  }
  for (long j = 0; j < labels.size(); ++j) {
    if (labels[j] < 0 || labels[j] >= previousOutput.rows()) {
      throw std::invalid_argument("[class MultiClassEntropy]: Target data have incorrect dimension");
    }
  }
  din.setZero(previousOutput.rows(), previousOutput.cols());
  for (long j = 0; j < labels.size(); ++j) din(labels[j], j) = -1.0f / previousOutput(labels[j], j);
}

// Recovers the loss from the gradient: at the true class din is -1 / p, so log(-din) equals
// -log(p). For p = 0.8, din is -1.25 and the term is log(1.25).
float MultiClassEntropy::loss() const {
  double sum = 0.0;
  for (long i = 0; i < din.size(); ++i) {
    if (din.data()[i] < 0.0f) sum += std::log(-din.data()[i]);
  }
  return static_cast<float>(sum / static_cast<double>(din.cols()));
}

}  // namespace MiniDNN
