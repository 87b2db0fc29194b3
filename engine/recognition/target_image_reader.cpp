/*
 * Reads target images from a zip archive, a single file or a stream and turns each into a model: a
 * resized, blurred grey image with an optional alpha mask and descriptive fields. The three
 * readers decode their input and pass it to one shared model builder, which picks the working size
 * and reduces the name. An archive may also carry a JSON metadata entry; its records are collected
 * during the walk and applied to the new models afterwards, matched by reduced name. Limits on
 * entries, bytes and pixels are checked along the way, and problems are logged and reported
 * through the return value rather than thrown.
 */
#include "engine/recognition/target_image_reader.h"

#include <json/json.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <sstream>

#include "common/regular_file.h"
#include "engine/configuration/image_recognition_configuration.h"
#include "engine/foundation/compute/compute_engine.h"
#include "engine/foundation/serialization/zip_directory.h"
#include "engine/foundation/image/image_conversion.h"
#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/resampling.h"
#include "engine/foundation/logging/logging.h"

namespace velmar {

namespace {

constexpr std::size_t kEntryNameBytes = 256;
constexpr std::size_t kReadChunkBytes = 8192;
constexpr const char* kMetadataName = ".metadata";
constexpr const char* kCylinderType = "Cylinder";

// Text after the last "/" or "\".
std::string entryBaseName(const std::string& name) {
  // Lets the metadata entry sit in a folder: "set/.metadata" gives ".metadata". A name ending in a
  // separator gives an empty string.
  const std::size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

void warnMetadata(const char* member, const char* expected) {
  logMessage(LogLevel::Warning, LogCategory::DataType,
             "target metadata: \"%s\" is not %s; the member is ignored", member, expected);
}

// A circumference is a divisor of the cylinder geometry: only positive numbers are taken.
void readCircumference(const Json::Value& circumference, const char* member, double& value) {
  // An absent member is no error: value keeps what it had, and nothing is logged.
  if (!circumference.isMember(member)) return;
  const Json::Value& number = circumference[member];
  if (number.isNumeric() && number.asDouble() > 0.0) {
    value = number.asDouble();
  } else {
    warnMetadata(member, "a positive number");
  }
}

// Members are read independently, so one of the wrong type costs only itself and the rest of the
// record still counts.
MetadataRecord readRecord(const Json::Value& target) {
  MetadataRecord record;
  if (target.isMember("name")) {
    if (target["name"].isString()) {
      record.name = target["name"].asString();
    } else {
      warnMetadata("name", "a string");
    }
  }
  if (target.isMember("height")) {
    const Json::Value& height = target["height"];
    // isConvertibleTo rules out numbers beyond the range of int, for which asInt would throw. A
    // fraction is cut off, so 12.7 becomes 12.
    if (height.isNumeric() && height.isConvertibleTo(Json::intValue)) {
      const int value = height.asInt();
      // Zero and negative heights become -1, the value makeTargetModel gives to a model without a
      // known height.
      record.height = value > 0 ? value : -1;
    } else {
      warnMetadata("height", "an integer");
    }
  }
  if (target.isMember("type")) {
    if (target["type"].isString()) {
      // The comparison is exact, including case: "cylinder" does not make the target a cylinder.
      record.isCylinder = target["type"].asString() == kCylinderType;
    } else {
      warnMetadata("type", "a string");
    }
  }
  if (target.isMember("path")) {
    if (target["path"].isString()) {
      // Reduced in the same way as the image names, since applyTargetMetadata compares the two for
      // equality: "images/box.png" becomes "box".
      record.path = reduceTargetName(target["path"].asString());
    } else {
      warnMetadata("path", "a string");
    }
  }
  if (target.isMember("circumference")) {
    const Json::Value& circumference = target["circumference"];
    if (circumference.isObject()) {
      readCircumference(circumference, "base", record.baseCircumference);
      readCircumference(circumference, "top", record.topCircumference);
    } else {
      warnMetadata("circumference", "an object");
    }
  }
  return record;
}

// Closes the archive on every path out of the walk.
struct ArchiveCloser {
  // unique_ptr skips its deleter for a null pointer, so an archive that failed to open is not
  // closed.
  void operator()(void* archive) const { unzClose(static_cast<unzFile>(archive)); }
};
using ArchiveHandle = std::unique_ptr<void, ArchiveCloser>;

ArchiveHandle openArchive(const std::string& path) {
  // Comes before the open because opening something like a pipe by its path can block.
  if (!zentavio::common_code::whyNotRegularFile(path).empty()) return nullptr;
  return ArchiveHandle(unzOpen64(path.c_str()));
}

// Reads the current entry whole. UNZ_OK, or the failure that ends the walk.
int readCurrentEntry(unzFile archive, uint64_t size, std::vector<unsigned char>& bytes) {
  // The caller reuses one buffer for the whole walk, so the previous entry has to go first.
  bytes.clear();
  int status = unzOpenCurrentFile(archive);
  if (status != UNZ_OK) return status;
  bytes.reserve(static_cast<std::size_t>(size));  // bounded by the caller
  unsigned char chunk[kReadChunkBytes];
  for (;;) {
    // Zero means the end of the entry and a negative value is an error code, so only positive
    // results are byte counts.
    const int got = unzReadCurrentFile(archive, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      status = got;
      break;
    }
    // The directory's size is the bound: a stream that inflates further is damaged.
    if (bytes.size() + static_cast<std::size_t>(got) > size) {
      status = UNZ_BADZIPFILE;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  // Catches the opposite case, a stream that ends early. For a declared size of 100, both 99 and
  // 101 bytes are treated as damage.
  if (status == UNZ_OK && bytes.size() != size) status = UNZ_BADZIPFILE;
  // The entry is closed after a failed read too. A checksum mismatch shows up only here, once the
  // data has been read to its end; an earlier failure takes precedence over the close status.
  const int closeStatus = unzCloseCurrentFile(archive);  // UNZ_CRCERROR among others
  return status != UNZ_OK ? status : closeStatus;
}

}  // namespace

// Scales the longer side to fixSize and keeps the aspect ratio: with fixSize 640, 1280 x 960
// becomes 640 x 480. Beyond a ratio of 2 the shorter side is set to kElongatedShortSide instead,
// so that a narrow strip does not shrink to a few pixels; a ratio of exactly 2 still uses fixSize.
// {0, 0} means that no working size exists.
std::array<int, 2> targetWorkingSize(int width, int height, int fixSize) {
  if (width <= 0 || height <= 0 || fixSize <= 0) return {0, 0};
  // 64-bit, because a side multiplied by the target length can exceed the range of int.
  const int64_t w = width;
  const int64_t h = height;
  int64_t workingWidth = 0;
  int64_t workingHeight = 0;
  if (w < h) {
    if (static_cast<float>(h) / static_cast<float>(w) > 2.0f) {
      workingWidth = kElongatedShortSide;
      workingHeight = h * kElongatedShortSide / w;
    } else {
      workingWidth = fixSize * w / h;
      workingHeight = fixSize;
    }
  } else if (static_cast<float>(w) / static_cast<float>(h) > 2.0f) {
    workingWidth = w * kElongatedShortSide / h;
    workingHeight = kElongatedShortSide;
  } else {
    workingWidth = fixSize;
    workingHeight = fixSize * h / w;
  }
  // Tested before the values are narrowed to int. Integer division can reach zero, as for a 1 x 2
  // image with fixSize 1, and a very long strip can exceed the upper limit.
  if (workingWidth <= 0 || workingHeight <= 0 || workingWidth > kMaxWorkingImageSide ||
      workingHeight > kMaxWorkingImageSide) {
    return {0, 0};
  }
  return {static_cast<int>(workingWidth), static_cast<int>(workingHeight)};
}

// Strips folders, then the last extension: "v1.2/box.tar.gz" becomes "box.tar". Cutting the
// folders first keeps a dot in a folder name from being taken for the extension. Only "/" counts
// as a separator here, unlike in entryBaseName.
std::string reduceTargetName(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

// Failures end in a warning and an empty list, so broken metadata does not stop the images from
// being read.
std::vector<MetadataRecord> parseTargetMetadata(const std::string& text) {
  std::vector<MetadataRecord> records;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = true;
  Json::Value root;
  std::string errors;
  std::istringstream input(text);
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, input, &root, &errors);
  } catch (const Json::Exception&) {
    parsed = false;  // nested deeper than the parser's stack limit, among others
  }
  if (!parsed) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "target metadata is not JSON; the images are read without it");
    return records;
  }
  // The order matters: isMember may be called only on an object or null value and throws on
  // others, such as a top-level array.
  if (!root.isObject() || !root.isMember("targets") || !root["targets"].isArray()) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "target metadata has no \"targets\" array; the images are read without it");
    return records;
  }
  for (const Json::Value& target : root["targets"]) {
    if (!target.isObject()) {
      warnMetadata("targets", "an array of objects");
      // Only this element is lost; the records around it are still used.
      continue;
    }
    records.push_back(readRecord(target));
  }
  return records;
}

// Records without a matching image are ignored, and where several images share a name the first
// one takes the record. The whole record is copied, so members absent from the JSON overwrite the
// model's fields with the record's defaults.
void applyTargetMetadata(const std::vector<MetadataRecord>& records,
                         std::vector<Model2d>& models) {
  for (const MetadataRecord& record : records) {
    auto found = std::find_if(models.begin(), models.end(), [&](const Model2d& model) {
      return model->info.name == record.path;
    });
    if (found == models.end()) continue;
    Model2dData& data = **found;
    data.info.name = record.name;
    data.info.physicalHeight = record.height;
    data.info.isCylinder = record.isCylinder ? 1 : 0;
    data.info.baseCircumference = record.baseCircumference;
    data.info.topCircumference = record.topCircumference;
    // For portrait images both circumferences are scaled by width over height: at 480 x 640 the
    // factor is 0.75, and 200 becomes 150. Landscape and square images keep the values as given.
    if (data.image.width < data.image.height) {
      const float aspect = static_cast<float>(data.image.width) /
                           static_cast<float>(data.image.height);
      data.info.baseCircumference *= aspect;
      data.info.topCircumference *= aspect;
    }
  }
}

// Resizing comes first, so the grey image and the mask are cut from the same pixels and share one
// size. The model is written only after the last check, so a false return leaves it as it was.
bool makeTargetModel(const BaseLayer<unsigned char>& image, const std::string& name,
                     Model2d& model) {
  using Keys = ConfigurationStore::Defaults<ImageRecognitionConfiguration>;
  const std::array<int, 2> size =
      targetWorkingSize(image.width, image.height, Keys::FIX_SIZE.value());
  // A refusal sets both sides to zero, so testing one is enough.
  if (size[0] == 0) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "target image of %d x %d pixels is refused: no working size within %d pixels",
               image.width, image.height, kMaxWorkingImageSide);
    return false;
  }
  Layer<unsigned char> resized;
  resize(image, resized, size[0], size[1]);
  Layer<unsigned char> grey;
  convertToGrey(resized, grey);
  if (grey.width != size[0] || grey.height != size[1]) return false;

  Model2dData& data = *model;
  // Reset first, so an image without an alpha channel ends up with an empty mask.
  data.mask = Image<unsigned char>();
  if (resized.channels == 4) extractAlpha(resized, data.mask);
  // The blur leaves its two-pixel border alone, so the border keeps the unblurred values.
  Image<unsigned char> blurred;
  blurred.assign(grey.width, grey.height, grey.data, grey.stride * grey.channels,
                 BufferType::Grey);
  cmp::ComputeEngine::gaussianBlur(grey, blurred);
  data.image = blurred;
  data.info.width = size[0];
  data.info.height = size[1];
  // Stays at -1 unless a metadata record supplies a height.
  data.info.physicalHeight = -1;
  data.info.name = reduceTargetName(name);
  return true;
}

// The temporary handle closes the archive at once. No entry is read, so true does not promise that
// readZipArchive will succeed.
bool isZipArchive(const std::string& path) { return openArchive(path) != nullptr; }

// Walks the entries once, appending a model per usable image, and applies the metadata at the end.
// True needs at least one new model and a walk that reached the end of the list. On a later
// failure the models appended so far stay in `models`, so the caller must look at the result and
// not only at the vector.
bool readZipArchive(const std::string& path, std::vector<Model2d>& models, uint64_t maxPixels) {
  ArchiveHandle handle = openArchive(path);
  if (handle == nullptr) return false;
  // The library's walk stops at a damaged record as if the directory ended there, and
  // reads entries that share data as often as the directory names them.
  if (const std::string problem = zipDirectoryProblem(path); !problem.empty()) {
    logMessage(LogLevel::Warning, LogCategory::DataType, "target archive \"%s\" %s",
               path.c_str(), problem.c_str());
    return false;
  }
  const auto archive = static_cast<unzFile>(handle.get());
  unz_global_info64 global{};
  if (unzGetGlobalInfo64(archive, &global) != UNZ_OK) return false;
  // Refuses an oversized archive by its declared count before any entry is opened; the walk below
  // counts for itself as well.
  if (global.number_entry > kMaxTargetArchiveEntries) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "target archive \"%s\" lists more than %llu entries", path.c_str(),
               static_cast<unsigned long long>(kMaxTargetArchiveEntries));
    return false;
  }

  // Marks where this call's models begin, so metadata is not applied to models the caller already
  // had.
  const std::size_t modelsBefore = models.size();
  std::vector<MetadataRecord> records;
  std::vector<unsigned char> bytes;
  uint64_t inflated = 0;
  uint64_t pixels = 0;
  uint64_t walked = 0;
  int status = unzGoToFirstFile(archive);
  while (status == UNZ_OK) {
    // The count in the directory's end record is not trusted to bound the walk.
    if (++walked > kMaxTargetArchiveEntries) {
      status = UNZ_BADZIPFILE;
      break;
    }
    unz_file_info64 info{};
    char nameBuffer[kEntryNameBytes + 1] = {};
    status = unzGetCurrentFileInfo64(archive, &info, nameBuffer, sizeof nameBuffer, nullptr, 0,
                                     nullptr, 0);
    if (status != UNZ_OK) break;
    // A name of 257 bytes or more fills the buffer without a terminator, so the length is given
    // explicitly and the name is cut at 256 bytes.
    const std::string entryName(nameBuffer,
                                std::min<std::size_t>(info.size_filename, kEntryNameBytes));
    const bool isMetadata = entryBaseName(entryName) == kMetadataName;
    const uint64_t limit = isMetadata ? kMaxTargetMetadataBytes : kMaxTargetImageBytes;
    // Tested before the running total: a declared size past this point is at most the limit, which
    // keeps the sum below from overflowing. Skipped entries do not count towards the total.
    if (info.uncompressed_size > limit) {
      // Never inflated: a small archive may promise gigabytes.
      logMessage(LogLevel::Warning, LogCategory::DataType,
                 "target archive \"%s\": entry \"%s\" is larger than %llu bytes and is skipped",
                 path.c_str(), entryName.c_str(), static_cast<unsigned long long>(limit));
    } else if (inflated + info.uncompressed_size > kMaxTargetArchiveBytes) {
      logMessage(LogLevel::Warning, LogCategory::DataType,
                 "target archive \"%s\" holds more than %llu inflated bytes", path.c_str(),
                 static_cast<unsigned long long>(kMaxTargetArchiveBytes));
      status = UNZ_BADZIPFILE;
      break;
    } else {
      inflated += info.uncompressed_size;
      status = readCurrentEntry(archive, info.uncompressed_size, bytes);
      if (status != UNZ_OK) break;
      if (isMetadata) {
        const std::vector<MetadataRecord> parsed =
            parseTargetMetadata(std::string(bytes.begin(), bytes.end()));
        // Only collected here, because the metadata entry may come before the images it describes.
        records.insert(records.end(), parsed.begin(), parsed.end());
      } else {
        Layer<unsigned char> image;
        // An entry that does not decode as an image is passed over without a message, and the walk
        // goes on.
        if (decodeImage(bytes, image, false) && image.width > 0 && image.height > 0) {
          pixels += static_cast<uint64_t>(image.width) * static_cast<uint64_t>(image.height);
          // The total runs over the whole archive, so many medium images can exceed it just as one
          // huge image can. Unlike an oversized entry, this ends the walk.
          if (pixels > maxPixels) {
            logMessage(LogLevel::Warning, LogCategory::DataType,
                       "target archive \"%s\" holds images of more than %llu pixels",
                       path.c_str(), static_cast<unsigned long long>(maxPixels));
            status = UNZ_BADZIPFILE;
            break;
          }
          Model2d model;
          // An image refused by makeTargetModel is left out without failing the archive.
          if (makeTargetModel(image, entryName, model)) models.push_back(model);
        }
      }
    }
    status = unzGoToNextFile(archive);
  }
  handle.reset();
  // UNZ_END_OF_LIST_OF_FILE is the normal end of the walk; another status means it was cut short.
  if (status != UNZ_END_OF_LIST_OF_FILE) {
    logMessage(LogLevel::Warning, LogCategory::DataType,
               "target archive \"%s\" cannot be read to its end (status %d)", path.c_str(),
               status);
  }

  std::vector<Model2d> read(models.begin() + static_cast<std::ptrdiff_t>(modelsBefore),
                            models.end());
  applyTargetMetadata(records, read);
  return !read.empty() && status == UNZ_END_OF_LIST_OF_FILE;
}

bool readImageFile(const std::string& path, std::vector<Model2d>& models) {
  Layer<unsigned char> image;
  if (!loadImageFile(path, image) || image.width <= 0 || image.height <= 0) return false;
  Model2d model;
  if (!makeTargetModel(image, path, model)) return false;
  models.push_back(model);
  return true;
}

bool readImageStream(std::istream& stream, std::vector<Model2d>& models) {
  std::vector<unsigned char> bytes;
  char chunk[kReadChunkBytes];
  while (stream) {
    // The last read usually comes up short and puts the stream into a failed state, but gcount
    // still reports its bytes. They are appended before the loop condition ends the loop.
    stream.read(chunk, sizeof chunk);
    const auto got = static_cast<std::size_t>(stream.gcount());
    // Tested before appending, so the buffer does not grow past the limit however long the stream
    // is.
    if (bytes.size() + got > kMaxTargetImageBytes) {
      logMessage(LogLevel::Warning, LogCategory::DataType,
                 "target image stream is longer than %zu bytes", kMaxTargetImageBytes);
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  Layer<unsigned char> image;
  if (!decodeImage(bytes, image, true) || image.width <= 0 || image.height <= 0) return false;
  Model2d model;
  // A stream has no file name to derive the model's name from.
  if (!makeTargetModel(image, std::string(), model)) return false;
  models.push_back(model);
  return true;
}

}  // namespace velmar
