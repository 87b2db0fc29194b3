#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/neuralnet/layer.h"
#include "engine/neuralnet/output.h"
#include "engine/neuralnet/rng.h"

namespace MiniDNN {

// Limits on stored network descriptions, which come from files: a layer may declare at
// most kMaxLayerDimension values per observation (and per window side), a network at most
// kMaxLayers layers. A forward pass of one observation may hold at most
// kMaxLayerWorkingValues floats in one layer's parameters and working matrices and
// kMaxNetworkWorkingValues in all layers together, and multiply at most
// kMaxLayerMultiplies / kMaxNetworkMultiplies times.
constexpr int kMaxLayerDimension = 1 << 20;
constexpr int kMaxLayers = 256;
constexpr int64_t kMaxLayerWorkingValues = int64_t{1} << 24;
constexpr int64_t kMaxNetworkWorkingValues = int64_t{1} << 25;
constexpr int64_t kMaxLayerMultiplies = int64_t{1} << 27;
constexpr int64_t kMaxNetworkMultiplies = int64_t{1} << 28;

// What a forward pass of one observation costs a layer: the floats of its parameters and
// working matrices, and its multiplications.
struct LayerCost {
  int64_t workingValues = 0;
  int64_t multiplies = 0;
};

// An ordered list of owned layers and an owned output layer. Layers come only from a
// stored description (deserialize); a network serves one prediction at a time.
class Network : public Serializable {
 public:
  Network();
  ~Network() override;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Runs the layers on the input (one observation per column). Without layers nothing
  // happens; a row count other than the first layer's in_size throws.
  void forward(const Matrix& input);
  // A copy of the last layer's output after forward; 0 x 0 without layers.
  Matrix predict(const Matrix& input);

  std::vector<std::vector<float>> getParameters() const;
  void setParameters(const std::vector<std::vector<float>>& parameters);
  MetaInfo buildMetaInfo() const;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  int numLayers() const { return static_cast<int>(layers_.size()); }
  Layer& layer(int index) { return *layers_.at(static_cast<std::size_t>(index)); }
  const Output* outputLayer() const { return output_.get(); }
  RNG& rng() { return rng_; }

 private:
  RNG defaultRng_{1};
  RNG& rng_;
  std::vector<std::unique_ptr<Layer>> layers_;
  std::unique_ptr<Output> output_;
};

// A layer of the kind, activation and geometry that the meta-information gives for the
// index, with its parameter storage allocated; throws std::invalid_argument for missing
// keys, unknown kinds, invalid dimensions and a layer beyond the cost limits. Caller owns the
// result.
std::unique_ptr<Layer> create_layer(const MetaInfo& meta, int index);
// The cost of a forward pass of one observation through the layer that the meta-information
// describes at the index (its geometry already checked by create_layer's rules).
LayerCost forward_cost(const Layer& layer, const MetaInfo& meta, int index);
// The output layer that "OutputLayer" names. Caller owns the result.
std::unique_ptr<Output> create_output(const MetaInfo& meta);
// The stored id of an output type name (the writing table).
int output_id(const std::string& type);

// The shared-object reference of a network inside its holder's record.
void writeNetworkReference(const std::shared_ptr<Network>& network, Variant& out,
                           SerializerCache& cache);
void readNetworkReference(const Variant& in, std::shared_ptr<Network>& out,
                          SerializerCache& cache);

}  // namespace MiniDNN
