#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/foundation/compute/buffer_pool.h"
#include "engine/foundation/compute/thread_pool.h"
#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/compute/level.h"

namespace cmp {

// Ids of the compute tasks.
namespace TaskId {
inline constexpr int HalfSample = 0;
inline constexpr int QuarterSample = 1;
inline constexpr int TwoThirdsSample = 2;
inline constexpr int ThreeQuarterSample = 3;
inline constexpr int ThreeEighthsSample = 4;
inline constexpr int GaussianBlur = 5;
inline constexpr int ScharrGradients = 6;
inline constexpr int Laplacian = 7;
inline constexpr int LaplacianStatistics = 8;
inline constexpr int DetectInterestPoints = 11;
inline constexpr int DetectTargetInterestPoints = 12;
inline constexpr int DetectTrackingInterestPoints = 13;
inline constexpr int BuildPyramid = 14;
inline constexpr int Nv12ToRgb = 15;
inline constexpr int YuvPlanesToRgb = 16;
}  // namespace TaskId

// The process-wide home of the engine's image kernels and of its worker pool. A registry of
// numbered tasks, each holding interchangeable implementations of one kernel by
// implementation key; run operations look a task up by id and run it on the calling thread
// (several threads may run kernels at once). Beside it the engine owns the ThreadPool
// through which components run background work.
//
// Kernel families register their tasks through the hooks declared below: each family
// defines its hook in the file that defines its run operations, so linking a run operation
// links its registration; the constructor calls every hook that is linked in.
class ComputeEngine {
 public:
  static constexpr int kDefaultImplementation = 2;  // the key every kernel registers under
  static constexpr int kRunAll = 3;  // run kind: implementations in key order, first true wins

  // Polymorphic base of every task.
  class BaseTask {
   public:
    virtual ~BaseTask() = default;
  };

  // The task of one argument list: implementations by key. An implementation returns true
  // when it handled the call.
  template <typename... Args>
  class Task : public BaseTask {
   public:
    using Implementation = std::function<bool(Args...)>;

    // Inserts the implementation when the key is free; an existing one stays.
    void add(int key, Implementation implementation) {
      implementations.emplace(key, std::move(implementation));
    }

    // Kind kRunAll calls the implementations in ascending key order and returns true at the
    // first that does; any other kind calls the implementation under that key (false when
    // there is none).
    bool run(int kind, Args... args) const {
      if (kind == kRunAll) {
        for (const auto& entry : implementations) {
          if (entry.second(args...)) return true;
        }
        return false;
      }
      const auto entry = implementations.find(kind);
      if (entry == implementations.end()) return false;
      return entry->second(std::forward<Args>(args)...);
    }

    std::map<int, Implementation> implementations;
  };

  // The engine, constructed on first call (thread-safe) and destroyed at process exit.
  static ComputeEngine* instance();

  ComputeEngine();
  ComputeEngine(const ComputeEngine&) = delete;
  ComputeEngine& operator=(const ComputeEngine&) = delete;
  // Stops the pool first (its tasks may still use buffers and kernels), then frees the
  // pooled blocks and the registry.
  ~ComputeEngine();

  // Adds an implementation to task `id`, creating the task for the argument list Args.
  // Throws std::logic_error when the id holds a task of another argument list.
  template <typename... Args>
  void registerTask(int id, int key,
                    std::type_identity_t<std::function<bool(Args...)>> implementation) {
    std::unique_lock<std::shared_mutex> lock(tasksMutex_);
    std::shared_ptr<BaseTask>& slot = tasks_[id];
    if (!slot) slot = std::make_shared<Task<Args...>>();
    auto* task = dynamic_cast<Task<Args...>*>(slot.get());
    if (task == nullptr) throw argumentListMismatch(id);
    task->add(key, std::move(implementation));
  }

  // Runs task `id` with the implementation key (or kRunAll) on the calling thread, holding
  // the task for the duration of the call; false when the id or the key has no
  // implementation. Args is the task's argument list as registered.
  template <typename... Args, typename... CallArgs>
  bool runTask(int id, int kind, CallArgs&&... args) const {
    const std::shared_ptr<BaseTask> slot = findTask(id);
    if (!slot) return false;
    const auto* task = dynamic_cast<const Task<Args...>*>(slot.get());
    if (task == nullptr) throw argumentListMismatch(id);
    return task->run(kind, std::forward<CallArgs>(args)...);
  }

  std::shared_ptr<BaseTask> findTask(int id) const;
  std::vector<int> taskIds() const;

  // Run operations of the kernel tasks (defined with their kernels).
  static bool downsampleQuarter(const velmar::BaseLayer<unsigned char>& src,
                                velmar::BaseLayer<unsigned char>& dst);
  static bool downsampleTwoThirds(const velmar::BaseLayer<unsigned char>& src,
                                  velmar::BaseLayer<unsigned char>& dst);
  static bool gaussianBlur(velmar::BaseLayer<unsigned char>& src,
                           velmar::BaseLayer<unsigned char>& dst);
  static bool scharrGradients(const velmar::BaseLayer<unsigned char>& src,
                              velmar::BaseLayer<short>& gx, velmar::BaseLayer<short>& gy);
  static bool laplacianStatistics(const velmar::BaseLayer<unsigned char>& src,
                                  velmar::BaseLayer<short>* laplacian, float& mean,
                                  float& variance);
  static bool buildPyramid(velmar::BaseLayer<unsigned char>& image,
                           std::vector<velmar::Level>& levels);
  static bool convertNv12ToRgb(unsigned char* rgb, const unsigned char* y, const unsigned char* uv,
                               int width, int height);
  static bool convertYuvPlanesToRgb(unsigned char* rgb, const unsigned char* y,
                                    const unsigned char* u, const unsigned char* v, int width,
                                    int height);

  // The worker pool (max(3, hardware threads) workers, started at construction).
  std::unique_ptr<velmar::ThreadPool> pool;

 private:
  static std::logic_error argumentListMismatch(int id) {
    return std::logic_error("compute task " + std::to_string(id) +
                            " is registered with another argument list");
  }

  mutable std::shared_mutex tasksMutex_;  // guards tasks_
  std::map<int, std::shared_ptr<BaseTask>> tasks_;
};

// Registration hooks of the kernel families, called by the constructor in this order when
// linked in. Each registers its tasks under kDefaultImplementation.
void registerResamplingTasks(ComputeEngine& engine);        // ids 0-4
void registerBlurTask(ComputeEngine& engine);               // id 5
void registerFeatureTasks(ComputeEngine& engine);           // ids 11, 12, 14
void registerGradientTask(ComputeEngine& engine);           // id 6
void registerLaplacianTasks(ComputeEngine& engine);         // ids 7, 8
void registerTrackingFeatureTask(ComputeEngine& engine);    // id 13
void registerColourConversionTasks(ComputeEngine& engine);  // ids 15, 16

}  // namespace cmp
