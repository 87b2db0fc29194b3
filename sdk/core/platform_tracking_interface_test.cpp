/*
 * Checks the one-time delivery of a published frame index and how the bucket's lists fill and
 * empty from one update to the next. The index tests publish, deliver and remove by hand on one
 * thread, with the address of a local as each handler's key. The bucket tests fill the lists
 * through the context that beginUpdate returns, then read them back directly or through a plugin
 * called by the plugin manager.
 */
#include "sdk/core/platform_tracking_interface.h"

#include <gtest/gtest.h>

#include <vector>

#include "sdk/core/plugin_manager_internal.h"
#include "sdk/core/plugin_test_support.h"

namespace zentavio::universal_sdk {
namespace {

// Compares with a default-constructed matrix, so the check rests on that constructor giving the
// identity.
bool isIdentity(const sdk::Matrix4& matrix) { return matrix == sdk::Matrix4(); }

// The target types belong to the trackers; the bucket only stores their addresses, so distinct
// addresses stand in for them here (never dereferenced).
template <typename T>
T* standIn(int& storage) {
  return reinterpret_cast<T*>(&storage);
}

TEST(PlatformTrackingInterfaceTest, FreshInterfaceHasEmptyBucketAndNoIndex) {
  PlatformTrackingInterface tracking;
  RecognizedTargetsBucketInternal& bucket = tracking.getBucket();
  EXPECT_TRUE(bucket.getImageTargets().empty());
  EXPECT_TRUE(bucket.getObjectTargets().empty());
  EXPECT_TRUE(bucket.getInstantTargets().empty());
  EXPECT_TRUE(bucket.getInitializationPoses().empty());
  EXPECT_TRUE(bucket.getPlanes().empty());
  EXPECT_TRUE(isIdentity(bucket.getCameraPose()));
  EXPECT_EQ(tracking.getProcessedFrameIndex(), -1);
  int calls = 0;
  tracking.addProcessedFrameIndexHandler(&calls, [&](const int&) { ++calls; });
  // Nothing has been published, so nothing is pending and the handler must not be called with the
  // starting -1.
  tracking.deliverProcessedFrameIndex();
  EXPECT_EQ(calls, 0);
}

TEST(PlatformTrackingInterfaceTest, PublishedIndexIsDeliveredOnceToEveryHandler) {
  PlatformTrackingInterface tracking;
  std::vector<int> first, second;
  tracking.addProcessedFrameIndexHandler(&first, [&](const int& i) { first.push_back(i); });
  tracking.addProcessedFrameIndexHandler(&second, [&](const int& i) { second.push_back(i); });
  tracking.publishProcessedFrameIndex(5);
  EXPECT_EQ(tracking.getProcessedFrameIndex(), 5);
  tracking.deliverProcessedFrameIndex();
  // The first delivery cleared the pending mark, so this one calls no handler and each vector
  // keeps a single 5.
  tracking.deliverProcessedFrameIndex();
  EXPECT_EQ(first, std::vector<int>{5});
  EXPECT_EQ(second, std::vector<int>{5});

  // Removal needs the same address that was used to add. The 6 published next reaches the first
  // handler alone, which leaves {5, 6} against {5}.
  tracking.removeProcessedFrameIndexHandler(&second);
  tracking.publishProcessedFrameIndex(6);
  tracking.deliverProcessedFrameIndex();
  EXPECT_EQ(first, (std::vector<int>{5, 6}));
  EXPECT_EQ(second, std::vector<int>{5});
}

TEST(RecognizedTargetsBucketTest, ContextFillsTheListsAndBeginUpdateEmptiesThem) {
  RecognizedTargetsBucketInternal bucket;
  int storage[3] = {};
  sdk::InstantTarget* instant = standIn<sdk::InstantTarget>(storage[0]);
  sdk::InitializationPose* pose = standIn<sdk::InitializationPose>(storage[1]);
  sdk::Plane* plane = standIn<sdk::Plane>(storage[2]);
  sdk::Matrix4 cameraPose;
  // The scaling makes the pose differ from the identity, so both setting it and resetting it show
  // in the checks.
  cameraPose.scale(2.0f, 2.0f, 2.0f);

  // If beginUpdate kept old entries, the second round would find {instant, instant} and fail.
  for (int round = 0; round < 2; ++round) {
    auto context = bucket.beginUpdate();
    context.addInstantTargets({instant, nullptr});
    context.addInitializationPoses({nullptr, pose});
    context.addPlanes({plane, nullptr});
    context.setCameraPose(cameraPose);
    // Instant targets and poses skip nulls; planes keep them. A second round starts afresh.
    EXPECT_EQ(bucket.getInstantTargets(), std::vector<sdk::InstantTarget*>{instant});
    EXPECT_EQ(bucket.getInitializationPoses(), std::vector<sdk::InitializationPose*>{pose});
    EXPECT_EQ(bucket.getPlanes(), (std::vector<sdk::Plane*>{plane, nullptr}));
    EXPECT_TRUE(bucket.getCameraPose() == cameraPose);
  }
  // Nothing is added after these calls, so every list must be empty and the pose back at the
  // identity.
  bucket.beginUpdate();
  bucket.beginUpdate();
  EXPECT_TRUE(bucket.getImageTargets().empty());
  EXPECT_TRUE(bucket.getObjectTargets().empty());
  EXPECT_TRUE(bucket.getInstantTargets().empty());
  EXPECT_TRUE(bucket.getInitializationPoses().empty());
  EXPECT_TRUE(bucket.getPlanes().empty());
  EXPECT_TRUE(isIdentity(bucket.getCameraPose()));
}

// A plugin reading the bucket in its finish update, as the plugin manager hands it on.
class BucketReadingPlugin : public sdk::Plugin {
 public:
  BucketReadingPlugin() : Plugin("reader") {}
  void finishUpdate(sdk::RecognizedTargetsBucket& bucket) override {
    // One count is stored per call, so the vector's length also shows how often the manager
    // called.
    planesSeen.push_back(bucket.getPlanes().size());
  }
  std::vector<size_t> planesSeen;
};

TEST(RecognizedTargetsBucketTest, PluginsReadTheBucketInTheirFinishUpdate) {
  PlatformTrackingInterface tracking;
  sdk::testing::TestPluginDelegate delegate;
  // The delegate is declared before the manager that points to it, so it is destroyed after it.
  PluginManagerInternal plugins(&delegate, 0);
  auto reader = std::make_shared<BucketReadingPlugin>();
  ASSERT_TRUE(plugins.registerPlugin(reader).succeeded());
  int storage = 0;
  sdk::Plane* plane = standIn<sdk::Plane>(storage);
  plugins.finishUpdate(tracking.getBucket());
  // The same address goes in three times and must be counted as 3, so planes keep duplicates. The
  // earlier finishUpdate met the fresh bucket and recorded 0.
  tracking.getBucket().beginUpdate().addPlanes({plane, plane, plane});
  plugins.finishUpdate(tracking.getBucket());
  EXPECT_EQ(reader->planesSeen, (std::vector<size_t>{0, 3}));
}

}  // namespace
}  // namespace zentavio::universal_sdk
