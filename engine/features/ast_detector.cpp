/*
 * Reduces the detected corners to one strongest corner per 4-connected region in a single
 * raster-order pass, with nmsLinks as a union-find forest. suppressNonMaxima first scores the
 * corners through the subclass's cornerScore, then joins each one with the regions above and to
 * its left, and finally collects the roots. It relies on corners being in raster order and coming
 * from the same image.
 */
#include "engine/features/ast_detector.h"

#include <algorithm>
#include <cstddef>

namespace {

// Corner and score lists grow by doubling from 512 and keep their capacity across calls.
template <typename T>
void reserveFor(std::vector<T>& list, std::size_t count) {
  if (list.capacity() >= count) return;
  list.reserve(std::max(count, std::max<std::size_t>(512, 2 * list.capacity())));
}

}  // namespace

AstDetector::AstDetector(int width, int height, int threshold)
    : width(width), height(height), threshold(threshold) {}

AstDetector::~AstDetector() = default;

std::vector<AstCorner>& AstDetector::suppressNonMaxima(const unsigned char* image) {
  const int count = static_cast<int>(corners.size());
  reserveFor(scores, corners.size());
  scores.resize(corners.size());
  for (int k = 0; k < count; ++k) {
    const AstCorner& c = corners[k];
    scores[k] = cornerScore(image + static_cast<std::ptrdiff_t>(c.y) * width + c.x);
  }
  reserveFor(maxima, corners.size());
  reserveFor(nmsLinks, corners.size());
  nmsLinks.assign(corners.size(), -1);
  maxima.clear();

  auto root = [this](int k) {
    while (nmsLinks[k] != -1) k = nmsLinks[k];
    return k;
  };
  // Trackers of the previous and the current row: row number and index of its first corner.
  int previousRow = 0, previousIndex = 0, currentRow = 0, currentIndex = 0;
  for (int k = 0; k < count; ++k) {
    const int x = corners[k].x, y = corners[k].y;
    // Must run before currentRow changes, so that the row just finished becomes the previous one.
    // After a gap, say rows 5 and 7, previousRow + 1 differs from y and nothing is linked upward.
    if (previousRow + 1 < y) {
      previousRow = currentRow;
      previousIndex = currentIndex;
    }
    if (currentRow != y) {
      currentRow = y;
      currentIndex = k;
    }
    // The corner above, if any.
    if (previousRow + 1 == y) {
      // Corner k itself lies in row y, so the loop stops there at the latest.
      while (corners[previousIndex].y == previousRow && corners[previousIndex].x < x) {
        ++previousIndex;
      }
      const AstCorner& above = corners[previousIndex];
      if (above.x == x && above.y == y - 1 && previousIndex != k) {
        const int r = root(previousIndex);
        // On equal scores the later corner becomes the root.
        if (scores[k] < scores[r]) {
          nmsLinks[k] = r;
        } else {
          nmsLinks[r] = k;
        }
      }
    }
    // The corner to the left, if any.
    if (k > 0 && corners[k - 1].x == x - 1 && corners[k - 1].y == y) {
      // a is the root taken over from the corner above, or -1 while k is itself a root. r == k
      // means the left corner's region already joined k through the row above.
      const int a = nmsLinks[k];
      const int r = root(k - 1);
      if (a == -1) {
        if (r != k) {
          if (scores[k] < scores[r]) {
            nmsLinks[k] = r;
          } else {
            nmsLinks[r] = k;
          }
        }
      } else if (r != a) {
        if (scores[a] < scores[r]) {
          nmsLinks[a] = r;
          nmsLinks[k] = r;
        } else {
          nmsLinks[r] = a;
          nmsLinks[k] = a;
        }
      }
    }
  }
  for (int k = 0; k < count; ++k) {
    if (nmsLinks[k] == -1) maxima.push_back(corners[k]);
  }
  return maxima;
}
