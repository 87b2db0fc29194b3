#pragma once

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/neuralnet/layer.h"
#include "engine/neuralnet/rng.h"

namespace MiniDNN {

// Sizes of one valid cross-correlation: source channels of channel_rows x channel_cols
// values, filters of filter_rows x filter_cols, one filter per (in, out) channel pair.
struct ConvGeometry {
  int in_channels;
  int out_channels;
  int channel_rows;
  int channel_cols;
  int filter_rows;
  int filter_cols;
  int convRows() const { return channel_rows - filter_rows + 1; }
  int convCols() const { return channel_cols - filter_cols + 1; }
};

// The flatten-and-multiply scheme of the valid cross-correlation (filters not flipped).
// Element (r, c) of source channel k of observation o lies at
// o * observationStride + k * channelStride + c * channel_rows + r; filter (ci, co) is the
// column-major block ci * out_channels + co. dest receives, per observation, the output
// channels one after another, each convRows x convCols column by column. flat and result
// are working matrices kept by the caller so repeated calls do not allocate.
void convolve_valid(const ConvGeometry& geometry, const float* source, long observationStride,
                    long channelStride, int observations, const float* filters, Matrix& flat,
                    Matrix& result, float* dest);

// Valid cross-correlation of the image channels of each column with a bank of filters.
template <class Activation>
class Convolutional : public Layer {
 public:
  Convolutional(int inWidth, int inHeight, int inChannels, int outChannels, int windowWidth,
                int windowHeight)
      : Layer(inWidth * inHeight * inChannels,
              (inWidth - windowWidth + 1) * (inHeight - windowHeight + 1) * outChannels),
        in_channels(inChannels),
        out_channels(outChannels),
        channel_rows(inHeight),
        channel_cols(inWidth),
        filter_rows(windowHeight),
        filter_cols(windowWidth),
        image_rows(inHeight),
        image_cols(inWidth * inChannels),
        conv_rows(inHeight - windowHeight + 1),
        conv_cols(inWidth - windowWidth + 1) {}

  void initUniform(RNG& rng) override {
    allocate();
    const float s = std::sqrt(6.0f / static_cast<float>(in_size + out_size));
    fill_uniform(filters_.data(), filters_.size(), s, rng);
    std::fill(bias_.begin(), bias_.end(), 0.0f);
  }
  void allocate() override {
    const std::size_t count = filterCount();
    filters_.resize(count);
    df_.resize(count);
    bias_.resize(static_cast<std::size_t>(out_channels));
    db_.resize(static_cast<std::size_t>(out_channels));
  }
  void initGaussian(const float& mean, const float& deviation, RNG& rng) override {
    allocate();
    fill_normal(filters_.data(), filters_.size(), mean, deviation, rng);
    fill_normal(bias_.data(), bias_.size(), mean, deviation, rng);
  }

  void forward(const Matrix& previousOutput) override {
    const int n = static_cast<int>(previousOutput.cols());
    z_.resize(out_size, n);
    convolve_valid(geometry(), previousOutput.data(), in_size, channel_rows * channel_cols, n,
                   filters_.data(), flat_, result_, z_.data());
    addBias();
    a_.resize(out_size, n);
    Activation::activate(z_, a_);
  }
  const Matrix& output() const override { return a_; }

  void backprop(const Matrix& previousOutput, const Matrix& nextGradient) override;
  const Matrix& backpropData() const override { return din_; }

  void update(Optimizer& optimizer) override {
    optimizer.update({df_.data(), df_.size()}, {filters_.data(), filters_.size()});
    optimizer.update({db_.data(), db_.size()}, {bias_.data(), bias_.size()});
  }

  std::vector<float> getParameters() const override {
    std::vector<float> values(filters_);
    values.insert(values.end(), bias_.begin(), bias_.end());
    return values;
  }
  void setParameters(const std::vector<float>& parameters) override {
    const std::size_t count = filterCount();
    if (parameters.size() != count + static_cast<std::size_t>(out_channels)) {
      throw std::invalid_argument("[class Convolutional]: Parameter size does not match");
    }
    filters_.assign(parameters.begin(), parameters.begin() + static_cast<long>(count));
    bias_.assign(parameters.begin() + static_cast<long>(count), parameters.end());
  }
  std::vector<float> getDerivatives() const override {
    std::vector<float> values(df_);
    values.insert(values.end(), db_.begin(), db_.end());
    return values;
  }

  std::string layerType() const override { return "Convolutional"; }
  std::string activationType() const override { return Activation::name(); }
  void fillMetaInfo(MetaInfo& meta, int index) const override {
    const std::string i = std::to_string(index);
    meta.insert({"Layer" + i, layer_id(layerType())});
    meta.insert({"Activation" + i, activation_id(activationType())});
    meta.insert({"in_channels" + i, in_channels});
    meta.insert({"out_channels" + i, out_channels});
    meta.insert({"in_height" + i, channel_rows});
    meta.insert({"in_width" + i, channel_cols});
    meta.insert({"window_width" + i, filter_cols});
    meta.insert({"window_height" + i, filter_rows});
  }

  const int in_channels;
  const int out_channels;
  const int channel_rows;
  const int channel_cols;
  const int filter_rows;
  const int filter_cols;
  const int image_rows;
  const int image_cols;
  const int conv_rows;
  const int conv_cols;

 private:
  std::size_t filterCount() const {
    return static_cast<std::size_t>(in_channels) * out_channels * filter_rows * filter_cols;
  }
  ConvGeometry geometry() const {
    return {in_channels, out_channels, channel_rows, channel_cols, filter_rows, filter_cols};
  }
  void addBias() {
    const long block = static_cast<long>(conv_rows) * conv_cols;
    for (long j = 0; j < z_.cols(); ++j) {
      for (int co = 0; co < out_channels; ++co) {
        z_.col(j).segment(co * block, block).array() += bias_[static_cast<std::size_t>(co)];
      }
    }
  }

  std::vector<float> filters_;
  std::vector<float> df_;
  std::vector<float> bias_;
  std::vector<float> db_;
  Matrix z_;
  Matrix a_;
  Matrix din_;
  Matrix flat_;    // working matrices of convolve_valid
  Matrix result_;
  Matrix padded_;  // dz with zero borders, for the input gradient
  std::vector<float> turned_;  // filters turned by 180 degrees, in and out channels exchanged
};

template <class Activation>
void Convolutional<Activation>::backprop(const Matrix& previousOutput,
                                         const Matrix& nextGradient) {
  const int n = static_cast<int>(previousOutput.cols());
  Activation::applyJacobian(z_, a_, nextGradient, z_);
  const long channelSize = static_cast<long>(channel_rows) * channel_cols;
  const long convSize = static_cast<long>(conv_rows) * conv_cols;

  // Filter derivatives: observations act as input channels and input channels as
  // observations; dz holds one "filter" per (observation, output channel).
  const ConvGeometry weightGeometry{n, out_channels, channel_rows, channel_cols, conv_rows,
                                    conv_cols};
  convolve_valid(weightGeometry, previousOutput.data(), channelSize, in_size, in_channels,
                 z_.data(), flat_, result_, df_.data());
  const float inverseN = 1.0f / static_cast<float>(n);
  for (float& value : df_) value *= inverseN;
  for (int co = 0; co < out_channels; ++co) {
    double sum = 0.0;
    for (int j = 0; j < n; ++j) sum += z_.col(j).segment(co * convSize, convSize).sum();
    db_[static_cast<std::size_t>(co)] = static_cast<float>(sum) * inverseN;
  }

  // Input gradient: full correlation of dz with the turned filters.
  const int paddedRows = conv_rows + 2 * (filter_rows - 1);
  const int paddedCols = conv_cols + 2 * (filter_cols - 1);
  const long paddedSize = static_cast<long>(paddedRows) * paddedCols;
  padded_.setZero(paddedSize * out_channels, n);
  for (int j = 0; j < n; ++j) {
    for (int co = 0; co < out_channels; ++co) {
      for (int c = 0; c < conv_cols; ++c) {
        float* to = padded_.data() + j * paddedSize * out_channels + co * paddedSize +
                    static_cast<long>(c + filter_cols - 1) * paddedRows + (filter_rows - 1);
        const float* from = z_.data() + j * static_cast<long>(out_size) + co * convSize +
                            static_cast<long>(c) * conv_rows;
        std::copy(from, from + conv_rows, to);
      }
    }
  }
  const long filterSize = static_cast<long>(filter_rows) * filter_cols;
  turned_.resize(filters_.size());
  for (int ci = 0; ci < in_channels; ++ci) {
    for (int co = 0; co < out_channels; ++co) {
      const float* from = filters_.data() + (static_cast<long>(ci) * out_channels + co) * filterSize;
      float* to = turned_.data() + (static_cast<long>(co) * in_channels + ci) * filterSize;
      std::reverse_copy(from, from + filterSize, to);
    }
  }
  din_.resize(in_size, n);
  const ConvGeometry inputGeometry{out_channels, in_channels, paddedRows, paddedCols, filter_rows,
                                   filter_cols};
  convolve_valid(inputGeometry, padded_.data(), paddedSize * out_channels, paddedSize, n,
                 turned_.data(), flat_, result_, din_.data());
}

}  // namespace MiniDNN
