/*
 * Checks that networks read from stored descriptions predict correctly, survive being written and
 * read again, and are refused when damaged. Most tests start from seededNetwork, which draws
 * parameters from a fixed seed, puts them in stored form and passes them through deserialize.
 * Predictions are compared with referencePredict, a double-precision evaluation of the same
 * description and parameters. The damage table changes one valid description at a time and
 * compares the exact message, and for the oversized cases also the bytes allocated. Holder objects
 * carry networks through zip archives to test shared references.
 */
#include "engine/neuralnet/network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/heap_allocation_test_support.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/neuralnet/neuralnet_test_support.h"

namespace {

using MiniDNN::Matrix;
using MiniDNN::MetaInfo;
using MiniDNN::Network;
using namespace neuralnet_test;

using heap_allocation_test::AllocationScope;
using heap_allocation_test::installCounter;

// Catches std::invalid_argument only; an exception of another type escapes and fails the test. If
// nothing is thrown, the returned text differs from every expected message, so a missing check
// shows up as an ordinary mismatch.
std::string thrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

// The stored form of a description and its parameters, as a file holds it.
VariantMap storedForm(const MetaInfo& meta, const std::vector<std::vector<float>>& params) {
  std::vector<Variant> pairs;
  for (const auto& [key, value] : meta) {
    Variant pair;
    pair.setArray({Variant(key), Variant(value)});
    pairs.push_back(pair);
  }
  // One array of floats per layer, in layer order. No element prototypes are set, as deserialize
  // does not look at them.
  std::vector<Variant> entries(params.size());
  SerializerCache cache;
  for (std::size_t i = 0; i < params.size(); ++i) variantFromFloatVector(params[i], entries[i], cache);
  VariantMap dictionary;
  dictionary["metaInfo"].setArray(pairs);
  dictionary["networkParams"].setArray(entries);
  return dictionary;
}

// A network of the description with weights drawn by the layers' uniform initialiser from
// one generator seeded 1; read through deserialize, the way every network comes to exist.
std::shared_ptr<Network> seededNetwork(MetaInfo meta, int outputLayer,
                                       std::vector<std::vector<float>>* paramsOut = nullptr) {
  // meta is a copy, so the caller's description stays without this key. An id that create_output
  // does not know makes the deserialize call below throw, which one test uses on purpose.
  meta["OutputLayer"] = outputLayer;
  MiniDNN::RNG rng(1);
  std::vector<std::vector<float>> params;
  for (int i = 0; i < meta.at("Nlayers"); ++i) {
    // create_layer returns the layer with its storage allocated, which the initialiser and
    // getParameters need. The layer serves only to draw values and is dropped at the end of the
    // iteration.
    std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, i);
    layer->initUniform(rng);
    std::vector<float> values = layer->getParameters();
    // Non-zero biases so that they are exercised.
    const std::size_t weights =
        values.size() - (layer->layerType() == "FullyConnected" ? static_cast<std::size_t>(layer->out_size)
                         : layer->layerType() == "Convolutional"
                             ? static_cast<std::size_t>(meta.at("out_channels" + std::to_string(i)))
                             : 0u);
    // Biases sit behind the weights. A fully connected layer with 3 inputs and 4 outputs has 16
    // values, so entries 12 to 15 are redrawn; a convolution ends with one bias per output
    // channel. For pooling nothing is subtracted, weights equals the size and the loop does not
    // run.
    for (std::size_t k = weights; k < values.size(); ++k) values[k] = 0.1f * (rng.rand() - 0.5f);
    params.push_back(values);
  }
  auto network = std::make_shared<Network>();
  VariantMap dictionary = storedForm(meta, params);
  SerializerCache cache;
  network->deserialize(dictionary, cache);
  // Hands out the values that were stored, so a test can feed them to the reference or compare
  // them with getParameters.
  if (paramsOut != nullptr) *paramsOut = params;
  return network;
}

// 3 inputs to 4 ReLU outputs, then 4 to 2 with Identity, which makes 16 and 10 parameters.
// "OutputLayer" is left out, so each test has to add it or let seededNetwork do so.
MetaInfo twoFullyConnected() {
  MetaInfo meta{{"Nlayers", 2}};
  describeFullyConnected(meta, 0, 1, 3, 4);
  describeFullyConnected(meta, 1, 0, 4, 2);
  return meta;
}

// Double-precision forward pass of a description, layer by layer with the plain loops.
Eigen::MatrixXd referencePredict(const MetaInfo& meta, const std::vector<std::vector<float>>& params,
                                 const Matrix& input) {
  // Only the inputs and parameters are float; the arithmetic is done in double. The remaining
  // difference is therefore mainly the network's own float rounding, which the callers allow for
  // with a relative tolerance of 1e-6 or 1e-5.
  Eigen::MatrixXd x = input.cast<double>();
  for (int i = 0; i < meta.at("Nlayers"); ++i) {
    const std::string s = std::to_string(i);
    const std::string activation =
        activationNames()[static_cast<std::size_t>(meta.at("Activation" + s))];
    const std::vector<float>& p = params[static_cast<std::size_t>(i)];
    Eigen::MatrixXd z;
    switch (meta.at("Layer" + s)) {
      case 0: z = fullyConnectedReference(x, p, meta.at("in_size" + s), meta.at("out_size" + s)); break;
      case 1:
        z = convolveReference(x, p, meta.at("in_width" + s), meta.at("in_height" + s),
                              meta.at("in_channels" + s), meta.at("out_channels" + s),
                              meta.at("window_width" + s), meta.at("window_height" + s));
        break;
      default:
        z = poolReference(x, meta.at("in_width" + s), meta.at("in_height" + s),
                          meta.at("in_channels" + s), meta.at("pooling_width" + s),
                          meta.at("pooling_height" + s));
    }
    // The activated result becomes the input of the next layer, as in Network::forward.
    x = activateReference(z, activation);
  }
  return x;
}

// Writes the holder through a zip archive of binary entries and reads it back.
template <class T>
void zipRoundTrip(const T& written, T& read, const std::string& name) {
  // A failing ASSERT leaves only this helper, not the calling test, so callers check the network
  // they got for null before using it. Each caller passes its own file name, which keeps the
  // archives apart.
  const std::string path = (std::filesystem::path(::testing::TempDir()) / name).string();
  ASSERT_TRUE(ZipBinOutputStream(path).writeObject(written));
  ZipBinInputStream input(path);
  input.readObject(read);
  ASSERT_TRUE(input.isValid());
  std::filesystem::remove(path);
}

// An object that keeps a network as a shared reference, as the edge model's predictor does.
struct NetworkHolder : Serializable {
  std::shared_ptr<Network> network;
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    MiniDNN::writeNetworkReference(network, dictionary["neuralNet"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    // Looking the key up with operator[] would create an empty entry. When the key is absent,
    // network keeps its value.
    if (dictionary.count("neuralNet") != 0) {
      MiniDNN::readNetworkReference(dictionary["neuralNet"], network, cache);
    }
  }
};

// Holds two references in one record. Both members are written and read with the same cache, which
// is what lets a network they share be recognised as one object.
struct TwoHolders : Serializable {
  NetworkHolder first;
  NetworkHolder second;
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    dictionary["first"].setObject(first, cache);
    dictionary["second"].setObject(second, cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    dictionary["first"].readObject(first, cache);
    dictionary["second"].readObject(second, cache);
  }
};

TEST(NetworkTest, PredictChecksTheInputAndRunsTheLayers) {
  Network empty;
  // Without layers there is no in_size to compare with, so an input of any shape is accepted and
  // the result is empty.
  EXPECT_EQ(empty.predict(Matrix::Random(5, 3)).size(), 0);
  EXPECT_EQ(empty.predict(Matrix()).size(), 0);
  EXPECT_EQ(empty.outputLayer(), nullptr);
  // The generator a network owns starts from 1.
  EXPECT_EQ(empty.rng().state(), 1u);

  std::vector<std::vector<float>> params;
  std::shared_ptr<Network> network = seededNetwork(twoFullyConnected(), 0, &params);
  // Four rows against an in_size of 3. Rows are the values of one observation; the number of
  // columns is free.
  EXPECT_EQ(thrownMessage([&] { network->predict(Matrix::Zero(4, 1)); }),
            "[class Network]: Input data have incorrect dimension");
  std::mt19937 engine(2);
  // Five observations in one call, to cover more than a single column.
  const Matrix x = randomMatrix(3, 5, engine);
  MetaInfo meta = twoFullyConnected();
  EXPECT_LT(relativeError(network->predict(x), referencePredict(meta, params, x)), 1e-6);
  EXPECT_EQ(network->getParameters(), params);
  // One vector for two layers is refused by the count check before either layer changes.
  EXPECT_EQ(thrownMessage([&] { network->setParameters({params[0]}); }),
            "[class Network]: Parameter size does not match");
}

TEST(NetworkTest, MetaInformationAndStoredForm) {
  std::shared_ptr<Network> network = seededNetwork(twoFullyConnected(), 0);
  VariantMap dictionary;
  SerializerCache cache;
  network->serialize(dictionary, cache);
  ASSERT_EQ(dictionary.size(), 2u);
  std::vector<std::string> keys;
  for (const Variant& pair : dictionary["metaInfo"].asArray()) {
    ASSERT_EQ(pair.asArray().size(), 2u);
    EXPECT_TRUE(pair.asArray()[0].isKind(Variant::Kind::String));
    EXPECT_TRUE(pair.asArray()[1].isKind(Variant::Kind::Int));
    keys.push_back(pair.asArray()[0].toString());
  }
  // The map is ordered by key, so the pairs come out sorted, with capital letters before small
  // ones. Two layers with four keys each, plus "Nlayers" and "OutputLayer", make ten.
  EXPECT_EQ(keys, (std::vector<std::string>{"Activation0", "Activation1", "Layer0", "Layer1",
                                            "Nlayers", "OutputLayer", "in_size0", "in_size1",
                                            "out_size0", "out_size1"}));
  ASSERT_NE(dictionary["metaInfo"].elementPrototype(), nullptr);
  ASSERT_EQ(dictionary["networkParams"].asArray().size(), 2u);
  // 3 * 4 weights and 4 biases.
  EXPECT_EQ(dictionary["networkParams"].asArray()[0].asArray().size(), 16u);
  EXPECT_TRUE(dictionary["networkParams"].asArray()[0].asArray()[0].isKind(Variant::Kind::Float));
  ASSERT_NE(dictionary["networkParams"].elementPrototype(), nullptr);

  // Read back: the dictionary gives up both members.
  Network read;
  read.deserialize(dictionary, cache);
  EXPECT_TRUE(dictionary.empty());
  EXPECT_EQ(read.getParameters(), network->getParameters());
  // Equal descriptions also need an equal output id. Id 0 stands for RegressionMSE in both the
  // writing and the reading table, so it comes back unchanged.
  EXPECT_EQ(read.buildMetaInfo(), network->buildMetaInfo());

  // Without content: parameters are dropped, the description is complete.
  VariantMap skipped;
  SerializerCache skipping;
  skipping.setSkipContent(true);
  network->serialize(skipped, skipping);
  // The same ten pairs as in the full form, so the geometry can be read although the parameters
  // are gone.
  EXPECT_EQ(skipped["metaInfo"].asArray().size(), 10u);
  EXPECT_TRUE(skipped["networkParams"].asArray().empty());
  ASSERT_NE(skipped["networkParams"].elementPrototype(), nullptr);

  // A default network describes no layers and no output layer.
  EXPECT_EQ(Network().buildMetaInfo(), (MetaInfo{{"Nlayers", 0}, {"OutputLayer", -1}}));
}

TEST(NetworkTest, ReadingRules) {
  // The first occurrence of a key wins.
  MetaInfo meta = twoFullyConnected();
  meta["OutputLayer"] = 0;
  std::vector<std::vector<float>> params = {std::vector<float>(16, 0.5f), std::vector<float>(10, 1.0f)};
  VariantMap dictionary = storedForm(meta, params);
  std::vector<Variant>& pairs = dictionary["metaInfo"].asArray();
  Variant duplicate;
  // Appended behind the pair that says 3. If 7 replaced it, the layer would declare 7 * 4 + 4 = 32
  // parameters against the 16 stored, and reading would throw.
  duplicate.setArray({Variant("in_size0"), Variant(7)});
  pairs.push_back(duplicate);
  Network network;
  SerializerCache cache;
  network.deserialize(dictionary, cache);
  EXPECT_EQ(network.layer(0).in_size, 3);

  // No layers, regression output.
  VariantMap empty = storedForm({{"Nlayers", 0}, {"OutputLayer", 0}}, {});
  Network none;
  none.deserialize(empty, cache);
  EXPECT_EQ(none.numLayers(), 0);
  ASSERT_NE(none.outputLayer(), nullptr);
  EXPECT_EQ(none.outputLayer()->outputType(), "RegressionMSE");
}

// The writing and reading tables of output ids differ; pinned as stored files have them.
TEST(NetworkTest, OutputIdTablesDifferBetweenWritingAndReading) {
  // Id 2 is read as MultiClassEntropy, which is written as 1, and 1 is read back as
  // BinaryClassEntropy.
  std::shared_ptr<Network> multi = seededNetwork(twoFullyConnected(), 2);
  ASSERT_EQ(multi->outputLayer()->outputType(), "MultiClassEntropy");
  EXPECT_EQ(multi->buildMetaInfo().at("OutputLayer"), 1);
  VariantMap dictionary;
  SerializerCache cache;
  multi->serialize(dictionary, cache);
  Network read;
  read.deserialize(dictionary, cache);
  EXPECT_EQ(read.outputLayer()->outputType(), "BinaryClassEntropy");
  EXPECT_EQ(seededNetwork(twoFullyConnected(), 3)->outputLayer()->outputType(), "MultiClassEntropy");
  EXPECT_EQ(MiniDNN::output_id("BinaryClassEntropy"), 2);
  EXPECT_EQ(MiniDNN::output_id("WeightedBinaryClassEntropy"), 3);
  EXPECT_EQ(thrownMessage([] { MiniDNN::output_id("Huber"); }),
            "[function output_id]: Output is not of a known type");
  // -1 is what buildMetaInfo writes for a network without an output layer.
  EXPECT_EQ(thrownMessage([] { seededNetwork(twoFullyConnected(), -1); }),
            "[function create_output]: Output is not of a known type");
  // The functions that turn type names into ids refuse unknown names as well, each with its own
  // message.
  EXPECT_EQ(thrownMessage([] { MiniDNN::layer_id("Dropout"); }),
            "[function layer_id]: Layer is not of a known type");
  EXPECT_EQ(thrownMessage([] { MiniDNN::activation_id("ELU"); }),
            "[function activation_id]: Activation is not of a known type");
}

// Stored networks come from files: each damage is refused with its message, and a declared
// size is never allocated before the stored parameters back it.
TEST(NetworkTest, DamagedStoredNetworksAreRefused) {
  const char* dimensions = "[function create_layer]: Layer dimensions are not valid";
  const char* incomplete = "[function create_layer]: Meta information is incomplete";
  const char* networkParams = "[class Network]: Parameter size does not match";
  // damage edits a valid description and its parameters in place, and message is the exact text
  // expected. huge marks cases whose declared sizes would need a lot of memory; these also have to
  // stay under an allocation limit.
  struct Case {
    const char* what;
    std::function<void(MetaInfo&, std::vector<std::vector<float>>&)> damage;
    std::string message;
    bool huge;
  };
  // In most cases a single thing is wrong. Where a change upsets more than one rule, the expected
  // message shows which check comes first.
  const std::vector<Case> cases = {
      {"unknown kind", [](MetaInfo& m, auto&) { m["Layer1"] = 3; },
       "[function create_layer]: Layer is not of a known type", false},
      {"unknown activation", [](MetaInfo& m, auto&) { m["Activation0"] = 6; },
       "[function create_layer]: Activation is not of a known type", false},
      {"unknown output", [](MetaInfo& m, auto&) { m["OutputLayer"] = 4; },
       "[function create_output]: Output is not of a known type", false},
      {"missing output", [](MetaInfo& m, auto&) { m.erase("OutputLayer"); },
       "[function create_output]: Meta information is incomplete", false},
      {"missing Nlayers", [](MetaInfo& m, auto&) { m.erase("Nlayers"); }, incomplete, false},
      {"missing layer key", [](MetaInfo& m, auto&) { m.erase("out_size1"); }, incomplete, false},
      {"missing activation", [](MetaInfo& m, auto&) { m.erase("Activation1"); }, incomplete, false},
      {"negative size", [](MetaInfo& m, auto&) { m["in_size0"] = -3; }, dimensions, false},
      {"zero size", [](MetaInfo& m, auto&) { m["out_size1"] = 0; }, dimensions, false},
      {"huge fully connected", [](MetaInfo& m, auto&) { m["in_size0"] = 1 << 30; }, dimensions, true},
      {"huge but allowed sizes, short parameters",
       [](MetaInfo& m, auto&) {
         // Each size is just within the limit, so the geometry passes. The layer then declares
         // 2^40 + 2^20 parameters against 16 stored ones, and the message comes from the layer's
         // own setParameters, called before allocate.
         m["in_size0"] = MiniDNN::kMaxLayerDimension;
         m["out_size0"] = MiniDNN::kMaxLayerDimension;
       },
       "[class FullyConnected]: Parameter size does not match", true},
      {"sizes of consecutive layers differ", [](MetaInfo& m, auto&) { m["in_size1"] = 5; },
       "[class Network]: Layer sizes do not match", false},
      {"parameter vector one short", [](MetaInfo&, auto& p) { p[1].pop_back(); },
       "[class FullyConnected]: Parameter size does not match", false},
      {"parameter vector one long", [](MetaInfo&, auto& p) { p[0].push_back(1.0f); },
       "[class FullyConnected]: Parameter size does not match", false},
      {"one entry short", [](MetaInfo&, auto& p) { p.pop_back(); }, networkParams, false},
      {"huge last layer without its entry",
       [](MetaInfo& m, auto& p) {
         // 4 x 2^20 weights would be reserved if the missing entry were noticed only after the
         // loop.
         m["out_size1"] = MiniDNN::kMaxLayerDimension;
         p.pop_back();
       },
       networkParams, true},
      {"one entry too many", [](MetaInfo&, auto& p) { p.push_back({}); }, networkParams, false},
      {"too many layers", [](MetaInfo& m, auto&) { m["Nlayers"] = MiniDNN::kMaxLayers + 1; },
       "[class Network]: Too many layers", false},
      {"huge convolution",
       [](MetaInfo& m, auto&) {
         // Each side and channel count is allowed by itself; their product, 2^40 input values, is
         // not. It has to be formed in 64 bits to be seen.
         describeConvolutional(m, 0, 1, 1 << 15, 1 << 15, 1 << 10, 3, 1, 1);
       },
       dimensions, true},
      {"convolution window wider than input",
       [](MetaInfo& m, auto&) { describeConvolutional(m, 0, 1, 3, 1, 1, 4, 4, 1); }, dimensions,
       false},
      {"huge convolution channels, short parameters",
       [](MetaInfo& m, auto& p) {
         // A 1 x 1 image with 2^20 channels in and out keeps both layer sizes exactly at the
         // limit. What gives it away is the parameter count, 2^40 + 2^20 against a single stored
         // value.
         describeConvolutional(m, 0, 1, 1, 1, 1 << 20, 1 << 20, 1, 1);
         p[0] = {1.0f};
       },
       "[class Convolutional]: Parameter size does not match", true},
      {"pooling window larger than input",
       [](MetaInfo& m, auto&) { describeMaxPooling(m, 0, 0, 3, 1, 1, 1, 2); }, dimensions, false},
      {"negative pooling window",
       [](MetaInfo& m, auto&) { describeMaxPooling(m, 0, 0, 3, 1, 1, -1, 1); }, dimensions, false},
      {"huge pooling",
       [](MetaInfo& m, auto&) { describeMaxPooling(m, 0, 0, 1 << 16, 1 << 16, 1, 2, 2); }, dimensions,
       true},
      // A tall window over a wide image: few parameters, a flattened source of 1024 x 513
      // x 512 floats (1 GB) on the first forward pass.
      {"convolution working matrix beyond the layer limit",
       [](MetaInfo& m, auto& p) {
         // With one layer declared, the keys left over for layer 1 are never read.
         m["Nlayers"] = 1;
         describeConvolutional(m, 0, 1, 1024, 1024, 1, 1, 1, 512);
         // 512 weights and one bias are exactly what the layer declares, so the count check passes
         // and the cost decides: 513 * 1024 * 512 is about 269 million values, against a limit of
         // 2^24, about 16.8 million.
         p = {std::vector<float>(512 + 1, 0.5f)};
       },
       "[function create_layer]: Layer needs too much memory or work", true},
      {"convolution multiplications beyond the layer limit",
       [](MetaInfo& m, auto& p) {
         m["Nlayers"] = 1;
         // Memory stays well below its limit, so only the work is tested: 256 * 62 * 62 * 3 * 3 *
         // 16 = 141,705,216 multiplications, just above 2^27 = 134,217,728.
         describeConvolutional(m, 0, 1, 64, 64, 256, 16, 3, 3);
         p = {std::vector<float>(256 * 16 * 9 + 16, 0.5f)};
       },
       "[function create_layer]: Layer needs too much memory or work", true},
      // Four layers each within the layer limits, together beyond the network's.
      {"convolutions beyond the network limit together",
       [](MetaInfo& m, auto& p) {
         m["Nlayers"] = 4;
         p.clear();
         for (int i = 0; i < 4; ++i) {
           // Sides of 1024, 1017, 1010 and 1003 chain correctly, since a window of 8 takes 7 off
           // each side. The first three layers need 11,434,261, 11,277,790 and 11,122,397 working
           // values. Each is below 2^24, but together they make 33,834,448, above 2^25 =
           // 33,554,432, so the third layer is refused and the fourth is not reached.
           describeConvolutional(m, i, 1, 1017 + 7 * (1 - i), 1017 + 7 * (1 - i), 1, 1, 8, 8);
           p.push_back(std::vector<float>(64 + 1, 0.5f));
         }
       },
       "[class Network]: Network needs too much memory or work", true},
  };
  // The byte counts below mean something only if the allocation counter is in place, so the test
  // stops here otherwise.
  ASSERT_TRUE(installCounter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so one damage cannot carry over into the next.
    MetaInfo meta = twoFullyConnected();
    meta["OutputLayer"] = 0;
    std::vector<std::vector<float>> params = {std::vector<float>(16, 0.5f), std::vector<float>(10, 1.0f)};
    c.damage(meta, params);
    VariantMap dictionary = storedForm(meta, params);
    Network network;
    SerializerCache cache;
    // Opened after the dictionary has been built, so the stored form itself is not counted, only
    // what reading it allocates.
    AllocationScope scope;
    EXPECT_EQ(thrownMessage([&] { network.deserialize(dictionary, cache); }), c.message);
    if (c.huge) {
      // One mebibyte leaves room for copying the stored parameters, at most 36,880 floats or
      // 147,520 bytes in these cases, but not for the storage or working matrices that the huge
      // descriptions ask for.
      EXPECT_LT(scope.bytes(), 1u << 20);
    }
  }

  // Short "metaInfo" elements.
  VariantMap dictionary = storedForm(twoFullyConnected(), {});
  Variant single;
  single.setArray({Variant("Nlayers")});
  // Put in front of an otherwise complete layer description. The full "Nlayers" pair is still
  // there, so the message comes from the short element and not from a missing key.
  dictionary["metaInfo"].asArray().insert(dictionary["metaInfo"].asArray().begin(), single);
  Network network;
  SerializerCache cache;
  EXPECT_EQ(thrownMessage([&] { network.deserialize(dictionary, cache); }), incomplete);
  // Both members are taken out before the error is thrown.
  EXPECT_TRUE(dictionary.empty());
  // Wrong kinds: a value that is not an int reads as 0 (no layers then an unknown output).
  VariantMap wrongKinds = storedForm({{"OutputLayer", 0}}, {});
  Variant text;
  text.setArray({Variant("Nlayers"), Variant("two")});
  // The description has no other "Nlayers", so this text pair is the one that counts.
  wrongKinds["metaInfo"].asArray().push_back(text);
  Network fromText;
  fromText.deserialize(wrongKinds, cache);
  EXPECT_EQ(fromText.numLayers(), 0);
}

TEST(NetworkTest, SingleColumnPredictAllocatesOnlyTheResult) {
  // Sizes have to chain: 6 x 5 x 2 = 60 inputs, 4 x 4 x 3 = 48 after the 3 x 2 window, 2 x 2 x 3 =
  // 12 after pooling, then 8 and 4.
  MetaInfo meta{{"Nlayers", 4}};
  describeConvolutional(meta, 0, 4, 6, 5, 2, 3, 3, 2);
  describeMaxPooling(meta, 1, 5, 4, 4, 3, 2, 2);
  describeFullyConnected(meta, 2, 1, 12, 8);
  describeFullyConnected(meta, 3, 3, 8, 4);
  std::shared_ptr<Network> network = seededNetwork(meta, 0);
  std::mt19937 engine(4);
  const Matrix x = randomMatrix(60, 1, engine);
  // The first call lets the layers size their working matrices for one column, so that the second
  // one can reuse them.
  const Matrix first = network->predict(x);
  ASSERT_TRUE(installCounter());
  AllocationScope scope;
  const Matrix second = network->predict(x);
  // The single allocation is the returned matrix, a copy of the last layer's output. A layer that
  // allocated on each pass would raise the count.
  EXPECT_EQ(scope.count(), 1);
  EXPECT_EQ(first, second);
}

TEST(NetworkTest, SharedReferencesKeepOneNetwork) {
  TwoHolders written;
  written.first.network = seededNetwork(twoFullyConnected(), 0);
  written.second.network = written.first.network;
  TwoHolders read;
  zipRoundTrip(written, read, "two_holders.zto");
  ASSERT_NE(read.first.network, nullptr);
  // Compares the pointers, not the contents: two equal copies would fail.
  EXPECT_EQ(read.first.network, read.second.network);
  EXPECT_EQ(read.first.network->getParameters(), written.first.network->getParameters());

  // A null network is written as id 0 and read back as null.
  TwoHolders nulls;
  TwoHolders readNulls;
  // Starts with a network in place, so the test shows that reading null replaces it and does not
  // merely leave the holder alone.
  readNulls.first.network = std::make_shared<Network>();
  zipRoundTrip(nulls, readNulls, "null_holders.zto");
  EXPECT_EQ(readNulls.first.network, nullptr);

  // An id that resolves to an object of another type leaves the destination empty.
  SerializerCache cache;
  // Sets up id 1 by hand as already read, with a NetworkHolder as its object, so that the
  // reference below resolves to something that is not a Network.
  cache.storedVariants()[1].setCompound({});
  std::shared_ptr<Serializable> other = std::make_shared<NetworkHolder>();
  cache.resolve(1, other);
  Variant reference;
  Variant content;
  content.setCompound({});
  reference.setReference(SharedReferenceEntry{1, {content}});
  // Again starts non-null, so that the null result must come from the read.
  std::shared_ptr<Network> destination = std::make_shared<Network>();
  MiniDNN::readNetworkReference(reference, destination, cache);
  EXPECT_EQ(destination, nullptr);
}

// The edge visibility network's shape: written and read through a zip archive, it predicts
// bit for bit as before, and agrees with a double-precision reference.
TEST(NetworkEndToEndTest, VisibilityShapedNetworkRoundTrip) {
  MetaInfo meta{{"Nlayers", 3}};
  // 7 inputs widen to 64, stay at 64 and end in 2000 outputs, which makes 512, 4160 and 130,000
  // parameters.
  describeFullyConnected(meta, 0, 1, 7, 64);
  describeFullyConnected(meta, 1, 1, 64, 64);
  describeFullyConnected(meta, 2, 0, 64, 2000);
  std::vector<std::vector<float>> params;
  NetworkHolder written;
  written.network = seededNetwork(meta, 0, &params);
  std::mt19937 engine(8);
  const Matrix poses = randomMatrix(7, 6, engine, -2.0f, 2.0f);
  const Matrix before = written.network->predict(poses);
  NetworkHolder read;
  zipRoundTrip(written, read, "visibility.zto");
  ASSERT_NE(read.network, nullptr);
  // Exact equality is required, because the parameters must pass through the archive without any
  // rounding. The tolerance below applies only to the double-precision reference.
  EXPECT_EQ(read.network->predict(poses), before);
  EXPECT_LT(relativeError(before, referencePredict(meta, params, poses)), 1e-5);
}

// A convolution, pooling and fully connected network on grey patches of the photographs.
TEST(NetworkEndToEndTest, ConvolutionalNetworkOnPhotoPatches) {
  // One column per patch: 16 x 16 pixels give 256 rows, and 4 photographs with 64 patches each
  // give 256 columns. filled runs on across the photographs.
  Matrix patches(256, 256);
  int filled = 0;
  for (const char* name : {"astronaut.png", "camera.png", "coffee.png", "brick.png"}) {
    velmar::Layer<unsigned char> image;
    std::string error;
    ASSERT_TRUE(velmar::photos::loadPhoto(name, image, true, error)) << error;
    for (int k = 0; k < 64; ++k, ++filled) {
      // Spreads the patches over an 8 x 8 grid that stays inside the image, as the last start is
      // 7/8 of width - 16. In an image 512 wide, k = 7 starts at 7 * 496 / 8 = 434 and ends at
      // pixel 449.
      const int x0 = (k % 8) * (image.width - 16) / 8;
      const int y0 = (k / 8) * (image.height - 16) / 8;
      for (int c = 0; c < 16; ++c) {
        for (int r = 0; r < 16; ++r) {
          // Pixels are stored down each image column first, so c = 1, r = 0 goes to row 16.
          // Dividing by 255 scales them to the range 0 to 1.
          patches(c * 16 + r, filled) = image.row(y0 + r)[x0 + c] / 255.0f;
        }
      }
    }
  }
  // Covers all three layer kinds and five of the activations. Each size must match the layer
  // before: the second convolution leaves 6 x 5 x 3 = 90 values, the in_size of the first fully
  // connected layer.
  MetaInfo meta{{"Nlayers", 5}};
  describeConvolutional(meta, 0, 4, 16, 16, 1, 4, 3, 3);  // Tanh, 14 x 14 x 4
  describeMaxPooling(meta, 1, 5, 14, 14, 4, 2, 2);        // Mish, 7 x 7 x 4
  describeConvolutional(meta, 2, 1, 7, 7, 4, 3, 2, 3);    // ReLU, 6 x 5 x 3
  describeFullyConnected(meta, 3, 2, 90, 16);             // Sigmoid
  describeFullyConnected(meta, 4, 3, 16, 5);              // Softmax
  std::vector<std::vector<float>> params;
  NetworkHolder written;
  // The output layer does not take part in predict, which returns the last layer's values, so the
  // comparisons below do not depend on this id.
  written.network = seededNetwork(meta, 2, &params);
  const Matrix before = written.network->predict(patches);
  ASSERT_EQ(before.rows(), 5);
  ASSERT_EQ(before.cols(), 256);
  EXPECT_LT(relativeError(before, referencePredict(meta, params, patches)), 1e-5);
  NetworkHolder read;
  zipRoundTrip(written, read, "patches.zto");
  ASSERT_NE(read.network, nullptr);
  EXPECT_EQ(read.network->predict(patches), before);
}

}  // namespace
