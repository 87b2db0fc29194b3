#include "engine/features/nulvex_keypoint_detector_layer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace velmar {
namespace {

// K0 and its turns by 45, 90 and 135 degrees counter-clockwise (y grows downward).
constexpr std::array<NulvexKeypointDetectorLayer::Kernel, 4> kOrientedKernels = {{
    {0, 1, 1, 1, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, 0, -1, -1, -1, 0},
    {1, 1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, -1, -1, 0, 0, 0, -1, -1},
    {0, 0, 0, 0, 0, 1, 1, 0, -1, -1, 1, 1, 0, -1, -1, 1, 1, 0, -1, -1, 0, 0, 0, 0, 0},
    {0, 0, 0, -1, -1, 0, 0, -1, -1, -1, 0, 1, 0, -1, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 0},
}};

inline int pixel(const BaseLayer<unsigned char>& image, int x, int y) {
  return image.data[(static_cast<long>(y) * image.stride + x) * image.channels];
}

}  // namespace

NulvexKeypointDetectorLayer::NulvexKeypointDetectorLayer()
    : orientedKernels(kOrientedKernels), diagonalWeight(1.0 / std::sqrt(2.0)) {}

std::vector<std::array<int, 2>> NulvexKeypointDetectorLayer::discOffsets(int radius) {
  std::vector<std::array<int, 2>> offsets;
  const int limit = radius * radius + radius / 2;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j <= limit) offsets.push_back({i, j});
    }
  }
  return offsets;
}

double NulvexKeypointDetectorLayer::cornerResponse(const BaseLayer<unsigned char>& image,
                                                   int radius, int x, int y) const {
  const int limit = radius * radius + radius / 2;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  int n = 0;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j > limit) continue;
      const int px = x + j;
      const int py = y + i;
      const double gx = pixel(image, px + 1, py) - pixel(image, px - 1, py);
      const double gy = pixel(image, px, py + 1) - pixel(image, px, py - 1);
      sxx += gx * gx;
      syy += gy * gy;
      sxy += gx * gy;
      ++n;
    }
  }
  const float e = static_cast<float>(2 * n);
  const double a = syy / e;
  const double c = sxx / e;
  const double b = sxy / e;
  const double trace = a + c;
  return 0.5 * (trace - std::sqrt(trace * trace - 4.0 * (a * c - b * b)));
}

double NulvexKeypointDetectorLayer::orientedFilterResponse(const BaseLayer<unsigned char>& image,
                                                           int x, int y,
                                                           const Kernel& kernel) const {
  double sum = 0.0;
  float absoluteSum = 0.0f;
  for (int r = 0; r < 5; ++r) {
    for (int c = 0; c < 5; ++c) {
      const float weight = kernel[r * 5 + c];
      const float product = weight * static_cast<float>(pixel(image, x - 2 + c, y - 2 + r));
      sum += product;
      absoluteSum += std::fabs(weight);
    }
  }
  return 2.0 * sum / absoluteSum;
}

double NulvexKeypointDetectorLayer::validateCorner(const BaseLayer<unsigned char>& image,
                                                   double response, int radius, int x,
                                                   int y) const {
  if (!(x >= radius + 2 && x + radius + 2 < image.width && y >= radius + 3 &&
        y + radius + 2 < image.height)) {
    return 0.0;
  }
  struct Direction {
    double b;
    double c;
    double magnitude;
  };
  const int limit = radius * radius + radius / 2;
  std::vector<Direction> directions;
  directions.reserve(static_cast<std::size_t>((2 * radius + 1) * (2 * radius + 1)));
  double total = 0.0;
  for (int i = -radius; i <= radius; ++i) {
    for (int j = -radius; j <= radius; ++j) {
      if (i * i + j * j > limit) continue;
      const int px = x + j;
      const int py = y + i;
      const double f0 = orientedFilterResponse(image, px, py, orientedKernels[0]);
      const double f1 = orientedFilterResponse(image, px, py, orientedKernels[1]);
      const double f2 = orientedFilterResponse(image, px, py, orientedKernels[2]);
      const double f3 = orientedFilterResponse(image, px, py, orientedKernels[3]);
      const double c = f0 + f1 * diagonalWeight - f3 * diagonalWeight;
      const double b = f2 + f1 * diagonalWeight + f3 * diagonalWeight;
      const double m = c * c + b * b;
      directions.push_back({b, c, m});
      total += m;
    }
  }
  const double n = static_cast<double>(directions.size());
  const double mean = total / n;
  double deviation = 0.0;
  for (const Direction& direction : directions) deviation += std::fabs(direction.magnitude - mean);
  const double strongLimit = mean + 0.4 * (deviation / n);

  std::vector<std::array<float, 2>> units;
  double energy = 0.0;
  for (const Direction& direction : directions) {
    if (!(direction.magnitude > strongLimit)) continue;
    const float length = static_cast<float>(std::sqrt(direction.b * direction.b + direction.c * direction.c));
    units.push_back({static_cast<float>(direction.b) / length,
                     static_cast<float>(direction.c) / length});
    energy += direction.magnitude;
  }
  double smallest = DBL_MAX;
  double secondSmallest = DBL_MAX;
  for (std::size_t a = 0; a < units.size(); ++a) {
    for (std::size_t b = a + 1; b < units.size(); ++b) {
      const float product = units[a][0] * units[b][0];
      const float cosine = std::fabs(product + units[a][1] * units[b][1]);
      if (cosine < smallest) {
        secondSmallest = smallest;
        smallest = cosine;
      } else if (cosine < secondSmallest) {
        secondSmallest = cosine;
      }
    }
  }
  if (energy < 14800.0) return 0.0;
  if (secondSmallest > 0.8) return -1.0;
  return response;
}

double NulvexKeypointDetectorLayer::checkResponse(
    double response, int x, int y, const NulvexLevelParameters& levelParameters) const {
  if (response > levelParameters.validationThreshold || image == nullptr) return response;
  return validateCorner(*image, response, levelParameters.radius, x, y);
}

void NulvexKeypointDetectorLayer::detect(const Layer<unsigned char>& levelImage,
                                         std::vector<InterestPoint>& points,
                                         const NulvexLevelParameters* levelParameters) {
  const NulvexLevelParameters p = levelParameters != nullptr ? *levelParameters : defaultParameters;
  parameters = p;
  image = &levelImage;
  const int w = levelImage.width;
  const int h = levelImage.height;
  assign(w, h, nullptr, 0, BufferType::Grey);  // zero-filled response map
  const int r = p.radius;
  if (r < 0) return;

  for (int y = r + 1; y < h - (r + 1); ++y) {
    double* row = data + static_cast<long>(y) * stride;
    for (int x = r + 1; x < w - (r + 1); ++x) row[x] = cornerResponse(levelImage, r, x, y);
  }

  // The 3x3 neighbourhood must lie inside the map, also for a radius of 0.
  const int border = std::max(r, 1);
  for (int y = border; y < h - border; ++y) {
    for (int x = border; x < w - border; ++x) {
      const double a = responseAt(x, y);
      if (!(a >= p.responseThreshold)) continue;
      bool maximum = true;
      for (int dy = -1; dy <= 1 && maximum; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if ((dx != 0 || dy != 0) && responseAt(x + dx, y + dy) > a) {
            maximum = false;
            break;
          }
        }
      }
      if (!maximum) continue;
      const double q = checkResponse(a, x, y, p);
      if (!(q >= p.responseThreshold)) continue;
      InterestPoint point;
      point.coordsPixel = {static_cast<float>(x), static_cast<float>(y)};
      point.level = level;
      point.size = 2 * r + 1;
      point.angle = 0.0;
      point.response = q;
      points.push_back(point);
    }
  }

  // Strongest first; equal responses keep their raster order, so detection is reproducible.
  std::stable_sort(points.begin(), points.end(), [](const InterestPoint& a, const InterestPoint& b) {
    return a.response > b.response;
  });
  thinByDistance(points, p.minDistance);
}

void NulvexKeypointDetectorLayer::thinByDistance(std::vector<InterestPoint>& points,
                                                 double minDistance) {
  if (!(minDistance > 0.0)) return;
  const long within = static_cast<long>(minDistance * minDistance);
  const std::size_t count = points.size();
  std::vector<char> removed(count, 0);
  // A point goes when any stronger (earlier) point lies within the distance, even one that
  // is itself removed.
  for (std::size_t i = count; i-- > 0;) {
    for (std::size_t j = i; j-- > 0;) {
      const long dx = static_cast<long>(points[j].coordsPixel[0] - points[i].coordsPixel[0]);
      const long dy = static_cast<long>(points[j].coordsPixel[1] - points[i].coordsPixel[1]);
      if (dx * dx + dy * dy <= within) {
        removed[i] = 1;
        break;
      }
    }
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (!removed[i]) points[kept++] = points[i];
  }
  points.resize(kept);
}

void NulvexKeypointDetectorLayer::selectKeypoints(const std::vector<InterestPoint>& candidates,
                                                  std::vector<InterestPoint>& selected,
                                                  const NulvexLevelParameters* levelParameters,
                                                  unsigned char* selectedFlags,
                                                  unsigned char* fullCells) const {
  const NulvexLevelParameters& p =
      levelParameters != nullptr ? *levelParameters : defaultParameters;
  const int g = std::max(p.gridSize, 1);
  std::vector<int> counters(static_cast<std::size_t>(g) * g, 0);
  std::vector<unsigned char> flags(candidates.size(), 0);
  const double columnScale = width > 0 ? static_cast<double>(g) / width : 0.0;
  const double rowScale = height > 0 ? static_cast<double>(g) / height : 0.0;
  const auto cellOf = [&](const InterestPoint& point) {
    const int column = std::clamp(
        static_cast<int>(std::floor(point.coordsPixel[0] * columnScale)), 0, g - 1);
    const int row =
        std::clamp(static_cast<int>(std::floor(point.coordsPixel[1] * rowScale)), 0, g - 1);
    return static_cast<std::size_t>(column) * g + row;
  };

  const long long passOneLimit = static_cast<long long>(p.cellQuota) * g * g;
  long long taken = 0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    int& counter = counters[cellOf(candidates[k])];
    if (counter >= p.cellQuota) continue;
    ++counter;
    flags[k] = 1;
    selected.push_back(candidates[k]);
    ++taken;
    if (taken >= passOneLimit || taken >= p.maxPoints) break;
  }

  const auto enough = [&] { return static_cast<long long>(selected.size()) >= p.maxPoints; };
  if (!enough()) {
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (flags[k]) continue;
      int& counter = counters[cellOf(candidates[k])];
      if (counter < p.cellCapacity) {
        ++counter;
        flags[k] = 1;
        selected.push_back(candidates[k]);
      }
      if (enough()) break;
    }
  }

  if (selectedFlags != nullptr) std::copy(flags.begin(), flags.end(), selectedFlags);
  if (fullCells != nullptr) {
    for (std::size_t cell = 0; cell < counters.size(); ++cell) {
      fullCells[cell] = counters[cell] >= p.cellCapacity ? 1 : 0;
    }
  }
}

double NulvexKeypointDetectorLayer::responseAtLevel(int x, int y, int fromLevel) const {
  if (fromLevel != level) {
    const double factor = level < fromLevel ? std::ldexp(1.0, fromLevel - level)
                                            : 1.0 / std::ldexp(1.0, level - fromLevel);
    x = static_cast<int>(x * factor);
    y = static_cast<int>(y * factor);
  }
  if (!(x >= 1 && x < width - 1 && y >= 1 && y < height - 1)) return 0.0;
  const double d = responseAt(x, y);
  if (d <= parameters.validationThreshold && image != nullptr) {
    return validateCorner(*image, d, parameters.radius, x, y);
  }
  return d;
}

}  // namespace velmar
