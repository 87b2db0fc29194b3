#include "engine/foundation/compute/level_pyramid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/compute/fixed_ratio_resampling.h"

namespace cmp {

namespace {

LevelBuffer pooledLevel(int width, int height) {
  LevelBuffer level;
  level.block = std::make_shared<Buffer<unsigned char>>(width * height);
  level.data = level.block->data;
  level.width = width;
  level.height = height;
  return level;
}

LevelBuffer inputLevel(const velmar::BaseLayer<unsigned char>& image) {
  if (image.stride == image.width) {
    return {nullptr, image.data, image.width, image.height};
  }
  // A view with a wider row step: later levels and the extraction read packed rows.
  LevelBuffer level = pooledLevel(image.width, image.height);
  for (int y = 0; y < image.height; ++y) {
    std::memcpy(level.block->data + static_cast<std::ptrdiff_t>(y) * image.width,
                image.data + static_cast<std::ptrdiff_t>(y) * image.stride,
                static_cast<std::size_t>(image.width));
  }
  return level;
}

// Where a level's pixels are made: straight in its Level image, which keeps its pixel store
// while its size and type stay (overwritten in place, as the image's assign would). When that
// image's current store overlaps pixels read by this or a later level (an input view into a
// level image), the level is made in a pooled block and copied over afterwards, as assign
// copies: the store then lives until the copy.
LevelBuffer levelStore(velmar::Layer<unsigned char>& image, int width, int height,
                       const std::vector<LevelBuffer>& built) {
  const std::size_t bytes = image.elementCount();
  const auto begin = reinterpret_cast<std::uintptr_t>(image.data);
  for (const LevelBuffer& other : built) {
    const std::size_t otherBytes =
        static_cast<std::size_t>(other.width) * static_cast<std::size_t>(other.height);
    const auto otherBegin = reinterpret_cast<std::uintptr_t>(other.data);
    if (bytes != 0 && otherBytes != 0 && begin < otherBegin + otherBytes &&
        otherBegin < begin + bytes) {
      return pooledLevel(width, height);
    }
  }
  if (image.width != width || image.stride != width || image.height != height ||
      image.bufferType != velmar::BufferType::Grey) {
    image.assign(width, height, nullptr, 0, velmar::BufferType::Grey);
  }
  return {nullptr, image.data, width, height};
}

bool usable(const velmar::BaseLayer<unsigned char>& image) {
  if (image.channels != 1 || image.width < 0 || image.height < 0) return false;
  if (image.width == 0 || image.height == 0) return true;
  // Pooled blocks are sized by an int element count.
  if (static_cast<long long>(image.width) * image.height > std::numeric_limits<int>::max()) {
    return false;
  }
  return image.data != nullptr && image.stride >= image.width;
}

}  // namespace

std::vector<LevelBuffer> buildLevelPyramid(const velmar::BaseLayer<unsigned char>& image,
                                           std::vector<velmar::Level>& levels) {
  std::vector<LevelBuffer> buffers;
  if (levels.empty() || !usable(image)) return buffers;
  buffers.reserve(levels.size());
  const int width0 = image.width;
  const int height0 = image.height;

  velmar::Level& base = levels[0];
  base.scaleFactors = {1.0f, 1.0f};
  if (base.im.elementCount() == 0) {
    base.im.assign(width0, height0, image.data, image.stride, velmar::BufferType::Grey);
  }
  buffers.push_back(inputLevel(image));

  for (std::size_t i = 1; i < levels.size(); ++i) {
    // Sizes come from the built buffers, which match the level images except on level 0,
    // where the input is what is read.
    const std::size_t previous = i - 1;
    const bool twoThirds = levels[i].subSampling != 1;
    const bool skipTwoThirds = !twoThirds && previous != 0 && levels[previous].subSampling == 2;
    const LevelBuffer& from = buffers[skipTwoThirds ? previous - 1 : previous];
    const int width = twoThirds ? (from.width / 3) * 2 : from.width / 2;
    const int height = twoThirds ? (from.height / 3) * 2 : from.height / 2;
    LevelBuffer level = levelStore(levels[i].im, width, height, buffers);
    unsigned char* out = level.block != nullptr ? level.block->data : levels[i].im.data;
    if (twoThirds) {
      twoThirdsSample(from.data, from.width, out, width, from.width, from.height);
    } else {
      halfSample(from.data, from.width, out, width, from.width, from.height);
    }
    if (level.block != nullptr) {
      levels[i].im.assign(width, height, out, 0, velmar::BufferType::Grey);
    }
    levels[i].scaleFactors = {
        static_cast<float>(static_cast<double>(width0) / static_cast<double>(level.width)),
        static_cast<float>(static_cast<double>(height0) / static_cast<double>(level.height))};
    buffers.push_back(std::move(level));
  }
  return buffers;
}

// Task 14 lives with the feature tasks (11 and 12 join it with the feature extraction).
void registerFeatureTasks(ComputeEngine& engine) {
  engine.registerTask<velmar::BaseLayer<unsigned char>&, std::vector<velmar::Level>&>(
      TaskId::BuildPyramid, ComputeEngine::kDefaultImplementation,
      std::function<bool(velmar::BaseLayer<unsigned char>&, std::vector<velmar::Level>&)>(
          [](velmar::BaseLayer<unsigned char>& image, std::vector<velmar::Level>& levels) {
            if (!levels.empty() && !usable(image)) return false;
            buildLevelPyramid(image, levels);  // the level buffers go back to the pool here
            return true;
          }));
}

bool ComputeEngine::buildPyramid(velmar::BaseLayer<unsigned char>& image,
                                 std::vector<velmar::Level>& levels) {
  return instance()->runTask<velmar::BaseLayer<unsigned char>&, std::vector<velmar::Level>&>(
      TaskId::BuildPyramid, kRunAll, image, levels);
}

}  // namespace cmp
