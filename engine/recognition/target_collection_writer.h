#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/image/base_layer.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/recognition/target_collection.h"

namespace velmar {

// What the writer stores of one target: its table row, its key-point block and its encoded
// image (written only when not empty).
struct CollectionTarget {
  std::string name;
  int32_t physicalHeight = -1;
  int32_t width = 0;
  int32_t height = 0;
  std::vector<InterestPoint> keyPoints;
  Layer<unsigned char> descriptors;  // one row per key point; 64 bytes for a loadable file
  std::vector<InterestPoint> trackingPoints;
  std::vector<unsigned char> image;
};

// One tar entry after the main block.
struct CollectionEntry {
  std::string name;
  std::vector<unsigned char> data;
};

// A decoded collection stream and where its parts end, by name ("header", "row 0", "splits",
// "forest", "main entry", "<entry name> header", "<entry name>", ...), for tools that need
// to cut or patch a stream at a known place.
struct EncodedCollection {
  struct Mark {
    std::string name;
    std::size_t end;  // offset just past the part
  };
  std::vector<unsigned char> bytes;
  std::vector<Mark> marks;

  // End offset of the part called `name`; throws std::out_of_range when there is none.
  std::size_t endOf(const std::string& name) const;
};

// Builds target-collection files: the settings, one target per image with BRISK key points
// and 64-byte descriptors, the forest over the targets' descriptors, a tar wrapping (or the
// bare main block followed by the entries) and LZMA compression in the ".lzma" form. Used by
// the collection-writer tool and by tests, on one thread.
class TargetCollectionWriter {
 public:
  // A target from a grey image: BRISK key points (threshold, header.octaves octaves, the
  // strongest maxKeyPoints kept) described with rotation- and scale-invariant descriptors;
  // the same points serve as tracking points.
  CollectionTarget targetFromImage(const std::string& name, const BaseLayer<unsigned char>& grey,
                                   int32_t physicalHeight,
                                   std::vector<unsigned char> encodedImage) const;

  // Fills descriptorsSplit and forestWords from the targets' descriptors (a fresh collection
  // forest trained with one set per target; draws come from engineRandomEngine()).
  void buildForest();

  std::vector<unsigned char> mainBlock() const;
  static std::vector<unsigned char> keyPointBlock(const CollectionTarget& target);
  // Target by target, "<name>.jpg" (when the target has an image) and "<name>.kpd": a file
  // cut at any entry boundary then lacks a key-point block.
  std::vector<CollectionEntry> entries() const;

  EncodedCollection encode(const std::vector<CollectionEntry>& entryList) const;
  EncodedCollection encode() const { return encode(entries()); }

  // The ".lzma" form of a stream (LZMA SDK header with the uncompressed size); throws
  // std::runtime_error when the encoder fails.
  static std::vector<unsigned char> compress(const std::vector<unsigned char>& stream);
  // Builds the forest, encodes, compresses and writes the file; false when it cannot be
  // written.
  bool writeFile(const std::string& path);

  ZTCHeader header;
  int32_t majorVersion = 5;
  int32_t minorVersion = 0;
  uint32_t magic = 0xFC3E7D31u;
  bool tarWrapped = true;
  std::string mainEntryName = "collection.dat";
  int32_t detectionThreshold = 40;
  std::size_t maxKeyPoints = 1000;
  std::vector<CollectionTarget> targets;
  int32_t descriptorWords = 16;
  std::vector<int32_t> descriptorsSplit;
  std::vector<uint32_t> forestWords;
};

// Nearest binary16 value of a float (ties to even; beyond the largest half: infinity).
uint16_t floatToHalf(float value);

}  // namespace velmar
