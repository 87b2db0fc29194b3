/*
 * Shrinks each channel to its window maxima and then applies the activation, with nothing to
 * train. The forward pass stores each maximum together with its position in the input, and the
 * backward pass sends each gradient back to that position. Backprop therefore relies on the
 * preceding forward with an input of the same shape, and it uses up the stored maxima, so every
 * backprop needs its own forward.
 */
#pragma once

#include <string>
#include <vector>

#include "engine/neuralnet/layer.h"

namespace MiniDNN {

// Maximum over non-overlapping windows of each channel; input rows and columns beyond the
// last whole window belong to no window. Windows are scanned column by column, each column
// from the top, and only a strictly greater value replaces the maximum.
template <class Activation>
class MaxPooling : public Layer {
 public:
  // Pool sizes divide the image sizes as integers and must not be zero; a width of 5 pooled by 2
  // gives 2 columns.
  MaxPooling(int inWidth, int inHeight, int inChannels, int poolingWidth, int poolingHeight)
      : Layer(inWidth * inHeight * inChannels,
              inChannels * (inWidth / poolingWidth) * (inHeight / poolingHeight)),
        channel_rows(inHeight),
        channel_cols(inWidth),
        in_channels(inChannels),
        pool_rows(poolingHeight),
        pool_cols(poolingWidth),
        out_rows(inHeight / poolingHeight),
        out_cols(inWidth / poolingWidth) {}

  // The generator is left untouched, so this layer does not shift the draws of layers initialised
  // after it.
  void initUniform(RNG& /*rng*/) override {}
  void allocate() override {}
  void initGaussian(const float& /*mean*/, const float& /*deviation*/, RNG& /*rng*/) override {}

  void forward(const Matrix& previousOutput) override {
    const long n = previousOutput.cols();
    z_.resize(out_size, n);
    loc_.resize(out_size, n);
    const long channelSize = static_cast<long>(channel_rows) * channel_cols;
    for (long j = 0; j < n; ++j) {
      // Indices address the column-major storage directly, where observation j starts at j *
      // in_size.
      const long columnStart = j * in_size;
      long k = 0;
      for (int ch = 0; ch < in_channels; ++ch) {
        const long channelStart = columnStart + ch * channelSize;
        for (int c = 0; c < out_cols; ++c) {
          for (int r = 0; r < out_rows; ++r, ++k) {
            // The search starts from the window's top-left element rather than a fixed minimum, so
            // all-negative windows work. With 4 rows and 2 x 2 pools, window r = 1, c = 1 of the
            // first channel starts at 8 + 2 = 10.
            long best = channelStart + static_cast<long>(c) * pool_cols * channel_rows +
                        static_cast<long>(r) * pool_rows;
            float bestValue = previousOutput.data()[best];
            for (int wc = 0; wc < pool_cols; ++wc) {
              const long column =
                  channelStart + static_cast<long>(c * pool_cols + wc) * channel_rows;
              for (int wr = 0; wr < pool_rows; ++wr) {
                const long index = column + r * pool_rows + wr;
                if (previousOutput.data()[index] > bestValue) {
                  bestValue = previousOutput.data()[index];
                  best = index;
                }
              }
            }
            z_(k, j) = bestValue;
            // The position counts from the start of the whole batch, not of its observation, which
            // lets backprop use a single flat loop.
            loc_(k, j) = static_cast<int>(best);
          }
        }
      }
    }
    a_.resize(out_size, n);
    Activation::activate(z_, a_);
  }
  const Matrix& output() const override { return a_; }

  void backprop(const Matrix& previousOutput, const Matrix& nextGradient) override {
    // The gradient with respect to the maxima replaces the maxima themselves in z_.
    Activation::applyJacobian(z_, a_, nextGradient, z_);
    // Clearing din_ first is essential, because the loop touches only the positions that held a
    // maximum.
    din_.setZero(in_size, previousOutput.cols());
    // z_ and loc_ have the same shape and storage order, so element k of both belongs to the same
    // output.
    for (long k = 0; k < z_.size(); ++k) din_.data()[loc_.data()[k]] += z_.data()[k];
  }
  const Matrix& backpropData() const override { return din_; }

  void update(Optimizer& /*optimizer*/) override {}
  std::vector<float> getParameters() const override { return {}; }
  void setParameters(const std::vector<float>& /*parameters*/) override {}
  std::vector<float> getDerivatives() const override { return {}; }

  std::string layerType() const override { return "MaxPooling"; }
  std::string activationType() const override { return Activation::name(); }
  // The uncropped image and pool sizes are written, from which the constructor can derive the
  // output size again.
  void fillMetaInfo(MetaInfo& meta, int index) const override {
    const std::string i = std::to_string(index);
    meta.insert({"Layer" + i, layer_id(layerType())});
    meta.insert({"Activation" + i, activation_id(activationType())});
    meta.insert({"in_width" + i, channel_cols});
    meta.insert({"in_height" + i, channel_rows});
    meta.insert({"in_channels" + i, in_channels});
    meta.insert({"pooling_width" + i, pool_cols});
    meta.insert({"pooling_height" + i, pool_rows});
  }

  // Storage index in the last forward's input of each output's maximum.
  const IntMatrix& locations() const { return loc_; }

  const int channel_rows;
  const int channel_cols;
  const int in_channels;
  const int pool_rows;
  const int pool_cols;
  const int out_rows;
  const int out_cols;

 private:
  IntMatrix loc_;
  Matrix z_;
  Matrix a_;
  Matrix din_;
};

}  // namespace MiniDNN
