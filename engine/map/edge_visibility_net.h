#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/neuralnet/network.h"

namespace velmar {

// A trained network that predicts from the camera pose alone which edges of an object's line
// model are visible: the pose becomes 7 features (the logarithm of the pose mapped back into
// the coordinates the network was trained in, translation first, then the field of view),
// normalised per feature, run forwards and thresholded into one bit per edge.
// transformationMatrix follows every rescaling and rigid movement of the model, so features
// stay those of the training coordinates. Stored with the edge model; used by the tracker's
// visibility update on its thread, no locks.
class EdgeVisibilityNet : public Serializable {
 public:
  static constexpr int kFeatureCount = 7;
  // Threshold of probability outputs; logits are compared with -ln 1.
  static constexpr float kProbabilityThreshold = 0.5f;

  EdgeVisibilityNet() = default;
  ~EdgeVisibilityNet() override = default;

  // The six pose features in double precision, each rounded to float: M = P
  // transformationMatrix, its columns divided by their norms (translation row i by the norm
  // of column i, after division by M[3][3]), the rotation re-orthonormalised row by row, and
  // the rigid logarithm (translation part first).
  TooN::Vector<6, float> poseFeatures(const TooN::SE3<float>& pose) const;
  // False when there is no network, its first layer does not take 7 inputs, it gives fewer
  // outputs than numOutputFlags, numOutputFlags is negative, or either normalisation vector
  // holds fewer than 7 values. Such a net predicts nothing.
  bool canPredict() const;
  // One bit per output flag: output i strictly above the threshold (0 for logits, else 0.5).
  // A feature whose deviation is 0 or not finite is normalised to 0. Empty bits when the net
  // cannot predict.
  void predict(const TooN::SE3<float>& pose, std::vector<bool>& bits);
  // transformationMatrix := diag(s, s, s, 1) transformationMatrix.
  void scale(double s);
  // transformationMatrix := [R t; 0 1] transformationMatrix.
  void transform(const TooN::SE3<float>& pose);

  // "transformationMatrix" (4 rows of 4), "normalizationMean", "normalizationStddev" (float
  // arrays), "neuralNet" (shared reference), "numOutputFlags" (I), "outputAreLogits" (B).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Every key optional; a present one is read and erased. A transformation with a value that
  // is not finite, a linear part whose determinant is not positive, or a zero M[3][3] throws
  // std::invalid_argument.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Maps the training coordinates to the model's current coordinates; row-major.
  TooN::Matrix<4, 4, double> transformationMatrix = TooN::Identity;
  std::vector<float> normalizationMean;
  std::vector<float> normalizationStddev;
  std::shared_ptr<MiniDNN::Network> network;
  int32_t numOutputFlags = 0;  // one per edge of the line model
  bool outputAreLogits = true;
  // Horizontal field of view in degrees, set from the camera before each prediction; not
  // stored.
  float fieldOfView = 50.0f;

 private:
  MiniDNN::Matrix input_;  // the 7 x 1 network input, reused across predictions
};

}  // namespace velmar
