/*
 * Implements a dense layer whose weights, biases, derivatives and cached activations are matrices
 * kept between calls. A training step runs forward, then backprop on the same input, then update:
 * backprop reads what forward cached and leaves the derivatives that update passes on. The
 * parameters must be sized and set before forward, by an initialiser or setParameters. Parameters
 * and derivatives are flattened in the same order, weights column by column and then biases.
 */
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/neuralnet/layer.h"
#include "engine/neuralnet/rng.h"

namespace MiniDNN {

// z = W^T x + b, a = A(z), one observation per column.
template <class Activation>
class FullyConnected : public Layer {
 public:
  FullyConnected(int inSize, int outSize) : Layer(inSize, outSize) {}

  void initUniform(RNG& rng) override {
    allocate();
    // The uniform limit shrinks as the layer grows: 2 inputs and 1 output give sqrt(6 / 3), about
    // 1.414.
    const float s = std::sqrt(6.0f / static_cast<float>(in_size + out_size));
    fill_uniform(weights_.data(), static_cast<std::size_t>(weights_.size()), s, rng);
    biases_.setZero();
  }
  void allocate() override {
    // Column j holds the weights feeding output j, so forward needs the transpose and backprop
    // does not.
    weights_.resize(in_size, out_size);
    dW_.resize(in_size, out_size);
    biases_.resize(out_size);
    db_.resize(out_size);
  }
  void initGaussian(const float& mean, const float& deviation, RNG& rng) override {
    allocate();
    fill_normal(weights_.data(), static_cast<std::size_t>(weights_.size()), mean, deviation, rng);
    fill_normal(biases_.data(), static_cast<std::size_t>(biases_.size()), mean, deviation, rng);
  }

  void forward(const Matrix& previousOutput) override {
    z_.resize(out_size, previousOutput.cols());
    // The biases go into every column first, which needs z_ already sized, and the product is then
    // accumulated on top without a temporary.
    z_.colwise() = biases_;
    z_.noalias() += weights_.transpose() * previousOutput;
    a_.resize(out_size, previousOutput.cols());
    Activation::activate(z_, a_);
  }
  const Matrix& output() const override { return a_; }

  void backprop(const Matrix& previousOutput, const Matrix& nextGradient) override {
    const float n = static_cast<float>(previousOutput.cols());
    // The gradient with respect to z overwrites z_, so another backprop needs a new forward first.
    Activation::applyJacobian(z_, a_, nextGradient, z_);
    // Parameter derivatives are averaged over the n observations, while din_ below keeps one
    // undivided column per observation.
    dW_.noalias() = previousOutput * z_.transpose() / n;
    db_ = z_.rowwise().mean();
    din_.resize(in_size, previousOutput.cols());
    din_.noalias() = weights_ * z_;
  }
  const Matrix& backpropData() const override { return din_; }

  void update(Optimizer& optimizer) override {
    // The views point at the layer's own storage, so the optimiser's writes change the parameters
    // directly.
    optimizer.update({dW_.data(), static_cast<std::size_t>(dW_.size())},
                     {weights_.data(), static_cast<std::size_t>(weights_.size())});
    optimizer.update({db_.data(), static_cast<std::size_t>(db_.size())},
                     {biases_.data(), static_cast<std::size_t>(biases_.size())});
  }

  std::vector<float> getParameters() const override {
    std::vector<float> values(weights_.data(), weights_.data() + weights_.size());
    values.insert(values.end(), biases_.data(), biases_.data() + biases_.size());
    return values;
  }
  void setParameters(const std::vector<float>& parameters) override {
    const std::size_t weightCount = static_cast<std::size_t>(in_size) * out_size;
    // Checking before either assignment leaves the old parameters intact on a mismatch; 3 inputs
    // and 2 outputs need 6 + 2 = 8 values.
    if (parameters.size() != weightCount + static_cast<std::size_t>(out_size)) {
      throw std::invalid_argument("[class FullyConnected]: Parameter size does not match");
    }
    weights_ = Eigen::Map<const Matrix>(parameters.data(), in_size, out_size);
    biases_ = Eigen::Map<const Eigen::VectorXf>(parameters.data() + weightCount, out_size);
  }
  std::vector<float> getDerivatives() const override {
    std::vector<float> values(dW_.data(), dW_.data() + dW_.size());
    values.insert(values.end(), db_.data(), db_.data() + db_.size());
    return values;
  }

  std::string layerType() const override { return "FullyConnected"; }
  std::string activationType() const override { return Activation::name(); }
  void fillMetaInfo(MetaInfo& meta, int index) const override {
    // The index suffix keeps layers apart in one map; insert leaves a key that is already present
    // unchanged.
    const std::string i = std::to_string(index);
    meta.insert({"Layer" + i, layer_id(layerType())});
    meta.insert({"Activation" + i, activation_id(activationType())});
    meta.insert({"in_size" + i, in_size});
    meta.insert({"out_size" + i, out_size});
  }

 private:
  Matrix weights_;
  Eigen::VectorXf biases_;
  Matrix dW_;
  Eigen::VectorXf db_;
  Matrix z_;
  Matrix a_;
  Matrix din_;
};

}  // namespace MiniDNN
