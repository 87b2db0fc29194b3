#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <vector>

#include "engine/foundation/serialization/serializable.h"

namespace velmar {

// A table of sampled camera poses around an object, each with one visibility bit per edge of
// the line model; a camera pose is answered with the bits of the viewpoint that looks most
// alike (the cosine between the viewing directions, damped by the distance between the two
// camera centres relative to the viewpoint's distance from the model origin). Entries are
// ordered by poseLogNorm, the norm of the pose's logarithm; every stored entry is kept and
// entries of equal norm keep their stored order (mirror-image viewpoints have equal norms).
// Follows the model when it is scaled or moved. Stored with the edge model; used on the
// tracker's thread, no locks.
class EdgeVisibilityLut : public Serializable {
 public:
  // The list form of one viewpoint: its camera pose and one int (0 or 1) per edge.
  struct LutEntry {
    TooN::SE3<float> pose;
    std::vector<int> bits;
  };

  // One viewpoint of the table with what lookup needs of it.
  struct Viewpoint {
    TooN::SE3<float> pose;
    float poseLogNorm = 0.0f;
    std::vector<bool> bits;
    TooN::Vector<3, float> viewingRow = TooN::Zeros;     // third row of the rotation
    TooN::Vector<3, float> centreInPose = TooN::Zeros;   // R^T t
    float translationNorm = 0.0f;                        // |t|
  };

  EdgeVisibilityLut() = default;
  ~EdgeVisibilityLut() override = default;

  static float poseLogNorm(const TooN::SE3<float>& pose);

  bool canLookup() const { return !table_.empty(); }
  // The bits of the viewpoint E with the largest R_rel[2][2] / exp(|t_rel| / |t_E|), where
  // R_rel = R_Q R_E^T and t_rel = t_Q - R_rel t_E; ties go to the earlier viewpoint. Empty
  // bits for an empty table.
  void lookup(const TooN::SE3<float>& pose, std::vector<bool>& bits) const;
  // Every viewpoint's translation multiplied by the factor (as a float); order set anew.
  void scale(double factor);
  // Every viewpoint K becomes K T^-1, keeping its bits; order set anew.
  void transform(const TooN::SE3<float>& pose);

  // "lutSerial": one [pose, int array] pair per viewpoint in table order (no elements while
  // content is skipped).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Reads "lutSerial" into entries when present (an element that is not an array of at
  // least two elements throws std::invalid_argument, a pose without "translation" or
  // "rotation" std::out_of_range), then rebuilds the table from entries in either case.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;

  // Orders entries by poseLogNorm (stable) into the table, then refills entries in table
  // order.
  void rebuild();

  const std::vector<Viewpoint>& table() const { return table_; }

  // The list form, in table order after every rebuild.
  std::vector<LutEntry> entries;

 private:
  std::vector<Viewpoint> table_;
};

}  // namespace velmar
