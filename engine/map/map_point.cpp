/*
 * Edits map points and saves them through handles that share one data object, so a change made
 * through one handle shows in its copies. A record holds the handle's own index and a shared
 * reference to the data, which lets several records lead back to one object. The descriptor is
 * either set directly from bytes or chosen among those of the observations by pairwise Hamming
 * distance.
 */
#include "engine/map/map_point.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "engine/foundation/serialization/variant.h"

namespace velmar {

namespace {

// Hamming distance over the first `bytes` bytes; a byte one of the two lacks counts as eight
// differing bits.
int hammingDistance(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                    std::size_t bytes) {
  const std::size_t common = std::min({bytes, a.size(), b.size()});
  int distance = 0;
  for (std::size_t i = 0; i < common; ++i) {
    distance += std::popcount(static_cast<unsigned>(a[i] ^ b[i]));
  }
  // With 64 bytes compared and sizes 64 and 16, 16 bytes are common and the other 48 add 384.
  return distance + static_cast<int>(8 * (bytes - common));
}

}  // namespace

MapPoint::MapPoint() : SharedWrapper(std::make_shared<MapPointData>()) {}

MapPoint::MapPoint(std::shared_ptr<MapPointData> content) : SharedWrapper(std::move(content)) {}

MapPoint::~MapPoint() = default;

void MapPoint::setSourceLevelAndResponse(int32_t level, float response) const {
  data->sourceLevel = level;
  data->response = response;
}

void MapPoint::scale(double factor) const { data->worldPos *= static_cast<float>(factor); }

void MapPoint::transform(const TooN::SE3<float>& transform) const {
  const TooN::Matrix<3, 3, float> rotation = transform.get_rotation().get_matrix();
  data->worldPos = rotation * data->worldPos + transform.get_translation();
  // A normal is a direction, so it is rotated but not translated.
  data->normal = rotation * data->normal;
}

void MapPoint::setDescriptor(const unsigned char* bytes, float orientation, int length) const {
  if (bytes != nullptr && length > 0) {
    data->descriptor.assign(bytes, bytes + length);
  } else {
    data->descriptor.clear();
  }
  // Stored in both cases: clearing the descriptor still replaces the orientation.
  data->orientation = orientation;
}

void MapPoint::setMedoidDescriptor(
    const std::vector<std::vector<unsigned char>>& descriptors) const {
  const std::size_t n = descriptors.size();
  if (n == 0) return;
  const std::size_t bytes = descriptors[0].size() == 32 ? 32 : 64;
  // A symmetric n x n table in row order; its diagonal stays 0, the distance of a descriptor to
  // itself.
  std::vector<float> distances(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto distance =
          static_cast<float>(hammingDistance(descriptors[i], descriptors[j], bytes));
      distances[i * n + j] = distance;
      distances[j * n + i] = distance;
    }
  }
  // The self-distance counts as an entry: n = 4 or 5 gives k = 1, n = 6 gives k = 2. Up to n = 3,
  // k is 0, every row yields 0 and the first descriptor wins.
  const auto k = static_cast<std::size_t>(
      static_cast<double>(n) * 0.5 - 1.0 > 0.0 ? static_cast<double>(n) * 0.5 - 1.0 : 0.0);
  std::vector<int> row(n);
  std::size_t chosen = 0;
  int chosenValue = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Refilled for every i, because nth_element reorders it.
    for (std::size_t j = 0; j < n; ++j) row[j] = static_cast<int>(distances[i * n + j]);
    std::nth_element(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k), row.end());
    const int value = row[k];
    // The strict comparison keeps the earliest descriptor on ties.
    if (i == 0 || value < chosenValue) {
      chosen = i;
      chosenValue = value;
    }
  }
  data->descriptor = descriptors[chosen];
}

void MapPoint::serialize(VariantMap& dictionary, SerializerCache& cache) const {
  dictionary["pointIndex"].setInt(index());
  serializeSharedObject(dictionary["pointData"], data, cache);
}

void MapPoint::deserialize(VariantMap& dictionary, SerializerCache& cache) {
  // Both lookups come before any change, so a missing key throws while the handle is still intact.
  const int32_t storedIndex = requiredMember(dictionary, "pointIndex").asInt();
  const Variant& storedData = requiredMember(dictionary, "pointData");
  deserializeSharedObject(storedData, data, cache);
  setLoadedIndex(storedIndex);
  // Erased last, after storedData has been used, as it may refer to the entry itself.
  dictionary.erase("pointData");
  dictionary.erase("pointIndex");
}

}  // namespace velmar
