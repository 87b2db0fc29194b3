/*
 * Turns a valid cross-correlation into matrix products: for each input channel, the source is laid
 * out so that a filter window becomes a run of columns, multiplied by all filters of that channel
 * at once and summed into result. A last pass reorders result into the channel-by-channel layout
 * of dest.
 */
#include "engine/neuralnet/convolutional.h"

namespace MiniDNN {

void convolve_valid(const ConvGeometry& geometry, const float* source, long observationStride,
                    long channelStride, int observations, const float* filters, Matrix& flat,
                    Matrix& result, float* dest) {
  const int convRows = geometry.convRows();
  const int convCols = geometry.convCols();
  const int filterRows = geometry.filter_rows;
  const long filterSize = static_cast<long>(filterRows) * geometry.filter_cols;
  const int outChannels = geometry.out_channels;

  // Zeroed because each input channel adds its share; flat needs no clearing, as the loops
  // overwrite all of it for each channel.
  result.setZero(static_cast<long>(observations) * convRows,
                 static_cast<long>(outChannels) * convCols);
  flat.resize(static_cast<long>(observations) * convRows,
              static_cast<long>(geometry.channel_cols) * filterRows);
  for (int ci = 0; ci < geometry.in_channels; ++ci) {
    // Row j * convRows + r of the flat matrix holds, for each source column c, the
    // filterRows values starting at row r of channel ci of observation j.
    for (int j = 0; j < observations; ++j) {
      const float* channel = source + j * observationStride + ci * channelStride;
      for (int c = 0; c < geometry.channel_cols; ++c) {
        const float* column = channel + static_cast<long>(c) * geometry.channel_rows;
        for (int k = 0; k < filterRows; ++k) {
          flat.col(static_cast<long>(c) * filterRows + k)
              .segment(static_cast<long>(j) * convRows, convRows) =
              Eigen::Map<const Eigen::VectorXf>(column + k, convRows);
        }
      }
    }
    const Eigen::Map<const Matrix> bank(filters + static_cast<long>(ci) * outChannels * filterSize,
                                        filterSize, outChannels);
    // Windows advance by filterRows columns and overlap: with 3 x 2 filters and 4 source columns,
    // flat has 12 columns and the 6-column windows start at 0, 3 and 6.
    for (int c = 0; c < convCols; ++c) {
      result.middleCols(static_cast<long>(c) * outChannels, outChannels).noalias() +=
          flat.middleCols(static_cast<long>(c) * filterRows, filterSize) * bank;
    }
  }
  const long convSize = static_cast<long>(convRows) * convCols;
  // result keeps the output channels of one column position side by side, so column c *
  // outChannels + co goes to the block of channel co.
  for (int j = 0; j < observations; ++j) {
    for (int co = 0; co < outChannels; ++co) {
      for (int c = 0; c < convCols; ++c) {
        Eigen::Map<Eigen::VectorXf>(dest + (static_cast<long>(j) * outChannels + co) * convSize +
                                        static_cast<long>(c) * convRows,
                                    convRows) =
            result.col(static_cast<long>(c) * outChannels + co)
                .segment(static_cast<long>(j) * convRows, convRows);
      }
    }
  }
}

}  // namespace MiniDNN
