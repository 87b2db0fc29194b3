#pragma once

#include <Eigen/Core>
#include <TooN/TooN.h>
#include <TooN/se3.h>

#include <vector>

#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/match_filtering.h"

namespace velmar {

// Pairs each query descriptor row with its nearest train row by Hamming distance and appends
// {query row, train row, distance} to `out` (behind what it holds) when the nearest distance
// is below maxDistance and below maxRatio times the second nearest (both strict; with one
// candidate only the absolute gate applies). `candidates` is empty (every train row is a
// candidate for every query row) or holds one list of train rows per query row; rows without
// a list, and train rows out of range, are no candidates. Equal distances keep the earlier
// candidate. Rows are 32 or 64 bytes, the same in both layers; any other width gives no
// match. Always true.
bool matchDescriptorsWithRatioTest(const Layer<unsigned char>& query,
                                   const Layer<unsigned char>& train, std::vector<PointMatch>& out,
                                   float maxDistance, float maxRatio,
                                   const std::vector<std::vector<int>>& candidates);

// The same nearest-row test for tables of any widths: the queries are the rows listed in
// `queryRows` (every row when it is empty), query k (k-th of that list) has the train rows of
// candidates[k] (every train row when `candidates` is empty; none when its list is missing).
// Rows are compared over 32 bytes when the query width is 32, over 64 otherwise, and never
// past the end of the shorter row. Appends {query row, train row, distance, FLT_MAX}; room is
// reserved for one match per query row. Always true.
bool matchDescriptorTables(const Layer<unsigned char>& query, const Layer<unsigned char>& train,
                           float maxDistance, float maxRatio, std::vector<PointMatch>& out,
                           const std::vector<std::vector<int>>& candidates,
                           const std::vector<int>& queryRows);

// Linear (DLT) triangulation of one correspondence in double precision. x1 and x2 are
// normalised undistorted coordinates in the first camera [I | 0] and the second camera
// `pose` (first-to-second); `point` receives the point in first-camera coordinates. False,
// with `point` unchanged, when the homogeneous solution is at infinity (W == 0), the input
// is not finite or the point would not be finite. The sign of the depth is not tested.
bool triangulatePointLinear(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                            TooN::Vector<3, float>& point);

// The four rows of that triangulation, the second camera's formed in single precision and then
// widened. False when an input or a row is not finite.
bool linearTriangulationRows(const TooN::SE3<float>& pose, const float x1[2], const float x2[2],
                             Eigen::Matrix4d& rows);

// The point of the homogeneous solution `x`; false, with `point` unchanged, when it lies at
// infinity or would not be finite.
bool pointFromHomogeneous(const Eigen::Vector4d& x, TooN::Vector<3, float>& point);

}  // namespace velmar
