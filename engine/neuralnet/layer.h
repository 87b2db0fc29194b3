#pragma once

#include <Eigen/Core>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace MiniDNN {

class RNG;

using Matrix = Eigen::MatrixXf;
using IntMatrix = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic>;
using IntegerVector = Eigen::VectorXi;
using MetaInfo = std::map<std::string, int>;

// A float vector over existing storage.
struct FloatView {
  float* data;
  std::size_t size;
};

// Changes parameters in place from their derivatives. Nothing in the engine implements one.
class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual void update(FloatView derivatives, FloatView parameters) = 0;
};

// One layer of a feed-forward network; every matrix holds one observation per column.
class Layer {
 public:
  Layer(int inSize, int outSize) : in_size(inSize), out_size(outSize) {}
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  virtual void initUniform(RNG& rng) = 0;
  virtual void allocate() = 0;
  virtual void initGaussian(const float& mean, const float& deviation, RNG& rng) = 0;
  virtual void forward(const Matrix& previousOutput) = 0;
  virtual const Matrix& output() const = 0;
  virtual void backprop(const Matrix& previousOutput, const Matrix& nextGradient) = 0;
  virtual const Matrix& backpropData() const = 0;
  virtual void update(Optimizer& optimizer) = 0;
  virtual std::vector<float> getParameters() const = 0;
  virtual void setParameters(const std::vector<float>& /*parameters*/) {}
  virtual std::vector<float> getDerivatives() const = 0;
  virtual std::string layerType() const = 0;
  virtual std::string activationType() const = 0;
  virtual void fillMetaInfo(MetaInfo& meta, int index) const = 0;

  int in_size;
  int out_size;
};

// Name tables of the stored meta-information; unknown names throw std::invalid_argument.
int layer_id(const std::string& type);
int activation_id(const std::string& type);

// Fillers shared by the initialisers.
void fill_uniform(float* values, std::size_t count, float halfWidth, RNG& rng);
void fill_normal(float* values, std::size_t count, float mean, float deviation, RNG& rng);

}  // namespace MiniDNN
