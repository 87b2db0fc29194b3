#include "common/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zentavio::common_code {
namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

TEST(RemovePathTest, RemovesFilesEmptyDirectoriesAndLinksButNothingElse) {
  char pattern[] = "/tmp/remove_path_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  const std::string file = base + "/file";
  const std::string full = base + "/full";
  const std::string link = base + "/link";
  std::FILE* handle = std::fopen(file.c_str(), "wb");
  ASSERT_NE(handle, nullptr);
  std::fclose(handle);
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  ASSERT_EQ(symlink(full.c_str(), link.c_str()), 0);

  EXPECT_NE(removePath(base + "/missing"), 0);
  EXPECT_EQ(removePath(link), 0);  // the link goes, the directory it names stays
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(exists(full));
  const std::string inner = full + "/inner";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  EXPECT_NE(removePath(full), 0);  // not empty
  EXPECT_EQ(removePath(inner), 0);
  EXPECT_EQ(removePath(full), 0);
  EXPECT_EQ(removePath(file), 0);
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(removePath(base), 0);
  EXPECT_FALSE(exists(base));
}

}  // namespace
}  // namespace zentavio::common_code
