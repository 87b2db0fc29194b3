/*
 * Checks how a folder of images becomes a sequence of NV12 frames: which files are listed and in
 * what order, which folders and options are refused, and what happens to images that differ in
 * size or cannot be read. The tests write images into a temporary folder, create a producer over
 * it, prepare it for a frame size and then produce frames by index. The expected bytes come from
 * converting the same generated pattern directly, so an exact match shows that decoding and
 * conversion changed nothing. Handcrafted PNG and JPEG headers stand in for huge pictures without
 * the cost of storing them.
 */
#include "platform/capture/image_sequence_producer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include "common/heap_allocation_test_support.h"
#include "platform/capture/image_sequence_producer_test_support.h"

namespace zentavio::platform::host {
namespace {

using namespace image_sequence_producer_test;

// Produces one frame into a fresh buffer of exactly the NV12 size and returns its bytes. The
// producer must already be prepared for the same width and height, as the buffer is sized from the
// arguments alone. The index counts from zero in listing order; pass `described` to see
// readability, failure and intrinsics as well.
std::vector<uint8_t> produceFrame(ImageSequenceProducer& producer, int64_t index, int width,
                                  int height, ProducedFrame* described = nullptr) {
  std::vector<uint8_t> nv12(nv12ByteSize(width, height));
  ProducedFrame frame;
  producer.produce(index, nv12.data(), frame);
  if (described != nullptr) *described = frame;
  return nv12;
}

TEST(NaturalNameOrderTest, DigitRunsCompareAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Equal numbers fall back on their leading zeros: f1 sorts before f01, and f007 does not sort
  // before f7. The 20 and 21 digit runs exceed 64 bits, so a comparison that parsed them into an
  // integer would overflow. In x2y against x10a the numbers decide before the letters after them
  // are reached, and B before a shows that case is not folded.
  const Case cases[] = {
      {"frame_2.png", "frame_10.png", true},   {"frame_10.png", "frame_2.png", false},
      {"frame_9", "frame_9", false},           {"a", "b", true},
      {"frame", "frame_1", true},              {"f1_2", "f1_10", true},
      {"f01", "f1", false},                    {"f1", "f01", true},
      {"f007.png", "f7.png", false},           {"f99999999999999999999", "f100000000000000000000", true},
      {"B.png", "a.png", true},                {"x2y", "x10a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(naturalNameLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(ImageSequenceProducerTest, FolderInNaturalOrderWithOtherFilesIgnored) {
  TemporaryFolder folder;
  // All four files hold PNG data, whatever their extension. Upper-case extensions count, and only
  // the last extension matters: frame_1.jpg.png is listed while frame_0.png.bak is not.
  const char* names[] = {"frame_10.png", "frame_2.PNG", "frame_1.jpg.png", "frame_3.JPEG"};
  for (const char* name : names) writePng(pattern(8, 6, 1), folder.file(name));
  writeText(folder.file("notes.txt"), "not an image");
  writeText(folder.file("frame_0.png.bak"), "not an image either");
  fs::create_directories(folder.file("frame_4.png"));  // a folder named like an image
  auto producer = make(folder.path(), 12.5, 60.0);
  ASSERT_NE(producer, nullptr);
  std::vector<std::string> listed;
  for (const std::string& path : producer->files()) listed.push_back(fs::path(path).filename());
  EXPECT_EQ(listed, (std::vector<std::string>{"frame_1.jpg.png", "frame_2.PNG", "frame_3.JPEG",
                                               "frame_10.png"}));
  EXPECT_EQ(producer->frameCount(), 4);
  // The rate of 12.5 frames per second has to come out as the exact fraction 25/2.
  EXPECT_EQ(producer->format(), (SourceFormat{8, 6, 25, 2, kNv12Subtype}));

  CaptureDeviceDescription device = describeImageSequenceDevice("seq", "Sequence", producer);
  // A 60 degree horizontal view on a 36 mm wide film frame gives 18 / tan(30 degrees) = 31.18,
  // listed as 31.
  EXPECT_EQ(device.focalLength35mm, 31u);
  EXPECT_EQ(device.sources.at(0).formats, (std::vector<SourceFormat>{producer->format()}));
  ASSERT_TRUE(producer->prepare(8, 6));
  ProducedFrame frame;
  produceFrame(*producer, 0, 8, 6, &frame);
  ASSERT_TRUE(frame.intrinsics.has_value());
  // The focal length in pixels is half the width over the tangent of half the view: 4 / tan(30
  // degrees), about 6.93. The principal point lies at half the width.
  EXPECT_FLOAT_EQ(frame.intrinsics->fx, static_cast<float>(4.0 / std::tan(M_PI / 6)));
  EXPECT_FLOAT_EQ(frame.intrinsics->cx, 4.0f);
}

TEST(ImageSequenceProducerTest, RefusedFoldersAndOptions) {
  TemporaryFolder empty;
  TemporaryFolder textOnly;
  writeText(textOnly.file("a.txt"), "x");
  // The readable second image does not rescue this folder: the first one in order sets the format,
  // so it has to be readable.
  TemporaryFolder badFirst;
  writeText(badFirst.file("a1.png"), "not a png");
  writePng(pattern(8, 6, 1), badFirst.file("a2.png"));
  TemporaryFolder good;
  writePng(pattern(8, 6, 1), good.file("a.png"));
  struct Case {
    ImageSequenceOptions options;
    const char* reasonPart;
  };
  // Each case breaks one thing, and the reason must contain words particular to it. A missing
  // folder and a folder without images are told apart, and the unreadable first image is named.
  const Case cases[] = {
      {{empty.path() + "/missing", 30.0, {}}, "cannot list"},
      {{empty.path(), 30.0, {}}, "holds no"},
      {{textOnly.path(), 30.0, {}}, "holds no"},
      {{badFirst.path(), 30.0, {}}, "a1.png"},
      {{good.path(), 0.0, {}}, "frame rate"},
      {{good.path(), 30.0, 180.0}, "field of view"},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(ImageSequenceProducer::create(c.options, &reason), nullptr) << c.reasonPart;
    EXPECT_NE(reason.find(c.reasonPart), std::string::npos) << reason;
  }
}

TEST(ImageSequenceProducerTest, MixedSizesAreScaledToTheFirstImagesEvenSize) {
  TemporaryFolder folder;
  const RgbImage first = pattern(33, 25, 1);  // lists 32 x 24
  writePng(first, folder.file("a1.png"));
  writePng(pattern(64, 48, 2), folder.file("a2.png"));
  writePng(pattern(16, 12, 3), folder.file("a3.png"));
  writePng(pattern(32, 24, 4), folder.file("a4.png"));
  auto producer = make(folder.path());
  ASSERT_NE(producer, nullptr);
  EXPECT_EQ(producer->format().width, 32);
  EXPECT_EQ(producer->format().height, 24);
  ASSERT_TRUE(producer->prepare(32, 24));
  // The odd first image is cropped, not resampled.
  EXPECT_EQ(produceFrame(*producer, 0, 32, 24), nv12Of(first));
  // This image already has the listed size, so its bytes must match exactly, even after images of
  // other sizes in the listing.
  EXPECT_EQ(produceFrame(*producer, 3, 32, 24), nv12Of(pattern(32, 24, 4)));
  for (int64_t index : {1, 2}) {
    ProducedFrame frame;
    const std::vector<uint8_t> nv12 = produceFrame(*producer, index, 32, 24, &frame);
    EXPECT_TRUE(frame.readable);
    EXPECT_FALSE(frame.failure.has_value());
    // Scaled, the picture keeps its mean brightness roughly.
    RgbImage original = pattern(index == 1 ? 64 : 16, index == 1 ? 48 : 12, index + 1);
    const std::vector<uint8_t> unscaled = nv12Of(original);
    const auto mean = [](const std::vector<uint8_t>& bytes, std::size_t count) {
      double sum = 0;
      for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
      return sum / static_cast<double>(count);
    };
    // Only luma is averaged. It fills the first two thirds of an NV12 buffer: 64 x 48 takes 4608
    // bytes, of which 3072 are luma. The wide tolerance leaves the scaling filter open.
    EXPECT_NEAR(mean(nv12, 32 * 24), mean(unscaled, unscaled.size() * 2 / 3), 12.0) << index;
  }
}

// The bytes of a PNG that declares a width x height picture and holds no pixel data: what
// the header check reads, at a few dozen bytes.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  // The casts keep the low byte of each shifted value, so 8192 becomes the bytes 00 00 20 00.
  const auto bigEndian = [](uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  // The CRC-32 that PNG chunks carry, computed bit by bit. The factor 0u - (c & 1u) is all ones
  // when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
  const auto crc = [](const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (const char byte : bytes) {
      c ^= static_cast<uint8_t>(byte);
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  // A chunk's length counts its data alone, while its checksum covers the type and the data.
  const auto chunk = [&](const std::string& type, const std::string& data) {
    return bigEndian(static_cast<uint32_t>(data.size())) + type + data + bigEndian(crc(type + data));
  };
  // The explicit length of 5 keeps the zero bytes; without it the string would end after its first
  // two.
  const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x02\0\0\0", 5);
  // An empty zlib stream as the only pixel data: the header pass stops before it.
  const std::string pixels("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", pixels) +
         chunk("IEND", "");
}

// The bytes of a JPEG whose frame header declares width x height, with no scan.
std::string jpegHeaderOnly(uint16_t width, uint16_t height) {
  // JPEG stores the height before the width, both with the high byte first. The literals contain
  // zero bytes, so their lengths are given explicitly.
  std::string bytes("\xFF\xD8\xFF\xC0\x00\x11\x08", 7);
  bytes += {static_cast<char>(height >> 8), static_cast<char>(height),
            static_cast<char>(width >> 8), static_cast<char>(width), '\x03'};
  bytes += std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01\xFF\xD9", 11);
  return bytes;
}

// Images far larger than the sequence's frames are refused from their headers, costing their
// frame only; images a few times larger are still scaled. A first image beyond a camera
// frame's limits refuses the folder.
TEST(ImageSequenceProducerTest, ImagesFarLargerThanTheFrameCostTheirFrameOnly) {
  // The allocation bound further down means something only while the counter is in place, so the
  // test stops here if it cannot be installed.
  ASSERT_TRUE(heap_allocation_test::installCounter());
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;  // the second image, "a2"
    bool readable;
  };
  // Frames are 64 x 48, so four frames are 256 x 192. The 261 x 20 image breaks the width limit
  // alone and the 20 x 197 one the height limit alone; 256 x 192 lies exactly on both and must
  // still be accepted. The writers receive a path without its extension and add their own.
  const Case cases[] = {
      {"8192 x 8192 PNG", [](const std::string& p) { writeText(p + ".png", pngHeaderOnly(8192, 8192)); },
       false},
      {"8192 x 8192 JPEG", [](const std::string& p) { writeText(p + ".jpg", jpegHeaderOnly(8192, 8192)); },
       false},
      {"wider than four frames", [](const std::string& p) { writePng(pattern(261, 20, 2), p + ".png"); },
       false},
      {"taller than four frames", [](const std::string& p) { writePng(pattern(20, 197, 2), p + ".png"); },
       false},
      {"four frames wide and tall", [](const std::string& p) { writePng(pattern(256, 192, 2), p + ".png"); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    writePng(pattern(64, 48, 1), folder.file("a1.png"));
    c.write(folder.file("a2"));
    writePng(pattern(64, 48, 3), folder.file("a3.png"));
    auto producer = make(folder.path());
    ASSERT_NE(producer, nullptr);
    // The second image is listed even when it is unreadable: its problem must surface when its
    // frame is produced, not when the folder is opened.
    ASSERT_EQ(producer->files().size(), 3u);
    ASSERT_TRUE(producer->prepare(64, 48));
    ProducedFrame frame;
    unsigned long long allocated = 0;
    {
      heap_allocation_test::AllocationScope scope;
      // The scope also counts the output buffer that produceFrame allocates, 4608 bytes here,
      // which is negligible against the 4 MiB bound.
      produceFrame(*producer, 1, 64, 48, &frame);
      allocated = scope.bytes();
    }
    EXPECT_EQ(frame.readable, c.readable);
    EXPECT_EQ(frame.failure.has_value(), !c.readable);
    // Every byte allocated counts (a bound on the peak): a refused image costs its header, not
    // its pixels (an 8192 x 8192 one cost over 600 MB once).
    if (!c.readable) {
      EXPECT_LT(allocated, 4ull << 20);
    }
    ProducedFrame next;
    EXPECT_EQ(produceFrame(*producer, 2, 64, 48, &next), nv12Of(pattern(64, 48, 3)));
    EXPECT_TRUE(next.readable);
  }

  // A whole first image one pixel beyond a camera frame's pixel limit, well within the
  // engine's: decodable, and refused all the same.
  const int side = static_cast<int>(std::sqrt(static_cast<double>(ImageSequenceProducer::kMaxCameraFramePixels))) + 1;
  std::string beyondFrame;
  {
    // The file's bytes are kept in memory, so the scratch folder can go at the end of this block.
    TemporaryFolder scratch;
    writePng(pattern(side, side, 4), scratch.file("big.png"));
    std::ifstream in(scratch.file("big.png"), std::ios::binary);
    beyondFrame.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Oversized pictures of both formats, a strip two pixels high that is aimed at the side limit
  // rather than the area, and the complete image from above. Every one is the only file in its
  // folder and therefore the first image.
  for (const auto& [name, bytes] :
       {std::pair{"a.png", pngHeaderOnly(8192, 8192)}, std::pair{"a.jpg", jpegHeaderOnly(8192, 8192)},
        std::pair{"a.png", pngHeaderOnly(ImageSequenceProducer::kMaxCameraFrameSide + 2, 2)},
        std::pair{"a.png", beyondFrame}}) {
    SCOPED_TRACE(name);
    TemporaryFolder folder;
    writeText(folder.file(name), bytes);
    std::string reason;
    EXPECT_EQ(ImageSequenceProducer::create({folder.path(), 30.0, std::nullopt}, &reason), nullptr);
    EXPECT_NE(reason.find("cannot read the first image"), std::string::npos) << reason;
  }
}

// A frame whose file cannot be read fails with the unreadable-frame code and a message that
// names the file and why; the next frame is unaffected. Before, every cause read the same.
TEST(ImageSequenceProducerTest, UnreadableImagesNameTheirCause) {
  std::string cutPng;
  {
    TemporaryFolder scratch;
    writePng(pattern(64, 48, 2), scratch.file("whole.png"));
    std::ifstream in(scratch.file("whole.png"), std::ios::binary);
    cutPng.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Half the file keeps the header intact but ends the pixel data early, so the failure must
    // come from decoding the pixels and not from the header.
    cutPng.resize(cutPng.size() / 2);
  }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;  // applied to "a2.png" after the listing
    const char* cause;
  };
  const Case cases[] = {
      {"gone", [](const std::string& p) { std::remove(p.c_str()); }, ": it does not exist"},
      {"text", [](const std::string& p) { writeText(p, "not an image"); },
       ": its header cannot be read"},
      {"cut short", [&](const std::string& p) { writeText(p, cutPng); }, ": its pixel"},
      {"far too large", [](const std::string& p) { writeText(p, pngHeaderOnly(8192, 8192)); },
       ": its size of 8192 x 8192 pixels is beyond the limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder folder;
    writePng(pattern(64, 48, 1), folder.file("a1.png"));
    writePng(pattern(64, 48, 2), folder.file("a2.png"));
    writePng(pattern(64, 48, 3), folder.file("a3.png"));
    auto producer = make(folder.path());
    ASSERT_NE(producer, nullptr);
    ASSERT_TRUE(producer->prepare(64, 48));
    // The damage has to come after the listing. If a2.png were removed before make(), the folder
    // would hold two images and index 1 would mean a3.png, so no failure would be seen.
    c.damage(folder.file("a2.png"));
    ProducedFrame frame;
    produceFrame(*producer, 1, 64, 48, &frame);
    EXPECT_FALSE(frame.readable);
    ASSERT_TRUE(frame.failure.has_value());
    EXPECT_EQ(frame.failure->code, kUnreadableFrameCode);
    const std::string& message = frame.failure->message;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the path. The cause is looked for separately.
    EXPECT_EQ(message.rfind("cannot read the image " + folder.file("a2.png"), 0), 0u) << message;
    EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    ProducedFrame next;
    EXPECT_EQ(produceFrame(*producer, 2, 64, 48, &next), nv12Of(pattern(64, 48, 3)));
    EXPECT_TRUE(next.readable);
  }
}

// Renders six noisy synthetic frames, stores them as PNG files and expects the replay to give the
// same NV12 bytes as the synthetic producer itself. This holds only if renderRgb and produce yield
// the same picture, noise included, for the same index. PNG is lossless and the files already have
// the prepared size, so neither compression nor scaling can excuse a difference.
TEST(ImageSequenceProducerTest, SyntheticRendersReplayedReproduceItsBytes) {
  SyntheticSceneOptions options;
  options.targetPath = std::string(VELMAR_PHOTOS_DIR) + "/chelsea.png";
  options.preset = TrajectoryPreset::Orbit;
  options.frames = 6;
  options.noiseSigma = 2.0;
  options.seed = 3;
  std::string reason;
  auto synthetic = SyntheticProducer::create(options, &reason);
  ASSERT_NE(synthetic, nullptr) << reason;
  constexpr int kWidth = 320;
  constexpr int kHeight = 240;
  ASSERT_TRUE(synthetic->prepare(kWidth, kHeight));
  TemporaryFolder folder;
  std::vector<std::vector<uint8_t>> expected;
  for (int64_t k = 0; k < 6; ++k) {
    writePng(synthetic->renderRgb(k), folder.file("render_" + std::to_string(k) + ".png"));
    std::vector<uint8_t> nv12(nv12ByteSize(kWidth, kHeight));
    ProducedFrame frame;
    synthetic->produce(k, nv12.data(), frame);
    expected.push_back(std::move(nv12));
  }
  auto replay = make(folder.path());
  ASSERT_NE(replay, nullptr);
  ASSERT_TRUE(replay->prepare(kWidth, kHeight));
  for (int64_t k = 0; k < 6; ++k) {
    EXPECT_EQ(produceFrame(*replay, k, kWidth, kHeight), expected[k]) << k;
  }
}

}  // namespace
}  // namespace zentavio::platform::host
