/*
 * Reduces a set of detected plane candidates so that each surface ends up described by as few
 * planes as the points support. Candidates are addressed by their position in the context's
 * vector, and the functions change that vector and the per-point owner field together. One pass
 * joins adjacent pieces and prunes dead candidates, another hands the points of weak planes to
 * better ones, and a pairwise pass drops overlapping parallel planes and trims those that cross. A
 * quality of 0 marks a candidate that the loops skip, so positions stay usable while pairs are
 * being scanned. Trial changes work on copies or are rolled back, because a refusal must leave
 * candidates and ownership consistent.
 */
#include "engine/reconstruction/plane_merging.h"

#include "engine/reconstruction/plane_fitting.h"
#include "engine/reconstruction/plane_hypotheses.h"
#include "engine/reconstruction/point_cells.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace velmar {

namespace {

// Lowest share of a plane's inliers that must lie near better planes for it to count as redundant.
constexpr double kAbsorbedShare = 0.8;
// The cosine falls as the angle grows, so a dot product of unit normals at or above this value
// (about 0.966) means at most 15 degrees between them. The 25 degree limit below (about 0.906)
// works the same way.
const double kCosMaxMergeAngle = std::cos(15.0 * M_PI / 180.0);
const double kCosMaxParallelAngle = std::cos(25.0 * M_PI / 180.0);
// Stricter than kAbsorbedShare and measured against a single neighbour, since passing on an id
// claims that both planes are the same surface.
constexpr double kTakeOverShare = 0.9;

// Counts candidates that still hold inliers and have a positive quality; absorbRedundantPlanes
// calls it before and after its work and returns the difference.
int32_t validCandidates(const PlaneDetectionContext& context) {
  int32_t count = 0;
  for (const PlaneCandidate& candidate : context.candidates) {
    if (!candidate.inliers.empty() && candidate.quality > 0.0) ++count;
  }
  return count;
}

// Whether any inlier of `plane` is closer to `position` than `limit`.
bool nearInlier(const PlaneDetectionContext& context, const PlaneCandidate& plane,
                const Eigen::Vector3f& position, double limit) {
  // Squaring the limit once lets the loop compare squared distances without a square root per
  // inlier.
  const double limitSquared = limit * limit;
  for (int32_t index : plane.inliers) {
    if (double((context.points[index].position - position).squaredNorm()) < limitSquared) {
      return true;
    }
  }
  return false;
}

// Whether two pieces touch: with a fixed neighbour distance at least 2 inliers of lhs each have
// at least 2 inliers of rhs closer than it, otherwise one close pair suffices.
bool adjacent(const PlaneDetectionContext& context, const PlaneCandidate& lhs,
              const PlaneCandidate& rhs, double fixedDistance) {
  // Without a fixed distance the limit follows the sparser piece: mean densities of 0.02 and 0.03
  // give 2 x 0.03 = 0.06. A limit taken from the denser piece could miss contact with a coarsely
  // sampled neighbour.
  const double limit = fixedDistance != 0.0
                           ? fixedDistance
                           : 2.0 * std::max(densityStats(context.points, lhs.inliers).mean,
                                            densityStats(context.points, rhs.inliers).mean);
  const double limitSquared = limit * limit;
  const int needed = fixedDistance != 0.0 ? 2 : 1;
  int touching = 0;
  // Only the inliers of rhs go into the cells; those of lhs are the queries. When the cells are
  // not usable, the double loop below applies the same distance rule by brute force.
  const PointCells near(context.points, rhs.inliers, limit);
  if (near.usable()) {
    for (int32_t a : lhs.inliers) {
      if (near.countNear(context.points[a].position, needed) >= needed && ++touching >= needed) {
        return true;
      }
    }
    return false;
  }
  for (int32_t a : lhs.inliers) {
    int close = 0;
    for (int32_t b : rhs.inliers) {
      if (double((context.points[a].position - context.points[b].position).squaredNorm()) <
          limitSquared) {
        // Enough partners for this one point; further inliers of rhs cannot change the answer.
        if (++close >= needed) break;
      }
    }
    if (close >= needed && ++touching >= needed) return true;
  }
  return false;
}

// The candidate whose centre, axes, id, index and reported byte the merged plane takes (-1:
// neither has an id).
int32_t identitySource(const PlaneCandidate& lhs, const PlaneCandidate& rhs, int32_t lhsPosition,
                       int32_t rhsPosition) {
  // On equal quality the right-hand candidate is chosen.
  const auto better = [&] { return lhs.quality > rhs.quality ? lhsPosition : rhsPosition; };
  // An existing plane outranks a new one whatever their qualities: an existing plane of quality
  // 0.4 still gives its identity to a merge with a new one of 0.9. Quality decides only between
  // two existing planes or between two that both have ids.
  if ((lhs.existing != 0) != (rhs.existing != 0))
    return lhs.existing != 0 ? lhsPosition : rhsPosition;
  if (lhs.existing != 0) return better();
  if (lhs.id >= 0 && rhs.id >= 0) return better();
  if (lhs.id >= 0) return lhsPosition;
  if (rhs.id >= 0) return rhsPosition;
  return -1;
}

// The flags in `listed` carry over from call to call, so passing the same array for several lists
// keeps an index from being appended twice across all of them. It needs one entry per context
// point, because point indices address it directly.
void appendUnique(std::vector<int32_t>& list, const std::vector<int32_t>& more,
                  std::vector<uint8_t>& listed) {
  for (int32_t index : more) {
    if (listed[index] == 0) {
      listed[index] = 1;
      list.push_back(index);
    }
  }
}

// Whether a pass skips the pair: both have ids and each lists the other in the pass's list.
bool comparedBefore(const PlaneCandidate& a, const PlaneCandidate& b,
                    std::vector<int32_t> PlaneCandidate::*list) {
  const auto holds = [](const std::vector<int32_t>& ids, int32_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // A negative id is never treated as compared, so pairs with a plane lacking an id are tested
  // again on each scan, even though -1 may have been pushed into the lists.
  return a.id >= 0 && b.id >= 0 && holds(a.*list, b.id) && holds(b.*list, a.id);
}

bool behindCut(const PlaneCandidate& plane, const Eigen::Vector3f& p) {
  return plane.hasCut() && double((p - plane.cutPoint).dot(plane.cutNormal)) < -0.001;
}

// Share of `plane`'s inliers lying over `other`: inside its hull (foot point, shrink 0.01) with
// `byHull`, else inside its extents in its frame. 0 without inliers.
double shareOver(const PlaneDetectionContext& context, const PlaneCandidate& plane,
                 const PlaneCandidate& other, bool byHull) {
  if (plane.inliers.empty()) return 0.0;
  int64_t over = 0;
  for (int32_t index : plane.inliers) {
    const Eigen::Vector3f& p = context.points[index].position;
    const Eigen::Vector3f d = p - other.center;
    if (byHull) {
      // Dropping the offset along the normal moves the point onto the other plane, so the hull
      // test judges only its position within that plane and ignores its height above it.
      const Eigen::Vector3f foot = p - other.normal * d.dot(other.normal);
      over += insideHull(other.hullPoints, foot, 0.01f, &other.hullCenter) ? 1 : 0;
    } else {
      const double u = d.dot(other.axisX);
      const double v = d.dot(other.axisY);
      over += u >= other.minX && u <= other.maxX && v >= other.minY && v <= other.maxY ? 1 : 0;
    }
  }
  return static_cast<double>(over) / static_cast<double>(plane.inliers.size());
}

// Share of the common stretch along the crossing line a plane of this type must reach to be cut.
double cutShare(uint8_t type) {
  switch (type) {
    case kPlaneTypeHorizontalUp:
      return 0.85;
    case kPlaneTypeHorizontalDown:
      return 0.8;
    case kPlaneTypeVertical:
      return 0.6;
    default:
      return 0.5;
  }
}

// How a plane's inliers lie about the crossing line: across it along `across`, along it by
// their projections onto the line.
struct LineSides {
  // Unit vector in the plane and perpendicular to the crossing line; the positive and negative
  // counts and reaches below refer to its direction.
  Eigen::Vector3d across = Eigen::Vector3d::Zero();
  int64_t positive = 0;
  int64_t negative = 0;
  double positiveReach = 0.0;
  double negativeReach = 0.0;
  // The infinite start values let the first inlier set both ends. Without inliers lineLength() is
  // negative infinity, which is why users test the length for being above 0 before dividing.
  double lineMin = std::numeric_limits<double>::infinity();
  double lineMax = -std::numeric_limits<double>::infinity();

  int64_t smallerCount() const { return std::min(positive, negative); }
  double smallerReach() const { return std::min(positiveReach, negativeReach); }
  // Ratio of the smaller side to the larger, from 0 (all on one side) to 1 (even split): 10
  // against 40 points gives 0.25. An empty larger side gives 0 instead of a division by zero.
  double countBalance() const {
    const int64_t larger = std::max(positive, negative);
    return larger > 0 ? static_cast<double>(smallerCount()) / static_cast<double>(larger) : 0.0;
  }
  double reachBalance() const {
    const double larger = std::max(positiveReach, negativeReach);
    return larger > 0.0 ? smallerReach() / larger : 0.0;
  }
  double lineLength() const { return lineMax - lineMin; }
};

// Measures one plane against the crossing line. `line` must have unit length, so that the
// projections are true lengths that can be compared with those of the other plane, and `origin`
// must be the same point for both planes, or their stretches would not share a zero.
LineSides sidesOf(const PlaneDetectionContext& context, const PlaneCandidate& plane,
                  const PlaneCandidate& other, const Eigen::Vector3d& origin,
                  const Eigen::Vector3d& line) {
  LineSides sides;
  sides.across = plane.normal.cast<double>().cross(line).normalized();
  // Turning `across` along the other plane's normal gives the positive side a meaning: for a wall
  // crossing a floor whose normal points up, positive is the part above the floor. cutVersion
  // relies on this when it keeps the positive side of a plane with a type.
  if (other.type != kPlaneTypeNone && sides.across.dot(other.normal.cast<double>()) < 0.0) {
    sides.across = -sides.across;
  }
  for (int32_t index : plane.inliers) {
    const Eigen::Vector3d d = context.points[index].position.cast<double>() - origin;
    const double s = d.dot(sides.across);
    // A point exactly on the line counts for neither side but still extends the stretch along the
    // line below.
    if (s > 0.0) {
      ++sides.positive;
      sides.positiveReach = std::max(sides.positiveReach, s);
    } else if (s < 0.0) {
      ++sides.negative;
      sides.negativeReach = std::max(sides.negativeReach, -s);
    }
    const double t = d.dot(line);
    sides.lineMin = std::min(sides.lineMin, t);
    sides.lineMax = std::max(sides.lineMax, t);
  }
  return sides;
}

// Scans all points, not just the candidate's inlier list, because the points a candidate owns are
// recorded on the points themselves.
void unownPoints(PlaneDetectionContext& context, int32_t position) {
  for (recon::Point3dProps& point : context.points) {
    if (point.owner == position) point.owner = -1;
  }
}

// The plane cut back to the kept side of the crossing line: inliers and outliers of that side,
// the cut half-space, extents and hull over the kept inliers and the plane's stretch of the line,
// a fresh quality.
PlaneCandidate cutVersion(const PlaneDetectionContext& context, const PlaneCandidate& plane,
                          const LineSides& sides, const Eigen::Vector3d& origin,
                          const Eigen::Vector3d& line, double qualityBegin, double qualityEnd,
                          double pointsSizeScale) {
  // A plane with a type keeps the side facing along the other plane's normal; one without keeps
  // the side reaching farther (the positive one on ties).
  const bool keepNegative =
      plane.type == kPlaneTypeNone && sides.negativeReach > sides.positiveReach;
  // From here on `across` points to the kept side, whichever it is, so the side filter and the
  // stored cut normal agree and behindCut later sees removed points at negative offsets.
  const Eigen::Vector3d across = keepNegative ? Eigen::Vector3d(-sides.across) : sides.across;
  PlaneCandidate cut = plane;
  cut.cutPoint = origin.cast<float>();
  cut.cutNormal = across.cast<float>();
  cut.cutPointValid = 1;
  cut.cutNormalValid = 1;
  // Points exactly on the line stay. The test uses doubles and the unrounded origin, like the
  // measurement in sidesOf.
  const auto kept = [&](int32_t index) {
    return (context.points[index].position.cast<double>() - origin).dot(across) >= 0.0;
  };
  const auto keepSide = [&](std::vector<int32_t>& list) {
    list.erase(std::remove_if(list.begin(), list.end(), [&](int32_t i) { return !kept(i); }),
               list.end());
  };
  keepSide(cut.inliers);
  keepSide(cut.outliers);
  keepSide(cut.extendedOutliers);

  std::vector<Eigen::Vector3f> extentInput;
  extentInput.reserve(cut.inliers.size() + 2);
  for (int32_t index : cut.inliers) extentInput.push_back(context.points[index].position);
  // The two ends of the plane's stretch along the line make the cut plane reach right up to the
  // crossing, even where no inlier lies close to it. They go last so that the resize below can
  // drop them and leave one coordinate per inlier. The stretch comes from the inliers before the
  // cut, so there must have been at least one.
  extentInput.push_back((origin + sides.lineMin * line).cast<float>());
  extentInput.push_back((origin + sides.lineMax * line).cast<float>());
  computeExtents(extentInput, cut);
  cut.hullPoints.clear();
  cut.hullPointsUVs.clear();
  // The hull vertices index planeCoordinates, so this loop has to run while the two added end
  // points are still in that list.
  for (int32_t vertex : convexHull(cut.planeCoordinates)) {
    const Eigen::Vector2f& uv = cut.planeCoordinates[vertex];
    cut.hullPoints.push_back(cut.center + uv.x() * cut.axisX + uv.y() * cut.axisY);
    cut.hullPointsUVs.push_back(uv);
  }
  cut.hullCenter = medianPoint(cut.hullPoints);
  // The in-plane coordinates stay those of the inliers.
  cut.planeCoordinates.resize(cut.inliers.size());
  // The candidate began as a copy of the uncut plane, so the quality inputs it brought along are
  // invalidated before the new quality is computed from the reduced inliers.
  cut.invalidateQualityInputs();
  cut.quality = planeQuality(cut, context, qualityBegin, qualityEnd, pointsSizeScale);
  return cut;
}

}  // namespace

// Finds the crossing line, measures both planes about it, tries each due cut in place, and then
// either commits the cuts or releases one plane. Both measurements are taken before any candidate
// changes, so the second plane is judged against the first as it was uncut.
void cutCrossingPlanes(PlaneDetectionContext& context, int32_t aPosition, int32_t bPosition,
                       double qualityBegin, double qualityEnd, double pointsSizeScale,
                       double minQuality, int32_t minInliers) {
  std::vector<PlaneCandidate>& candidates = context.candidates;
  const PlaneCandidate& a = candidates[aPosition];
  const PlaneCandidate& b = candidates[bPosition];
  if (a.quality == 0.0 || b.quality == 0.0 || a.inliers.empty() || b.inliers.empty()) return;
  const Eigen::Vector3d na = a.normal.cast<double>();
  const Eigen::Vector3d nb = b.normal.cast<double>();
  Eigen::Vector3d line = na.cross(nb);
  // Nearly parallel normals give a cross product close to zero and no usable line; normalizing it
  // would only amplify rounding noise.
  if (line.norm() < kTinyLength) return;
  // A point on the line, reached from b's centre along the axis of b that na is least
  // perpendicular to: any point serves, and this choice never divides by (nearly) 0.
  const Eigen::Vector3d bAxisX = b.axisX.cast<double>();
  const Eigen::Vector3d bAxisY = b.axisY.cast<double>();
  const Eigen::Vector3d& step =
      std::fabs(na.dot(bAxisX)) >= std::fabs(na.dot(bAxisY)) ? bAxisX : bAxisY;
  // How much the height over plane a changes per unit moved along `step`. With floor a at z = 0,
  // wall b centred at (2, 0, 1) and step (0, 0, 1), this is 1 and the origin becomes (2, 0, 1) +
  // (0 - 1) / 1 x (0, 0, 1) = (2, 0, 0), which lies on both planes.
  const double towardLine = na.dot(step);
  // Written as a negated comparison so that a NaN also leaves here.
  if (!(std::fabs(towardLine) > kTinyLength)) return;
  const Eigen::Vector3d cb = b.center.cast<double>();
  const Eigen::Vector3d origin =
      cb + (na.dot(a.center.cast<double>()) - na.dot(cb)) / towardLine * step;
  if (!origin.allFinite()) return;
  line.normalize();

  const LineSides sides[2] = {sidesOf(context, a, b, origin, line),
                              sidesOf(context, b, a, origin, line)};
  // Taking the smaller balance of the two means both planes must extend past the line. A floor
  // split 100 to 4 has 0.04, but against a wall with all its points on one side the result is 0.
  const double countBalance = std::min(sides[0].countBalance(), sides[1].countBalance());
  const double reachBalance = std::min(sides[0].reachBalance(), sides[1].reachBalance());
  // Either measure suffices: enough points on each side, or enough reach on each side. The
  // absolute minimums stop a few stray points or a sliver from passing on the ratio alone.
  const bool crossing =
      (countBalance > 0.03 && sides[0].smallerCount() > 3 && sides[1].smallerCount() > 3) ||
      (reachBalance > 0.01 && sides[0].smallerReach() > 0.01 && sides[1].smallerReach() > 0.01);
  if (!crossing) return;
  // Stretches of 0 to 3 and 1 to 5 share 2; against the shorter length of 3 that gives 0.67, well
  // above the 0.2 needed. Stretches that do not meet would give a negative value, which is clamped
  // to 0.
  const double overlap = std::max(0.0, std::min(sides[0].lineMax, sides[1].lineMax) -
                                           std::max(sides[0].lineMin, sides[1].lineMin));
  const double shorter = std::min(sides[0].lineLength(), sides[1].lineLength());
  const double along = shorter > 0.0 ? overlap / shorter : 0.0;
  if (along < 0.2 || std::max(countBalance, reachBalance) < 0.01) return;

  const int32_t positions[2] = {aPosition, bPosition};
  std::optional<PlaneCandidate> cuts[2];
  bool passed[2] = {true, true};
  for (int i = 0; i < 2; ++i) {
    const int32_t position = positions[i];
    const PlaneCandidate& plane = candidates[position];
    const double length = sides[i].lineLength();
    // Here the common stretch is set against this plane's own length, so the two planes can decide
    // differently. With stretches of 0 to 3 and 1 to 5 the shares are 0.67 and 0.5: a vertical
    // first plane would be cut, a vertical second one would not.
    const double share = length > 0.0 ? overlap / length : 0.0;
    if (share < cutShare(plane.type)) continue;
    cuts[i] = cutVersion(context, plane, sides[i], origin, line, qualityBegin, qualityEnd,
                         pointsSizeScale);
    // The cut version is judged on the points it can claim in the plane's place.
    const PlaneCandidate uncut = plane;
    // Starts the trial: the plane's points are freed, the cut version takes its position and
    // claims what it can, and supportTest judges the result. Freeing the points first keeps those
    // on the removed side from still counting as owned by this position.
    unownPoints(context, position);
    candidates[position].copyPlaneFrom(*cuts[i]);
    claimPoints(context, position);
    passed[i] = supportTest(candidates[position], context.points, minQuality, minInliers, 0.75,
                            nullptr);
    // Ends the trial by restoring the uncut plane, so the other plane's trial and the quality
    // comparison below see the original. The position owns no points after this; the claims at the
    // end of the function give them back.
    unownPoints(context, position);
    candidates[position].copyPlaneFrom(uncut);
    // The first plane is then certain to be released and the second kept uncut, so trying the
    // second cut could not change the outcome.
    if (i == 0 && !passed[0] && candidates[bPosition].quality > candidates[aPosition].quality) {
      break;
    }
  }

  if (!passed[0] || !passed[1]) {
    // Both candidates are uncut again at this point, so these are their original qualities, and
    // the plane that stays keeps its full extent.
    const bool releaseA = candidates[aPosition].quality < candidates[bPosition].quality;
    const int32_t released = releaseA ? aPosition : bPosition;
    const int32_t kept = releaseA ? bPosition : aPosition;
    releaseCandidate(context, released);
    claimPoints(context, kept);
    return;
  }
  // Without any cut no trial ran, so ownership is still as it was on entry and needs no new
  // claims.
  if (!cuts[0] && !cuts[1]) return;
  // The candidates become their cut versions, so that rebuilding ownership later keeps the cut;
  // their compared-id lists stay.
  for (int i = 0; i < 2; ++i) {
    if (cuts[i]) candidates[positions[i]].copyPlaneFrom(*cuts[i]);
  }
  // Both planes claim, including one that was not cut, since points freed by the other's cut may
  // now be open to it.
  for (int32_t position : positions) claimPoints(context, position);
}

void resolvePlanePairs(PlaneDetectionContext& context, double qualityBegin, double qualityEnd,
                       double pointsSizeScale, double minQuality, int32_t minInliers,
                       double overlapMin, bool fixedVertical) {
  std::vector<PlaneCandidate>& candidates = context.candidates;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (std::size_t j = i + 1; j < candidates.size(); ++j) {
      // Checked for each partner and not just once per row, because handling an earlier pair may
      // have released candidate i.
      if (candidates[i].quality == 0.0) break;
      if (candidates[j].quality == 0.0 ||
          comparedBefore(candidates[i], candidates[j], &PlaneCandidate::comparedSecondPass)) {
        continue;
      }
      const auto a = static_cast<int32_t>(i);
      const auto b = static_cast<int32_t>(j);
      // A dropped pair is not recorded in the lists; one of the two is gone and the quality checks
      // skip it from then on.
      if (dropOverlappingParallel(context, a, b, overlapMin, fixedVertical)) continue;
      cutCrossingPlanes(context, a, b, qualityBegin, qualityEnd, pointsSizeScale, minQuality,
                        minInliers);
      candidates[i].comparedSecondPass.push_back(candidates[j].id);
      candidates[j].comparedSecondPass.push_back(candidates[i].id);
    }
  }
}

bool dropOverlappingParallel(PlaneDetectionContext& context, int32_t aPosition, int32_t bPosition,
                             double overlapMin, bool fixedVertical) {
  const PlaneCandidate& a = context.candidates[aPosition];
  const PlaneCandidate& b = context.candidates[bPosition];
  // The sign matters here, unlike in tryMergePlanes: planes facing opposite ways, such as the two
  // faces of a thin board, are not treated as duplicates.
  if (!(double(a.normal.dot(b.normal)) >= kCosMaxParallelAngle)) return false;
  const double m = std::max(a.inlierDistance, b.inlierDistance);
  const Eigen::Vector3f between = a.center - b.center;
  // The smaller of the two offsets is used, so a tilt between the planes does not by itself make
  // distant centres look far apart. For inlier distances of 0.02 and 0.03 the limit is 0.03 with
  // `fixedVertical` and 0.075 without.
  const double apart =
      std::min(std::fabs(double(between.dot(a.normal))), std::fabs(double(between.dot(b.normal))));
  if (!(apart <= (fixedVertical ? m : 2.5 * m))) return false;
  // The larger share decides, so a small piece lying entirely over a big plane counts as full
  // overlap, even though it covers only a little of the big one.
  const double overlap =
      std::max(shareOver(context, a, b, fixedVertical), shareOver(context, b, a, fixedVertical));
  if (overlap <= overlapMin) return false;
  if (fixedVertical && tryMergePlanes(context, aPosition, bPosition)) return false;
  const PlaneCandidate& first = context.candidates[aPosition];
  const PlaneCandidate& second = context.candidates[bPosition];
  int32_t weaker;
  if ((first.existing != 0) != (second.existing != 0)) {
    weaker = first.existing != 0 ? bPosition : aPosition;
  } else {
    weaker = second.quality >= first.quality ? aPosition : bPosition;
  }
  releaseCandidate(context, weaker);
  return true;
}

// Builds the merged plane in a local copy, scores it, and only then decides. The candidates stay
// untouched until acceptance, so the references to them remain valid, but the scoring steps change
// point ownership, which is saved beforehand and restored on refusal.
bool tryMergePlanes(PlaneDetectionContext& context, int32_t lhsPosition, int32_t rhsPosition) {
  const ReconstructionConfiguration& config = context.configuration;
  const PlaneCandidate& lhs = context.candidates[lhsPosition];
  const PlaneCandidate& rhs = context.candidates[rhsPosition];
  const double lhsDotRhs = double(lhs.normal.dot(rhs.normal));
  // The absolute value lets pieces with opposite normals merge; the sign is dealt with when the
  // normals are averaged.
  if (!(std::fabs(lhsDotRhs) >= kCosMaxMergeAngle)) return false;
  if (!adjacent(context, lhs, rhs, config.horizontalPointDist)) return false;
  const double vertical = config.verticalPointDist;
  if (vertical > 0.0) {
    const Eigen::Vector3f between = lhs.center - rhs.center;
    if (!(std::min(std::fabs(between.dot(lhs.normal)), std::fabs(between.dot(rhs.normal))) <=
          2.0 * vertical)) {
      return false;
    }
  }

  // The merged plane starts from the identity source (lhs when neither has an id).
  const int32_t source = identitySource(lhs, rhs, lhsPosition, rhsPosition);
  PlaneCandidate merged = context.candidates[source >= 0 ? source : lhsPosition];
  if (source < 0) merged.id = -1;
  merged.existing = lhs.existing != 0 || rhs.existing != 0 ? 1 : 0;
  // The right-hand normal is flipped when it points the other way, since two nearly opposite
  // vectors would otherwise almost cancel and leave no reliable direction to normalize.
  merged.normal = (lhs.normal + (lhsDotRhs < 0.0 ? -rhs.normal : rhs.normal)).normalized();
  const double larger = std::max(lhs.inlierDistance, rhs.inlierDistance);
  const double smaller = std::min(lhs.inlierDistance, rhs.inlierDistance);
  // Without a fixed vertical distance, one loose piece may widen the merged tolerance by at most
  // 20 % over the tighter one: 0.05 and 0.03 give 0.036, while 0.032 and 0.03 give 0.032.
  merged.inlierDistance = vertical != 0.0 ? larger : std::min(larger, 1.2 * smaller);
  merged.cutPointValid = 0;
  merged.cutNormalValid = 0;

  std::vector<Eigen::Vector3f> hullInput;
  if (config.horizontalPointDist != 0.0) {
    std::vector<uint8_t> listed(context.points.size(), 0);
    merged.inliers.clear();
    appendUnique(merged.inliers, lhs.inliers, listed);
    appendUnique(merged.inliers, rhs.inliers, listed);
    // One flag array serves both outlier lists, so a point already taken as an outlier is not
    // listed again as an extended outlier.
    std::vector<uint8_t> outlier(context.points.size(), 0);
    merged.outliers.clear();
    appendUnique(merged.outliers, lhs.outliers, outlier);
    appendUnique(merged.outliers, rhs.outliers, outlier);
    merged.extendedOutliers.clear();
    appendUnique(merged.extendedOutliers, lhs.extendedOutliers, outlier);
    appendUnique(merged.extendedOutliers, rhs.extendedOutliers, outlier);
    for (int32_t index : merged.inliers) hullInput.push_back(context.points[index].position);
  } else {
    // Each piece contributes its hull, or its inliers when it has no hull, minus whatever lies
    // behind the other piece's cut. This keeps the merge from growing back over a part that was
    // cut away.
    for (const auto& [plane, other] : {std::pair{&lhs, &rhs}, std::pair{&rhs, &lhs}}) {
      std::vector<Eigen::Vector3f> own = plane->hullPoints;
      if (own.empty()) {
        for (int32_t index : plane->inliers) own.push_back(context.points[index].position);
      }
      for (const Eigen::Vector3f& p : own) {
        if (!behindCut(*other, p)) hullInput.push_back(p);
      }
    }
  }

  computeExtents(hullInput, merged);
  merged.hullPoints.clear();
  merged.hullPointsUVs.clear();
  for (int32_t vertex : convexHull(merged.planeCoordinates)) {
    const Eigen::Vector2f& uv = merged.planeCoordinates[vertex];
    merged.hullPoints.push_back(merged.center + uv.x() * merged.axisX + uv.y() * merged.axisY);
    merged.hullPointsUVs.push_back(uv);
  }
  const PlaneSpread spread = measureSpread(hullInput, merged.normal);
  merged.radius = spread.radius;
  merged.width = spread.width;
  merged.elongation = spread.elongation();
  merged.hullCenter = medianPoint(merged.hullPoints);

  // Refitting and re-scoring rebuild ownership; a refused merge must leave it as it was.
  std::vector<int32_t> owners(context.points.size());
  // Snapshot of every point's owner, taken before the first step that may alter ownership.
  for (std::size_t i = 0; i < owners.size(); ++i) owners[i] = context.points[i].owner;
  const double lhsQuality = lhs.quality;
  const double rhsQuality = rhs.quality;
  // Provisional value from the weaker piece; planeQuality below sets the one that is tested.
  merged.quality = std::min(lhsQuality, rhsQuality);
  if (vertical == 0.0) {
    classifyAgainstHull(merged.center, merged.normal, merged.hullPoints, merged.hullCenter,
                        merged.inlierDistance, vertical,
                        config.planePointsOutlierDistMaxVertRelativeToDistMaxVert,
                        config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert, context,
                        merged.inliers, merged.outliers, merged.extendedOutliers);
  }
  const DensityStats density = densityStats(context.points, merged.inliers);
  merged.densityMean = density.mean;
  merged.densityMax = density.max;
  merged.densityMin = density.min;
  refineAndRescore(
      merged, context, config.planePointsOutlierExtendedDistMaxVertRelativeToDistMaxVert,
      config.planePointsOutlierDistMaxVertRelativeToDistMaxVert, config.planeConfidenceQualityBegin,
      config.planeConfidenceQualityEnd, merged.existing != 0 ? 2.0 * vertical : vertical);
  merged.invalidateQualityInputs();
  merged.quality =
      planeQuality(merged, context, config.planeConfidenceQualityBegin,
                   config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale);

  const double largerArea = std::max(extentArea(context.candidates[lhsPosition]),
                                     extentArea(context.candidates[rhsPosition]));
  // All conditions must hold. With qualities 0.6 and 0.8 the merged quality is compared with one
  // factor times 0.8 and another times the mean 0.7. The clamp to 0 stops a negative minimum from
  // turning into a huge unsigned number, and the area check comes before the division that needs
  // it.
  const bool accepted = merged.quality >= config.planeMergingConfidenceMinOfMaxThresh *
                                              std::max(lhsQuality, rhsQuality) &&
                        merged.quality >= config.planeMergingConfidenceMinOfAvgThresh * 0.5 *
                                              (lhsQuality + rhsQuality) &&
                        merged.inliers.size() >=
                            static_cast<std::size_t>(std::max(config.planePointsInliersMin, 0)) &&
                        largerArea > 0.0 &&
                        extentArea(merged) / largerArea >= config.planeMergingExtensionGrowthMin;
  if (!accepted) {
    for (std::size_t i = 0; i < owners.size(); ++i) context.points[i].owner = owners[i];
    return false;
  }

  // Growing happens only after acceptance, so the decision rests on the points of the pieces
  // themselves. The hull and quality are recomputed afterwards because the region may have
  // changed.
  growRegion(merged, context, 1.0, false);
  rebuildHull(merged, context, true);
  recomputeQuality(merged, context, config.planeConfidenceQualityBegin,
                   config.planeConfidenceQualityEnd, config.planeConfidencePointsSizeScale, true);
  merged.type = planeType(merged.normal, context);
  const int32_t keeper =
      context.candidates[lhsPosition].id == merged.id ? lhsPosition : rhsPosition;
  const int32_t released = keeper == lhsPosition ? rhsPosition : lhsPosition;
  // `merged` is a separate copy, so releasing one piece cannot disturb it. Ownership is rebuilt
  // last, once the keeper's position holds the merged plane.
  releaseCandidate(context, released);
  merged.index = keeper;
  context.candidates[keeper].copyPlaneFrom(merged);
  rebuildOwnership(context);
  return true;
}

int32_t mergePlanes(PlaneDetectionContext& context) {
  std::vector<PlaneCandidate>& candidates = context.candidates;
  const auto skipped = [](const PlaneCandidate& a, const PlaneCandidate& b) {
    return comparedBefore(a, b, &PlaneCandidate::comparedFirstPass);
  };
  // Dead candidates stay in the vector until removeDeadCandidates at the end, so the positions j
  // and k keep their meaning through all restarts.
  std::size_t first = 0;
  bool restart = true;
  while (restart) {
    restart = false;
    for (std::size_t j = first; j < candidates.size() && !restart; ++j) {
      for (std::size_t k = j + 1; k < candidates.size(); ++k) {
        if (candidates[j].quality == 0.0) break;
        if (candidates[k].quality == 0.0 || skipped(candidates[j], candidates[k])) continue;
        if (tryMergePlanes(context, static_cast<int32_t>(j), static_cast<int32_t>(k))) {
          // The first candidate's pairs are not revisited in this pass.
          first = 1;
          restart = true;
          break;
        }
        // Only refused pairs are recorded, so a restarted scan skips them when both planes have
        // ids.
        candidates[j].comparedFirstPass.push_back(candidates[k].id);
        candidates[k].comparedFirstPass.push_back(candidates[j].id);
      }
    }
  }
  return removeDeadCandidates(context);
}

// Works from the weakest plane upward and handles each position at most once. Nearness is summed
// over all better planes, while the single best neighbour decides whether an id can be passed on.
int32_t absorbRedundantPlanes(PlaneDetectionContext& context, int32_t minInliers) {
  const int32_t before = validCandidates(context);
  if (before < 2) return 0;
  std::vector<PlaneCandidate>& candidates = context.candidates;
  std::vector<uint8_t> processed(candidates.size(), 0);
  std::vector<uint8_t> nearSome(context.points.size(), 0);
  while (true) {
    int32_t g = -1;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      if (processed[c] != 0 || !(candidates[c].quality > 0.0)) continue;
      if (g < 0 || candidates[c].quality < candidates[g].quality) g = static_cast<int32_t>(c);
    }
    if (g < 0) break;
    processed[g] = 1;
    const PlaneCandidate& weaker = candidates[g];

    int32_t best = -1;
    int64_t bestCount = 0;
    // Only the flags of this plane's inliers are reset; entries left by earlier planes are not
    // read.
    for (int32_t index : weaker.inliers) nearSome[index] = 0;
    for (std::size_t o = 0; o < candidates.size(); ++o) {
      const PlaneCandidate& other = candidates[o];
      // A strictly better quality is required, so planes of equal quality do not absorb each
      // other, and dead candidates drop out because the weaker quality is above 0.
      if (static_cast<int32_t>(o) == g || !(other.quality > weaker.quality)) continue;
      const double limit = 2.0 * densityStats(context.points, other.inliers).mean;
      // The cells are built on the first inlier that passes the cheaper distance-to-plane test, so
      // better planes far from this one cost no cell construction.
      std::optional<PointCells> cells;
      const auto close = [&](const Eigen::Vector3f& p) {
        if (!cells) cells.emplace(context.points, other.inliers, limit);
        return cells->usable() ? cells->countNear(p, 1) > 0 : nearInlier(context, other, p, limit);
      };
      int64_t count = 0;
      for (int32_t index : weaker.inliers) {
        const Eigen::Vector3f& p = context.points[index].position;
        if (std::fabs(double((p - other.center).dot(other.normal))) < other.inlierDistance &&
            close(p)) {
          ++count;
          nearSome[index] = 1;
        }
      }
      // The first better plane is taken even with a count of 0, so `best` stays negative only when
      // no better plane exists. Ties keep the earlier position.
      if (best < 0 || count > bestCount) {
        best = static_cast<int32_t>(o);
        bestCount = count;
      }
    }
    // A and B as sets: an inlier listed twice counts once.
    std::vector<int32_t> all(weaker.inliers.begin(), weaker.inliers.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    int64_t near = 0;
    for (int32_t index : all) near += nearSome[index];
    const auto total = static_cast<int64_t>(all.size());
    if (total == 0 || best < 0) continue;
    // Two ways to be redundant. With minInliers 20, a plane with 85 of 100 inliers near better
    // ones passes on share; one with 15 of 30 has a share of only 0.5 but leaves 15 unexplained
    // points, too few to stand alone.
    if (!(static_cast<double>(near) / static_cast<double>(total) >= kAbsorbedShare ||
          total - near < minInliers)) {
      continue;
    }
    PlaneCandidate& other = candidates[best];
    if (weaker.id < 0 || other.id >= 0) {
      releaseCandidate(context, g);
      continue;
    }
    // Both numbers count repeated inliers alike, so the share cannot exceed 1; 46 of 50 gives 0.92
    // and passes.
    if (static_cast<double>(bestCount) / static_cast<double>(weaker.inliers.size()) >
        kTakeOverShare) {
      other.id = weaker.id;
      // The centre of the plane being replaced is moved onto the better surface, so the id keeps
      // its location while the geometry is that of the better fit. The axes are taken over too and
      // then realigned, as they belonged to a plane with a different normal.
      other.center = projectOntoPlane(weaker.center, other.center, other.normal);
      other.axisX = weaker.axisX;
      other.axisY = weaker.axisY;
      other.axisZ = weaker.axisZ;
      realignAxes(other);
      // Position g is cleared before the copy overwrites it, and the copy's index must then be set
      // to g because it arrives with the index of `best`.
      releaseCandidate(context, g);
      candidates[g].copyPlaneFrom(other);
      candidates[g].index = g;
      // The copy carries the plane and its id from now on; leaving the original too would put
      // two candidates with one id into the records.
      releaseCandidate(context, best);
      claimPoints(context, g);
    } else if (other.quality > weaker.quality) {
      releaseCandidate(context, g);
    }
  }
  return validCandidates(context) - before;
}

}  // namespace velmar
