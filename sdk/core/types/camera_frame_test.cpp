/*
 * Pins down how ManagedCameraFrame turns borrowed plane and depth memory into bytes it owns. A
 * frame starts out pointing at the caller's buffers; retainData() marks it for keeping, and the
 * bytes are copied no later than the first read of them or a copyRetainedData() call. Copies of a
 * managed frame share that storage, whichever copy triggers the work. Tests therefore overwrite or
 * free the source buffers after the copy and check that the old values can still be read. Frames
 * that were not retained, placeholders and moved-from frames give no planes.
 */
#include "sdk/core/types/camera_frame.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zentavio::sdk {
namespace {

// The planes point into the two vectors and copy nothing, so both vectors must outlive every read
// through the frame. The chroma size is passed separately from the vector so that a test can claim
// a size that does not match its bytes.
CameraFrame frameOver(const std::vector<unsigned char>& luma,
                      const std::vector<unsigned char>& chroma, int32_t chromaSize) {
  const CameraFrameMetadata metadata(60.0f, {4, 2}, CameraPosition::Back, 3, 0);
  return CameraFrame(7, 99, metadata,
                     {CameraFramePlane(luma.data(), static_cast<int32_t>(luma.size()), 1, 4),
                      CameraFramePlane(chroma.data(), chromaSize, 2, 4)});
}

TEST(ManagedCameraFrameTest, RetainedCopiesShareOneCopyOfTheBytes) {
  std::vector<unsigned char> luma = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<unsigned char> chroma = {9, 10, 11, 12};
  ManagedCameraFrame delivered(frameOver(luma, chroma, 4));
  delivered.retainData();
  ManagedCameraFrame kept = delivered;  // copy: shares storage
  // Reading the planes has to come before the buffer is overwritten below, since this read is the
  // latest point at which the bytes may be copied. Nothing earlier in this test asks for them.
  const std::vector<CameraFramePlane> planes = kept.getPlanes();
  luma.assign(luma.size(), 0);  // the platform reuses its buffer after the delivery
  ASSERT_EQ(planes.size(), 2u);
  // Assigning the same number of elements does not reallocate the vector, so luma.data() is still
  // the address that was delivered and the comparison is meaningful.
  EXPECT_NE(planes[0].getData(), luma.data());
  EXPECT_EQ(std::vector<unsigned char>(planes[0].getData(), planes[0].getData() + 8),
            (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(planes[1].getPixelStride(), 2);
  EXPECT_EQ(planes[1].getRowStride(), 4);
  // Every copy, before or after the bytes were copied, sees the same storage.
  EXPECT_EQ(delivered.getPlanes()[0].getData(), planes[0].getData());
  // Assignment onto a placeholder shares the storage too, and brings the frame id and timestamp
  // along.
  ManagedCameraFrame later;
  later = kept;
  EXPECT_EQ(later.getPlanes()[1].getData(), planes[1].getData());
  EXPECT_EQ(later.getFrameId(), 7);
  EXPECT_EQ(later.getTimestamp(), 99);
}

TEST(ManagedCameraFrameTest, UnretainedPlaceholderAndMovedFromFramesHaveNoPlanes) {
  std::vector<unsigned char> luma(8, 1);
  std::vector<unsigned char> chroma(4, 2);
  ManagedCameraFrame unretained(frameOver(luma, chroma, 4));
  // Without retainData() the plane list is empty, although the frame holds a real delivery and so
  // is no placeholder.
  EXPECT_TRUE(unretained.getPlanes().empty());
  EXPECT_FALSE(unretained.isPlaceholder());

  ManagedCameraFrame placeholder;
  EXPECT_TRUE(placeholder.isPlaceholder());
  EXPECT_TRUE(placeholder.getPlanes().empty());
  placeholder.lock();  // harmless without a mutex
  placeholder.unlock();

  ManagedCameraFrame source(frameOver(luma, chroma, 4));
  source.retainData();
  ManagedCameraFrame target(frameOver(luma, chroma, 4));
  // The target already holds a frame of its own that was never retained and would give no planes.
  // Finding two afterwards shows that the retained state moved over with the frame.
  target = std::move(source);
  EXPECT_EQ(target.getPlanes().size(), 2u);
  EXPECT_TRUE(source.isPlaceholder());  // NOLINT(bugprone-use-after-move): moved-from state
  EXPECT_TRUE(source.getPlanes().empty());
  ManagedCameraFrame constructed(std::move(target));
  EXPECT_EQ(constructed.getPlanes().size(), 2u);
}

// A plane that has no usable bytes keeps its position in the list but comes back with a null
// pointer and size 0, so plane indices stay valid for the reader. The good plane beside it is
// still copied in full.
TEST(ManagedCameraFrameTest, PlanesWithoutBytesCopyAsEmpty) {
  struct Case {
    const char* name;
    bool nullData;
    int32_t dataSize;
  };
  const Case cases[] = {
      {"negative size", false, -5}, {"zero size", false, 0}, {"null data", true, 4}};
  for (const Case& c : cases) {
    std::vector<unsigned char> luma(8, 1);
    std::vector<unsigned char> chroma(4, 2);
    CameraFrame frame = frameOver(luma, chroma, c.dataSize);
    // Null data is paired with a positive size of 4, so the size alone cannot reveal that there is
    // nothing to copy.
    if (c.nullData) frame.planes[1] = CameraFramePlane(nullptr, c.dataSize, 2, 4);
    ManagedCameraFrame managed(frame);
    managed.retainData();
    const std::vector<CameraFramePlane> planes = managed.getPlanes();
    ASSERT_EQ(planes.size(), 2u) << c.name;
    EXPECT_EQ(planes[0].getDataSize(), 8) << c.name;
    EXPECT_EQ(planes[1].getData(), nullptr) << c.name;
    EXPECT_EQ(planes[1].getDataSize(), 0) << c.name;
  }
}

// A consumer handed the delivery by const reference retains the delivered frame itself, so the
// camera service's copy step on its own object copies the bytes; afterwards the platform memory
// is gone and nothing reads it again. Depth bytes come back as the frame's own copy.
TEST(ManagedCameraFrameTest, RetainedThroughAConstFrameAndCopiedOnceWithDepth) {
  // The buffers live on the heap behind unique_ptr so that the test can free them midway; any
  // later read of the delivered memory would then be a use after free.
  auto luma = std::make_unique<std::vector<unsigned char>>(8, 5);
  auto chroma = std::make_unique<std::vector<unsigned char>>(4, 6);
  auto depth = std::make_unique<std::vector<float>>(std::vector<float>{1.5f, 2.5f});
  CameraFrame delivered = frameOver(*luma, *chroma, 4);
  delivered.depthData = depth->data();
  delivered.depthInfo = CameraFrameDepthInfo({2, 1}, 8, 0);
  std::vector<ManagedCameraFrame> frames{ManagedCameraFrame(delivered)};
  const std::vector<ManagedCameraFrame>& view = frames;
  view[0].retainData();
  // This copy is taken before the bytes are copied, so it can see them only through storage shared
  // with frames[0].
  const ManagedCameraFrame kept = view[0];
  // The explicit copy step runs between lock() and unlock() on the frame, and has to finish before
  // the buffers are released below.
  frames[0].lock();
  frames[0].copyRetainedData();
  frames[0].unlock();
  luma.reset();
  chroma.reset();
  depth.reset();
  ManagedCameraFrame reader = kept;
  ASSERT_EQ(reader.getPlanes().size(), 2u);
  EXPECT_EQ(reader.getPlanes()[0].getData()[7], 5);
  const float* copiedDepth = reader.getRetainedDepthData();
  ASSERT_NE(copiedDepth, nullptr);
  EXPECT_FLOAT_EQ(copiedDepth[1], 2.5f);
  EXPECT_EQ(reader.getRetainedDepthAuxiliaryData(), nullptr);
  // Only the pointer values are compared here; the memory behind them has been freed and must not
  // be dereferenced.
  EXPECT_EQ(reader.getDepthData(), delivered.depthData);  // the delivered pointer, now stale

  // A frame without planes but with depth copies its depth once, not on every call.
  std::vector<float> depthOnly{3.0f};
  CameraFrame planeless(8, 100, CameraFrameMetadata(60.0f, {1, 1}, CameraPosition::Back, 2, 0), {});
  planeless.depthData = depthOnly.data();
  planeless.depthInfo = CameraFrameDepthInfo({1, 1}, 4, 0);
  ManagedCameraFrame managed(planeless);
  managed.retainData();
  // The first read fixes the copy. Changing the source to -1 afterwards must alter neither the
  // returned address nor the value 3, which a second copy would do.
  const float* first = managed.getRetainedDepthData();
  depthOnly[0] = -1.0f;
  EXPECT_EQ(managed.getRetainedDepthData(), first);
  EXPECT_FLOAT_EQ(*managed.getRetainedDepthData(), 3.0f);
  ManagedCameraFrame unretained(planeless);
  EXPECT_EQ(unretained.getRetainedDepthData(), nullptr);
}

}  // namespace
}  // namespace zentavio::sdk
