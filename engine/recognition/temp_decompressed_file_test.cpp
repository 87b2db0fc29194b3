#include "engine/recognition/temp_decompressed_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

// A small source inflating far beyond what a collection of its size can hold stops at the
// allowance for its size; a header declaring such a size is refused before a byte is decoded.
// Before, both ran on to the 1 GiB limit (a collection of zeros cost seconds and gigabytes).
TEST(TempDecompressedFileTest, ASmallSourceInflatesOnlyAsFarAsItsSizeAllows) {
  const std::vector<unsigned char> zeros(TempDecompressedFile::kDecompressedAllowanceBytes +
                                         (std::size_t{8} << 20), 0);
  std::vector<unsigned char> declared = TargetCollectionWriter::compress(zeros);
  ASSERT_LT(declared.size(), std::size_t{1} << 20);
  // The same data with the size left undeclared (all ones), as a streaming encoder writes it.
  std::vector<unsigned char> undeclared = declared;
  std::fill(undeclared.begin() + 5, undeclared.begin() + 13, 0xFF);
  const uint64_t allowance = TempDecompressedFile::kDecompressedAllowanceBytes +
                             TempDecompressedFile::kMaxInflationRatio * declared.size();
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    bool decodesNothing;
    const char* failure;
  };
  const Case cases[] = {
      {"declared", declared, true, "declares "},
      {"undeclared", undeclared, false, "decompresses to more than "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TemporaryFile source(c.bytes);
    TempDecompressedFile file(source.path());
    EXPECT_FALSE(file.decoded());
    EXPECT_FALSE(file.stream().good());
    EXPECT_TRUE(file.path().empty());
    EXPECT_EQ(file.limit(), allowance);
    if (c.decodesNothing) {
      EXPECT_EQ(file.decodedBytes(), 0u);
    } else {
      EXPECT_LE(file.decodedBytes(), allowance + (1u << 16));
    }
    EXPECT_EQ(file.failure().rfind(c.failure, 0), 0u) << file.failure();
  }
  // Data that fills the allowance without passing it decodes whole.
  const std::vector<unsigned char> within(TempDecompressedFile::kDecompressedAllowanceBytes, 0);
  const TemporaryFile fits(TargetCollectionWriter::compress(within));
  TempDecompressedFile whole(fits.path());
  EXPECT_TRUE(whole.decoded());
  EXPECT_EQ(whole.decodedBytes(), within.size());
}

}  // namespace
}  // namespace velmar
