#pragma once

#include <string>

#include "engine/neuralnet/layer.h"

namespace MiniDNN {

// The loss layer after the last layer: checks a target, computes the gradient din handed
// back to the last layer, reports a loss value.
class Output {
 public:
  virtual ~Output() = default;
  virtual void checkTargetLabels(const IntegerVector& labels);
  virtual void checkTargetData(const Matrix& target);
  virtual void evaluateLabels(const Matrix& previousOutput, const IntegerVector& labels);
  virtual void evaluate(const Matrix& previousOutput, const Matrix& target) = 0;
  virtual const Matrix& backpropData() const = 0;
  virtual float loss() const = 0;
  virtual std::string outputType() const = 0;

 protected:
  Matrix din;
};

// Mean squared error: din = output - target.
class RegressionMSE : public Output {
 public:
  void evaluate(const Matrix& previousOutput, const Matrix& target) override;
  const Matrix& backpropData() const override { return din; }
  float loss() const override;
  std::string outputType() const override { return "RegressionMSE"; }
};

// Binary cross-entropy on probabilities, or on logits when inputsAreLogits is set; the loss
// value is computed only when computeLoss is set.
class BinaryClassEntropy : public Output {
 public:
  void checkTargetLabels(const IntegerVector& labels) override;
  void checkTargetData(const Matrix& target) override;
  void evaluateLabels(const Matrix& previousOutput, const IntegerVector& labels) override;
  void evaluate(const Matrix& previousOutput, const Matrix& target) override;
  const Matrix& backpropData() const override { return din; }
  float loss() const override { return lossValue; }
  std::string outputType() const override { return "BinaryClassEntropy"; }

  float lossValue = 0.0f;
  bool inputsAreLogits = false;
  bool computeLoss = false;

 private:
  void apply(const Matrix& previousOutput, const Matrix& target);
};

// Multi-class cross-entropy on probabilities (a softmax output), one-hot targets or labels.
class MultiClassEntropy : public Output {
 public:
  void checkTargetLabels(const IntegerVector& labels) override;
  void checkTargetData(const Matrix& target) override;
  void evaluateLabels(const Matrix& previousOutput, const IntegerVector& labels) override;
  void evaluate(const Matrix& previousOutput, const Matrix& target) override;
  const Matrix& backpropData() const override { return din; }
  float loss() const override;
  std::string outputType() const override { return "MultiClassEntropy"; }
};

}  // namespace MiniDNN
