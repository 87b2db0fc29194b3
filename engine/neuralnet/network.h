#pragma once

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
// kMaxLayers layers.
constexpr int kMaxLayerDimension = 1 << 20;
constexpr int kMaxLayers = 256;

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
// keys, unknown kinds and invalid dimensions. Caller owns the result.
std::unique_ptr<Layer> create_layer(const MetaInfo& meta, int index);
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
