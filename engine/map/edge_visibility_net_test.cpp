/*
 * Checks how the visibility network derives its features, normalises and thresholds them, refuses
 * inconsistent setups and stores its state. Small hand-made networks make the results predictable:
 * one ignores its input and gives fixed outputs, another passes a single normalised feature
 * through. netWith wraps a network with mean 0 and deviation 1, so normalisation changes nothing
 * unless a test sets it. The tests of refusals start from a valid net or matrix and damage it case
 * by case.
 */
#include "engine/map/edge_visibility_net.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/map_test_support.h"
#include "engine/map/object_model_test_support.h"

namespace velmar {
namespace {

using object_model_test::fullyConnectedNetwork;
using object_model_test::seededNetwork;

TooN::SE3<float> randomPose(std::mt19937& engine) {
  // Each rotation component lies within 1, so the angle stays below sqrt(3), about 1.73, and under
  // pi, where the logarithm is unique; the depth is 1 to 3.
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  return TooN::SE3<float>(
      TooN::SO3<float>(TooN::makeVector(uniform(engine), uniform(engine), uniform(engine))),
      TooN::makeVector(uniform(engine), uniform(engine), 2.0f + uniform(engine)));
}

void expectFeaturesNear(const TooN::Vector<6, float>& actual,
                        const TooN::Vector<6, float>& expected, float tolerance) {
  // The index is printed on failure and tells translation (0 to 2) from rotation (3 to 5).
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
}

// A 7 -> outputs network of zero weights whose outputs are its biases.
std::shared_ptr<MiniDNN::Network> constantNetwork(const std::vector<float>& outputs) {
  // Weights come first, 7 per output, then one bias per output: four outputs make 28 zeros
  // followed by 4 values.
  std::vector<float> parameters(7 * outputs.size(), 0.0f);
  parameters.insert(parameters.end(), outputs.begin(), outputs.end());
  return fullyConnectedNetwork({7, static_cast<int>(outputs.size())}, {0}, {parameters});
}

// A 7 -> 1 identity network whose output is the normalised feature `feature`.
std::shared_ptr<MiniDNN::Network> featureNetwork(int feature) {
  std::vector<float> parameters(8, 0.0f);
  // Elements 0 to 6 are the weights and element 7 is the bias, which stays 0.
  parameters[static_cast<std::size_t>(feature)] = 1.0f;
  return fullyConnectedNetwork({7, 1}, {0}, {parameters});
}

EdgeVisibilityNet netWith(std::shared_ptr<MiniDNN::Network> network, int flags) {
  EdgeVisibilityNet net;
  net.network = std::move(network);
  net.numOutputFlags = flags;
  net.normalizationMean.assign(7, 0.0f);
  net.normalizationStddev.assign(7, 1.0f);
  return net;
}

TEST(EdgeVisibilityNetTest, FeaturesAreThePoseLogarithmInTrainingCoordinates) {
  std::mt19937 engine(5);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    const TooN::SE3<float> pose = randomPose(engine);
    EdgeVisibilityNet net;
    const TooN::Vector<6, float> features = net.poseFeatures(pose);
    // With the identity as transformationMatrix nothing is undone, so the result is the plain
    // logarithm; the tolerance covers float against double arithmetic.
    expectFeaturesNear(features, pose.ln(), 2e-5f);

    // A rescaled model: a pose with doubled translation sees what the undoubled one saw.
    EdgeVisibilityNet scaled;
    scaled.scale(2.0);
    const TooN::SE3<float> doubled(pose.get_rotation(), 2.0f * pose.get_translation());
    // The column norms become 2 and divide the doubled translation back.
    expectFeaturesNear(scaled.poseFeatures(doubled), features, 1e-5f);

    // A moved model: P T^-1 sees what P saw; moves and scales compose.
    const TooN::SE3<float> move = randomPose(engine);
    EdgeVisibilityNet moved;
    moved.transform(move);
    // Inside poseFeatures, pose * move^-1 * move gives pose again.
    expectFeaturesNear(moved.poseFeatures(pose * move.inverse()), features, 2e-5f);
    moved.scale(0.5);
    // The matrix is now diag(0.5, 0.5, 0.5, 1) times the move, so the camera pose first has the
    // move undone and then its translation halved.
    const TooN::SE3<float> shrunk = pose * move.inverse();
    expectFeaturesNear(
        moved.poseFeatures(TooN::SE3<float>(shrunk.get_rotation(), 0.5f * shrunk.get_translation())),
        features, 2e-5f);
  }
}

TEST(EdgeVisibilityNetTest, ThresholdIsStrict) {
  struct Case {
    const char* name;
    bool logits;
    std::vector<float> outputs;
    std::vector<bool> bits;
  };
  // The first output of each row sits exactly on its threshold and must stay clear.
  const Case cases[] = {
      {"probabilities", false, {0.5f, 0.5001f, 0.2f, 0.9f}, {false, true, false, true}},
      {"logits", true, {0.0f, 1e-6f, -1e-6f, -3.0f}, {false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeVisibilityNet net = netWith(constantNetwork(c.outputs), 4);
    net.outputAreLogits = c.logits;
    std::vector<bool> bits;
    net.predict(TooN::SE3<float>(), bits);
    EXPECT_EQ(bits, c.bits);
    // Fewer flags than outputs: the first ones.
    net.numOutputFlags = 2;
    net.predict(TooN::SE3<float>(), bits);
    EXPECT_EQ(bits, std::vector<bool>(c.bits.begin(), c.bits.begin() + 2));
    // Zero flags still pass canPredict; the answer is empty because there is nothing to fill.
    net.numOutputFlags = 0;
    net.predict(TooN::SE3<float>(), bits);
    EXPECT_TRUE(bits.empty());
  }
}

TEST(EdgeVisibilityNetTest, NormalisationAndFieldOfView) {
  const TooN::SE3<float> pose(TooN::SO3<float>(TooN::makeVector(0.1f, 0.2f, -0.3f)),
                              TooN::makeVector(0.2f, -0.1f, 1.5f));
  struct Case {
    const char* name;
    int feature;
    float mean;
    float deviation;
    bool set;  // output > 0 (logits)
  };
  // The field of view is 60; the translation's logarithm has a positive z part.
  const Case cases[] = {
      {"field of view above the mean", 6, 50.0f, 10.0f, true},
      {"field of view below the mean", 6, 70.0f, 10.0f, false},
      {"zero deviation gives the training value", 6, 70.0f, 0.0f, false},
      {"infinite deviation", 6, -70.0f, std::numeric_limits<float>::infinity(), false},
      {"NaN deviation", 6, -70.0f, std::nanf(""), false},
      {"negative deviation flips the sign", 6, 50.0f, -10.0f, false},
      {"pose feature", 2, 0.0f, 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EdgeVisibilityNet net = netWith(featureNetwork(c.feature), 1);
    net.fieldOfView = 60.0f;
    net.normalizationMean[static_cast<std::size_t>(c.feature)] = c.mean;
    net.normalizationStddev[static_cast<std::size_t>(c.feature)] = c.deviation;
    std::vector<bool> bits;
    net.predict(pose, bits);
    ASSERT_EQ(bits.size(), 1u);
    // Above the mean, (60 - 50) / 10 = 1 sets the bit; below it, (60 - 70) / 10 = -1 does not, and
    // a deviation of -10 turns the 1 into -1.
    EXPECT_EQ(bits[0], c.set);
    // The network's one output is the normalised feature it was fed.
    const float fed = net.network->layer(0).output()(0, 0);
    if (c.deviation == 0.0f || !std::isfinite(c.deviation)) {
      EXPECT_EQ(fed, 0.0f);
    } else if (c.feature == 6) {
      EXPECT_FLOAT_EQ(fed, (60.0f - c.mean) / c.deviation);
    }
  }
}

TEST(EdgeVisibilityNetTest, NetsThatCannotPredictGiveNoBits) {
  struct Case {
    const char* name;
    std::function<void(EdgeVisibilityNet&)> damage;
  };
  const Case cases[] = {
      {"no network", [](EdgeVisibilityNet& n) { n.network.reset(); }},
      {"network without layers",
       [](EdgeVisibilityNet& n) { n.network = std::make_shared<MiniDNN::Network>(); }},
      {"first layer takes 6 inputs",
       [](EdgeVisibilityNet& n) { n.network = seededNetwork({6, 8, 3}, 2); }},
      {"fewer outputs than flags", [](EdgeVisibilityNet& n) { n.numOutputFlags = 4; }},
      {"negative flag count", [](EdgeVisibilityNet& n) { n.numOutputFlags = -1; }},
      {"six means", [](EdgeVisibilityNet& n) { n.normalizationMean.pop_back(); }},
      {"six deviations", [](EdgeVisibilityNet& n) { n.normalizationStddev.pop_back(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid in every respect canPredict looks at: 7 inputs, 3 outputs, 3 flags and 7 values in
    // both vectors. Each case then breaks one of these.
    EdgeVisibilityNet net = netWith(seededNetwork({7, 8, 3}, 2), 3);
    ASSERT_TRUE(net.canPredict());
    c.damage(net);
    EXPECT_FALSE(net.canPredict());
    // Set bits from an earlier answer must not survive, so the vector starts full.
    std::vector<bool> bits(5, true);
    EXPECT_NO_THROW(net.predict(TooN::SE3<float>(), bits));
    EXPECT_TRUE(bits.empty());
  }
}

TEST(EdgeVisibilityNetTest, ReadingRules) {
  EdgeVisibilityNet net;
  VariantMap empty;
  SerializerCache cache;
  // No key is present, so the members keep their defaults.
  net.deserialize(empty, cache);
  EXPECT_TRUE(net.outputAreLogits);
  EXPECT_EQ(net.numOutputFlags, 0);
  EXPECT_EQ(net.network, nullptr);

  // Values of another kind read as 0 or false; present keys are erased.
  VariantMap record;
  record["numOutputFlags"].setFloat(3.0f);
  record["outputAreLogits"].setInt(1);
  record["normalizationMean"].setArray(std::vector<Variant>{Variant(1.0f), Variant(2)});
  // A value other than 0 beforehand shows that a stored value of the wrong kind overwrites the
  // member and is not skipped.
  net.numOutputFlags = 9;
  net.deserialize(record, cache);
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(net.numOutputFlags, 0);
  EXPECT_FALSE(net.outputAreLogits);
  // The int 2 reads as 0 in a float array, and the vector takes the stored length of 2.
  EXPECT_EQ(net.normalizationMean, (std::vector<float>{1.0f, 0.0f}));
}

TEST(EdgeVisibilityNetTest, RecordRoundTrip) {
  EdgeVisibilityNet written = netWith(seededNetwork({7, 16, 5}, 11), 5);
  written.normalizationMean = {0.1f, -0.2f, 1.5f, 0.0f, 0.3f, -0.1f, 50.0f};
  written.normalizationStddev = {0.5f, 0.5f, 0.7f, 1.0f, 1.0f, 1.0f, 8.0f};
  written.outputAreLogits = false;
  // Scaled first and moved second, the matrix holds a linear part of 0.25 R and the unscaled
  // translation (1, 2, 3).
  written.scale(0.25);
  written.transform(TooN::SE3<float>(TooN::SO3<float>(TooN::makeVector(0.0f, 0.5f, 0.0f)),
                                     TooN::makeVector(1.0f, 2.0f, 3.0f)));
  // Differs from the default of 50, so the check below can tell a restored value from an untouched
  // one.
  written.fieldOfView = 70.0f;

  EdgeVisibilityNet read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.normalizationMean, written.normalizationMean);
  EXPECT_EQ(read.normalizationStddev, written.normalizationStddev);
  EXPECT_EQ(read.numOutputFlags, 5);
  EXPECT_FALSE(read.outputAreLogits);
  EXPECT_EQ(read.fieldOfView, 50.0f);  // not stored
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      // Stored through float.
      EXPECT_EQ(read.transformationMatrix[i][j],
                static_cast<double>(static_cast<float>(written.transformationMatrix[i][j])));
    }
  }
  ASSERT_NE(read.network, nullptr);
  EXPECT_EQ(read.network->getParameters(), written.network->getParameters());
  EXPECT_EQ(read.network->buildMetaInfo(), written.network->buildMetaInfo());
}

// A stored transformation the features cannot be computed from is refused when read (a
// mirror would reach TooN's rotation with a negative determinant), and the net keeps its own.
TEST(EdgeVisibilityNetTest, UnusableTransformationsAreRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(TooN::Matrix<4, 4, double>&)> change;
    bool refused;
  };
  // The scaled matrix has determinant 0.125 and passes. One mirrored axis and three mirrored axes
  // both give -1, flat and zero give 0. The infinite translation and the zero homogeneous scale
  // keep determinant 1 and need checks of their own.
  const Case cases[] = {
      {"scaled and moved", [](auto& m) { m[0][0] = m[1][1] = m[2][2] = 0.5; m[0][3] = 4.0; },
       false},
      {"mirrored", [](auto& m) { m[0][0] = -1.0; }, true},
      {"all axes mirrored", [](auto& m) { m[0][0] = m[1][1] = m[2][2] = -1.0; }, true},
      {"flat", [](auto& m) { m[2][2] = 0.0; }, true},
      {"zero", [](auto& m) { m = TooN::Zeros; }, true},
      {"not a number", [nan](auto& m) { m[1][2] = nan; }, true},
      {"infinite translation", [infinity](auto& m) { m[0][3] = infinity; }, true},
      {"zero homogeneous scale", [](auto& m) { m[3][3] = 0.0; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TooN::Matrix<4, 4, double> stored = TooN::Identity;
    c.change(stored);
    VariantMap record;
    record["transformationMatrix"] = fromMatrix4x4(stored);
    EdgeVisibilityNet net;
    // Gives the net a matrix that differs from the identity and from the stored ones, so the
    // values checked after a refusal show that it was kept.
    net.scale(2.0);
    SerializerCache cache;
    if (c.refused) {
      EXPECT_THROW(net.deserialize(record, cache), std::invalid_argument);
      EXPECT_EQ(net.transformationMatrix[0][0], 2.0);
      EXPECT_EQ(net.transformationMatrix[3][3], 1.0);
    } else {
      EXPECT_NO_THROW(net.deserialize(record, cache));
      // The offset of 4 is the stored one; the net itself had 0 there.
      EXPECT_EQ(net.transformationMatrix[0][3], 4.0);
    }
  }
}

}  // namespace
}  // namespace velmar
