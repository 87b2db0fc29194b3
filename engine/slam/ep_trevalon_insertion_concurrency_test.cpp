// The external-pose mapper's key-frame task: bookkeeping of the batch and the pending list,
// re-finding, refinement, export and culling, point creation, and whole runs on a synthetic
// wall whose interest points lie at the true projections.

#include <gtest/gtest.h>

#include "engine/slam/ep_trevalon_insertion_test_support.h"

namespace velmar {
namespace {

using namespace ep_trevalon_insertion_test;

TEST(EPTrevalonConcurrencyTest, PoolRunMatchesTheSynchronousRun) {
  const RunResult synchronous = runRoom(10, true, true);
  const RunResult pooled = runRoom(10, true, false);
  EXPECT_GT(pooled.exported, 0);
  EXPECT_LE(std::abs(pooled.exported - synchronous.exported), synchronous.exported / 10);
  EXPECT_FALSE(pooled.duplicates);
}

}  // namespace
}  // namespace velmar
