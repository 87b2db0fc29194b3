/*
 * Finds the nearest train descriptors of every query descriptor by measuring all pairs.
 * matchTwoNearest checks the layers, resets the records and picks the row width once; matchRows
 * then picks the two-record loop or the general one for each query row. The width is a template
 * argument, so the distance call inside the loops gets a constant.
 */
#include "engine/recognition/descriptor_matching.h"

#include <cfloat>

namespace velmar {

namespace {

constexpr int kShortRowBytes = 32;
constexpr int kLongRowBytes = 64;

// Distances are taken over exactly 32 or 64 bytes, so a row of another length would be read past
// its end or only in part.
bool measurableRows(const Layer<unsigned char>& descriptors) {
  return descriptors.channels == 1 &&
         (descriptors.width == kShortRowBytes || descriptors.width == kLongRowBytes);
}

// A distance is at most 512 here, so any measured row beats a start record.
PointMatch startRecord() {
  PointMatch match;
  match.distance = FLT_MAX;
  match.ratio = FLT_MAX;
  return match;
}

// Two nearest of one query row; the train loop keeps both distances in registers.
template <int Bytes>
void matchTwo(const unsigned char* queryRow, int queryIndex, const Layer<unsigned char>& train,
              PointMatch& first, PointMatch& second) {
  for (int t = 0; t < train.height; ++t) {
    const float d = static_cast<float>(hammingDistance(queryRow, train.row(t), Bytes));
    // second is the farther of the two records, so this one test turns away every row that cannot
    // enter, equal distances included.
    if (!(d < second.distance)) continue;
    if (d < first.distance) {
      // The old nearest moves down before it is overwritten. Distances 30, 20, 20 give first = row
      // 1 and second = row 2; row 0 is pushed out by the last one.
      second = first;
      first.queryIndex = queryIndex;
      first.trainIndex = t;
      first.distance = d;
    } else {
      second.queryIndex = queryIndex;
      second.trainIndex = t;
      second.distance = d;
    }
  }
}

// Keeps the list sorted by insertion. With distances 10, 20, 30 a row at 15 stops at slot 1; 20
// moves to the last slot and 30 drops out.
template <int Bytes>
void matchK(const unsigned char* queryRow, int queryIndex, const Layer<unsigned char>& train,
            std::vector<PointMatch>& nearest) {
  const std::size_t k = nearest.size();
  for (int t = 0; t < train.height; ++t) {
    const float d = static_cast<float>(hammingDistance(queryRow, train.row(t), Bytes));
    std::size_t slot = k;
    while (slot > 0 && d < nearest[slot - 1].distance) --slot;
    if (slot == k) continue;
    for (std::size_t move = k - 1; move > slot; --move) nearest[move] = nearest[move - 1];
    nearest[slot].queryIndex = queryIndex;
    nearest[slot].trainIndex = t;
    nearest[slot].distance = d;
  }
}

template <int Bytes>
void matchRows(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
               std::vector<std::vector<PointMatch>>& out) {
  for (int q = 0; q < query.height; ++q) {
    std::vector<PointMatch>& nearest = out[static_cast<std::size_t>(q)];
    if (nearest.size() == 2) {
      matchTwo<Bytes>(query.row(q), q, train, nearest[0], nearest[1]);
    } else {
      matchK<Bytes>(query.row(q), q, train, nearest);
    }
  }
}

}  // namespace

bool matchTwoNearest(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
                     std::vector<std::vector<PointMatch>>& out, int k) {
  // A train layer without rows is never read, so its width does not matter.
  const bool trainMeasurable =
      train.height == 0 || (measurableRows(train) && train.width == query.width);
  if (query.height > 0 && (!measurableRows(query) || !trainMeasurable)) {
    out.clear();
    return false;
  }
  const std::size_t count = k < 1 ? 1 : static_cast<std::size_t>(k);
  out.resize(static_cast<std::size_t>(query.height));
  for (std::vector<PointMatch>& nearest : out) nearest.assign(count, startRecord());
  if (query.width == kShortRowBytes) {
    matchRows<kShortRowBytes>(query, train, out);
  } else if (query.height > 0) {
    matchRows<kLongRowBytes>(query, train, out);
  }
  return true;
}

}  // namespace velmar
