/*
 * Feeds point clouds to plane detection and answers queries from the last published outcome. A
 * mapper's summary travels through onMapUpdated and runMapUpdate, a caller's own points through
 * detectPlanesFromPoints, and both end in detectAndPublish, which swaps in the new records and run
 * outputs together. Statistics, plane results and hit tests read that shared state under `mutex`,
 * with camera matrices needed before either hit test can succeed. A run takes `runMutex` first and
 * `mutex` inside it for short stretches, so queries go on while detection computes.
 */
#include "engine/reconstruction/reconstruction_service.h"

#include <Eigen/LU>
#include <cmath>
#include <cstddef>
#include <future>
#include <limits>
#include <set>
#include <utility>

#include "engine/configuration/reconstruction_configuration.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/logging/logging.h"
#include "engine/foundation/serialization/zip_bin_stream.h"

namespace velmar {
namespace {

// The fields both statistics writers set to the same values.
void resetRunFields(InternalStats::PlanesStat& planes) {
  // The list has to be emptied here because writeStatistics appends its planes afterwards; an
  // entry written twice would otherwise hold them twice.
  planes.planes.clear();
  planes.cntPlaneIds = 0;
  planes.groundTruthDist = 0.0;
  planes.groundTruthCoverage = 0.0;
  planes.groundTruthDistThresh = 0.0;
  planes.groundTruthCoverageThresh = 0.0;
  planes.testValid = false;
  planes.inlierRatio = 0.0;
  planes.distMeanInliers = 0.0;
}

// The positions in `counts` are a contract with detectAndPublish, which fills intakeCounts in this
// same order: in grid, parallax valid, parallax enough, key frames enough, inside box, total.
// Change both together.
void writeCounts(InternalStats::PlanesStat& planes, const std::array<int32_t, 6>& counts) {
  planes.cntPointsValid = counts[0];
  planes.cntPointsInitialized = counts[1];
  planes.cntPointsValidParallax = counts[2];
  planes.cntPointsValidMeasurements = counts[3];
  planes.cntPointsValidInBB = counts[4];
  planes.cntPointsTotal = counts[5];
}

InternalStats::Point_3d point3d(const Eigen::Vector3f& v) {
  InternalStats::Point_3d p;
  p.x = v.x();
  p.y = v.y();
  p.z = v.z();
  return p;
}

std::array<float, 3> toArray(const Eigen::Vector3f& v) { return {v.x(), v.y(), v.z()}; }

// Marks points whose validity bit is clear with parallax -1.0; a parallax list of another
// length than the bits is left as it is.
void invalidateParallax(std::vector<float>& parallax, const std::vector<bool>& validity) {
  // With validity {true, false, true}, parallax {2, 3, 4} becomes {2, -1, 4}. The length check
  // also keeps validity[i] within its bounds.
  if (parallax.empty() || parallax.size() != validity.size()) return;
  for (std::size_t i = 0; i < parallax.size(); ++i) {
    if (!validity[i]) parallax[i] = -1.0f;
  }
}

// The depth test's view of a frame: its retained depth copies when they hold the described
// size (and, when present, a confidence layer of that size too) and the frame has a camera
// transform. The pointers stay valid while `frame` lives.
bool depthOf(zentavio::sdk::ManagedCameraFrame& frame, DepthHitFrame& depth) {
  if (!frame.hasCameraTransform()) return false;
  const zentavio::sdk::CameraFrameDepthInfo& info = frame.getDepthInfo();
  const int64_t width = info.getSize().width;
  const int64_t height = info.getSize().height;
  if (width <= 0 || height <= 0) return false;
  // The sizes are widened to 64 bits before multiplying, so a large described size cannot
  // overflow. A 640 x 480 image has 307200 pixels and needs at least 1228800 bytes of float depth.
  const int64_t pixels = width * height;
  const float* data = frame.getRetainedDepthData();
  if (data == nullptr || int64_t{info.getDepthDataSize()} < pixels * int64_t{sizeof(float)}) {
    return false;
  }
  const unsigned char* confidence = frame.getRetainedDepthAuxiliaryData();
  // A missing confidence layer is accepted and passed on as null, but one that is too short
  // rejects the whole frame, since it would be read past its end.
  if (confidence != nullptr && int64_t{info.getDepthAuxiliaryDataSize()} < pixels) return false;
  depth.width = static_cast<int32_t>(width);
  depth.height = static_cast<int32_t>(height);
  depth.depth = data;
  depth.confidence = confidence;
  return true;
}

}  // namespace

// Both measures are zeroed first so that every early return leaves defined values. Example with
// one plane, used {1, 1, 0, 1} and owners {0, -1, 0, 3}: three points are valid, two of them
// owned, and only point 0 gives a distance. The ratio is 2/3 and the mean is the distance of point
// 0.
void writeInlierMeasures(InternalStats::PlanesStat& planes) {
  planes.inlierRatio = 0.0;
  planes.distMeanInliers = 0.0;
  const std::vector<int32_t>& owners = planes.owningPlane;
  const std::size_t count = planes.positions.size() / 3;
  if (count == 0 || planes.planes.empty() || owners.empty() || owners.size() != count) return;
  // The points that entered detection; all of them when the used list does not match.
  const bool usedMatches = planes.used.size() == owners.size();
  std::size_t valid = 0;
  std::size_t owned = 0;
  std::size_t pairs = 0;
  double distanceSum = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    // Written as a negated comparison so that a NaN mark is skipped along with zero and negative
    // ones.
    if (usedMatches && !(planes.used[i] > 0.0f)) continue;
    ++valid;
    const int32_t j = owners[i];
    if (j < 0) continue;
    ++owned;
    // An owner index past the end of the list still counts towards the ratio but has no plane to
    // measure against, which is why `pairs` is counted apart from `owned`.
    if (static_cast<std::size_t>(j) >= planes.planes.size()) continue;
    const InternalStats::PlaneStat& plane = planes.planes[static_cast<std::size_t>(j)];
    const Eigen::Vector3d p(planes.positions[3 * i], planes.positions[3 * i + 1],
                            planes.positions[3 * i + 2]);
    const Eigen::Vector3d c(plane.center.x, plane.center.y, plane.center.z);
    const Eigen::Vector3d n(plane.axisZ.x, plane.axisZ.y, plane.axisZ.z);
    // The offset from the centre projected on the normal, which is a distance as long as axisZ has
    // unit length. For p = (1, 2, 3.5), c = (0, 0, 3) and n = (0, 0, 1) it is 0.5.
    distanceSum += std::fabs((p - c).dot(n));
    ++pairs;
  }
  planes.distMeanInliers = pairs > 0 ? distanceSum / static_cast<double>(pairs) : 0.0;
  planes.inlierRatio = valid > 0 ? static_cast<double>(owned) / static_cast<double>(valid) : 0.0;
}

// Held by a run queued on the pool: released when the run's body ends or when the task is
// destroyed without running (removed, dropped, or never queued), whichever comes first.
class ReconstructionService::RunTicket {
 public:
  RunTicket(ReconstructionService* service, const PoolTaskData* task)
      : service_(service), task_(task) {}
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;
  ~RunTicket() { release(); }
  void release() {
    // The exchange lets one call through. Once the body has released the ticket the service may
    // already be destroyed, while the task and this ticket can live on; the later call from the
    // destructor must therefore not touch service_.
    if (!released_.exchange(true)) service_->releaseTicket(task_);
  }

 private:
  ReconstructionService* service_;
  const PoolTaskData* task_;
  std::atomic<bool> released_{false};
};

ReconstructionService::ReconstructionService(bool runSynchronously)
    : runSynchronously(runSynchronously) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN stands for "nothing picked yet", which a real point such as (0, 0, 0) could not express.
  lastPicked = {nan, nan, nan};
}

ReconstructionService::~ReconstructionService() {
  // Waiting runs would only compute planes that go with the service: remove them, then wait
  // for a running one. Nothing is queued, so a stopped pool neither throws nor keeps us waiting.
  cmp::ComputeEngine::instance()->pool->removeQueuedTasks(
      kRunLane, [this](const PoolTaskData& task) {
        // The lock is taken inside the predicate and not around removeQueuedTasks: destroying a
        // removed task releases its ticket, and that locks ticketMutex too. Matching against
        // queuedRuns limits the removal to this service's own runs.
        std::lock_guard<std::mutex> lock(ticketMutex);
        return queuedRuns.count(&task) > 0;
      });
  std::unique_lock<std::mutex> lock(ticketMutex);
  // The queued closures hold a bare `this`, so the members must outlive every ticket. The
  // predicate is checked before waiting, so with no tickets left this returns at once.
  ticketsReleased.wait(lock, [this] { return queuedRuns.empty(); });
}

void ReconstructionService::releaseTicket(const PoolTaskData* task) {
  std::lock_guard<std::mutex> lock(ticketMutex);
  queuedRuns.erase(task);
  // Notifying while the lock is held keeps the destructor from leaving its wait, and destroying
  // the condition variable, before notify_all has returned.
  ticketsReleased.notify_all();
}

void ReconstructionService::updateCamera(const CameraMatrices& matrices) {
  // An invalid set leaves the previous matrices in use; cameraValid is never cleared once it has
  // been set.
  if (!matrices.valid) return;
  const Eigen::Matrix3f first = orthonormalRotation(matrices.firstTransform.data());
  const Eigen::Matrix3f second = orthonormalRotation(matrices.secondTransform.data());
  const Eigen::Vector3f firstT(matrices.firstTransform[12], matrices.firstTransform[13],
                               matrices.firstTransform[14]);
  const Eigen::Vector3f secondT(matrices.secondTransform[12], matrices.secondTransform[13],
                                matrices.secondTransform[14]);
  Eigen::Matrix4f newView = Eigen::Matrix4f::Identity();
  newView.topLeftCorner<3, 3>() = second * first;
  // Applying first and then second to a point p gives second * (first * p + firstT) + secondT,
  // hence this translation. With identity rotations, firstT = (1, 0, 0) and secondT = (0, 0, 2) it
  // is (1, 0, 2). The source arrays are column-major, so their translations sit at indices 12 to
  // 14.
  newView.topRightCorner<3, 1>() = second * firstT + secondT;
  const Eigen::Matrix4f newProjection = Eigen::Map<const Eigen::Matrix4f>(matrices.projection.data());
  const Eigen::Matrix4f newViewProjection = newProjection * newView;
  // The inverses in double: the projection's depth terms nearly cancel in float.
  const Eigen::Matrix4f newInverseViewProjection =
      newViewProjection.cast<double>().inverse().cast<float>();
  const Eigen::Matrix4f newInverseView = newView.cast<double>().inverse().cast<float>();
  // The products and inverses are computed before locking, and all matrices are then replaced
  // under one lock, so a hit test cannot combine the view of one update with the projection of
  // another.
  std::lock_guard<std::mutex> lock(mutex);
  view = newView;
  projection = newProjection;
  viewProjection = newViewProjection;
  inverseViewProjection = newInverseViewProjection;
  inverseView = newInverseView;
  // The third column of the inverse view is the camera's z axis in map coordinates and the fourth
  // is its position. They reach the plane state when the next map-update run copies them there,
  // and they replace values given through setCameraPositionAndAxis.
  axis = {inverseView(0, 2), inverseView(1, 2), inverseView(2, 2)};
  position = {inverseView(0, 3), inverseView(1, 3), inverseView(2, 3)};
  cameraValid = true;
}

bool ReconstructionService::hitTest(float x, float y, const std::vector<PointXYZ>& pointCloud,
                                    std::array<float, 3>& point) {
  std::lock_guard<std::mutex> lock(mutex);
  if (!cameraValid) return false;
  Eigen::Vector3f hit;
  // A plane hit returns before the cloud is looked at, so it wins even over a nearer cloud point
  // and leaves lastPicked unchanged.
  if (intersectPlanes(x, y, inverseViewProjection, state.planes, hit, &hitRay)) {
    point = toArray(hit);
    return true;
  }
  // Seeded with the previous pick so that lastPicked keeps its value when pickPointCloud does not
  // set a new one.
  Eigen::Vector3f chosen(lastPicked[0], lastPicked[1], lastPicked[2]);
  const bool picked = pickPointCloud(x, y, viewProjection, inverseViewProjection, pointCloud,
                                     pointHitTolerance, hit, &hitRay, &chosen);
  lastPicked = toArray(chosen);
  point = toArray(hit);
  return picked;
}

bool ReconstructionService::hitTestDepth(float x, float y, std::array<float, 3>& point,
                                         std::optional<std::array<float, 3>>& normal) {
  zentavio::sdk::ManagedCameraFrame frame;
  Eigen::Matrix4f cameraFromMap;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!cameraValid) return false;
    // Frame and view are taken under the same lock, and the depth work below then runs without it,
    // so it does not hold up camera updates or a run that wants to publish.
    frame = cameraFrame;  // shares the buffers, which stay alive with this copy
    cameraFromMap = view;
  }
  DepthHitFrame depth;
  if (!depthOf(frame, depth)) return false;
  const zentavio::sdk::CameraFrameMetadata& metadata = frame.getMetadata();
  depth.camera.setFromFrameMetadata(metadata.getFrameSize().width, metadata.getFrameSize().height,
                                    metadata);
  depth.rotation = orthonormalRotation(cameraFromMap.data());
  depth.translation = cameraFromMap.topRightCorner<3, 1>();
  // The screen position is scaled to pixels of the camera image, not of the depth image: x = 0.5
  // with a cameraWidth of 1920 gives u = 960.
  const float u = x * static_cast<float>(depth.camera.cameraWidth);
  const float v = y * static_cast<float>(depth.camera.cameraHeight);
  Eigen::Vector3f hit;
  float confidence = 0.0f;
  if (!pointAtPixel(depth, u, v, hit, confidence)) return false;
  Eigen::Vector3f n;
  float disagreement = 0.0f;
  point = toArray(hit);
  if (normalAtPixel(u, v, depth, n, disagreement)) {
    normal = toArray(n);
  } else {
    // A missing normal does not fail the hit. The reset keeps a normal from an earlier call from
    // being taken for this point's.
    normal.reset();
  }
  return true;
}

InternalStats::PointCloudEvolutionEntry* ReconstructionService::selectEntry(
    InternalStats::StatsCollection& statistics, int32_t entryIndex) {
  std::vector<InternalStats::PointCloudEvolutionEntry>& entries = statistics.pointCloudEvolution;
  if (entries.empty()) return nullptr;
  // With three entries, -1 and 2 both select the last one and 3 selects none. The pointer refers
  // into the vector, so it must not be kept across anything that adds or removes entries.
  if (entryIndex < 0) return &entries.back();
  if (static_cast<std::size_t>(entryIndex) >= entries.size()) return nullptr;
  return &entries[static_cast<std::size_t>(entryIndex)];
}

void ReconstructionService::writeStatistics(InternalStats::StatsCollection& statistics,
                                            int32_t entryIndex) {
  InternalStats::PointCloudEvolutionEntry* entry = selectEntry(statistics, entryIndex);
  if (entry == nullptr) return;
  InternalStats::PlanesStat& planes = entry->planesStats;
  std::lock_guard<std::mutex> lock(mutex);
  planes.time = detectionTime;
  planes.gravity.assign(gravity.begin(), gravity.end());
  const std::size_t count = mapInfo.mapPoints.size();
  planes.positions.clear();
  planes.positions.reserve(3 * count);
  for (const std::array<float, 3>& p : mapInfo.mapPoints) {
    planes.positions.insert(planes.positions.end(), p.begin(), p.end());
  }
  // The per-point lists are parallel to the positions and are left out when their lengths differ.
  // That can happen after detectPlanesFromPoints in mode 0, which stores new points without a run:
  // 200 new points do not fit the owners of an earlier run over 500.
  planes.owningPlane = owningPlane.size() == count ? owningPlane : std::vector<int32_t>{};
  planes.used = pointUsed.size() == count ? pointUsed : std::vector<float>{};
  planes.observationCounts =
      mapInfo.nMeasurements.size() == count ? mapInfo.nMeasurements : std::vector<int32_t>{};
  // Must come before the loop below, because it clears the list that the loop appends to.
  resetRunFields(planes);
  planes.knnDistMean = knnDistMean;
  for (const ReconstructedPlane& record : state.planes) {
    if (record.hidden != 0) continue;
    InternalStats::PlaneStat& stat = planes.planes.emplace_back();
    stat.id = record.id;
    stat.type = record.type;
    stat.confidence = record.confidence;
    stat.distMaxVert = record.inlierDistance;
    stat.distMaxHoriz = record.growthRadius;
    stat.center = point3d(record.center);
    stat.axisX = point3d(record.axisX);
    stat.axisY = point3d(record.axisY);
    stat.axisZ = point3d(record.axisZ);
    stat.extensionX = {record.extensionX.x(), record.extensionX.y()};
    stat.extensionY = {record.extensionY.x(), record.extensionY.y()};
    if (!record.hullPoints.empty()) {
      for (const Eigen::Vector3f& p : record.hullPoints) stat.hullPoints.push_back(point3d(p));
      for (const Eigen::Vector2f& uv : record.hullPointsUVs) {
        InternalStats::Point_2d q;
        q.x = uv.x();
        q.y = uv.y();
        stat.hullPointsUVs.push_back(q);
      }
    }
  }
  std::set<int32_t> ids;
  // Hidden records are included here although the loop above skips them, so cntPlaneIds can exceed
  // the number of listed planes. Records sharing an id count once: ids 1, 1 and 2 give 2.
  for (const ReconstructedPlane& record : state.planes) ids.insert(record.id);
  planes.cntPlaneIds = static_cast<int>(ids.size());
  writeCounts(planes, intakeCounts);

  // Has to stay last: it reads the positions, owners, used marks and planes written above, and
  // replaces the zeros from resetRunFields.
  writeInlierMeasures(planes);
}

void ReconstructionService::writeEmptyStatistics(InternalStats::StatsCollection& statistics,
                                                 int32_t entryIndex) {
  InternalStats::PointCloudEvolutionEntry* entry = selectEntry(statistics, entryIndex);
  if (entry == nullptr) return;
  InternalStats::PlanesStat& planes = entry->planesStats;
  planes.time = -1.0;
  // Three zeros rather than an empty list, so the field has the same length as in writeStatistics.
  // No lock is needed in this method, since it reads nothing from the service.
  planes.gravity.assign(3, 0.0f);
  planes.positions.clear();
  planes.owningPlane.clear();
  planes.used.clear();
  planes.observationCounts.clear();
  resetRunFields(planes);
  planes.knnDistMean = 0.0;
  // The empty braces make an array of six zeros.
  writeCounts(planes, {});
}

void ReconstructionService::onMapUpdated(CachedMapInfo& info) {
  // A summary arriving during a run is dropped, not queued; the next one after the run brings the
  // newer map. The check comes before the removal below, so a dropped summary does not cost a
  // waiting run its place.
  if (mode.load() == 0 || busy.load()) return;
  ThreadPool& pool = *cmp::ComputeEngine::instance()->pool;
  // The newest summary replaces a run still waiting; a running one is not touched.
  pool.removeQueuedTasks(kRunLane,
                         [](const PoolTaskData& task) { return task.priority == kRunPriority; });
  // Shared because a queued run outlives this call: the closure keeps the copy alive until the
  // task is destroyed.
  auto summary = std::make_shared<MapSummary>();
  {
    // The mapper rewrites these lists on its own task.
    std::lock_guard<std::mutex> lock(info.cloudMutex);
    summary->points.reserve(info.mapPoints.size());
    for (const TooN::Vector<3, float>& p : info.mapPoints) {
      summary->points.push_back({p[0], p[1], p[2]});
    }
    summary->validity = info.pointInitialized;
    summary->parallax = info.maxParallax;
    summary->observations.assign(info.nMeasurements.begin(), info.nMeasurements.end());
  }
  summary->keyFrames = info.nKeyFrames.load();
  summary->medianSceneDepth = info.medianSceneDepthMean.load();
  if (runSynchronously) {
    // Runs on the caller's thread after cloudMutex has been dropped, so the mapper's lists are not
    // locked during detection. No ticket is needed, as the call returns only when the run is over.
    runMapUpdate(*summary);
    return;
  }
  auto task = std::make_shared<PoolTaskData>();
  auto ticket = std::make_shared<RunTicket>(this, task.get());
  {
    std::lock_guard<std::mutex> lock(ticketMutex);
    // Registered before the task is enqueued. A worker could otherwise finish and release the
    // ticket first, and the late insertion would leave an entry that nobody erases, with the
    // destructor waiting on it forever.
    queuedRuns.insert(task.get());
  }
  task->work = std::packaged_task<void()>([this, summary, ticket] {
    // Declared before the run starts, so it is destroyed after everything in runMapUpdate has
    // ended, also when that throws. Releasing any earlier would let the service be destroyed while
    // the run still uses it.
    struct Release {
      RunTicket& ticket;
      ~Release() { ticket.release(); }
    } release{*ticket};
    runMapUpdate(*summary);
  });
  task->priority = kRunPriority;
  task->ownerId = info.ownerId.load();
  task->state = TaskState::Queued;
  task->queuedTimer.restart();
  // A stopped pool throws to the caller; the task and its ticket go with the stack.
  pool.enqueue(task, kRunLane);
}

void ReconstructionService::runMapUpdate(const MapSummary& summary) {
  // Read again because detection may have been switched off while the run was waiting. The value
  // is then kept for the whole run, so a later mode change affects only later runs.
  const uint8_t runMode = mode.load();
  if (runMode == 0) return;
  // Set before waiting for runMutex, so a run held up by detectPlanesFromPoints already turns new
  // summaries away. Idle clears the flag on each way out, including an exception.
  busy.store(true);
  struct Idle {
    std::atomic<bool>& busy;
    ~Idle() { busy.store(false); }
  } idle{busy};
  std::lock_guard<std::mutex> run(runMutex);
  SerializedMapInfo info;
  info.mapPoints = summary.points;
  info.nMeasurements = summary.observations;
  info.maxParallax = summary.parallax;
  info.nKeyFrames = summary.keyFrames;
  info.medianSceneDepthMean = summary.medianSceneDepth;
  info.nPoints = static_cast<int32_t>(summary.points.size());
  info.mapInitialized = info.nPoints != 0;
  invalidateParallax(info.maxParallax, summary.validity);
  PlaneDetectionState copy;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Gravity and camera pose are written to the shared state and not just to the copy, because
    // publishing brings back only the plane records.
    setGravity(state, Eigen::Vector3f(gravity[0], gravity[1], gravity[2]));
    setCameraPose(state, Eigen::Vector3f(position[0], position[1], position[2]),
                  Eigen::Vector3f(axis[0], axis[1], axis[2]));
    copy = state;
    // Taken under the same lock as the copy, so any reset after this point is noticed when the run
    // publishes.
    generation = resetGeneration;
  }
  detectAndPublish(std::move(info), std::move(copy), planeFilter.load(), runMode, generation);
}

// Detection works on the by-value arguments without holding `mutex`; the results go in under a
// single lock, so readers see planes, owners and counts of the same run. The caller must not hold
// `mutex`, which is not recursive.
void ReconstructionService::detectAndPublish(SerializedMapInfo info, PlaneDetectionState copy,
                                             int32_t typeFilter, int32_t runMode,
                                             uint64_t generation) {
  std::vector<Eigen::Vector3f> positions;
  positions.reserve(info.mapPoints.size());
  for (const std::array<float, 3>& p : info.mapPoints) positions.emplace_back(p[0], p[1], p[2]);
  std::vector<int32_t> owning;
  std::vector<float> used;
  float mean = 0.0f;
  PointIntakeCounts counts;
  detectPlanes(copy, {positions, info.nMeasurements, info.maxParallax}, typeFilter, runMode,
               &owning, &used, &mean, &counts);
  std::lock_guard<std::mutex> lock(mutex);
  // If a run started at generation 4 and resetPlanes has since made it 5, all of its output is
  // dropped, including the point input, and the previous outputs stay.
  if (generation != resetGeneration) return;  // the planes were reset meanwhile
  // Moving over only the records preserves a gravity or camera pose that was set in `state` while
  // the run was computing.
  state.planes = std::move(copy.planes);
  mapInfo = std::move(info);
  owningPlane = std::move(owning);
  pointUsed = std::move(used);
  knnDistMean = mean;
  // This order is the one writeCounts reads back by index.
  intakeCounts = {counts.inGrid,          counts.parallaxValid, counts.parallaxEnough,
                  counts.keyFramesEnough, counts.insideBox,     counts.total};
  detectionTime = 0.0;
}

std::size_t ReconstructionService::detectPlanesFromPoints(
    const std::vector<std::array<float, 3>>& points, const std::vector<int32_t>& observationCounts,
    uint16_t keyFrameCount, const std::vector<float>& parallax, const std::vector<bool>& validity,
    float medianSceneDepth, uint8_t typeFilter, const std::array<float, 3>* newGravity) {
  // Waits for a map-update run in progress. `busy` is not set here, so mappers can still schedule
  // runs meanwhile; those then wait on this mutex.
  std::lock_guard<std::mutex> run(runMutex);
  SerializedMapInfo info;
  info.mapPoints = points;
  info.nMeasurements = observationCounts;
  info.maxParallax = parallax;
  info.medianSceneDepthMean = medianSceneDepth;
  info.nKeyFrames = keyFrameCount;
  info.nPoints = static_cast<int32_t>(points.size());
  info.mapInitialized = info.nPoints != 0;
  invalidateParallax(info.maxParallax, validity);
  const uint8_t runMode = mode.load();
  PlaneDetectionState copy;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (newGravity != nullptr) {
      gravity = *newGravity;
      setGravity(state, Eigen::Vector3f(gravity[0], gravity[1], gravity[2]));
    } else {
      // Without a given gravity this run uses none, but the `gravity` member keeps its value and
      // the next map-update run puts it back into the state. The camera pose is not refreshed
      // here: the run uses the one the state already holds.
      clearGravity(state);
    }
    // In mode 0 the points are still stored, so writeStatistics and saveMapInfo serve them, and
    // the returned count is that of the records already present.
    if (runMode == 0) {
      mapInfo = std::move(info);
      return state.planes.size();
    }
    copy = state;
    generation = resetGeneration;
  }
  detectAndPublish(std::move(info), std::move(copy), typeFilter, runMode, generation);
  // Locked anew because detectAndPublish took and dropped the lock itself. The count includes
  // hidden records, and after a reset during the run it describes the state after that reset.
  std::lock_guard<std::mutex> lock(mutex);
  return state.planes.size();
}

void ReconstructionService::getPlanes(FrameResult& result) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint8_t currentMode = mode.load();
  if (currentMode == 0) {
    result.planes.clear();
    return;
  }
  std::size_t visible = 0;
  for (const ReconstructedPlane& record : state.planes) visible += record.hidden == 0 ? 1 : 0;
  // Counting first gives the list its final size, and entries that already exist are reused with
  // their buffers. Hidden flags 0, 1, 0 give two entries, filled from the first and third records.
  result.planes.resize(visible);
  std::size_t k = 0;
  for (const ReconstructedPlane& record : state.planes) {
    if (record.hidden != 0) continue;
    PlaneResult& plane = result.planes[k++];
    plane.id = record.id;
    plane.secondaryId = record.secondaryId;
    plane.type = record.type;
    plane.center = toArray(record.center);
    plane.axisX = toArray(record.axisX);
    plane.axisY = toArray(record.axisY);
    plane.axisZ = toArray(record.axisZ);
    plane.confidence = record.confidence;
    plane.extensionX = {record.extensionX.x(), record.extensionX.y()};
    plane.extensionY = {record.extensionY.x(), record.extensionY.y()};
    if (currentMode == 3) {
      // Reused entries still hold the hull of whichever plane they carried before, so the lists
      // are emptied before appending.
      plane.hullPoints.clear();
      for (const Eigen::Vector3f& p : record.hullPoints) plane.hullPoints.push_back(toArray(p));
      plane.hullPointsUVs.clear();
      for (const Eigen::Vector2f& uv : record.hullPointsUVs) {
        plane.hullPointsUVs.push_back({uv.x(), uv.y()});
      }
    } else if (currentMode != 5 && currentMode != 7) {
      plane.hullPoints.clear();
      plane.hullPointsUVs.clear();
    }
  }
}

ReturnStatus ReconstructionService::setPlaneDetectionMode(uint8_t newMode) {
  // A refused mode leaves the current one in force. Switching to 0 does not remove records:
  // getPlanes then returns none, but hitTest goes on testing those in the state.
  if (newMode == kUnsupportedMode) return {false, kUnsupportedModeMessage};
  mode.store(newMode);
  return {true, ""};
}

void ReconstructionService::setPlaneFilter(uint8_t filter) { planeFilter.store(filter); }

uint8_t ReconstructionService::getPlaneDetectionMode() { return mode.load(); }

uint8_t ReconstructionService::getPlaneFilter() { return planeFilter.load(); }

void ReconstructionService::setDeviceGravity(const std::array<float, 3>& newGravity) {
  std::lock_guard<std::mutex> lock(mutex);
  // Only stored here; the plane state receives it when the next map-update run begins.
  gravity = newGravity;
}

void ReconstructionService::resetPlanes() {
  std::lock_guard<std::mutex> lock(mutex);
  clearPlanes(state);
  intakeCounts.fill(0);
  // Makes a run that is already computing discard its result, which would otherwise bring the old
  // planes back. A run still waiting reads the new value when it starts and publishes normally.
  ++resetGeneration;
}

void ReconstructionService::refreshConfiguration(bool alternative) {
  rebuildProcessReconstructionConfiguration(alternative);
}

void ReconstructionService::setCameraFrame(const zentavio::sdk::ManagedCameraFrame& frame) {
  std::lock_guard<std::mutex> lock(mutex);
  cameraFrame = frame;
}

bool ReconstructionService::hasDepthFrame() {
  zentavio::sdk::ManagedCameraFrame frame;
  {
    std::lock_guard<std::mutex> lock(mutex);
    frame = cameraFrame;
  }
  DepthHitFrame depth;
  // Camera matrices are not checked, so a true answer alone does not mean that hitTestDepth can
  // succeed.
  return depthOf(frame, depth);
}

void ReconstructionService::setCameraPositionAndAxis(const std::array<float, 3>& newPosition,
                                                     const std::array<float, 3>& newAxis) {
  std::lock_guard<std::mutex> lock(mutex);
  position = newPosition;
  axis = newAxis;
  setCameraPose(state, Eigen::Vector3f(position[0], position[1], position[2]),
                Eigen::Vector3f(axis[0], axis[1], axis[2]));
}

PlaneDetectionState ReconstructionService::planeState() {
  std::lock_guard<std::mutex> lock(mutex);
  return state;
}

void ReconstructionService::setDebugIntegers(int32_t second, int32_t third) {
  // Slots count from 0, so the second and third integers are 1 and 2; slot 0 belongs to
  // setDebugStage.
  setPlaneDetectionDebugInteger(1, second);
  setPlaneDetectionDebugInteger(2, third);
}

void ReconstructionService::setDebugStage(int32_t value) { setPlaneDetectionDebugInteger(0, value); }

std::vector<DebugPoint> ReconstructionService::debugPoints() { return planeDetectionDebugPoints(); }

std::array<float, 3> ReconstructionService::cameraAxis() {
  std::lock_guard<std::mutex> lock(mutex);
  return axis;
}

std::array<float, 3> ReconstructionService::cameraPosition() {
  std::lock_guard<std::mutex> lock(mutex);
  return position;
}

std::array<float, 3> ReconstructionService::lastPickedPoint() {
  std::lock_guard<std::mutex> lock(mutex);
  return lastPicked;
}

HitRay ReconstructionService::lastHitRay() {
  std::lock_guard<std::mutex> lock(mutex);
  return hitRay;
}

bool ReconstructionService::saveMapInfo(const std::string& path) {
  SerializedMapInfo copy;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Copied so that the file is written without the lock. The saved parallax already carries the
    // -1 marks of points that were not valid.
    copy = mapInfo;
  }
  ZipBinOutputStream output(path);
  const WriteResult written = output.writeObject(copy);
  if (!written.success) {
    logMessage(LogLevel::Error, LogCategory::Reconstruction, "saving the map summary failed: %s",
               written.message.c_str());
  }
  return written.success;
}

void ReconstructionService::addTrackingResult(const TrackingResult& result) {
  CameraMatrices matrices;
  // The target pose is the transform applied first and the camera pose the second. The valid flag
  // is passed along, so an invalid result changes nothing in updateCamera.
  matrices.firstTransform = result.targetPose;
  matrices.secondTransform = result.cameraPose;
  matrices.projection = result.projectionMatrix;
  matrices.valid = result.valid;
  updateCamera(matrices);
}

bool ReconstructionService::wantsTargetResults() { return hasDepthFrame(); }

}  // namespace velmar
