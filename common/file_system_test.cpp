/*
 * Checks the path helpers against the real file system, inside fresh temporary directories under
 * /tmp. One test walks removePath through a small tree and takes that tree down with it; the
 * others share a fixture that supplies a directory holding one file and clears it afterwards. Most
 * setup uses system calls directly, so a broken helper is not hidden by its own setup.
 */
#include "common/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace zentavio::common_code {
namespace {

// Uses lstat so that a link counts by itself, even if its target is gone; pathStatus would follow
// it.
bool exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

TEST(RemovePathTest, RemovesFilesEmptyDirectoriesAndLinksButNothingElse) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and is
  // read only after the call.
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
  // Succeeds only when nothing is left inside, so it also confirms the removals before it.
  EXPECT_EQ(removePath(base), 0);
  EXPECT_FALSE(exists(base));
}

class DirectoryHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/directory_helpers_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    base_ = pattern;
    file_ = base_ + "/file";
    std::FILE* handle = std::fopen(file_.c_str(), "wb");
    ASSERT_NE(handle, nullptr);
    std::fclose(handle);
  }
  void TearDown() override {
    // Names that the test did not create simply fail to be removed, and the results are ignored.
    // The entries go first because base_ can only be removed once it is empty.
    for (const std::string& path : {file_, base_ + "/made", base_ + "/link"}) removePath(path);
    removePath(base_);
  }

  std::string base_;
  std::string file_;
};

TEST_F(DirectoryHelpersTest, PathStatusTellsMissingDirectoryAndFile) {
  EXPECT_EQ(pathStatus(base_ + "/missing"), 2);
  EXPECT_EQ(pathStatus(base_), 0);
  EXPECT_EQ(pathStatus(file_), 1);
  // A regular file cannot have entries below it, so stat fails and the result is 2, as for a
  // missing path.
  EXPECT_EQ(pathStatus(file_ + "/below"), 2);
  ASSERT_EQ(symlink(base_.c_str(), (base_ + "/link").c_str()), 0);
  EXPECT_EQ(pathStatus(base_ + "/link"), 0);  // links are followed
}

TEST_F(DirectoryHelpersTest, MakeDirectoryCreatesOneLevelOnly) {
  EXPECT_EQ(makeDirectory(base_ + "/made"), 0);
  EXPECT_EQ(pathStatus(base_ + "/made"), 0);
  EXPECT_EQ(makeDirectory(base_ + "/made"), -1);  // exists
  EXPECT_EQ(makeDirectory(file_), -1);
  EXPECT_EQ(makeDirectory(base_ + "/missing/inner"), -1);
  // The failed call must not have created the missing parent along the way.
  EXPECT_EQ(pathStatus(base_ + "/missing"), 2);
}

TEST_F(DirectoryHelpersTest, EnsureDirectoryCreatesOnlyWhatIsMissing) {
  ensureDirectory(base_ + "/made");
  EXPECT_EQ(pathStatus(base_ + "/made"), 0);
  ensureDirectory(base_ + "/made");  // exists: nothing
  EXPECT_EQ(pathStatus(base_ + "/made"), 0);
  ensureDirectory(file_);  // a file stays a file
  EXPECT_EQ(pathStatus(file_), 1);
  ensureDirectory(base_ + "/missing/inner");  // one level only; the failure is not reported
  EXPECT_EQ(pathStatus(base_ + "/missing"), 2);
}

TEST_F(DirectoryHelpersTest, OpenDirectoryListsEntriesOrGivesNull) {
  EXPECT_EQ(openDirectory(base_ + "/missing"), nullptr);
  EXPECT_EQ(openDirectory(file_), nullptr);
  const DirectoryHandle listing = openDirectory(base_);
  ASSERT_NE(listing, nullptr);
  bool sawFile = false;
  while (const dirent* entry = readdir(listing.get())) {
    // readdir also returns "." and ".." and promises no order, so the flag keeps a match found in
    // any round.
    sawFile = sawFile || std::string(entry->d_name) == "file";
  }
  EXPECT_TRUE(sawFile);
}

}  // namespace
}  // namespace zentavio::common_code
