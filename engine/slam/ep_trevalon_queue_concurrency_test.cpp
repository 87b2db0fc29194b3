// The external-pose mapper's key-frame task on the engine's pool: when a batch is queued,
// and what an unready synchronous mapper does while the worker is held.
#include "engine/slam/ep_trevalon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/map/map_guards.h"
#include "engine/slam/ep_trevalon_test_support.h"
#include "engine/slam/mapper_lane_test_support.h"
#include "engine/slam/slam_test_support.h"

namespace velmar {
namespace {

using ep_trevalon_test::viewKeyFrame;
using mapper_lane_test::drain;
using mapper_lane_test::queued;
using mapper_lane_test::queuedCount;
using slam_test::LaneBlocker;
using slam_test::queueForeignTask;

constexpr int kOwner = 6501;
constexpr int kOtherOwner = 6502;

TEST(EPTrevalonTaskTest, ReadinessCountsPriorityTwoTasksOfEveryOwner) {
  struct Case {
    const char* name;
    int runningPriority;  // of the task holding the worker
    int queuedPriority;   // of a foreign queued task; 0 none
    bool ready;
  };
  const Case cases[] = {
      {"idle lane", 0, 0, true},
      {"priority 2 running", 2, 0, false},
      {"priority 2 of another owner queued", 0, 2, false},
      {"other priorities queued and running", 6, 3, true},
  };
  Map map;
  EPTrevalon mapper(&map, nullptr, false, kOwner);
  mapper.setReady();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      LaneBlocker blocker(c.runningPriority, kOtherOwner);
      if (c.queuedPriority != 0) queueForeignTask(c.queuedPriority, kOtherOwner);
      EXPECT_EQ(EPTrevalon::isReadyForKeyFrames(), c.ready);
      mapper.addKeyFrames({KeyFrame(), KeyFrame()});
      // Queued once with priority 2 and the owner, or not at all: the batch is lost.
      EXPECT_EQ(queuedCount(kOwner), c.ready ? 1u : 0u);
      if (c.ready) {
        EXPECT_TRUE(queued(kOwner, "ADD KEYFRAME", 2));
        EXPECT_FALSE(EPTrevalon::isReadyForKeyFrames());
      }
    }
    drain(kOwner);
    drain(kOtherOwner);
  }
}

TEST(EPTrevalonTaskTest, SynchronousRunsInlineAndUnreadyTaskReleasesItsKeyFrames) {
  Map map;
  EPTrevalon mapper(&map, nullptr, true, kOwner);
  const KeyFrame keyFrame = viewKeyFrame(TooN::SE3<float>());
  {
    LaneBlocker blocker(0, kOtherOwner);
    mapper.addKeyFrames({keyFrame});  // not ready: the body only lets go of the batch
    EXPECT_EQ(queuedCount(kOwner), 0u);
  }
  EXPECT_EQ(keyFrame.data.use_count(), 1);
  EXPECT_TRUE(mapper.pendingKeyFrames.empty());
  MapReader reader(map);
  EXPECT_TRUE(reader.keyFrames().empty());
}

}  // namespace
}  // namespace velmar
