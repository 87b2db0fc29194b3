/*
 * Turns a camera pose into one visibility bit per edge by running a network on seven normalised
 * features. predict first asks canPredict whether network, flag count and normalisation vectors
 * fit together, then takes six features from poseFeatures, adds the field of view and thresholds
 * the outputs. transformationMatrix links the methods: scale and transform multiply it from the
 * left as the model changes, poseFeatures uses it to cancel that change, and deserialize accepts
 * only a matrix that passes isUsableTransformation.
 */
#include "engine/map/edge_visibility_net.h"

#include <cmath>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/foundation/serialization/vector_converters.h"
#include "engine/map/take_member.h"

namespace velmar {

namespace {

TooN::Matrix<4, 4, double> homogeneous(const TooN::SE3<float>& pose) {
  TooN::Matrix<4, 4, double> m = TooN::Identity;
  const TooN::Matrix<3, 3, float>& rotation = pose.get_rotation().get_matrix();
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) m[i][j] = static_cast<double>(rotation[i][j]);
    m[i][3] = static_cast<double>(pose.get_translation()[i]);
  }
  return m;
}

// A transformation the features can be computed from: finite, its linear part keeping
// orientation (a mirror would make the re-orthonormalised rotation improper) and a non-zero
// homogeneous scale.
bool isUsableTransformation(const TooN::Matrix<4, 4, double>& m) {
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      if (!std::isfinite(m[i][j])) return false;
    }
  }
  // A positive determinant also rules out a zero column, whose norm poseFeatures would divide by.
  // Scaling all axes by 0.5 gives 0.125 and passes; flipping one axis gives -1 and fails.
  const double determinant = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                             m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  return std::isfinite(determinant) && determinant > 0.0 && m[3][3] != 0.0;
}

}  // namespace

TooN::Vector<6, float> EdgeVisibilityNet::poseFeatures(const TooN::SE3<float>& pose) const {
  const TooN::Matrix<4, 4, double> m = homogeneous(pose) * transformationMatrix;
  double columnNorms[3];
  for (int j = 0; j < 3; ++j) {
    double sum = 0.0;
    for (int i = 0; i < 4; ++i) sum += m[i][j] * m[i][j];
    columnNorms[j] = std::sqrt(sum);
  }
  TooN::Matrix<3, 3, double> rotation;
  TooN::Vector<3, double> translation;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) rotation[i][j] = m[i][j] / columnNorms[j];
    // For a model doubled in size the column norms are 2, so a translation of 4 along z becomes 2,
    // as it was before the scaling.
    translation[i] = m[i][3] / m[3][3] / columnNorms[i];
  }
  // TooN's SO3 re-orthonormalises the rows by Gram-Schmidt on construction.
  const TooN::SE3<double> normalised(TooN::SO3<double>(rotation), translation);
  const TooN::Vector<6, double> logarithm = normalised.ln();
  TooN::Vector<6, float> features;
  for (int i = 0; i < 6; ++i) features[i] = static_cast<float>(logarithm[i]);
  return features;
}

bool EdgeVisibilityNet::canPredict() const {
  // Checked first, since the layer queries below need a network with at least one layer.
  if (network == nullptr || network->numLayers() < 1) return false;
  if (numOutputFlags < 0) return false;
  if (normalizationMean.size() < kFeatureCount || normalizationStddev.size() < kFeatureCount) {
    return false;
  }
  MiniDNN::Network& net = *network;
  // The output bound keeps output(i, 0) in predict within the rows the last layer gives; more
  // outputs than flags are allowed and the surplus is ignored.
  return net.layer(0).in_size == kFeatureCount &&
         net.layer(net.numLayers() - 1).out_size >= numOutputFlags;
}

void EdgeVisibilityNet::predict(const TooN::SE3<float>& pose, std::vector<bool>& bits) {
  if (!canPredict()) {
    bits.clear();
    return;
  }
  const TooN::Vector<6, float> features = poseFeatures(pose);
  input_.resize(kFeatureCount, 1);
  for (int i = 0; i < kFeatureCount; ++i) {
    const float feature = i < 6 ? features[i] : fieldOfView;
    const float deviation = normalizationStddev[static_cast<std::size_t>(i)];
    // A deviation of 0 would turn every output NaN: such a feature takes its training mean.
    input_(i, 0) = deviation == 0.0f || !std::isfinite(deviation)
                       ? 0.0f
                       : (feature - normalizationMean[static_cast<std::size_t>(i)]) / deviation;
  }
  const MiniDNN::Matrix output = network->predict(input_);
  // -ln 1 compares equal to 0, the logit of probability 0.5, so both kinds of output are cut at
  // the same point.
  const float threshold = outputAreLogits ? -std::log(1.0f) : kProbabilityThreshold;
  bits.assign(static_cast<std::size_t>(numOutputFlags), false);
  for (int i = 0; i < numOutputFlags; ++i) bits[static_cast<std::size_t>(i)] = output(i, 0) > threshold;
}

void EdgeVisibilityNet::scale(double s) {
  // Only the first three rows change, their translation column included, so the homogeneous scale
  // in the fourth row stays as it was.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) transformationMatrix[i][j] *= s;
  }
}

void EdgeVisibilityNet::transform(const TooN::SE3<float>& pose) {
  // When the model moves by T, a camera pose P becomes P T^-1. Multiplied by T and the old matrix
  // this is again P times the old matrix, so the features stay the same; that needs T on the left.
  transformationMatrix = homogeneous(pose) * transformationMatrix;
}

void EdgeVisibilityNet::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["transformationMatrix"] = fromMatrix4x4(transformationMatrix);
  variantFromFloatVector(normalizationMean, dictionary["normalizationMean"], cache);
  variantFromFloatVector(normalizationStddev, dictionary["normalizationStddev"], cache);
  MiniDNN::writeNetworkReference(network, dictionary["neuralNet"], cache);
  dictionary["numOutputFlags"].setInt(numOutputFlags);
  dictionary["outputAreLogits"].setBool(outputAreLogits);
}

void EdgeVisibilityNet::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  takeMember(dictionary, "transformationMatrix", [this](const Variant& value) {
    // Read into a copy and checked before assignment, so a refused matrix leaves the member
    // unchanged. As this is the first key read, the exception also comes before any other member
    // is touched.
    TooN::Matrix<4, 4, double> read = transformationMatrix;
    toMatrix4x4(value, read);
    if (!isUsableTransformation(read)) {
      throw std::invalid_argument(
          "edge visibility network: the transformation is not finite or does not keep "
          "orientation");
    }
    transformationMatrix = read;
  });
  takeMember(dictionary, "normalizationMean",
             [this](const Variant& value) { value.toFloatVector(normalizationMean); });
  takeMember(dictionary, "normalizationStddev",
             [this](const Variant& value) { value.toFloatVector(normalizationStddev); });
  takeMember(dictionary, "neuralNet", [&](const Variant& value) {
    MiniDNN::readNetworkReference(value, network, cache);
  });
  takeMember(dictionary, "numOutputFlags",
             [this](const Variant& value) { numOutputFlags = value.asInt(); });
  takeMember(dictionary, "outputAreLogits",
             [this](const Variant& value) { outputAreLogits = value.asBool(); });
}

}  // namespace velmar
