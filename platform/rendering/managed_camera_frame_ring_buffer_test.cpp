/*
 * Checks which frame a ring of five slots returns for a requested id, and how the bucket of a
 * render pass fixes those answers for the length of the pass. A table runs push sequences through
 * a fresh ring per row and pins down the slot rule, id modulo five, together with the cases that
 * empty slots. The tests after it hold frames across a clear, an overwrite and the end of a
 * delivery. The bucket tests rely on the same slot rule: they ask for id 2 before and after frame
 * 7 has taken its slot.
 */
#include "platform/rendering/managed_camera_frame_ring_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/rendering/renderable_camera_frame_bucket_internal.h"

namespace zentavio::platform {
namespace {

// Without pixels the frame has no planes and a width of 0, enough for tests that look at ids. With
// pixels the metadata width equals `size`, which the bucket tests read back to tell frames apart.
sdk::ManagedCameraFrame makeFrame(int id, unsigned char* pixels = nullptr, int size = 0) {
  std::vector<sdk::CameraFramePlane> planes;
  if (pixels != nullptr) planes.emplace_back(pixels, size, 1, size);
  sdk::CameraFrameMetadata metadata(60.0f, sdk::Size<int>(size, 1), sdk::CameraPosition::Back, 3,
                                    0);
  return sdk::ManagedCameraFrame(sdk::CameraFrame(id, 1000 * id, metadata, planes));
}

// Pushes the ids in order; returns the id `get(wanted)` yields, -1 for nothing.
int idAfter(const std::vector<int>& pushed, int wanted) {
  ManagedCameraFrameRingBuffer ring(5);
  for (int id : pushed) ring.push(makeFrame(id));
  std::shared_ptr<sdk::ManagedCameraFrame> frame = ring.get(wanted);
  // The -1 cannot be mistaken for a frame, since pushing a negative id ends the process.
  return frame ? frame->getFrameId() : -1;
}

// One row of the table: a `wanted` of -1 asks for the newest frame, an `expected` of -1 means the
// ring returns null.
struct RingCase {
  const char* name;
  std::vector<int> pushed;
  int wanted;
  int expected;
};

TEST(ManagedCameraFrameRingBufferTest, ReturnsTheFrameTheTrackingSideNames) {
  const std::vector<int> zeroToFour = {0, 1, 2, 3, 4};
  // Eight ids wrap the ring: 5, 6 and 7 replace 0, 1 and 2, so 3 to 7 remain.
  const std::vector<int> zeroToSeven = {0, 1, 2, 3, 4, 5, 6, 7};
  // Asking for 4 after 3, 4, 10 yields nothing although 10 belongs to slot 0, so the jump itself
  // must have emptied slot 4. Likewise slot 1 held frame 6 until the step back to 2.
  const RingCase cases[] = {
      {"empty ring", {}, -1, -1},
      {"empty ring, wanted id", {}, 3, -1},
      {"newest for -1", zeroToFour, -1, 4},
      {"an older kept frame, not the newest", zeroToFour, 1, 1},
      {"the oldest kept frame", zeroToSeven, 3, 3},
      {"slot 2 now holds frame 7", zeroToSeven, 2, 7},
      {"newer than the newest gives the newest", zeroToSeven, 9, 7},
      {"overwrite from slot 0", {0, 1, 2, 3, 4, 5}, 0, 5},
      {"a jump empties every slot", {3, 4, 10}, 4, -1},
      {"after a jump the new frame is kept", {3, 4, 10}, 10, 10},
      {"a restart from 0 keeps only the new frame", {0, 1, 2, 0}, -1, 0},
      {"a step back empties the older slots", {3, 4, 5, 6, 2}, 1, -1},
      {"a sequence may start anywhere", {100, 101, 102}, 101, 101},
  };
  for (const RingCase& c : cases) {
    EXPECT_EQ(idAfter(c.pushed, c.wanted), c.expected) << c.name;
  }
}

TEST(ManagedCameraFrameRingBufferTest, ClearEmptiesTheRingAndANewSequenceFollows) {
  ManagedCameraFrameRingBuffer ring(5);
  for (int id = 0; id < 3; ++id) ring.push(makeFrame(id));
  ring.clear();
  EXPECT_EQ(ring.get(-1), nullptr);
  EXPECT_EQ(ring.newestFrameId(), -1);
  ring.push(makeFrame(0));
  ASSERT_NE(ring.get(-1), nullptr);
  EXPECT_EQ(ring.get(-1)->getFrameId(), 0);
}

TEST(ManagedCameraFrameRingBufferTest, KeepsThePixelsBeyondTheDelivery) {
  ManagedCameraFrameRingBuffer ring(5);
  std::vector<unsigned char> delivered = {7, 8, 9};
  {
    sdk::ManagedCameraFrame frame = makeFrame(0, delivered.data(), 3);
    // The push precedes the copy, so the ring's frame has to share its data with the local one for
    // the bytes copied later to reach it.
    ring.push(frame);
    // The camera service copies the bytes of retained frames before the delivery ends.
    frame.lock();
    frame.copyRetainedData();
    frame.unlock();
  }
  // Assigning the same number of bytes reuses the vector's storage, so a frame still pointing
  // there would show zeros.
  delivered.assign({0, 0, 0});
  std::shared_ptr<sdk::ManagedCameraFrame> kept = ring.get(0);
  ASSERT_NE(kept, nullptr);
  const std::vector<sdk::CameraFramePlane> planes = kept->getPlanes();
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(std::vector<unsigned char>(planes[0].getData(), planes[0].getData() + 3),
            (std::vector<unsigned char>{7, 8, 9}));
}

TEST(ManagedCameraFrameRingBufferTest, AFrameHandedOutOutlivesItsSlot) {
  ManagedCameraFrameRingBuffer ring(5);
  ring.push(makeFrame(0));
  std::shared_ptr<sdk::ManagedCameraFrame> held = ring.get(0);
  // Ids 1 to 4 fill the free slots and 5 lands in slot 0; `held` keeps frame 0 alive through
  // shared ownership.
  for (int id = 1; id <= 5; ++id) ring.push(makeFrame(id));
  EXPECT_EQ(held->getFrameId(), 0);
  EXPECT_EQ(ring.get(0)->getFrameId(), 5);
}

TEST(ManagedCameraFrameRingBufferDeathTest, ANegativeFrameIdEndsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ManagedCameraFrameRingBuffer ring(5);
        ring.push(makeFrame(-1));
      },
      "negative");
}

TEST(RenderableCameraFrameBucketTest, HandsEveryModuleOfAPassTheSameFrameForAnId) {
  ManagedCameraFrameRingBuffer ring(5);
  std::vector<unsigned char> first = {1, 2};
  std::vector<unsigned char> second = {3, 4};
  for (int id = 0; id < 3; ++id) ring.push(makeFrame(id, first.data(), 2));
  RenderableCameraFrameBucketInternal bucket(&ring);
  int width = 0;
  bucket.getRenderableCameraFrame(
      2,
      [&](sdk::RenderableCameraFrame& frame) { width = frame.getMetadata().getFrameSize().width; },
      [](sdk::Error&) { FAIL() << "frame 2 is kept"; });
  EXPECT_EQ(width, 2);
  // The camera moves on and frame 7 replaces slot 2 between the two modules' passes.
  ring.push(makeFrame(3));
  // Ids 3 and 4 keep the sequence free of gaps, so slot 2 is overwritten by 7 rather than emptied
  // by a jump.
  ring.push(makeFrame(4));
  for (int id = 5; id <= 7; ++id) ring.push(makeFrame(id, second.data(), 1));
  bucket.getRenderableCameraFrame(
      2,
      [&](sdk::RenderableCameraFrame& frame) { width = frame.getMetadata().getFrameSize().width; },
      [](sdk::Error&) { FAIL() << "cached"; });
  EXPECT_EQ(width, 2);
  // A new pass sees the slot's new frame.
  RenderableCameraFrameBucketInternal nextPass(&ring);
  // The new bucket's cache is empty, so id 2 goes to the ring again and yields frame 7, of width
  // 1.
  nextPass.getRenderableCameraFrame(
      2,
      [&](sdk::RenderableCameraFrame& frame) { width = frame.getMetadata().getFrameSize().width; },
      [](sdk::Error&) { FAIL() << "slot 2 holds frame 7"; });
  EXPECT_EQ(width, 1);
}

TEST(RenderableCameraFrameBucketTest, AnIdTheRingCannotSupplyFailsWith10006) {
  const struct {
    const char* name;
    std::vector<int> pushed;
    int wanted;
  } cases[] = {
      {"empty ring", {}, 12},
      {"slot emptied by a jump", {3, 4, 10}, 4},
  };
  for (const auto& c : cases) {
    ManagedCameraFrameRingBuffer ring(5);
    for (int id : c.pushed) ring.push(makeFrame(id));
    RenderableCameraFrameBucketInternal bucket(&ring);
    int successes = 0;
    int failures = 0;
    bucket.getRenderableCameraFrame(
        c.wanted, [&](sdk::RenderableCameraFrame&) { ++successes; },
        [&](sdk::Error& error) {
          ++failures;
          EXPECT_EQ(error.getCode(), 10006) << c.name;
          EXPECT_EQ(error.getDomain(), "com.zentavio.plugin.rendering_plugin_module") << c.name;
          EXPECT_EQ(error.getMessage(),
                    "Unable to find renderable camera frame for the given id '" +
                        std::to_string(c.wanted) + "'.")
              << c.name;
        });
    // Both callbacks run before the call returns, so the counts are final here.
    EXPECT_EQ(successes, 0) << c.name;
    EXPECT_EQ(failures, 1) << c.name;
  }
}

}  // namespace
}  // namespace zentavio::platform
