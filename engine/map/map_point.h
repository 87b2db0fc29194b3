#pragma once

#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/serialization/serializable.h"
#include "engine/map/indexable.h"
#include "engine/map/map_point_data.h"
#include "engine/map/shared_wrapper.h"

namespace velmar {

// A 3D point of a map: a small value handle over shared MapPointData. Copies share the data,
// and two handles are the same point exactly when they share it (equality and ordering compare
// the data's address, never the index or the fields). The data has no lock: it is read and
// changed under the owning map's reader/writer access. Operations reach through a const
// handle to the shared data, as map keys are const.
class MapPoint : public Indexable<MapPoint>,
                 public SharedWrapper<MapPointData>,
                 public Serializable {
 public:
  // The next index and new default data.
  MapPoint();
  // The next index and the given data (which may be empty, to be assigned afterwards).
  explicit MapPoint(std::shared_ptr<MapPointData> content);
  MapPoint(const MapPoint&) = default;
  MapPoint(MapPoint&&) = default;
  MapPoint& operator=(const MapPoint&) = default;
  MapPoint& operator=(MapPoint&&) = default;
  ~MapPoint() override;

  void swap(MapPoint& other) noexcept {
    Indexable::swap(other);
    SharedWrapper::swap(other);
  }

  TooN::Vector<3, float>& worldPos() const { return data->worldPos; }
  void setWorldPos(const TooN::Vector<3, float>& position) const { data->worldPos = position; }
  TooN::Vector<3, float>& normal() const { return data->normal; }
  TooN::Vector<4, float>& color() const { return data->color; }
  float response() const { return data->response; }
  int32_t sourceLevel() const { return data->sourceLevel; }
  float scale() const { return data->scale; }
  void setSourceLevelAndResponse(int32_t level, float response) const;

  // Multiplies the world position by the factor (as float); the normal is unchanged.
  void scale(double factor) const;
  // Moves the point with a rigid transform of the world: position R x + t, normal R n.
  void transform(const TooN::SE3<float>& transform) const;
  // Makes the descriptor of the point the medoid-like choice among the descriptors of its
  // observations: the one whose k-th smallest Hamming distance to the others is smallest
  // (k = trunc(n / 2 - 1), the first such one on ties). Descriptors are compared over 32
  // bytes when the first is 32 bytes long, over 64 bytes otherwise; bytes missing from a
  // shorter descriptor count as differing. An empty list changes nothing.
  void setMedoidDescriptor(const std::vector<std::vector<unsigned char>>& descriptors) const;
  // Replaces the descriptor by a copy of `length` bytes (none for a null pointer or a length
  // <= 0) and stores its orientation.
  void setDescriptor(const unsigned char* bytes, float orientation, int length) const;

  // "pointIndex" (I) and "pointData" (a shared reference: the data is written once per write).
  void serialize(VariantMap& dictionary, SerializerCache& cache) const override;
  // Both keys are required (std::out_of_range "invalid map<K, T> key", the handle unchanged).
  // Records naming one data object give handles that share it; a reference to anything but
  // map-point data leaves the handle without data. The index is the stored one, and the
  // counter of new indexes is raised past it.
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override;
};

}  // namespace velmar
