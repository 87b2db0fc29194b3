/*
 * Builds a scratch directory holding a regular file, a FIFO and a symbolic link to each, then
 * checks which paths whyNotRegularFile accepts.
 */
#include "common/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zentavio::common_code {
namespace {

namespace fs = std::filesystem;

TEST(RegularFile, OnlyRegularFilesAndLinksToThemPass) {
  const fs::path directory =
      fs::temp_directory_path() / ("velmar_regular_" + std::to_string(::getpid()));
  // Leftovers of an aborted run with the same process id would make mkfifo and create_symlink fail
  // on names that exist.
  fs::remove_all(directory);
  fs::create_directories(directory);
  const std::string file = (directory / "image.png").string();
  std::ofstream(file) << "x";
  const std::string fifo = (directory / "fifo.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(file, directory / "link.png");
  // Links are followed, so this one must be refused because of its target.
  fs::create_symlink(fifo, directory / "fifo_link.png");

  struct Case {
    std::string path;
    bool regular;
  };
  const Case cases[] = {
      {file, true},
      {(directory / "link.png").string(), true},
      {fifo, false},
      {(directory / "fifo_link.png").string(), false},
      {directory.string(), false},
      {(directory / "missing.png").string(), false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The FIFO has no writer: opening it for reading here, instead of examining it, would hang the
    // test.
    const std::string why = whyNotRegularFile(c.path);
    EXPECT_EQ(why.empty(), c.regular) << why;
  }
  fs::remove_all(directory);
}

}  // namespace
}  // namespace zentavio::common_code
