/*
 * Maps the outline of a flat target into the image, measures and checks the resulting shape, and
 * paints filled areas into a layer. A pose becomes a plane homography, which is joined with the
 * camera matrix and the scaling of target pixels, and corners are then carried through the
 * product; projectTargetBoundingBox runs this whole path. The Matrix3x3f arrays are row-major.
 * Polygon filling needs no homography: it walks two edge chains down from the top vertex and
 * paints the span between them row by row.
 */
#include "engine/estimators/planar_target_geometry.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/estimators/homography_pose_estimator.h"

namespace velmar {

namespace {

// Coordinates beyond this are clamped before truncation, so that integer differences and
// row walks cannot overflow.
constexpr float kCoordinateLimit = 1 << 24;

// Truncation toward zero of a finite value, clamped to +-kCoordinateLimit.
int32_t truncateClamped(float value) {
  // Tested first because clamp lets NaN through and converting NaN to an integer is undefined.
  // Infinities need no test: the clamp makes them finite.
  if (std::isnan(value)) return 0;
  value = std::clamp(value, -kCoordinateLimit, kCoordinateLimit);
  return static_cast<int32_t>(value);
}

}  // namespace

// The third column is the rotation's third column plus the translation, so (x, y, 1) maps to R *
// (x, y, 1) + t. The target plane therefore lies at z = 1 of its own frame, not at z = 0.
void HomographyPoseEstimator::planeHomographyFromPose(const TooN::SE3<float>& pose,
                                                      Matrix3x3f& homography) {
  const TooN::Matrix<3, 3, float>& r = pose.get_rotation().get_matrix();
  const TooN::Vector<3, float>& t = pose.get_translation();
  for (int row = 0; row < 3; ++row) {
    homography[row * 3 + 0] = r[row][0];
    homography[row * 3 + 1] = r[row][1];
    homography[row * 3 + 2] = r[row][2] + t[row];
  }
}

// Computes camera matrix * homography * N, so a target pixel is normalised first, then posed, then
// turned into image pixels. As a plain matrix product it cannot express lens distortion. The
// result is written only after the input homography has been used up, so both may be the same
// array.
void HomographyPoseEstimator::composeCameraHomography(const CameraModel_<float>& camera,
                                                      int32_t targetWidth, int32_t targetHeight,
                                                      const Matrix3x3f& homography,
                                                      Matrix3x3f& cameraHomography) {
  // N: target pixels -> normalised target frame (larger side spans 1, centred).
  Matrix3x3f n{};
  const double w = targetWidth;
  const double h = targetHeight;
  // Both axes share one scale, which keeps the aspect ratio. For 640 x 480 the offsets are -0.5
  // and -0.375, so pixel (640, 480) maps to (0.5, 0.375). A square target takes the other branch,
  // with -0.5 on both axes.
  if (targetWidth > targetHeight) {
    n = {static_cast<float>(1.0 / w),      0.0f, -0.5f, 0.0f, static_cast<float>(1.0 / w),
         static_cast<float>(-0.5 * h / w), 0.0f, 0.0f,  1.0f};
  } else {
    n = {static_cast<float>(1.0 / h),
         0.0f,
         static_cast<float>(-0.5 * w / h),
         0.0f,
         static_cast<float>(1.0 / h),
         -0.5f,
         0.0f,
         0.0f,
         1.0f};
  }
  Matrix3x3f kh{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += camera.spaceConversionMatrix(r, k) * homography[k * 3 + c];
      kh[r * 3 + c] = sum;
    }
  }
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      float sum = 0.0f;
      for (int k = 0; k < 3; ++k) sum += kh[r * 3 + k] * n[k * 3 + c];
      cameraHomography[r * 3 + c] = sum;
    }
  }
}

// Writes the box as left, top, width, height in image pixels. It is not clipped to the image, so
// left and top can be negative. Truncation goes toward zero: -3.7 becomes -3.
void projectTargetBoundingBox(std::array<int32_t, 4>& box, const CameraModel_<float>& camera,
                              const TooN::SE3<float>& pose, int32_t targetWidth,
                              int32_t targetHeight) {
  const float w = static_cast<float>(targetWidth);
  const float h = static_cast<float>(targetHeight);
  const std::vector<PlanePoint> corners = {{0, 0, 0}, {w, 0, 0}, {w, h, 0}, {0, h, 0}};
  Matrix3x3f plane;
  HomographyPoseEstimator::planeHomographyFromPose(pose, plane);
  Matrix3x3f g;
  HomographyPoseEstimator::composeCameraHomography(camera, targetWidth, targetHeight, plane, g);
  std::vector<PlanePoint> mapped;
  transformPointsByHomography(corners, mapped, g);
  int32_t minX = std::numeric_limits<int32_t>::max();
  int32_t minY = std::numeric_limits<int32_t>::max();
  int32_t maxX = std::numeric_limits<int32_t>::min();
  int32_t maxY = std::numeric_limits<int32_t>::min();
  for (const PlanePoint& point : mapped) {
    const int32_t x = truncateClamped(point[0]);
    const int32_t y = truncateClamped(point[1]);
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x);
    maxY = std::max(maxY, y);
  }
  // The clamped coordinates differ by at most 2^25, so these subtractions cannot overflow.
  box = {minX, minY, maxX - minX, maxY - minY};
}

void pointsBoundingBox(const std::vector<PlanePoint>& points, float& minX, float& minY,
                       float& width, float& height) {
  float lowX = FLT_MAX;
  float lowY = FLT_MAX;
  // The lowest float is -FLT_MAX; FLT_MIN is the smallest positive normal value and would hide
  // negative maxima. With no points the minima stay at FLT_MAX and width and height come out as
  // negative infinity, so an empty list needs its own check by the caller.
  float highX = -FLT_MAX;
  float highY = -FLT_MAX;
  for (const PlanePoint& point : points) {
    lowX = std::min(lowX, point[0]);
    lowY = std::min(lowY, point[1]);
    highX = std::max(highX, point[0]);
    highY = std::max(highY, point[1]);
  }
  minX = lowX;
  minY = lowY;
  width = highX - lowX;
  height = highY - lowY;
}

float determinant3x3(const Matrix3x3f& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
         m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Divides the adjugate by the determinant. Only a determinant of exactly 0 or a non-finite one
// counts as failure, so a nearly singular matrix still returns true, with large entries. On
// failure the NaN fill makes an ignored return value show up in later results.
bool invert3x3(Matrix3x3f& inverse, const Matrix3x3f& m) {
  const float c00 = m[4] * m[8] - m[5] * m[7];
  const float c01 = m[5] * m[6] - m[3] * m[8];
  const float c02 = m[3] * m[7] - m[4] * m[6];
  // The first-row cofactors serve twice: here for the determinant and below as the first column of
  // the adjugate.
  const float determinant = m[0] * c00 + m[1] * c01 + m[2] * c02;
  if (determinant == 0.0f || !std::isfinite(determinant)) {
    inverse.fill(std::numeric_limits<float>::quiet_NaN());
    return false;
  }
  const float reciprocal = 1.0f / determinant;
  // Completed before the first write to the output, so a matrix can be inverted in place.
  const Matrix3x3f adjugate = {c00, m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                               c01, m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                               c02, m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  for (int i = 0; i < 9; ++i) inverse[i] = adjugate[i] * reciprocal;
  return true;
}

void transformPointByHomography(const Matrix3x3f& h, const std::array<float, 2>& in,
                                std::array<float, 2>& out) {
  float x = 0.0f;
  float y = 0.0f;
  // The scalar overload writes to locals, so in and out may be the same array.
  transformPointByHomography(h, in[0], in[1], x, y);
  out = {x, y};
}

void transformPointsByHomography(const std::vector<PlanePoint>& points,
                                 std::vector<PlanePoint>& out, const Matrix3x3f& homography) {
  // Collected in a local vector so that points and out may be the same object. The third component
  // of each input is ignored, and the output carries 0 there.
  std::vector<PlanePoint> mapped;
  mapped.reserve(points.size());
  for (const PlanePoint& point : points) {
    std::array<float, 2> image;
    transformPointByHomography(homography, {point[0], point[1]}, image);
    mapped.push_back({image[0], image[1], 0.0f});
  }
  out = std::move(mapped);
}

namespace {

// Whether edge a->b and edge c->d intersect (parameters within [0, 1], bounds included).
// Parallel edges give infinite or NaN parameters and do not intersect.
bool edgesIntersect(const PlanePoint& a, const PlanePoint& b, const PlanePoint& c,
                    const PlanePoint& d) {
  // ua is the position along c->d and ub the position along a->b. For a = (0, 0), b = (4, 0), c =
  // (1, -1), d = (1, 1) the denominator is 8, ua is 4 / 8 = 0.5 and ub is 2 / 8 = 0.25, so the
  // edges cross at (1, 0).
  const float denominator = (d[1] - c[1]) * (b[0] - a[0]) - (d[0] - c[0]) * (b[1] - a[1]);
  const float ua = ((a[1] - c[1]) * (b[0] - a[0]) - (a[0] - c[0]) * (b[1] - a[1])) / denominator;
  const float ub = ((a[1] - c[1]) * (d[0] - c[0]) - (a[0] - c[0]) * (d[1] - c[1])) / denominator;
  const double pa = ua;
  const double pb = ub;
  return pa >= 0.0 && pa <= 1.0 && pb >= 0.0 && pb <= 1.0;
}

}  // namespace

// Tests only the two pairs of opposite sides, since neighbouring sides share a corner and would
// count as intersecting. The corners must come in order around the outline; those after the fourth
// are ignored.
bool isQuadSimple(const std::vector<PlanePoint>& corners, const Matrix3x3f& homography) {
  if (corners.size() < 4) return false;
  std::vector<PlanePoint> p;
  transformPointsByHomography(corners, p, homography);
  if (edgesIntersect(p[0], p[1], p[2], p[3])) return false;
  if (edgesIntersect(p[1], p[2], p[3], p[0])) return false;
  return true;
}

bool isOutlineFrontFacing(const Matrix3x3f& homography, float targetWidth, float targetHeight) {
  for (const float value : homography) {
    if (!std::isfinite(value)) return false;
  }
  const std::array<std::array<double, 2>, 4> corners = {
      {{0.0, 0.0}, {targetWidth, 0.0}, {targetWidth, targetHeight}, {0.0, targetHeight}}};
  std::array<std::array<double, 2>, 4> mapped{};
  int positive = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const double x = corners[i][0], y = corners[i][1];
    // The coordinates are doubles, so these products are formed in double although the homography
    // holds floats.
    const double w = homography[6] * x + homography[7] * y + homography[8];
    // H and -H map alike; the outline must not cross the line at infinity (a corner on the
    // other side of it lies behind the camera).
    if (w == 0.0) return false;
    if (w > 0.0) ++positive;
    mapped[i] = {(homography[0] * x + homography[1] * y + homography[2]) / w,
                 (homography[3] * x + homography[4] * y + homography[5]) / w};
    if (!std::isfinite(mapped[i][0]) || !std::isfinite(mapped[i][1])) return false;
  }
  if (positive != 0 && positive != 4) return false;
  // With image rows growing downwards the target's own outline turns positively at every
  // corner; four positive turns make a convex, unmirrored quadrilateral.
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& a = mapped[i];
    const auto& b = mapped[(i + 1) % 4];
    const auto& c = mapped[(i + 2) % 4];
    // For an unrotated 4 x 3 outline the first turn is 4 * 3 - 0 * 0 = 12; mirrored, it would be
    // -12. Three corners on one line give 0 and are refused as well.
    const double cross = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    if (!(cross > 0.0)) return false;
  }
  return true;
}

namespace {

void fillRow(BaseLayer<unsigned char>& layer, int32_t y, int32_t fromX, int32_t toX,
             unsigned char value) {
  if (y < 0 || y >= layer.height) return;
  // The ends may come in either order, so it does not matter which chain is on the left. The right
  // end is exclusive: 7 and 3 paint columns 3 to 6, and equal ends paint nothing.
  const int32_t begin = std::max(std::min(fromX, toX), 0);
  const int32_t end = std::min(std::max(fromX, toX), layer.width);
  for (int32_t x = begin; x < end; ++x) *layer.pixelAddress(x, y) = value;
}

// One side of the polygon walked downwards from the top vertex, vertex by vertex in one
// direction, with Bresenham's rule on the current edge.
class EdgeChain {
 public:
  // Keeps references to the coordinate lists, which must outlive the chain. A direction of +1
  // follows the vertex order and -1 goes against it.
  EdgeChain(const std::vector<int32_t>& xs, const std::vector<int32_t>& ys, int32_t top,
            int32_t bottom, int32_t direction)
      : xs_(xs),
        ys_(ys),
        count_(static_cast<int32_t>(xs.size())),
        bottom_(bottom),
        direction_(direction) {
    vertex_ = top;
    x_ = xs_[static_cast<std::size_t>(top)];
    // Skip the vertices on the top row; the chain starts at the last of them.
    while (!finished() && ys_[index(next())] <= ys_[index(top)]) {
      vertex_ = next();
      x_ = xs_[index(vertex_)];
      ++steps_;
    }
    startEdge();
  }

  int32_t x() const { return x_; }
  // At the bottom vertex (or, for a degenerate outline, after every vertex).
  bool finished() const { return vertex_ == bottom_ || steps_ >= count_ - 1; }

  // Moves the chain to row y (one below its current row).
  void advanceTo(int32_t y) {
    if (finished()) return;
    // Takes the sideways steps due for this row before adding the slope. An edge 6 across and 2
    // down starts with an error of 10, then 6, 2, -2: three steps, so the next row is at x = 3. A
    // horizontal edge has absDy_ 0, which would never lower the error, hence the second condition.
    while (errorTerm_ >= 0 && absDy_ != 0) {
      x_ += stepX_;
      errorTerm_ -= 2 * absDy_;
    }
    errorTerm_ += 2 * absDx_;
    // Arrived at (or passed, for a non-convex outline) the end of the edge: continue with
    // the following edges until one ends below this row.
    while (!finished() && ys_[index(next())] <= y) {
      vertex_ = next();
      // Taking x from the vertex itself keeps rounding on one edge from carrying over to the next.
      x_ = xs_[index(vertex_)];
      ++steps_;
      startEdge();
    }
  }

 private:
  std::size_t index(int32_t vertex) const { return static_cast<std::size_t>(vertex); }
  // Adding count_ keeps the remainder from going negative: from vertex 0 of 4, direction -1 gives
  // 3.
  int32_t next() const { return (vertex_ + direction_ + count_) % count_; }

  void startEdge() {
    if (finished()) return;
    const int32_t dx = xs_[index(next())] - xs_[index(vertex_)];
    const int32_t dy = ys_[index(next())] - ys_[index(vertex_)];
    absDx_ = std::abs(dx);
    absDy_ = std::abs(dy);
    stepX_ = dx < 0 ? -1 : 1;
    errorTerm_ = 2 * absDx_ - absDy_;
  }

  const std::vector<int32_t>& xs_;
  const std::vector<int32_t>& ys_;
  int32_t count_;
  int32_t bottom_;
  int32_t direction_;
  int32_t vertex_ = 0;
  int32_t steps_ = 0;  // vertices passed; the chain ends after count - 1
  int32_t x_ = 0;
  int32_t absDx_ = 0;
  int32_t absDy_ = 0;
  int32_t stepX_ = 1;
  int64_t errorTerm_ = 0;
};

}  // namespace

// Paints the area between the two chains that lead from the top vertex to the bottom one. A single
// non-finite vertex cancels the whole fill. The square (0, 0), (4, 0), (4, 4), (0, 4) fills
// columns 0 to 3 of rows 0 to 3, because the right column and the bottom row are exclusive.
void fillPolygon(BaseLayer<unsigned char>& layer, const std::vector<PlanePoint>& vertices,
                 unsigned char value) {
  if (vertices.size() < 2) return;
  for (const PlanePoint& vertex : vertices) {
    if (!std::isfinite(vertex[0]) || !std::isfinite(vertex[1])) return;
  }
  std::size_t top = 0;
  std::size_t bottom = 0;
  for (std::size_t i = 1; i < vertices.size(); ++i) {
    if (vertices[i][1] < vertices[top][1]) top = i;
    if (vertices[i][1] > vertices[bottom][1]) bottom = i;
  }
  if (top == bottom) return;

  std::vector<int32_t> xs(vertices.size());
  std::vector<int32_t> ys(vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    xs[i] = truncateClamped(vertices[i][0]);
    ys[i] = truncateClamped(vertices[i][1]);
  }
  const int32_t topY = ys[top];
  const int32_t bottomY = ys[bottom];
  // Truncation can flatten an outline that had some height: rows 2.1 and 2.9 both become 2.
  if (topY == bottomY) return;  // every vertex on one row

  EdgeChain preceding(xs, ys, static_cast<int32_t>(top), static_cast<int32_t>(bottom), -1);
  EdgeChain following(xs, ys, static_cast<int32_t>(top), static_cast<int32_t>(bottom), +1);
  // A flat top gives a span here, since each chain starts at its last vertex on that row; a single
  // top vertex gives equal ends and paints nothing.
  fillRow(layer, topY, preceding.x(), following.x(), value);
  // Rows above the layer are still walked, because the chains must advance one row at a time;
  // fillRow drops them.
  for (int32_t y = topY + 1; y <= bottomY && y < layer.height; ++y) {
    preceding.advanceTo(y);
    following.advanceTo(y);
    if (preceding.finished() && following.finished()) break;  // both at the bottom vertex
    fillRow(layer, y, preceding.x(), following.x(), value);
  }
}

void fillSquare(BaseLayer<unsigned char>& layer, int32_t centerX, int32_t centerY,
                unsigned char value, int32_t size) {
  // Away from the borders, size 5 around column 10 starts at 8 and ends at 12, while size 4 covers
  // 8 to 11. The 64-bit type keeps extreme centres from overflowing in the subtraction.
  const int64_t half = size >> 1;
  const int64_t x0 = std::max<int64_t>(0, static_cast<int64_t>(centerX) - half);
  const int64_t y0 = std::max<int64_t>(0, static_cast<int64_t>(centerY) - half);
  const int64_t columns = std::min<int64_t>(size, layer.width - x0 - 1);
  const int64_t rows = std::min<int64_t>(size, layer.height - y0 - 1);
  // Also catches a start beyond the layer, where the remaining width or height is negative, before
  // an address is formed.
  if (rows <= 0 || columns <= 0) return;
  // The channel count read once: a byte store may alias the layer's fields, so reading it in
  // the loop reloads it for every pixel.
  const int64_t channels = layer.channels;
  for (int64_t y = y0; y < y0 + rows; ++y) {
    unsigned char* row = layer.pixelAddress(static_cast<int32_t>(x0), static_cast<int32_t>(y));
    if (channels == 1) {
      std::fill_n(row, columns, value);
    } else {
      // Writes the first byte of each pixel and leaves its other channels unchanged.
      for (int64_t x = 0; x < columns; ++x) row[x * channels] = value;
    }
  }
}

}  // namespace velmar
