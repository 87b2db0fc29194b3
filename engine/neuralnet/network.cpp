/*
 * Turns a stored description, a flat map of named integers plus one vector of floats per layer,
 * into a chain of layers that predicts, and writes such a chain back. While reading,
 * construct_layer picks the concrete layer type and checks its geometry, forward_cost bounds its
 * memory and work from the numbers alone, and only then does allocate reserve storage. deserialize
 * runs these steps layer by layer, adding the link and parameter count checks, and fills in the
 * parameters at the end. forward relies on those link checks: it compares the input with the first
 * layer only and then hands each output to the next layer.
 */
#include "engine/neuralnet/network.h"

#include <cstdint>
#include <stdexcept>

#include "engine/foundation/serialization/vector_converters.h"
#include "engine/neuralnet/activations.h"
#include "engine/neuralnet/convolutional.h"
#include "engine/neuralnet/fully_connected.h"
#include "engine/neuralnet/max_pooling.h"

namespace MiniDNN {

namespace {

// The tests compare these texts word for word, so a changed wording breaks them. deserialize also
// throws this one for a missing "Nlayers" and for a "metaInfo" element with fewer than two values.
const char kIncompleteLayer[] = "[function create_layer]: Meta information is incomplete";
const char kInvalidDimensions[] = "[function create_layer]: Layer dimensions are not valid";
const char kNetworkParameters[] = "[class Network]: Parameter size does not match";
const char kLayerTooCostly[] = "[function create_layer]: Layer needs too much memory or work";
const char kNetworkTooCostly[] = "[class Network]: Network needs too much memory or work";

// Throws instead of falling back to a default, so an absent key cannot pass for a stored 0, which
// is a valid layer, activation and output id.
int lookup(const MetaInfo& meta, const std::string& key, const char* missingMessage) {
  const auto found = meta.find(key);
  if (found == meta.end()) throw std::invalid_argument(missingMessage);
  return found->second;
}

// Accepts 1 to 2^20. The upper bound keeps a product of three such values at or below 2^60, which
// still fits the 64-bit arithmetic done before requireSize.
void requireDimension(int value) {
  if (value <= 0 || value > kMaxLayerDimension) throw std::invalid_argument(kInvalidDimensions);
}

// Values per observation of a layer, checked in 64 bits before any int product is formed.
void requireSize(int64_t values) {
  if (values <= 0 || values > kMaxLayerDimension) throw std::invalid_argument(kInvalidDimensions);
}

// Maps the stored activation id to a template argument, because the activation is part of the
// layer's type: FullyConnected with id 1 becomes FullyConnected<ReLU>(inSize, outSize). Callers
// check the geometry first, so a layer with both a bad size and an unknown activation reports the
// size.
template <template <class> class Kind, class... Args>
std::unique_ptr<Layer> withActivation(int activation, Args... args) {
  switch (activation) {
    case 0: return std::make_unique<Kind<Identity>>(args...);
    case 1: return std::make_unique<Kind<ReLU>>(args...);
    case 2: return std::make_unique<Kind<Sigmoid>>(args...);
    case 3: return std::make_unique<Kind<Softmax>>(args...);
    case 4: return std::make_unique<Kind<Tanh>>(args...);
    case 5: return std::make_unique<Kind<Mish>>(args...);
    default:
      throw std::invalid_argument("[function create_layer]: Activation is not of a known type");
  }
}

// The layer the meta-information describes, its geometry checked, storage not yet sized.
std::unique_ptr<Layer> construct_layer(const MetaInfo& meta, int index) {
  const std::string i = std::to_string(index);
  // Keys carry the layer index as a suffix: "in_size" for layer 0 is looked up as "in_size0".
  const auto read = [&](const char* key) { return lookup(meta, key + i, kIncompleteLayer); };
  const int kind = read("Layer");
  const int activation = read("Activation");
  switch (kind) {
    case 0: {
      const int inSize = read("in_size");
      const int outSize = read("out_size");
      requireDimension(inSize);
      requireDimension(outSize);
      return withActivation<FullyConnected>(activation, inSize, outSize);
    }
    case 1: {
      const int width = read("in_width");
      const int height = read("in_height");
      const int inChannels = read("in_channels");
      const int outChannels = read("out_channels");
      const int windowWidth = read("window_width");
      const int windowHeight = read("window_height");
      for (int value : {width, height, inChannels, outChannels, windowWidth, windowHeight}) {
        requireDimension(value);
      }
      // The output sides are width - windowWidth + 1 and height - windowHeight + 1, so a window
      // larger than the image would make them zero or negative. Two negative sides would multiply
      // to a positive size that requireSize could accept, hence the separate test.
      if (windowWidth > width || windowHeight > height) {
        throw std::invalid_argument(kInvalidDimensions);
      }
      requireSize(int64_t{width} * height * inChannels);
      // Input and output are bounded separately, since many output channels can make the output
      // far larger than the input.
      requireSize(int64_t{width - windowWidth + 1} * (height - windowHeight + 1) * outChannels);
      return withActivation<Convolutional>(activation, width, height, inChannels, outChannels,
                                           windowWidth, windowHeight);
    }
    case 2: {
      const int width = read("in_width");
      const int height = read("in_height");
      const int channels = read("in_channels");
      const int poolWidth = read("pooling_width");
      const int poolHeight = read("pooling_height");
      for (int value : {width, height, channels, poolWidth, poolHeight}) requireDimension(value);
      if (poolWidth > width || poolHeight > height) throw std::invalid_argument(kInvalidDimensions);
      requireSize(int64_t{width} * height * channels);
      return withActivation<MaxPooling>(activation, width, height, channels, poolWidth,
                                        poolHeight);
    }
    default:
      throw std::invalid_argument("[function create_layer]: Layer is not of a known type");
  }
}

// The parameter count a layer declares, in 64 bits; -1 for a layer that takes any vector.
int64_t declared_parameters(const Layer& layer, const MetaInfo& meta, int index) {
  // A fully connected layer has one weight per input and output pair and one bias per output: 3
  // inputs and 4 outputs declare 3 * 4 + 4 = 16. A convolution has one filter per channel pair and
  // one bias per output channel. The at() calls find their keys because construct_layer has read
  // the same ones.
  const std::string kind = layer.layerType();
  if (kind == "MaxPooling") return -1;
  if (kind == "FullyConnected") return int64_t{layer.in_size} * layer.out_size + layer.out_size;
  const std::string i = std::to_string(index);
  const int64_t outChannels = meta.at("out_channels" + i);
  return int64_t{meta.at("in_channels" + i)} * outChannels * meta.at("window_width" + i) *
             meta.at("window_height" + i) +
         outChannels;
}

// A cost exactly at a limit is accepted; only a larger one throws.
void requireAffordable(const LayerCost& cost) {
  if (cost.workingValues > kMaxLayerWorkingValues || cost.multiplies > kMaxLayerMultiplies) {
    throw std::invalid_argument(kLayerTooCostly);
  }
}

}  // namespace

// Works on numbers alone and touches no storage, so it can be called before allocate. The products
// stay small because the geometry is already bounded: a window never exceeds its image, so
// inChannels * filterRows * filterColumns is at most 2^20, as is convRows * convColumns *
// outChannels, and the multiplications are at most 2^40.
LayerCost forward_cost(const Layer& layer, const MetaInfo& meta, int index) {
  const std::string kind = layer.layerType();
  const int64_t in = layer.in_size;
  const int64_t out = layer.out_size;
  LayerCost cost;
  if (kind == "FullyConnected") {
    // Weights and their derivatives, biases and theirs, z and a.
    cost.workingValues = 2 * in * out + 4 * out;
    // With 3 inputs and 4 outputs this gives 12 multiplications and 2 * 12 + 4 * 4 = 40 working
    // values.
    cost.multiplies = in * out;
    return cost;
  }
  const std::string i = std::to_string(index);
  const int64_t rows = meta.at("in_height" + i);
  const int64_t columns = meta.at("in_width" + i);
  if (kind == "MaxPooling") {
    // A 14 x 14 x 4 input pooled 2 x 2 leaves 196 values, so it costs 588 working values and 784
    // comparisons.
    cost.workingValues = 3 * out;  // z, a and the locations
    cost.multiplies = in;          // one comparison per input value
    return cost;
  }
  // Convolutional: the flattened source (convRows x columns x filterRows), the product
  // (convRows x convCols x outChannels), z and a, filters and their derivatives.
  const int64_t filterRows = meta.at("window_height" + i);
  const int64_t filterColumns = meta.at("window_width" + i);
  const int64_t inChannels = meta.at("in_channels" + i);
  const int64_t outChannels = meta.at("out_channels" + i);
  // Number of window positions along one side: 7 rows under a window of 3 rows give 5.
  const int64_t convRows = rows - filterRows + 1;
  const int64_t convColumns = columns - filterColumns + 1;
  const int64_t filters = inChannels * outChannels * filterRows * filterColumns;
  cost.workingValues =
      convRows * columns * filterRows + convRows * convColumns * outChannels + 2 * out +
      2 * filters + 2 * outChannels;
  cost.multiplies = inChannels * convRows * convColumns * filterRows * filterColumns * outChannels;
  return cost;
}

// The order matters: the cost is checked while the layer is still without storage, so a refused
// layer never allocates any. deserialize goes through the same steps itself, because it has to
// compare the link and the stored parameters in between.
std::unique_ptr<Layer> create_layer(const MetaInfo& meta, int index) {
  std::unique_ptr<Layer> layer = construct_layer(meta, index);
  requireAffordable(forward_cost(*layer, meta, index));
  layer->allocate();
  return layer;
}

// Ids 2 and 3 both give a MultiClassEntropy, so the id that was read cannot be recovered from the
// object.
std::unique_ptr<Output> create_output(const MetaInfo& meta) {
  switch (lookup(meta, "OutputLayer", "[function create_output]: Meta information is incomplete")) {
    case 0: return std::make_unique<RegressionMSE>();
    case 1: return std::make_unique<BinaryClassEntropy>();
    case 2:
    case 3: return std::make_unique<MultiClassEntropy>();
    default:
      throw std::invalid_argument("[function create_output]: Output is not of a known type");
  }
}

// Used for writing only; create_output reads with its own table, and the tests pin both.
int output_id(const std::string& type) {
  if (type == "RegressionMSE") return 0;
  if (type == "MultiClassEntropy") return 1;
  if (type == "BinaryClassEntropy") return 2;
  if (type == "WeightedBinaryClassEntropy") return 3;
  throw std::invalid_argument("[function output_id]: Output is not of a known type");
}

// rng_ is a reference to this object's own defaultRng_, so it stays valid exactly as long as the
// network does.
Network::Network() : rng_(defaultRng_) {}

// Destroys the layers from first to last and then the output layer. Left to the members' own
// destructors, the output layer would go first.
Network::~Network() {
  for (auto& layer : layers_) layer.reset();
  output_.reset();
}

void Network::forward(const Matrix& input) {
  if (layers_.empty()) return;
  if (input.rows() != layers_.front()->in_size) {
    throw std::invalid_argument("[class Network]: Input data have incorrect dimension");
  }
  layers_.front()->forward(input);
  // No sizes are compared here: deserialize accepts a layer only if its in_size equals the
  // out_size of the one before.
  for (std::size_t i = 1; i < layers_.size(); ++i) layers_[i]->forward(layers_[i - 1]->output());
}

Matrix Network::predict(const Matrix& input) {
  if (layers_.empty()) return Matrix();
  forward(input);
  return layers_.back()->output();
}

std::vector<std::vector<float>> Network::getParameters() const {
  std::vector<std::vector<float>> parameters;
  parameters.reserve(layers_.size());
  for (const auto& layer : layers_) parameters.push_back(layer->getParameters());
  return parameters;
}

void Network::setParameters(const std::vector<std::vector<float>>& parameters) {
  // The count is compared before any layer is touched. The length of each vector is left to that
  // layer's own setParameters, and by then the earlier layers have already taken theirs.
  if (parameters.size() != layers_.size()) throw std::invalid_argument(kNetworkParameters);
  for (std::size_t i = 0; i < layers_.size(); ++i) layers_[i]->setParameters(parameters[i]);
}

MetaInfo Network::buildMetaInfo() const {
  MetaInfo meta;
  meta.insert({"Nlayers", numLayers()});
  for (int i = 0; i < numLayers(); ++i) layers_[static_cast<std::size_t>(i)]->fillMetaInfo(meta, i);
  // -1 marks a network without an output layer. create_output knows no such id, so a description
  // holding it is refused when read.
  meta.insert({"OutputLayer", output_ ? output_id(output_->outputType()) : -1});
  return meta;
}

void Network::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  const MetaInfo meta = buildMetaInfo();
  const std::vector<std::vector<float>> parameters = getParameters();

  std::vector<Variant> pairs;
  pairs.reserve(meta.size());
  for (const auto& [key, value] : meta) {
    Variant pair;
    pair.setArray({Variant(key), Variant(value)});
    pairs.push_back(pair);
  }
  Variant& metaInfo = dictionary["metaInfo"];
  metaInfo.setArray(std::move(pairs));
  Variant pairPrototype;
  pairPrototype.setArray({Variant(std::string()), Variant(0)});
  metaInfo.setElementPrototype(pairPrototype);

  std::vector<Variant> entries;
  // When the cache skips content the array stays empty, while "metaInfo" is still written in full.
  if (!cache.skipsContent()) {
    entries.resize(parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      variantFromFloatVector(parameters[i], entries[i], cache);
    }
  }
  Variant& networkParams = dictionary["networkParams"];
  networkParams.setArray(std::move(entries));
  Variant entryPrototype;
  variantFromFloatVector({}, entryPrototype, cache);
  networkParams.setElementPrototype(entryPrototype);
}

// A stored network is outside input: every layer's geometry, its link to the previous
// layer and its declared parameter count are checked before its storage is allocated.
void Network::deserialize(VariantMap& dictionary, SerializerCache& /*cache*/) {
  MetaInfo meta;
  bool shortElement = false;
  if (const auto found = dictionary.find("metaInfo"); found != dictionary.end()) {
    for (const Variant& element : found->second.asArray()) {
      const std::vector<Variant>& pair = element.asArray();
      if (pair.size() < 2) {
        // Only noted here and thrown after both members have been taken out, so the dictionary is
        // emptied even when the elements are short.
        shortElement = true;
        continue;
      }
      // insert keeps an existing entry, so the first occurrence of a repeated key counts.
      meta.insert({pair[0].toString(), pair[1].asInt()});
    }
    dictionary.erase(found);
  }
  std::vector<std::vector<float>> parameters;
  if (const auto found = dictionary.find("networkParams"); found != dictionary.end()) {
    const std::vector<Variant>& elements = found->second.asArray();
    parameters.resize(elements.size());
    // The floats are copied out before the erase below, which destroys the array that elements
    // refers to.
    for (std::size_t i = 0; i < elements.size(); ++i) elements[i].toFloatVector(parameters[i]);
    dictionary.erase(found);
  }
  if (shortElement) throw std::invalid_argument(kIncompleteLayer);

  // From here on a throw leaves the network with the layers accepted so far and its earlier output
  // layer.
  layers_.clear();
  const int count = lookup(meta, "Nlayers", kIncompleteLayer);
  if (count > kMaxLayers) throw std::invalid_argument("[class Network]: Too many layers");
  // The whole network's forward cost is bounded before any layer's storage is allocated.
  LayerCost total;
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<Layer> layer = construct_layer(meta, i);
    if (i > 0 && layer->in_size != layers_.back()->out_size) {
      throw std::invalid_argument("[class Network]: Layer sizes do not match");
    }
    // Checked inside the loop so that a layer without a stored vector is refused before its
    // storage is reserved. Surplus vectors are caught by setParameters after the loop.
    if (static_cast<std::size_t>(i) >= parameters.size()) {
      throw std::invalid_argument(kNetworkParameters);
    }
    const int64_t declared = declared_parameters(*layer, meta, i);
    if (declared >= 0 && declared != static_cast<int64_t>(parameters[static_cast<std::size_t>(i)].size())) {
      // The message the layer's own setParameters gives.
      layer->setParameters(parameters[static_cast<std::size_t>(i)]);
      // Reached only if the layer's setParameters returns normally; a mismatch must not go on to
      // allocate.
      throw std::invalid_argument(kNetworkParameters);
    }
    const LayerCost cost = forward_cost(*layer, meta, i);
    requireAffordable(cost);
    // Added only after the layer has passed its own limits, so each step adds at most 2^24 values
    // and 2^27 multiplications and the sums cannot overflow.
    total.workingValues += cost.workingValues;
    total.multiplies += cost.multiplies;
    if (total.workingValues > kMaxNetworkWorkingValues ||
        total.multiplies > kMaxNetworkMultiplies) {
      throw std::invalid_argument(kNetworkTooCostly);
    }
    layer->allocate();
    layers_.push_back(std::move(layer));
  }
  // Needs every layer allocated and in place, since it compares the number of vectors with the
  // number of layers.
  setParameters(parameters);
  std::unique_ptr<Output> output = create_output(meta);
  output_ = std::move(output);
}

// The cache lets holders of the same network store one object: two holders written with one cache
// read back as two pointers to a single network.
void writeNetworkReference(const std::shared_ptr<Network>& network, Variant& out,
                           SerializerCache& cache) {
  serializeSharedObject(out, network, cache);
}

// Replaces whatever out held: a null reference, or an id that belongs to an object of another
// type, leaves it null.
void readNetworkReference(const Variant& in, std::shared_ptr<Network>& out,
                          SerializerCache& cache) {
  deserializeSharedObject(in, out, cache);
}

}  // namespace MiniDNN
