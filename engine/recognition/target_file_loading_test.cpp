// Dataset kinds reached from a path: target images fall back from the collection form to a
// classification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/foundation/image/photo_test_support.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"

namespace velmar {
namespace {

using recognition_test::writeZip;

namespace fs = std::filesystem;
using Loader = DovrelIrResourceLoader;

// Path of a photograph of the repository; a missing one fails the test, naming the path.
std::string photo(const std::string& name) {
  const std::string path = photos::photoPath(name);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) ADD_FAILURE() << "cannot read photograph " << path;
  return path;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TargetFileLoadingTest, ImageFormsBecomeClassifications) {
  const fs::path folder =
      fs::temp_directory_path() / ("target_file_loading_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string zipPath = (folder / "targets.zip").string();
  writeZip(zipPath, {{"rocket.jpg", fileBytes(photo("rocket.jpg"))},
                     {"coffee.png", fileBytes(photo("coffee.png"))}});

  std::shared_ptr<DatasetBase> out;
  EXPECT_TRUE(Loader::loadTargetCollectionFile(zipPath, folder.string(), out, 0));
  auto classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_EQ(classification->size(), 2);

  out.reset();
  EXPECT_TRUE(Loader::loadTargetCollectionFile(photo("rocket.jpg"), folder.string(), out, 0));
  classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_EQ(classification->size(), 1);

  // Neither form: false, with the empty classification callers rely on.
  out.reset();
  EXPECT_FALSE(Loader::loadTargetCollectionFile(folder.string(), folder.string(), out, 0));
  classification = std::dynamic_pointer_cast<ZTMTClassification>(out);
  ASSERT_TRUE(classification);
  EXPECT_FALSE(classification->isLoaded());
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velmar
