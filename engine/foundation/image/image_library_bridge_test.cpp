#include "engine/foundation/image/image_library_bridge.h"

#include <FreeImage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "common/free_image_users.h"
#include "engine/foundation/image/photo_test_support.h"
#include "engine/foundation/logging/logging.h"

namespace velmar {
namespace {

namespace fs = std::filesystem;
using zentavio::common_code::FreeImageUser;

const fs::path kPhotos = photos::photoPath("");

// A textured w x h RGB JPEG, so that its scan data is long enough to cut in the middle.
std::vector<unsigned char> texturedJpeg(int w, int h) {
  FreeImageUser user;
  FIBITMAP* bitmap = FreeImage_Allocate(w, h, 24);
  for (int y = 0; y < h; ++y) {
    BYTE* line = FreeImage_GetScanLine(bitmap, y);
    for (int x = 0; x < w; ++x) {
      line[3 * x + FI_RGBA_RED] = static_cast<BYTE>((x * 37 + y * 11) & 0xff);
      line[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>((x * y) & 0xff);
      line[3 * x + FI_RGBA_BLUE] = static_cast<BYTE>(((x ^ y) * 5) & 0xff);
    }
  }
  FIMEMORY* memory = FreeImage_OpenMemory();
  FreeImage_SaveToMemory(FIF_JPEG, bitmap, memory, JPEG_QUALITYSUPERB);
  BYTE* bytes = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &bytes, &size);
  std::vector<unsigned char> encoded(bytes, bytes + size);
  FreeImage_CloseMemory(memory);
  FreeImage_Unload(bitmap);
  return encoded;
}

std::vector<unsigned char> readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// The JPEG cut halfway between its start-of-scan marker and its end.
std::vector<unsigned char> cutInsideScan(const std::vector<unsigned char>& jpeg) {
  const unsigned char startOfScan[] = {0xff, 0xda};
  const auto at = std::search(jpeg.begin(), jpeg.end(), startOfScan, startOfScan + 2);
  EXPECT_NE(at, jpeg.end());
  const auto scan = static_cast<std::size_t>(at - jpeg.begin());
  return std::vector<unsigned char>(jpeg.begin(), jpeg.begin() + scan + (jpeg.size() - scan) / 2);
}

// Collects the Warning and ERROR lines logged while it lives.
class LogCapture {
 public:
  LogCapture()
      : id_(addLogListener(LogLevel::Warning | LogLevel::Error, [this](const char* line) {
          std::lock_guard<std::mutex> lock(linesMutex_);
          lines_.emplace_back(line);
        })) {}
  ~LogCapture() { removeLogListener(id_); }

  bool contains(const std::string& first, const std::string& second) {
    std::lock_guard<std::mutex> lock(linesMutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find(first) != std::string::npos && line.find(second) != std::string::npos;
    });
  }

 private:
  std::mutex linesMutex_;  // guards lines_
  std::vector<std::string> lines_;
  int id_;
};

class ImageLibraryBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("velmar_bridge_" + std::to_string(::getpid()));
    fs::create_directories(directory_);
  }
  void TearDown() override { fs::remove_all(directory_); }

  fs::path directory_;
};

// The library decodes a JPEG cut inside its scan data with grey in place of what is
// missing and only warns; such an image is refused, and the warning reaches the log.
TEST_F(ImageLibraryBridgeTest, JpegsCutInsideTheirScanAreRefused) {
  const std::vector<unsigned char> synthetic = texturedJpeg(96, 64);
  const std::vector<unsigned char> photo = readBytes(kPhotos / "rocket.jpg");
  ASSERT_FALSE(photo.empty()) << "cannot read photograph " << (kPhotos / "rocket.jpg");
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool whole;
  };
  const Case cases[] = {
      {"synthetic", synthetic, true},
      {"synthetic cut", cutInsideScan(synthetic), false},
      {"photo", photo, true},
      {"photo cut", cutInsideScan(photo), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Layer<unsigned char> decoded(3, 2);
    decoded.data[0] = 7;
    EXPECT_EQ(decodeImage(c.bytes, decoded, false), c.whole);
    if (!c.whole) {
      EXPECT_EQ(decoded.width, 3);  // left as it was
      EXPECT_EQ(decoded.data[0], 7);
      EXPECT_TRUE(log.contains("[DataType]", "image library (JPEG)"));
      EXPECT_TRUE(log.contains("[DataType]", "cannot decode image data"));
    }
    Layer<unsigned char> grey;
    EXPECT_EQ(decodeImage(c.bytes, grey, true), c.whole);

    const fs::path file = directory_ / "image.jpg";
    writeBytes(file, c.bytes);
    Layer<unsigned char> loaded;
    EXPECT_EQ(loadImageFile(file.string(), loaded), c.whole);
    EXPECT_EQ(loaded.width > 0, c.whole);
    EXPECT_EQ(log.contains("cannot decode image \"" + file.string(), "damaged"), !c.whole);
  }
}

// Every photograph the tests use loads: complaints the header pass shares are not damage.
TEST_F(ImageLibraryBridgeTest, ThePhotographsLoad) {
  int count = 0;
  std::error_code error;
  fs::directory_iterator folder(kPhotos, error);
  ASSERT_FALSE(error) << "cannot list the photo folder " << kPhotos << ": " << error.message();
  for (const fs::directory_entry& entry : folder) {
    const std::string extension = entry.path().extension().string();
    if (extension != ".png" && extension != ".jpg") continue;
    SCOPED_TRACE(entry.path().string());
    Layer<unsigned char> image;
    EXPECT_TRUE(loadImageFile(entry.path().string(), image));
    EXPECT_GT(image.width, 0);
    ++count;
  }
  EXPECT_GT(count, 0);
}

// A path that is not a regular file is refused before it is opened: opening a FIFO for
// reading would wait for a writer that never comes.
TEST_F(ImageLibraryBridgeTest, PathsThatAreNotRegularFilesAreRefused) {
  const fs::path png = directory_ / "real.png";
  std::error_code error;
  fs::copy_file(kPhotos / "brick.png", png, error);
  ASSERT_FALSE(error) << "cannot read photograph " << (kPhotos / "brick.png");
  fs::create_symlink(png, directory_ / "link.png");
  const fs::path fifo = directory_ / "x.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(directory_ / "folder.png");
  struct Case {
    fs::path path;
    bool loads;
  };
  const Case cases[] = {
      {png, true},
      {directory_ / "link.png", true},
      {fifo, false},
      {directory_ / "folder.png", false},
      {directory_ / "missing.png", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    LogCapture log;
    Layer<unsigned char> image(2, 2);
    EXPECT_EQ(loadImageFile(c.path.string(), image), c.loads);
    EXPECT_EQ(image.width > 0, c.loads);
    EXPECT_EQ(log.contains("[FileSystem]", "cannot load image \"" + c.path.string()), !c.loads);
  }
}

// Found by fuzzing: a progressive JPEG whose frame declares 24333 x 63222 pixels. The image
// library starts its decompressor even for the header pass, and for a progressive frame that
// allocates coefficient buffers for the whole image (over 4 GiB here). The frame size is read
// from the markers before the library sees the data, in memory and from a file alike; so is
// that of a well-formed JPEG whose frame marker was patched beyond the limits.
TEST_F(ImageLibraryBridgeTest, JpegFramesBeyondTheLimitsAreRefusedBeforeDecoding) {
  const std::vector<unsigned char> fuzzedProgressive = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x48,
    0x00, 0x48, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10,
    0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23,
    0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40,
    0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d,
    0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x11, 0x12,
    0x12, 0x18, 0x15, 0x18, 0x2f, 0x1a, 0x1a, 0x2f, 0x63, 0x42, 0x38, 0x42, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0xff, 0xc2,
    0x00, 0x11, 0x08, 0xf6, 0xf6, 0x5f, 0x0d, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11,
    0x01, 0xff, 0xc4, 0x00, 0x17, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x04, 0x05, 0xff, 0xc4, 0x00, 0x15, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0xff, 0xda, 0x00, 0x0c, 0x03, 0x01, 0x00, 0x02, 0x10, 0x03, 0x10, 0x00, 0x00, 0x01, 0xc5,
    0x74, 0x62, 0x7f, 0x97, 0x00, 0x01, 0xb3, 0xdb, 0x87, 0xa5, 0x00, 0x00, 0x00, 0x00, 0x49, 0x3e,
    0x4e, 0x44, 0xae, 0x42, 0x60, 0x82, 0x02, 0x02, 0x03, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43,
    0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x43, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x11, 0x21, 0x41, 0x00, 0x10, 0x32, 0xda, 0x71,
    0xff, 0x81, 0x08, 0x00, 0x01, 0x01, 0x00, 0x01, 0x3f, 0x10, 0x07, 0x64, 0x34, 0x0e, 0x4a, 0x3b,
    0x59, 0x12, 0x3e, 0x1e, 0xa8, 0x3b, 0xdf, 0xff, 0xd9,
  };
  std::vector<unsigned char> patched = texturedJpeg(40, 30);
  const unsigned char startOfFrame[] = {0xff, 0xc0};
  const auto frame = std::search(patched.begin(), patched.end(), startOfFrame, startOfFrame + 2);
  ASSERT_NE(frame, patched.end());
  frame[5] = 0x50;  // height 0x501e = 20510 rows, beyond kMaxDecodedImageSide
  // The decoder passes over bytes between segments that a strict walk would stop at: junk
  // before a marker, fill bytes, stuffed zeros, restart markers, and segments whose length is
  // below its own two bytes (found by fuzzing). Each is put before the frame marker; the
  // frame behind it must still be found.
  const auto withBeforeFrame = [](std::vector<unsigned char> bytes,
                                  std::vector<unsigned char> inserted) {
    const unsigned char progressive[] = {0xff, 0xc2};
    const unsigned char baseline[] = {0xff, 0xc0};
    auto at = std::search(bytes.begin(), bytes.end(), progressive, progressive + 2);
    if (at == bytes.end()) at = std::search(bytes.begin(), bytes.end(), baseline, baseline + 2);
    bytes.insert(at, inserted.begin(), inserted.end());
    return bytes;
  };
  std::vector<std::vector<unsigned char>> cases = {fuzzedProgressive, patched};
  for (const std::vector<unsigned char>& inserted : std::vector<std::vector<unsigned char>>{
           {0x00}, {0x41, 0x42, 0x43}, {0xff, 0xff, 0xff}, {0xff, 0x00}, {0xff, 0xd3},
           {0x7f, 0xff, 0x00, 0xff, 0x01}, {0xff, 0xe1, 0x00, 0x00}, {0xff, 0xfe, 0x00, 0x01}}) {
    cases.push_back(withBeforeFrame(fuzzedProgressive, inserted));
    cases.push_back(withBeforeFrame(patched, inserted));
  }
  for (const auto& bytes : cases) {
    LogCapture log;
    Layer<unsigned char> decoded(3, 2);
    EXPECT_FALSE(decodeImage(bytes, decoded, false));
    EXPECT_EQ(decoded.width, 3);  // left as it was
    EXPECT_TRUE(log.contains("cannot decode image data", "beyond the limits"));
    const fs::path file = directory_ / "huge.jpg";
    writeBytes(file, bytes);
    Layer<unsigned char> loaded(3, 2);
    EXPECT_FALSE(loadImageFile(file.string(), loaded));
    EXPECT_EQ(loaded.width, 0);
    EXPECT_TRUE(log.contains("huge.jpg", "beyond the limits"));
  }
}

}  // namespace
}  // namespace velmar
