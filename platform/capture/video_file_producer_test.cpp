#include "platform/capture/video_file_producer.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include <sys/stat.h>

#include "common/heap_allocation_test_support.h"
#include "platform/capture/video_file_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace video_file_producer_test;

std::vector<uint8_t> produceFrame(VideoFileProducer& producer, int64_t index,
                                  ProducedFrame* described = nullptr) {
  const SourceFormat format = producer.format();
  std::vector<uint8_t> nv12(nv12ByteSize(format.width, format.height));
  ProducedFrame frame;
  producer.produce(index, nv12.data(), frame);
  if (described != nullptr) *described = frame;
  return nv12;
}

TEST(TestVideoWriterTest, NFramesDecodeToNFramesForEachCodec) {
  TemporaryFolder folder;
  struct Case {
    const char* name;
    TestVideoCodec codec;
  };
  // H.264 with B-frames: decode order differs from presentation order, which numbers the
  // frames. Left out where this libavcodec has no H.264 encoder.
  const Case cases[] = {{"a.mkv", TestVideoCodec::Ffv1},
                        {"b.avi", TestVideoCodec::Ffv1},
                        {"c.mp4", TestVideoCodec::Mpeg4},
                        {"d.avi", TestVideoCodec::Mpeg4},
                        {"e.mp4", TestVideoCodec::H264}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<RgbImage> frames = patterns(17, 64, 48);
    if (c.codec == TestVideoCodec::H264 &&
        !TestVideoWriter::open(folder.file("probe.mp4"), 64, 48, 25, 1, c.codec, nullptr)) {
      continue;
    }
    writeVideo(folder.file(c.name), frames, c.codec);
    auto producer = make(folder.file(c.name));
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(producer->frameCount(), 17);
    EXPECT_EQ(producer->format(), nv12Format(64, 48, 25));
    ASSERT_TRUE(producer->prepare(64, 48));
    for (int64_t k = 0; k < 17; ++k) {
      ProducedFrame frame;
      const std::vector<uint8_t> luma = lumaOf(produceFrame(*producer, k, &frame), 64, 48);
      ASSERT_TRUE(frame.readable) << k << (frame.failure ? frame.failure->message : "");
      // Lossy MPEG-4 stays close to the source; FFV1 is exact.
      const std::vector<uint8_t> expected = lumaOf(frames[k], 64, 48);
      double error = 0;
      for (std::size_t i = 0; i < luma.size(); ++i) error += std::abs(luma[i] - expected[i]);
      error /= static_cast<double>(luma.size());
      if (c.codec == TestVideoCodec::Ffv1) {
        EXPECT_EQ(luma, expected) << k;
      } else {
        EXPECT_LT(error, 4.0) << k;
      }
    }
    // Past the last packet there is no frame.
    ProducedFrame beyond;
    produceFrame(*producer, 17, &beyond);
    EXPECT_FALSE(beyond.readable);
  }
}

// Packets that do not decode (the start of many phone recordings): the frames are those that
// decode, numbered from 0 in order, none of them a failure; the damaged packets are named in
// one warning on the first frame, and not again when the replay loops.
TEST(VideoFileProducerTest, PacketsThatDoNotDecodeCostNoIndexAndWarnOnce) {
  struct Case {
    const char* name;
    std::set<int> damaged;  // packets, in the order written
  };
  // A zeroed FFV1 packet reads as a frame that needs the key frame before it: it does not
  // decode while no packet before it did.
  const Case cases[] = {{"first", {0}}, {"first two", {0, 1}}, {"first three", {0, 1, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    const std::string path = folder.file("damaged.mkv");
    const std::vector<RgbImage> frames = patterns(10, 32, 24);
    std::string reason;
    auto writer = TestVideoWriter::open(path, 32, 24, 25, 1, TestVideoCodec::Ffv1, &reason);
    ASSERT_NE(writer, nullptr) << reason;
    std::vector<const RgbImage*> decodable;
    for (int k = 0; k < 10; ++k) {
      if (c.damaged.count(k) != 0) {
        writer->damageNextPacket();
      } else {
        decodable.push_back(&frames[k]);
      }
      ASSERT_TRUE(writer->write(frames[k].pixels.data(), 32 * 3, &reason)) << reason;
    }
    ASSERT_TRUE(writer->close(&reason)) << reason;

    auto producer = make(path);
    ASSERT_NE(producer, nullptr);
    ASSERT_EQ(producer->frameCount(), static_cast<int64_t>(decodable.size()));
    ASSERT_TRUE(producer->prepare(32, 24));
    std::size_t warned = 0;
    for (int loop = 0; loop < 2; ++loop) {
      for (int64_t k = 0; k < static_cast<int64_t>(decodable.size()); ++k) {
        ProducedFrame frame;
        const std::vector<uint8_t> luma = lumaOf(produceFrame(*producer, k, &frame), 32, 24);
        ASSERT_TRUE(frame.readable) << k;
        EXPECT_FALSE(frame.failure.has_value()) << k << ": " << frame.failure->message;
        EXPECT_EQ(luma, lumaOf(*decodable[k], 32, 24)) << k;
        if (!frame.warning) continue;
        EXPECT_TRUE(loop == 0 && k == 0) << loop << " " << k << ": " << *frame.warning;
        EXPECT_NE(frame.warning->find(path), std::string::npos) << *frame.warning;
        for (std::size_t at = 0; (at = frame.warning->find("skipped packet", at)) != std::string::npos;
             ++at) {
          ++warned;
        }
      }
    }
    EXPECT_EQ(warned, c.damaged.size());
  }
}

TEST(VideoFileProducerTest, SizesRateAndLimits) {
  TemporaryFolder folder;
  // Odd sides round down to even; the last column and row are dropped, not resampled.
  const std::vector<RgbImage> odd = patterns(3, 641, 481);
  writeVideo(folder.file("odd.mkv"), odd, TestVideoCodec::Ffv1, 30000, 1001);
  auto producer = make(folder.file("odd.mkv"), 60.0);
  ASSERT_NE(producer, nullptr);
  EXPECT_EQ(producer->format(), nv12Format(640, 480, 30000, 1001));
  ASSERT_TRUE(producer->prepare(640, 480));
  ProducedFrame frame;
  EXPECT_EQ(lumaOf(produceFrame(*producer, 1, &frame), 640, 480), lumaOf(odd[1], 640, 480));
  ASSERT_TRUE(frame.intrinsics.has_value());
  EXPECT_FLOAT_EQ(frame.intrinsics->cx, 320.0f);
  EXPECT_FLOAT_EQ(frame.intrinsics->fx, static_cast<float>(320.0 / std::tan(M_PI / 6)));
  CaptureDeviceDescription device = describeVideoFileDevice("v", "Video", producer);
  EXPECT_EQ(device.focalLength35mm, 31u);
  EXPECT_EQ(device.sources.at(0).formats, std::vector<SourceFormat>{producer->format()});

  // A file declaring a side above the engine's limit lists no format.
  writeVideo(folder.file("wide.mkv"), patterns(1, 16386, 2), TestVideoCodec::Ffv1);
  std::string reason;
  EXPECT_EQ(VideoFileProducer::create({folder.file("wide.mkv"), {}}, &reason), nullptr);
  EXPECT_NE(reason.find("beyond the image limits"), std::string::npos) << reason;

  struct Refused {
    std::string path;
    const char* reasonPart;
  };
  std::ofstream(folder.file("text.mkv")) << "not a video at all";
  const Refused refused[] = {{folder.file("missing.mkv"), "cannot open"},
                             {folder.file("text.mkv"), "text.mkv"},
                             {folder.file(""), "cannot open"}};
  for (const Refused& r : refused) {
    EXPECT_EQ(VideoFileProducer::create({r.path, {}}, &reason), nullptr) << r.path;
    EXPECT_NE(reason.find(r.reasonPart), std::string::npos) << reason;
  }
}

// Hostile locations: the camera reads local regular files only, through demuxers that open
// no other file; each refusal says why, at the cost of a few MB at most.
TEST(VideoFileProducerTest, HostileLocationsAreRefusedAtCreation) {
  TemporaryFolder folder;
  writeVideo(folder.file("clip.mkv"), patterns(3, 32, 24), TestVideoCodec::Ffv1);
  ASSERT_NE(make(folder.file("clip.mkv")), nullptr);
  // A playlist and a concatenation list naming the good clip beside them.
  std::ofstream(folder.file("list.m3u8"))
      << "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nclip.mkv\n#EXT-X-ENDLIST\n";
  std::ofstream(folder.file("list.ffconcat")) << "ffconcat version 1.0\nfile clip.mkv\n";
  std::ofstream(folder.file("frames.txt")) << "file 'clip.mkv'\n";
  ASSERT_EQ(mkfifo(folder.file("fifo.mkv").c_str(), 0600), 0);
  fs::create_directories(folder.file("folder.mkv"));
  // MPEG-4 frames whose picture start codes are all gone: the file opens, but no frame
  // decodes.
  writeVideo(folder.file("blank.avi"), patterns(3, 32, 24), TestVideoCodec::Mpeg4);
  {
    std::ifstream in(folder.file("blank.avi"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string startCode("\x00\x00\x01\xB6", 4);
    for (std::size_t at = bytes.find(startCode); at != std::string::npos;
         at = bytes.find(startCode, at)) {
      bytes.replace(at, 4, std::string(4, '\0'));
    }
    std::ofstream(folder.file("blank.avi"), std::ios::binary | std::ios::trunc) << bytes;
  }
  struct Case {
    std::string location;
    const char* reasonPart;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/clip.mkv", "does not exist"},
      {"https://127.0.0.1:9/clip.mkv", "does not exist"},
      {"pipe:0", "does not exist"},
      {"file:" + folder.file("clip.mkv"), "does not exist"},
      {folder.file("fifo.mkv"), "is not a regular file"},
      {folder.file("folder.mkv"), "is a directory"},
      {folder.file("list.m3u8"), "cannot open the video"},
      {folder.file("list.ffconcat"), "cannot open the video"},
      {folder.file("frames.txt"), "cannot open the video"},
      {folder.file("blank.avi"), "holds no frame that decodes"},
  };
  ASSERT_TRUE(heap_allocation_test::installCounter());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    std::string reason;
    heap_allocation_test::AllocationScope scope;
    EXPECT_EQ(VideoFileProducer::create({c.location, {}}, &reason), nullptr);
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
    // The peak where the allocator knows it, else every byte allocated.
    EXPECT_LT(heap_allocation_test::kPeakKnown ? scope.peakBytes() : scope.bytes(), 8u << 20);
  }
}

// A few KB of video whose container declares frames far larger than the pictures it holds
// (FFV1 takes its picture size from the container): refused from the header when beyond a
// camera frame's limits, before a decoder allocates one picture; within them, answered at the
// cost of its pictures. One declaring 8192 x 8192 once cost hundreds of MB before it was
// refused.
TEST(VideoFileProducerTest, HostileFilesAreAnsweredWithinAMemoryBound) {
  ASSERT_TRUE(heap_allocation_test::installCounter());
  TemporaryFolder folder;
  const std::string source = folder.file("source.mkv");
  writeVideo(source, patterns(3, 256, 256), TestVideoCodec::Ffv1);
  std::string bytes;
  {
    std::ifstream in(source, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Matroska's PixelWidth (0xB0) and PixelHeight (0xBA) elements, two bytes long at 256.
  const std::size_t widthAt = bytes.find(std::string("\xB0\x82\x01\x00", 4));
  const std::size_t heightAt = bytes.find(std::string("\xBA\x82\x01\x00", 4));
  ASSERT_NE(widthAt, std::string::npos);
  ASSERT_NE(heightAt, std::string::npos);
  struct Case {
    const char* name;
    int width;
    int height;
    bool accepted;
    unsigned long long maxBytes;  // the peak of live bytes while creating and producing
  };
  const Case cases[] = {
      {"the engine's image limit", 8192, 8192, false, 8 << 20},
      {"wider than a camera frame", 8194, 256, false, 8 << 20},
      {"a pixel beyond a camera frame", 4098, 2048, false, 8 << 20},
      {"a camera frame's pixel limit", 4096, 2048, true, 64 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patched = bytes;
    patched[widthAt + 2] = static_cast<char>(c.width >> 8);
    patched[widthAt + 3] = static_cast<char>(c.width);
    patched[heightAt + 2] = static_cast<char>(c.height >> 8);
    patched[heightAt + 3] = static_cast<char>(c.height);
    const std::string path = folder.file("patched.mkv");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << patched;
    std::string reason;
    bool created = false;
    unsigned long long peak = 0;
    {
      heap_allocation_test::AllocationScope scope;
      auto producer = VideoFileProducer::create({path, {}}, &reason);
      created = producer != nullptr;
      if (producer) {
        ASSERT_TRUE(producer->prepare(64, 48));
        std::vector<uint8_t> nv12(nv12ByteSize(64, 48));
        ProducedFrame frame;
        producer->produce(0, nv12.data(), frame);
      }
      peak = heap_allocation_test::kPeakKnown ? scope.peakBytes() : scope.bytes();
    }
    EXPECT_EQ(created, c.accepted) << reason;
    if (!c.accepted) {
      EXPECT_NE(reason.find("beyond the image limits"), std::string::npos) << reason;
    }
    EXPECT_LT(peak, c.maxBytes) << peak;
  }
}

TEST(VideoFileProducerTest, SkippedFramesAndLoopsFindTheRightFrame) {
  TemporaryFolder folder;
  const std::vector<RgbImage> frames = patterns(10, 32, 24);
  writeVideo(folder.file("seek.mkv"), frames, TestVideoCodec::Ffv1);
  auto producer = make(folder.file("seek.mkv"));
  ASSERT_NE(producer, nullptr);
  ASSERT_TRUE(producer->prepare(32, 24));
  for (int64_t index : {0, 3, 4, 9, 1, 1, 2, 8, 0}) {
    ProducedFrame frame;
    EXPECT_EQ(lumaOf(produceFrame(*producer, index, &frame), 32, 24), lumaOf(frames[index], 32, 24))
        << index;
    EXPECT_TRUE(frame.readable);
  }
}

class VideoCameraChoiceTest : public CaptureFixture {
 protected:
  void TearDown() override {
    CaptureFixture::TearDown();
    ::unsetenv("VELMAR_CAMERA");
    CaptureDevices::rearmEnvironment();
  }
};

TEST_F(VideoCameraChoiceTest, TheVideoKindWithTheLibraryLinked) {
  TemporaryFolder folder;
  const std::string path = folder.file("clip.avi");
  writeVideo(path, patterns(4, 48, 32), TestVideoCodec::Mpeg4, 15, 1);
  struct Case {
    std::string value;
    bool device;
    bool loop;
    const char* messagePart;
  };
  const Case cases[] = {
      {"video:" + path, true, false, ""},
      {"video:" + path + ";loop;fov=70", true, true, ""},
      {"video:" + path + ";fps=30", false, false, "unknown option fps"},
      {"video:" + path + ";fov=200", false, false, "fov"},
      {"video:" + folder.file("none.avi"), false, false, "none.avi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("VELMAR_CAMERA", c.value.c_str(), 1);
    CaptureDevices::rearmEnvironment();
    ::testing::internal::CaptureStderr();
    const auto devices = CaptureDevices::findAll().getResults();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(devices.size(), c.device ? 1u : 0u);
    if (c.device) {
      const CaptureDeviceDescription& description = CaptureDevices::find(devices[0].id)->description();
      EXPECT_EQ(description.sources.at(0).formats, std::vector<SourceFormat>{nv12Format(48, 32, 15)});
      EXPECT_EQ(description.loop, c.loop);
      EXPECT_EQ(description.panel, Panel::Back);
      EXPECT_EQ(description.pace, Pace::RealTime);
      EXPECT_EQ(errors.find("VELMAR_CAMERA"), std::string::npos) << errors;
    } else {
      EXPECT_NE(errors.find("VELMAR_CAMERA: "), std::string::npos) << errors;
      EXPECT_NE(errors.find(c.messagePart), std::string::npos) << errors;
    }
    CaptureDevices::removeAll();
  }
}

}  // namespace
}  // namespace zentavio::platform::host
