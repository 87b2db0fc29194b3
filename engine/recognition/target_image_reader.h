#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/recognition/model2d.h"

namespace velmar {

// Readers of targets given as images: a zip archive of JPEG/PNG entries with an optional
// ".metadata" JSON entry, a single image file, or encoded bytes on a stream. Each yields
// Model2d targets at working size (grey, blurred, with the alpha mask of a transparent
// source); ZTMTClassification builds its entries from them. Archives, metadata and images
// are outside input: every size below is checked before it sizes a buffer or a loop, and a
// path named in the metadata only selects an entry already read from the archive.

inline constexpr std::size_t kMaxTargetImageBytes = std::size_t{64} << 20;  // one encoded image
inline constexpr std::size_t kMaxTargetMetadataBytes = std::size_t{1} << 20;
inline constexpr uint64_t kMaxTargetArchiveEntries = 4096;
inline constexpr uint64_t kMaxTargetArchiveBytes = uint64_t{1} << 31;  // all entries inflated
// Pixels of all images one archive may decode: each becomes a target, and decoding and
// building cost time by the pixel.
inline constexpr uint64_t kMaxTargetArchivePixels = uint64_t{1} << 30;
// Longest side of a working image; a source so elongated that the 400-pixel shorter side
// would make it longer is refused.
inline constexpr int kMaxWorkingImageSide = 8192;
inline constexpr int kElongatedShortSide = 400;

// One object of the metadata's "targets" array.
struct MetadataRecord {
  std::string name;
  std::string path;  // reduced: base name without extension
  int32_t height = -1;  // physical height; -1 (unknown) when absent or not positive
  bool isCylinder = false;
  double baseCircumference = 1.0;
  double topCircumference = 1.0;
};

// Working size of a width x height target image: the longer side becomes fixSize, unless it
// exceeds twice the shorter one, then the shorter side becomes 400 (integer arithmetic,
// truncating). {0, 0} for an empty size, a non-positive fixSize or a result whose longer side
// exceeds kMaxWorkingImageSide.
std::array<int, 2> targetWorkingSize(int width, int height, int fixSize);

// The text after the last "/", cut at its last "." when it has one: the name a target takes
// from an archive entry or file path, and the key by which metadata finds that target.
std::string reduceTargetName(const std::string& path);

// Records of the metadata text. Text that does not parse, a root that is not an object and
// a "targets" member that is not an array give none; an element that is not an object and a
// member of an unexpected type are skipped with a logged warning.
std::vector<MetadataRecord> parseTargetMetadata(const std::string& text);

// Each record updates the first model whose name equals its path (name, physical height,
// cylinder flag, circumferences; both circumferences scaled by width / height of a model
// image narrower than high). Records without a model are dropped.
void applyTargetMetadata(const std::vector<MetadataRecord>& records, std::vector<Model2d>& models);

// Fills `model` from a decoded image: the reduced name, the grey working image blurred with
// the 5x5 binomial blur, the alpha mask of a transparent four-channel image, the working
// size and physical height -1. False, leaving the model as it was, for an empty image or one
// whose working size is refused.
bool makeTargetModel(const BaseLayer<unsigned char>& image, const std::string& name,
                     Model2d& model);

// Appends one model per decodable image entry, in archive order, then applies the metadata.
// False when the archive does not open, its directory is damaged (see zipDirectoryProblem:
// records cut or beyond the end record's count, names its local headers do not carry,
// entries sharing data), an entry is beyond the limits or cannot be read, its images add up
// to more than maxPixels (models read before stay appended), or no model was read.
bool readZipArchive(const std::string& path, std::vector<Model2d>& models,
                    uint64_t maxPixels = kMaxTargetArchivePixels);

// Whether the path names a regular file that opens as a zip archive.
bool isZipArchive(const std::string& path);

// One model from a JPEG or PNG file; false when it does not decode.
bool readImageFile(const std::string& path, std::vector<Model2d>& models);

// One model (empty name) from the encoded bytes between the stream's position and its end
// (a JPEG decodes as grey); false for more than kMaxTargetImageBytes or bytes that do not
// decode.
bool readImageStream(std::istream& stream, std::vector<Model2d>& models);

}  // namespace velmar
