/*
 * Checks the random generator, the activations and three layer kinds against fixed values,
 * double-precision references and finite differences. Many layers are built by describing them in
 * a MetaInfo map and passing it to create_layer, so the factory is exercised along with the layer.
 * Random shapes and data come from engines with fixed seeds. The last tests cover whole training
 * steps: forward, backprop, and the hand-over of parameters to an optimiser.
 */
#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/neuralnet/activations.h"
#include "engine/neuralnet/convolutional.h"
#include "engine/neuralnet/fully_connected.h"
#include "engine/neuralnet/max_pooling.h"
#include "engine/neuralnet/network.h"
#include "engine/neuralnet/neuralnet_test_support.h"
#include "engine/neuralnet/rng.h"

namespace {

using MiniDNN::Matrix;
using MiniDNN::MetaInfo;
using namespace neuralnet_test;

// Returns the message of a std::invalid_argument so that one comparison checks both exception type
// and text. Other exception types pass through, and a call that does not throw yields a marker
// text that no expected message equals.
std::string thrownMessage(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

TEST(RngTest, ParkMillerSequence) {
  MiniDNN::RNG rng;
  rng.seed(0);
  // A multiplicative generator would stay at zero forever, so seed 0 has to become state 1. The
  // first draw then moves the state to 1 * 16807.
  EXPECT_EQ(rng.state(), 1u);
  EXPECT_EQ(rng.rand(), 16807.0f / 2147483648.0f);
  EXPECT_EQ(rng.state(), 16807u);
  // The minimal standard's published check value: state 1043618065 after 10000 draws.
  rng.seed(1);
  for (int i = 0; i < 10000; ++i) rng.rand();
  EXPECT_EQ(rng.state(), 1043618065u);
  // Seeds are masked to 31 bits.
  rng.seed(-1);
  EXPECT_EQ(rng.state(), 2147483647u);
}

TEST(ActivationTest, PinnedValues) {
  Matrix z(4, 2);
  // The comma initialiser fills row by row, so column 0 is (1, 1, 1, 1) and column 1 is (-3, 0, 2,
  // 5). Four equal inputs must share the probability as 0.25 each.
  z << 1, -3, 1, 0, 1, 2, 1, 5;
  Matrix a(4, 2);
  MiniDNN::Softmax::activate(z, a);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(a(i, 0), 0.25f);
  // Adding a constant to a column must not change its softmax. The shift to 105 also matters by
  // itself: exp(105) overflows a float, so exponentiating the raw inputs would fail here.
  Matrix shifted = z.array() + 100.0f;
  Matrix b(4, 2);
  MiniDNN::Softmax::activate(shifted, b);
  EXPECT_LT((a - b).cwiseAbs().maxCoeff(), 1e-6f);
  EXPECT_NEAR(a.col(1).sum(), 1.0f, 1e-6f);

  Matrix zero = Matrix::Zero(1, 1);
  Matrix g = Matrix::Ones(1, 1);
  Matrix out(1, 1);
  MiniDNN::Mish::activate(zero, a);
  EXPECT_EQ(a(0, 0), 0.0f);
  MiniDNN::Mish::applyJacobian(zero, a, g, out);
  // The slope of Mish at zero is tanh(ln 2) = (2 - 0.5) / (2 + 0.5) = 0.6; the other term of the
  // derivative is multiplied by z and vanishes.
  EXPECT_FLOAT_EQ(out(0, 0), 0.6f * 1.0f + 0.0f);
  MiniDNN::ReLU::activate(zero, a);
  MiniDNN::ReLU::applyJacobian(zero, a, g, out);
  // ReLU has a kink at zero, and this pins the slope chosen there to 0.
  EXPECT_EQ(out(0, 0), 0.0f);

  // Mish stays finite and follows its definition far out on both sides.
  Matrix wide(5, 1);
  // exp(80) still fits in a float but its square does not, so the outer values catch formulas that
  // square the exponential.
  wide << -80, -5, 0.5, 5, 80;
  MiniDNN::Mish::activate(wide, a);
  const Eigen::MatrixXd expected = activateReference(wide.cast<double>(), "Mish");
  EXPECT_LT(relativeError(a, expected), 1e-6);
}

TEST(FullyConnectedTest, ParameterLayoutAndInitialisers) {
  MiniDNN::FullyConnected<MiniDNN::Identity> layer(3, 2);
  layer.allocate();
  // Three inputs and two outputs need 3 * 2 + 2 = 8 parameters; 7 here and 9 below probe both
  // sides of that count.
  EXPECT_EQ(thrownMessage([&] { layer.setParameters(std::vector<float>(7)); }),
            "[class FullyConnected]: Parameter size does not match");
  layer.setParameters({1, 2, 3, 4, 5, 6, 7, 8});
  Matrix x(3, 1);
  // Powers of ten keep each weight's share in its own decimal place, giving 328 and 662, so
  // swapped or transposed weights would show in the result.
  x << 1, 10, 100;
  layer.forward(x);
  // W(:,0) = (1,2,3), W(:,1) = (4,5,6), b = (7,8).
  EXPECT_FLOAT_EQ(layer.output()(0, 0), 1 + 20 + 300 + 7);
  EXPECT_FLOAT_EQ(layer.output()(1, 0), 4 + 50 + 600 + 8);
  EXPECT_EQ(layer.getParameters(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(thrownMessage([&] { layer.setParameters(std::vector<float>(9)); }),
            "[class FullyConnected]: Parameter size does not match");
  // The rejected vector of nine zeros must not have overwritten anything.
  EXPECT_EQ(layer.getParameters(), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));

  MiniDNN::FullyConnected<MiniDNN::ReLU> small(2, 1);
  MiniDNN::RNG rng(1);
  small.initUniform(rng);
  // A second generator with the same seed replays the draws, so the expected weights can be
  // computed independently of the layer.
  MiniDNN::RNG replay(1);
  // This is the limit sqrt(6 / (2 + 1)) for two inputs and one output.
  const float s = std::sqrt(2.0f);
  const float u1 = replay.rand();
  const float u2 = replay.rand();
  EXPECT_EQ(small.getParameters(), (std::vector<float>{2 * s * u1 - s, 2 * s * u2 - s, 0.0f}));
  // Equal states show that initUniform made exactly two draws, one for each weight and none for
  // the zero bias.
  EXPECT_EQ(rng.state(), replay.state());

  // Gaussian filler: pairs by Box-Muller, an odd tail from a fresh pair; 3 weights + 1 bias.
  MiniDNN::FullyConnected<MiniDNN::Identity> gaussian(3, 1);
  MiniDNN::RNG normal(7);
  gaussian.initGaussian(2.0f, 0.5f, normal);
  MiniDNN::RNG check(7);
  std::vector<float> expected;
  // Weights and biases are filled by separate calls, so a pair never spans both. Three weights
  // take four draws and the single bias two more, six in total.
  for (int count : {3, 1}) {
    for (int i = 0; i < count; i += 2) {
      const float v1 = check.rand();
      const float v2 = check.rand();
      const float r = std::sqrt(-2.0f * std::log(v1));
      const double theta = 2 * M_PI * v2;
      expected.push_back(static_cast<float>(r * 0.5f * std::cos(theta) + 2.0f));
      // The sine value is dropped when the count ends on an odd element.
      if (i + 1 < count) expected.push_back(static_cast<float>(r * 0.5f * std::sin(theta) + 2.0f));
    }
  }
  const std::vector<float> got = gaussian.getParameters();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-6f);
}

TEST(ConvolutionalTest, GeometryAndParameterChecks) {
  MetaInfo meta;
  // The image is 5 wide and 4 high with 2 input channels, 3 output channels and a window 3 wide
  // and 2 high. That leaves 5 - 3 + 1 = 3 columns and 4 - 2 + 1 = 3 rows of positions, so 3 * 3 *
  // 3 = 27 outputs.
  describeConvolutional(meta, 0, 0, 5, 4, 2, 3, 3, 2);
  std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
  // The reference cast throws std::bad_cast if the factory built another layer or activation type.
  auto& conv = dynamic_cast<MiniDNN::Convolutional<MiniDNN::Identity>&>(*layer);
  EXPECT_EQ(conv.conv_rows, 3);
  EXPECT_EQ(conv.conv_cols, 3);
  EXPECT_EQ(conv.image_cols, 10);
  EXPECT_EQ(layer->in_size, 40);
  EXPECT_EQ(layer->out_size, 27);
  // The kernels take 2 * 3 * 3 * 2 = 36 values, and one bias per output channel adds 3.
  std::vector<float> params(39);
  for (std::size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(i);
  layer->setParameters(params);
  // The value -1 occurs nowhere in params, so even a partial write by a rejected call would show
  // in the comparison after the loop.
  for (std::size_t bad : {38u, 40u}) {
    EXPECT_EQ(thrownMessage([&] { layer->setParameters(std::vector<float>(bad, -1.0f)); }),
              "[class Convolutional]: Parameter size does not match");
  }
  EXPECT_EQ(layer->getParameters(), params);
  // Writing the description back into an empty map must reproduce the one the layer was built
  // from, with no key missing or added.
  MetaInfo written;
  layer->fillMetaInfo(written, 0);
  EXPECT_EQ(written, meta);
}

TEST(ConvolutionalTest, ForwardMatchesSixLoopReference) {
  std::mt19937 engine(11);
  std::uniform_int_distribution<int> size(1, 7);
  for (int trial = 0; trial < 25; ++trial) {
    const int width = size(engine) + 1;
    const int height = size(engine) + 1;
    const int inChannels = size(engine) % 3 + 1;
    const int outChannels = size(engine) % 4 + 1;
    // The window is drawn no larger than the image, so at least one position exists in each
    // direction.
    const int windowWidth = std::uniform_int_distribution<int>(1, width)(engine);
    const int windowHeight = std::uniform_int_distribution<int>(1, height)(engine);
    const int n = size(engine) % 4 + 1;
    // Cycling through six activations over 25 trials uses each at least four times.
    const int activation = trial % 6;
    // The trace adds the random shape to a failure message, which otherwise would not tell which
    // trial failed.
    SCOPED_TRACE(testing::Message() << width << "x" << height << " ch " << inChannels << "->"
                                    << outChannels << " window " << windowWidth << "x"
                                    << windowHeight << " n " << n << " act " << activation);
    MetaInfo meta;
    describeConvolutional(meta, 0, activation, width, height, inChannels, outChannels,
                          windowWidth, windowHeight);
    std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
    const std::vector<float> params = randomVector(
        std::size_t(inChannels) * outChannels * windowWidth * windowHeight + outChannels, engine);
    layer->setParameters(params);
    const Matrix x = randomMatrix(layer->in_size, n, engine);
    layer->forward(x);
    // The reference convolves and activates in double precision, so the bound below mostly
    // measures the layer's own float rounding.
    const Eigen::MatrixXd expected = activateReference(
        convolveReference(x.cast<double>(), params, width, height, inChannels, outChannels,
                          windowWidth, windowHeight),
        activationNames()[static_cast<std::size_t>(activation)]);
    EXPECT_LT(relativeError(layer->output(), expected), 1e-5);
  }
}

TEST(MaxPoolingTest, WindowsFirstMaximumAndGradientRouting) {
  MetaInfo meta;
  describeMaxPooling(meta, 0, 0, 5, 4, 1, 2, 2);
  std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
  // Integer division gives 5 / 2 = 2 columns and 4 / 2 = 2 rows of windows.
  EXPECT_EQ(layer->out_size, 4);
  EXPECT_TRUE(layer->getParameters().empty());
  layer->setParameters({1, 2, 3});  // ignored

  // Column-major 4 x 5 image; the last column (index 4) holds the largest values and is
  // ignored. The first window (rows 0-1, cols 0-1) holds 7 twice: at (1,0) and (0,1).
  Matrix x = Matrix::Zero(20, 1);
  // Row r of column c sits at c * 4 + r, so (2, 3) is element 14.
  auto at = [&](int r, int c) -> float& { return x(c * 4 + r, 0); };
  at(1, 0) = 7;
  at(0, 1) = 7;
  at(3, 0) = 3;
  at(2, 3) = 4;
  at(1, 2) = 5;
  for (int r = 0; r < 4; ++r) at(r, 4) = 100;
  layer->forward(x);
  // Outputs run down the rows of windows first, then across: 7 and 3 come from the left pair, 5
  // and 4 from the right.
  EXPECT_EQ(layer->output(), (Matrix(4, 1) << 7, 3, 5, 4).finished());
  const auto& pooling = dynamic_cast<MiniDNN::MaxPooling<MiniDNN::Identity>&>(*layer);
  EXPECT_EQ(pooling.locations()(0, 0), 1);  // (1,0) is met before (0,1)

  Matrix g(4, 1);
  g << 1.5, -2, 3, 4;
  layer->backprop(x, g);
  // Only the recorded maxima receive a gradient. The tied 7 at element 4 gets none, because the
  // whole 1.5 goes to the first one at element 1.
  Matrix expected = Matrix::Zero(20, 1);
  expected(1, 0) = 1.5f;
  expected(3, 0) = -2;
  expected(2 * 4 + 1, 0) = 3;
  expected(3 * 4 + 2, 0) = 4;
  EXPECT_EQ(layer->backpropData(), expected);

  // Windows of width or height 1 follow the same rule.
  MetaInfo thin;
  describeMaxPooling(thin, 0, 0, 3, 2, 1, 1, 2);
  std::unique_ptr<MiniDNN::Layer> column = MiniDNN::create_layer(thin, 0);
  Matrix y(6, 1);
  // The 2 x 3 image has columns (1, 2), (5, 5) and (0, -1), each covered by one window, which
  // gives 2, 5 and 0.
  y << 1, 2, 5, 5, 0, -1;
  column->forward(y);
  EXPECT_EQ(column->output(), (Matrix(3, 1) << 2, 5, 0).finished());
}

TEST(MaxPoolingTest, ForwardMatchesReference) {
  std::mt19937 engine(5);
  std::uniform_int_distribution<int> size(1, 9);
  for (int trial = 0; trial < 20; ++trial) {
    const int width = size(engine);
    const int height = size(engine);
    const int channels = size(engine) % 3 + 1;
    // Limiting the pool to the image size guarantees at least one whole window, while uneven sizes
    // still leave rows or columns uncovered.
    const int poolWidth = std::uniform_int_distribution<int>(1, width)(engine);
    const int poolHeight = std::uniform_int_distribution<int>(1, height)(engine);
    const int n = size(engine) % 3 + 1;
    const int activation = trial % 6;
    MetaInfo meta;
    describeMaxPooling(meta, 0, activation, width, height, channels, poolWidth, poolHeight);
    std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
    const Matrix x = randomMatrix(layer->in_size, n, engine);
    layer->forward(x);
    // The reference pools first and activates the maxima afterwards, the same order as the layer.
    const Eigen::MatrixXd expected =
        activateReference(poolReference(x.cast<double>(), width, height, channels, poolWidth,
                                        poolHeight),
                          activationNames()[static_cast<std::size_t>(activation)]);
    EXPECT_LT(relativeError(layer->output(), expected), 1e-5) << "trial " << trial;
  }
}

// Back-propagation against central differences of L = sum(G .* a): the parameter
// derivatives are those of L / n, the input gradient that of L.
struct BackpropCase {
  // Uses the numbers of layer_id: 0 fully connected, 1 convolutional, 2 max pooling.
  int kind;
  int activation;
};

// googletest finds this overload by argument lookup and prints it for a failing case instead of
// the raw bytes.
void PrintTo(const BackpropCase& c, std::ostream* out) {
  *out << "layer kind " << c.kind << ", activation " << c.activation;
}

class BackpropTest : public testing::TestWithParam<BackpropCase> {};

// Every call reruns forward and replaces the layer's cached activations, so analytic gradients
// have to be taken before the first call. Summing in double keeps the small difference between two
// nearby losses from being lost.
double lossOf(MiniDNN::Layer& layer, const Matrix& x, const Matrix& g) {
  layer.forward(x);
  return (layer.output().cast<double>().array() * g.cast<double>().array()).sum();
}

TEST_P(BackpropTest, AgreesWithFiniteDifferences) {
  const BackpropCase c = GetParam();
  // Each combination gets its own seed, for example 100 + 2 * 10 + 4 = 124 for kind 2 with
  // activation 4.
  std::mt19937 engine(static_cast<unsigned>(100 + c.kind * 10 + c.activation));
  MetaInfo meta;
  if (c.kind == 0) describeFullyConnected(meta, 0, c.activation, 4, 3);
  if (c.kind == 1) describeConvolutional(meta, 0, c.activation, 5, 4, 2, 3, 3, 2);
  if (c.kind == 2) describeMaxPooling(meta, 0, c.activation, 4, 4, 2, 2, 2);
  std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
  // The count is read from the new layer, so create_layer must already have sized its parameters;
  // pooling reports zero.
  std::vector<float> params = randomVector(layer->getParameters().size(), engine);
  layer->setParameters(params);
  const int n = 3;
  Matrix x = randomMatrix(layer->in_size, n, engine);
  const Matrix g = randomMatrix(layer->out_size, n, engine);

  layer->forward(x);
  layer->backprop(x, g);
  const std::vector<float> derivatives = layer->getDerivatives();
  // backpropData returns a reference into the layer, so a copy is taken before the many forward
  // passes below.
  const Matrix din = layer->backpropData();
  ASSERT_EQ(derivatives.size(), params.size());
  ASSERT_EQ(din.rows(), layer->in_size);
  ASSERT_EQ(din.cols(), n);

  // A larger step raises the truncation error of the central difference, and a smaller one lets
  // float rounding dominate.
  const float eps = 2e-3f;
  Eigen::VectorXd numeric(static_cast<long>(params.size()));
  for (std::size_t k = 0; k < params.size(); ++k) {
    std::vector<float> plus = params, minus = params;
    plus[k] += eps;
    minus[k] -= eps;
    layer->setParameters(plus);
    const double up = lossOf(*layer, x, g);
    layer->setParameters(minus);
    const double down = lossOf(*layer, x, g);
    // Dividing by the stored difference rather than 2 * eps accounts for rounding when eps is
    // added to a float. The extra division by n matches derivatives that are batch means.
    numeric[static_cast<long>(k)] = (up - down) / (plus[k] - minus[k]) / n;
  }
  // The last perturbation is still in the layer and would shift the losses used for the input
  // gradient.
  layer->setParameters(params);
  // Without parameters both norms would be 0, and the strict comparison 0 < 0 would fail.
  if (!params.empty()) {
    const Eigen::VectorXd analytic =
        Eigen::Map<const Eigen::VectorXf>(derivatives.data(), static_cast<long>(derivatives.size()))
            .cast<double>();
    EXPECT_LT((analytic - numeric).norm(), 1e-3 * analytic.norm()) << "parameters";
  }
  Eigen::MatrixXd numericIn(x.rows(), x.cols());
  for (long k = 0; k < x.size(); ++k) {
    const float keep = x.data()[k];
    // The input is changed in place, one element at a time, and put back before the next so that
    // perturbations do not add up.
    x.data()[k] = keep + eps;
    const float high = x.data()[k];
    const double up = lossOf(*layer, x, g);
    x.data()[k] = keep - eps;
    const float low = x.data()[k];
    const double down = lossOf(*layer, x, g);
    x.data()[k] = keep;
    // There is no division by n here, because the input gradient belongs to the summed loss.
    numericIn.data()[k] = (up - down) / (high - low);
  }
  EXPECT_LT((din.cast<double>() - numericIn).norm(), 1e-3 * din.cast<double>().norm()) << "input";
}

// Crosses 3 layer kinds with 6 activations, giving 18 cases.
std::vector<BackpropCase> allLayerClasses() {
  std::vector<BackpropCase> cases;
  for (int kind = 0; kind < 3; ++kind) {
    for (int activation = 0; activation < 6; ++activation) cases.push_back({kind, activation});
  }
  return cases;
}

// googletest needs unique names of letters, digits and underscores, so the two parts are joined
// without a separator.
std::string backpropCaseName(const testing::TestParamInfo<BackpropCase>& info) {
  static const char* const kinds[] = {"FullyConnected", "Convolutional", "MaxPooling"};
  return std::string(kinds[info.param.kind]) +
         activationNames()[static_cast<std::size_t>(info.param.activation)];
}

INSTANTIATE_TEST_SUITE_P(AllKindsAndActivations, BackpropTest, testing::ValuesIn(allLayerClasses()),
                         backpropCaseName);

// Records what a layer hands to the optimiser.
class RecordingOptimizer : public MiniDNN::Optimizer {
 public:
  void update(MiniDNN::FloatView derivatives, MiniDNN::FloatView parameters) override {
    // The values are copied before the step below, since the views alias the layer's storage and
    // would otherwise show the changed parameters.
    calls.push_back({std::vector<float>(derivatives.data, derivatives.data + derivatives.size),
                     std::vector<float>(parameters.data, parameters.data + parameters.size)});
    // A plain unit step gives the test an exact prediction for the parameters afterwards.
    for (std::size_t i = 0; i < parameters.size; ++i) parameters.data[i] -= derivatives.data[i];
  }
  std::vector<std::pair<std::vector<float>, std::vector<float>>> calls;
};

TEST(LayerUpdateTest, HandsWeightsThenBiasesToTheOptimiser) {
  std::mt19937 engine(3);
  for (int kind = 0; kind < 3; ++kind) {
    MetaInfo meta;
    if (kind == 0) describeFullyConnected(meta, 0, 2, 3, 2);
    if (kind == 1) describeConvolutional(meta, 0, 2, 4, 3, 2, 2, 2, 2);
    if (kind == 2) describeMaxPooling(meta, 0, 2, 4, 4, 1, 2, 2);
    std::unique_ptr<MiniDNN::Layer> layer = MiniDNN::create_layer(meta, 0);
    const std::vector<float> params = randomVector(layer->getParameters().size(), engine);
    layer->setParameters(params);
    const Matrix x = randomMatrix(layer->in_size, 2, engine);
    layer->forward(x);
    layer->backprop(x, randomMatrix(layer->out_size, 2, engine));
    const std::vector<float> derivatives = layer->getDerivatives();
    RecordingOptimizer optimizer;
    layer->update(optimizer);
    // Pooling has nothing to train, so the optimiser must not be called even with empty views.
    if (kind == 2) {
      EXPECT_TRUE(optimizer.calls.empty());
      continue;
    }
    ASSERT_EQ(optimizer.calls.size(), 2u);
    // The length of the first view marks where weights end and biases begin in the flat vectors,
    // so one check serves both layer kinds.
    const std::size_t weights = optimizer.calls[0].second.size();
    ASSERT_EQ(weights + optimizer.calls[1].second.size(), params.size());
    EXPECT_EQ(optimizer.calls[0].second, std::vector<float>(params.begin(), params.begin() + long(weights)));
    EXPECT_EQ(optimizer.calls[1].second, std::vector<float>(params.begin() + long(weights), params.end()));
    EXPECT_EQ(optimizer.calls[0].first,
              std::vector<float>(derivatives.begin(), derivatives.begin() + long(weights)));
    EXPECT_EQ(optimizer.calls[1].first,
              std::vector<float>(derivatives.begin() + long(weights), derivatives.end()));
    // The views are the layer's own storage.
    const std::vector<float> after = layer->getParameters();
    for (std::size_t i = 0; i < params.size(); ++i) {
      EXPECT_FLOAT_EQ(after[i], params[i] - derivatives[i]);
    }
  }
}

}  // namespace
