#include "engine/recognition/temp_decompressed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "engine/foundation/serialization/zip_bin_stream.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/target_collection_writer.h"

namespace velmar {
namespace {

using recognition_test::TemporaryFile;

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

static_assert(TempDecompressedFile::kMaxDecompressedBytes == ZipBinInputStream::kMaxEntryBytes);

TEST(TempDecompressedFileTest, DecodesIntoItsOwnFileAndRemovesItAfterwards) {
  std::vector<unsigned char> content(300000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<unsigned char>(i % 251);
  const TemporaryFile source(TargetCollectionWriter::compress(content));
  std::string path;
  {
    TempDecompressedFile first(source.path());
    TempDecompressedFile second(source.path());
    ASSERT_TRUE(first.decoded());
    path = first.path();
    EXPECT_NE(path, second.path());
    EXPECT_TRUE(exists(path));
    const std::vector<unsigned char> decoded((std::istreambuf_iterator<char>(first.stream())),
                                             std::istreambuf_iterator<char>());
    EXPECT_EQ(decoded, content);
    EXPECT_EQ(first.decodedBytes(), content.size());
  }
  EXPECT_FALSE(exists(path));
}

TEST(TempDecompressedFileTest, StopsWhenTheDecodedSizePassesTheLimit) {
  const std::vector<unsigned char> zeros(3u << 20, 0);  // a small bomb: 3 MiB from a few KiB
  const TemporaryFile source(TargetCollectionWriter::compress(zeros));
  TempDecompressedFile limited(source.path(), 1u << 20);
  EXPECT_FALSE(limited.decoded());
  EXPECT_FALSE(limited.stream().good());
  EXPECT_TRUE(limited.path().empty());  // removed at once
  EXPECT_LE(limited.decodedBytes(), (1u << 20) + (1u << 16));
  TempDecompressedFile unlimited(source.path());
  EXPECT_TRUE(unlimited.decoded());

  TempDecompressedFile missing("/nonexistent/file.ztc");
  EXPECT_FALSE(missing.decoded());
  EXPECT_FALSE(missing.stream().good());
}

}  // namespace
}  // namespace velmar
