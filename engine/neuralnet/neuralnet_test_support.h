/*
 * Builds inputs for layer tests and recomputes in double what a layer should produce, so that a
 * float result can be measured against an independent value. The describe functions fill a
 * MetaInfo with numbered keys, and the random helpers supply data and parameters from an engine
 * the caller owns. The reference functions treat each matrix column as one sample and share one
 * flat layout: channel after channel, column-major inside a channel. Their results go to
 * relativeError, which reduces the comparison to a single number.
 */
#pragma once

// Test helpers of the network library: layers made through the factory from a description,
// random matrices, and double-precision reference computations written as plain loops.

#include <Eigen/Core>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/neuralnet/layer.h"
#include "engine/neuralnet/network.h"

namespace neuralnet_test {

// Each name has its own branch in activateReference except Mish, which is the final else there. A
// name added here without a branch would be computed as Mish.
inline const std::vector<std::string>& activationNames() {
  static const std::vector<std::string> names = {"Identity", "ReLU",    "Sigmoid",
                                                 "Softmax",  "Tanh",    "Mish"};
  return names;
}

// Description of one layer at the given index, as a stored network gives it.
inline void describeFullyConnected(MiniDNN::MetaInfo& meta, int index, int activation, int in,
                                   int out) {
  // The index is the suffix of each key, so one map can describe several layers: index 2 writes
  // Layer2, Activation2, in_size2 and out_size2.
  const std::string i = std::to_string(index);
  // The Layer value tells the kinds apart: 0 here, 1 for convolutional, 2 for max pooling.
  meta["Layer" + i] = 0;
  meta["Activation" + i] = activation;
  meta["in_size" + i] = in;
  meta["out_size" + i] = out;
}

// Sizes are passed width first, although the flat layout runs down the height first. Swapping the
// two goes unnoticed for square inputs and windows.
inline void describeConvolutional(MiniDNN::MetaInfo& meta, int index, int activation, int width,
                                  int height, int inChannels, int outChannels, int windowWidth,
                                  int windowHeight) {
  const std::string i = std::to_string(index);
  meta["Layer" + i] = 1;
  meta["Activation" + i] = activation;
  meta["in_width" + i] = width;
  meta["in_height" + i] = height;
  meta["in_channels" + i] = inChannels;
  meta["out_channels" + i] = outChannels;
  meta["window_width" + i] = windowWidth;
  meta["window_height" + i] = windowHeight;
}

inline void describeMaxPooling(MiniDNN::MetaInfo& meta, int index, int activation, int width,
                               int height, int channels, int poolWidth, int poolHeight) {
  const std::string i = std::to_string(index);
  meta["Layer" + i] = 2;
  meta["Activation" + i] = activation;
  meta["in_width" + i] = width;
  meta["in_height" + i] = height;
  meta["in_channels" + i] = channels;
  meta["pooling_width" + i] = poolWidth;
  meta["pooling_height" + i] = poolHeight;
}

inline Eigen::MatrixXf randomMatrix(long rows, long cols, std::mt19937& engine, float low = -1.0f,
                                    float high = 1.0f) {
  std::uniform_real_distribution<float> uniform(low, high);
  Eigen::MatrixXf m(rows, cols);
  // Filling through data() follows Eigen's column-major storage, so the same engine state and
  // shape give the same matrix. Each call advances the engine, which makes the order of calls part
  // of a test's data.
  for (long i = 0; i < m.size(); ++i) m.data()[i] = uniform(engine);
  return m;
}

inline std::vector<float> randomVector(std::size_t size, std::mt19937& engine) {
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  std::vector<float> values(size);
  for (float& v : values) v = uniform(engine);
  return values;
}

// Activations in double, as plain formulas (Mish from its definition).
inline Eigen::MatrixXd activateReference(const Eigen::MatrixXd& z, const std::string& name) {
  Eigen::MatrixXd a(z.rows(), z.cols());
  for (long j = 0; j < z.cols(); ++j) {
    // Subtracting the column maximum makes the largest exponent 0, so the sum is at least 1 and
    // cannot overflow. For a column of 1000 and 1000 both terms are exp(0) = 1, the sum is 2 and
    // Softmax gives 0.5 each, where a plain exp(1000) would be infinite. Only the Softmax branch
    // uses the sum.
    double maxValue = z.col(j).maxCoeff();
    double sum = 0.0;
    for (long i = 0; i < z.rows(); ++i) sum += std::exp(z(i, j) - maxValue);
    for (long i = 0; i < z.rows(); ++i) {
      const double v = z(i, j);
      if (name == "Identity") a(i, j) = v;
      else if (name == "ReLU") a(i, j) = v > 0 ? v : 0;
      else if (name == "Sigmoid") a(i, j) = 1.0 / (1.0 + std::exp(-v));
      else if (name == "Tanh") a(i, j) = std::tanh(v);
      else if (name == "Softmax") a(i, j) = std::exp(v - maxValue) / sum;
      else a(i, j) = v * std::tanh(std::log1p(std::exp(v)));
    }
  }
  return a;
}

// Valid cross-correlation, filters in blocks ci * outChannels + co, column-major.
inline Eigen::MatrixXd convolveReference(const Eigen::MatrixXd& x, const std::vector<float>& params,
                                         int width, int height, int inChannels, int outChannels,
                                         int windowWidth, int windowHeight) {
  // Only positions where the window fits entirely count: height 4 with window height 2 gives 3
  // rows, width 5 with window width 3 gives 3 columns.
  const int convRows = height - windowHeight + 1;
  const int convCols = width - windowWidth + 1;
  const long filterSize = long{windowWidth} * windowHeight;
  // The biases follow all filters, one per output channel. With 2 input channels, 3 output
  // channels and a 3 by 2 window, a filter has 6 weights, the biases sit at 36 to 38 and params
  // needs 39 values.
  const long biasStart = long{inChannels} * outChannels * filterSize;
  Eigen::MatrixXd z(long{convRows} * convCols * outChannels, x.cols());
  for (long j = 0; j < x.cols(); ++j) {
    for (int co = 0; co < outChannels; ++co) {
      for (int c = 0; c < convCols; ++c) {
        for (int r = 0; r < convRows; ++r) {
          double sum = params[static_cast<std::size_t>(biasStart + co)];
          for (int ci = 0; ci < inChannels; ++ci) {
            for (int fc = 0; fc < windowWidth; ++fc) {
              for (int fr = 0; fr < windowHeight; ++fr) {
                // Skips ci whole channels, then c + fc whole columns, then r + fr rows. With width
                // 5 and height 4, channel 1, column 2, row 1 is 20 + 8 + 1 = 29.
                const double input =
                    x(long{ci} * width * height + long{c + fc} * height + (r + fr), j);
                const double weight = params[static_cast<std::size_t>(
                    (long{ci} * outChannels + co) * filterSize + long{fc} * windowHeight + fr)];
                sum += input * weight;
              }
            }
          }
          // The output uses the same layout as the input, with convRows and convCols as the
          // channel size, so it can be fed to the next reference as it is.
          z(long{co} * convRows * convCols + long{c} * convRows + r, j) = sum;
        }
      }
    }
  }
  return z;
}

inline Eigen::MatrixXd poolReference(const Eigen::MatrixXd& x, int width, int height, int channels,
                                     int poolWidth, int poolHeight) {
  // Windows do not overlap, and integer division drops an incomplete one at the edge: height 5
  // with pool height 2 gives 2 rows, and input row 4 is never read.
  const int outRows = height / poolHeight;
  const int outCols = width / poolWidth;
  Eigen::MatrixXd z(long{outRows} * outCols * channels, x.cols());
  for (long j = 0; j < x.cols(); ++j) {
    for (int k = 0; k < channels; ++k) {
      for (int c = 0; c < outCols; ++c) {
        for (int r = 0; r < outRows; ++r) {
          // Starting below every finite value keeps the maximum right for a window of negative
          // numbers, where a start of 0 would win.
          double best = -INFINITY;
          for (int wc = 0; wc < poolWidth; ++wc) {
            for (int wr = 0; wr < poolHeight; ++wr) {
              best = std::max(best, x(long{k} * width * height + long{c * poolWidth + wc} * height +
                                          r * poolHeight + wr,
                                      j));
            }
          }
          z(long{k} * outRows * outCols + long{c} * outRows + r, j) = best;
        }
      }
    }
  }
  return z;
}

// The weights of one output are consecutive, and the biases follow all weights. With in = 3 and
// out = 2, output 1 uses weights 3 to 5 and bias 7.
inline Eigen::MatrixXd fullyConnectedReference(const Eigen::MatrixXd& x,
                                               const std::vector<float>& params, int in, int out) {
  Eigen::MatrixXd z(out, x.cols());
  for (long j = 0; j < x.cols(); ++j) {
    for (int o = 0; o < out; ++o) {
      double sum = params[static_cast<std::size_t>(long{in} * out + o)];
      for (int i = 0; i < in; ++i) sum += double{params[static_cast<std::size_t>(long{o} * in + i)]} * x(i, j);
      z(o, j) = sum;
    }
  }
  return z;
}

// Largest element-wise difference relative to the largest reference magnitude.
inline double relativeError(const Eigen::MatrixXf& actual, const Eigen::MatrixXd& expected) {
  // A wrong shape yields infinity, which fails any finite tolerance. It must be tested before the
  // subtraction, because Eigen requires equal sizes there.
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) return INFINITY;
  // The floor keeps an all-zero reference from dividing by zero: an all-zero result then gives 0,
  // while any noticeable difference becomes huge.
  const double scale = std::max(1e-30, expected.cwiseAbs().maxCoeff());
  return (actual.cast<double>() - expected).cwiseAbs().maxCoeff() / scale;
}

}  // namespace neuralnet_test
