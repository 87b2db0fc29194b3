/*
 * Turns image targets into a little-endian collection stream and compresses it into an .lzma file.
 * targetFromImage makes one target, which the caller adds to targets; buildForest derives the
 * forest from their descriptors; mainBlock and keyPointBlock lay the data out as bytes, and encode
 * joins them with tar headers and records where the parts end. The forest fields are shared state:
 * encode writes whatever they hold, so buildForest must run after the last change to targets.
 * writeFile does that itself. The byte helpers append to one growing vector, so the order of calls
 * is the layout.
 */
#include "engine/recognition/target_collection_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "engine/features/brisk_descriptor_extractor.h"
#include "engine/features/brisk_feature_detector.h"
#include "engine/recognition/target_collection_reader.h"
#include "engine/recognition/target_forest.h"

namespace velmar {
namespace {

// Shifting rather than copying memory gives the low byte first on any host: 0x01020304 is stored
// as 04 03 02 01.
void putU32(std::vector<unsigned char>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<unsigned char>(value >> shift));
}
void putI32(std::vector<unsigned char>& out, int32_t value) { putU32(out, static_cast<uint32_t>(value)); }
void putF32(std::vector<unsigned char>& out, float value) {
  uint32_t raw;
  std::memcpy(&raw, &value, sizeof(raw));
  putU32(out, raw);
}
void putHalf(std::vector<unsigned char>& out, double value) {
  // Half precision is coarse for large values: from 2048 up the step is 2, so a coordinate of 2049
  // is stored as 2048.
  const uint16_t half = floatToHalf(static_cast<float>(value));
  out.push_back(static_cast<unsigned char>(half));
  out.push_back(static_cast<unsigned char>(half >> 8));
}
// A length, the text and the NUL the format carries after it (nothing more for an empty one).
void putName(std::vector<unsigned char>& out, const std::string& name) {
  putI32(out, static_cast<int32_t>(name.size()));
  if (name.empty()) return;
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
}

// A POSIX tar header block for a regular file.
void putTarHeader(std::vector<unsigned char>& out, const std::string& name, std::size_t size) {
  unsigned char block[kTarBlockBytes] = {};
  // At most 99 characters are copied into the 100-byte field, so the zeroed block leaves a
  // terminating NUL.
  std::memcpy(block, name.data(), std::min<std::size_t>(name.size(), 99));
  std::snprintf(reinterpret_cast<char*>(block + 100), 8, "%07o", 0644u);
  std::snprintf(reinterpret_cast<char*>(block + 108), 8, "%07o", 0u);
  std::snprintf(reinterpret_cast<char*>(block + 116), 8, "%07o", 0u);
  // Sizes are octal text: 1000 bytes become "00000001750" and a NUL, filling the 12-byte field.
  std::snprintf(reinterpret_cast<char*>(block + 124), 12, "%011llo",
                static_cast<unsigned long long>(size));
  std::snprintf(reinterpret_cast<char*>(block + 136), 12, "%011o", 0u);
  block[156] = '0';
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  // The checksum counts its own field as eight spaces, so these go in first and the sum is taken
  // only after the other fields are set. The six digits and NUL written afterwards cover seven
  // bytes, and the eighth stays a space.
  std::memset(block + 148, ' ', 8);
  unsigned checksum = 0;
  for (unsigned char byte : block) checksum += byte;
  std::snprintf(reinterpret_cast<char*>(block + 148), 8, "%06o", checksum);
  out.insert(out.end(), block, block + kTarBlockBytes);
}

// Zero-fills after size bytes of data up to the next 512-byte tar block: 1000 bytes get 24 zeros,
// while 512 or 0 get none.
void padToBlock(std::vector<unsigned char>& out, std::size_t size) {
  if (size % kTarBlockBytes != 0) out.insert(out.end(), kTarBlockBytes - size % kTarBlockBytes, 0);
}

}  // namespace

uint16_t floatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  // NaN is handled before the comparisons below, which are false for it; its payload is dropped
  // and one quiet NaN pattern is kept.
  if (std::isnan(value)) return static_cast<uint16_t>(sign | 0x7E00u);
  const float magnitude = std::fabs(value);
  // 65520 lies halfway between 65504, the largest finite half, and 65536, so it already rounds to
  // infinity, while 65519 still becomes 65504.
  if (std::isinf(value) || magnitude >= 65520.0f) return static_cast<uint16_t>(sign | 0x7C00u);
  // Zero also takes this branch and keeps its sign; the frexp path below needs a nonzero magnitude
  // to find a leading bit.
  if (magnitude < std::ldexp(1.0f, -14)) {
    // Subnormal: units of 2^-24; 1024 units is the smallest normal, encoded the same way.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(std::ldexp(magnitude, 24))));
  }
  int exponent;
  const float fraction = std::frexp(magnitude, &exponent);  // [0.5, 1)
  // frexp's exponent is one above the binary16 convention of a fraction in [1, 2), hence the -1
  // before the bias of 15. For 1.0 it gives 0.5 and 1, so biased is 15, the mantissa 0 and the
  // result 0x3C00.
  int biased = exponent - 1 + 15;
  int mantissa = static_cast<int>(std::nearbyint((fraction * 2.0f - 1.0f) * 1024.0f));
  // Rounding can carry past ten bits: 1.9999 gives 1023.9, rounded to 1024, which must become
  // mantissa 0 with the next exponent, that is 2.0.
  if (mantissa == 1024) {
    mantissa = 0;
    ++biased;
  }
  return static_cast<uint16_t>(sign | biased << 10 | mantissa);
}

// Returns the first match, so if two targets share a name, only the earlier one's entry marks can
// be reached.
std::size_t EncodedCollection::endOf(const std::string& name) const {
  for (const Mark& mark : marks) {
    if (mark.name == name) return mark.end;
  }
  throw std::out_of_range("no part named " + name);
}

CollectionTarget TargetCollectionWriter::targetFromImage(const std::string& name,
                                                         const BaseLayer<unsigned char>& grey,
                                                         int32_t physicalHeight,
                                                         std::vector<unsigned char> encodedImage) const {
  CollectionTarget target;
  target.name = name;
  target.physicalHeight = physicalHeight;
  target.width = grey.width;
  target.height = grey.height;
  target.image = std::move(encodedImage);
  const briskyBusiness::BriskFeatureDetector detector(detectionThreshold, header.octaves, 1.0f);
  detector.detect(grey, target.keyPoints);
  // Trimming precedes the descriptors so that none are computed for dropped points. The stable
  // sort keeps equal responses in detector order; at or below the limit the points are not
  // reordered at all.
  if (target.keyPoints.size() > maxKeyPoints) {
    std::stable_sort(target.keyPoints.begin(), target.keyPoints.end(),
                     [](const InterestPoint& a, const InterestPoint& b) { return a.response > b.response; });
    target.keyPoints.resize(maxKeyPoints);
  }
  const briskyBusiness::BriskDescriptorExtractor extractor(true, true, 1.0f);
  extractor.computeDescriptors(grey, target.keyPoints, target.descriptors);
  // Copied after the extractor has run, so both lists hold the points as it leaves them.
  target.trackingPoints = target.keyPoints;
  return target;
}

void TargetCollectionWriter::buildForest() {
  RandomForestZTMT forest(ZTC::kForestWords, ZTC::kForestTrees);
  std::vector<std::vector<uint32_t>> sets;
  // One set per target, in the order of targets, which is also the order of the rows in the main
  // block.
  for (const CollectionTarget& target : targets) sets.push_back(packDescriptorRows(target.descriptors));
  forest.train(sets, -1);
  descriptorWords = forest.descriptorWords;
  descriptorsSplit = forest.descriptors_split;
  forestWords = forest.forest;
}

// The field order here is repeated as offsets in encode, so a field added or resized here needs
// the same change there, or the marks drift.
std::vector<unsigned char> TargetCollectionWriter::mainBlock() const {
  std::vector<unsigned char> out;
  putU32(out, magic);
  putI32(out, majorVersion);
  putI32(out, minorVersion);
  putI32(out, header.headerInt1);
  putI32(out, header.featureKind);
  putI32(out, header.octaves);
  putF32(out, header.headerFloat1);
  putI32(out, header.headerInt3);
  putI32(out, header.maxCandidates);
  putF32(out, header.headerFloat2);
  putF32(out, header.headerFloat3);
  putName(out, header.collectionName);
  putI32(out, static_cast<int32_t>(targets.size()));
  for (const CollectionTarget& target : targets) {
    putName(out, target.name);
    putI32(out, target.physicalHeight);
  }
  putI32(out, descriptorWords);
  putU32(out, static_cast<uint32_t>(descriptorsSplit.size()));
  for (const int32_t split : descriptorsSplit) putU32(out, static_cast<uint32_t>(split));
  putU32(out, static_cast<uint32_t>(forestWords.size()));
  for (const uint32_t word : forestWords) putU32(out, word);
  return out;
}

// Key points take 18 bytes each: five halves and two 32-bit integers. Tracking points leave out
// class_id but add the responses, so the two loops are not interchangeable.
std::vector<unsigned char> TargetCollectionWriter::keyPointBlock(const CollectionTarget& target) {
  std::vector<unsigned char> out;
  putU32(out, kKeyPointBlockMagic);
  putI32(out, target.width);
  putI32(out, target.height);
  putI32(out, static_cast<int32_t>(target.keyPoints.size()));
  for (const InterestPoint& point : target.keyPoints) {
    putHalf(out, point.angle);
    putI32(out, point.class_id);
    putI32(out, point.level);
    putHalf(out, point.coordsPixel[0]);
    putHalf(out, point.coordsPixel[1]);
    putHalf(out, point.response);
    putHalf(out, point.size);
  }
  // Only the row length is stored, not the number of rows, so the descriptors must have exactly
  // one row per key point for the data after them to be found.
  const int32_t length = target.descriptors.width * target.descriptors.channels;
  putI32(out, length);
  for (int32_t row = 0; row < target.descriptors.height; ++row) {
    out.insert(out.end(), target.descriptors.row(row), target.descriptors.row(row) + length);
  }
  putI32(out, static_cast<int32_t>(target.trackingPoints.size()));
  for (const InterestPoint& point : target.trackingPoints) {
    putHalf(out, point.angle);
    putI32(out, point.level);
    putHalf(out, point.coordsPixel[0]);
    putHalf(out, point.coordsPixel[1]);
    putHalf(out, point.response);
    for (const float response : point.responses) putHalf(out, response);
    putHalf(out, point.size);
  }
  return out;
}

std::vector<CollectionEntry> TargetCollectionWriter::entries() const {
  std::vector<CollectionEntry> list;
  for (const CollectionTarget& target : targets) {
    // The image precedes its key-point block, and the .kpd entry is written even for a target
    // without key points.
    if (!target.image.empty()) list.push_back({target.name + ".jpg", target.image});
    list.push_back({target.name + ".kpd", keyPointBlock(target)});
  }
  return list;
}

EncodedCollection TargetCollectionWriter::encode(const std::vector<CollectionEntry>& entryList) const {
  EncodedCollection encoded;
  std::vector<unsigned char>& out = encoded.bytes;
  const std::vector<unsigned char> main = mainBlock();
  // Without wrapping, only the main block loses its tar header and padding; the entries after it
  // keep theirs.
  if (tarWrapped) {
    putTarHeader(out, mainEntryName, main.size());
    encoded.marks.push_back({"main entry header", out.size()});
  }
  // Offsets count from the start of the whole stream: start is 512 with the tar header and 0
  // without. The 12 words that follow are eleven fixed fields and the name length, so a wrapped
  // stream with the name "abc" has its header end at 512 + 48 + 4 = 564.
  const std::size_t start = out.size();
  // Part ends inside the main block, from the layout it was written with.
  std::size_t at = start + 12 * 4;
  at += header.collectionName.empty() ? 0 : header.collectionName.size() + 1;
  encoded.marks.push_back({"header", at});
  at += 4;
  encoded.marks.push_back({"target count", at});
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // The 8 bytes are the name length and the physical height; a row named "cup" takes 8 + 4 = 12.
    at += 8 + (targets[i].name.empty() ? 0 : targets[i].name.size() + 1);
    encoded.marks.push_back({"row " + std::to_string(i), at});
  }
  at += 4;
  encoded.marks.push_back({"descriptor words", at});
  at += 4;
  encoded.marks.push_back({"split count", at});
  at += 4 * descriptorsSplit.size();
  encoded.marks.push_back({"splits", at});
  at += 4;
  encoded.marks.push_back({"forest count", at});
  at += 4 * forestWords.size();
  encoded.marks.push_back({"forest", at});
  out.insert(out.end(), main.begin(), main.end());
  if (tarWrapped) padToBlock(out, main.size());
  // This mark includes the padding, unlike "forest", which ends with the last data byte.
  encoded.marks.push_back({"main entry", out.size()});
  for (const CollectionEntry& entry : entryList) {
    putTarHeader(out, entry.name, entry.data.size());
    encoded.marks.push_back({entry.name + " header", out.size()});
    out.insert(out.end(), entry.data.begin(), entry.data.end());
    // The data mark precedes the padding and the entry mark follows it: for 1000 bytes of data
    // they lie 24 bytes apart.
    encoded.marks.push_back({entry.name + " data", out.size()});
    padToBlock(out, entry.data.size());
    encoded.marks.push_back({entry.name, out.size()});
  }
  return encoded;
}

std::vector<unsigned char> TargetCollectionWriter::compress(const std::vector<unsigned char>& stream) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 6) != 0) throw std::runtime_error("LZMA preset unavailable");
  lzma_stream coder = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&coder, &options) != LZMA_OK) {
    throw std::runtime_error("LZMA encoder unavailable");
  }
  // A first guess with room for data that does not shrink; the loop below enlarges it when needed.
  std::vector<unsigned char> out(stream.size() + stream.size() / 2 + 4096);
  coder.next_in = stream.data();
  coder.avail_in = stream.size();
  coder.next_out = out.data();
  coder.avail_out = out.size();
  lzma_ret result;
  // With all input supplied and LZMA_FINISH set, LZMA_OK means the output ran full. The buffer is
  // doubled and next_out set anew, because resize may move the storage.
  while ((result = lzma_code(&coder, LZMA_FINISH)) == LZMA_OK) {
    const std::size_t used = out.size() - coder.avail_out;
    out.resize(out.size() * 2);
    coder.next_out = out.data() + used;
    coder.avail_out = out.size() - used;
  }
  const std::size_t used = out.size() - coder.avail_out;
  // The encoder's memory is released before the result is checked, so a failed encoding frees it
  // too.
  lzma_end(&coder);
  if (result != LZMA_STREAM_END) throw std::runtime_error("LZMA encoding failed");
  // The size goes into bytes 5 to 12, after one properties byte and four of dictionary size: 1000
  // is stored as E8 03 and six zeros.
  out.resize(used);
  // The encoder writes an unknown size (all bits set) and an end marker; the header carries
  // the real size as a file of the format does.
  for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<unsigned char>(uint64_t{stream.size()} >> (8 * i));
  return out;
}

bool TargetCollectionWriter::writeFile(const std::string& path) {
  // Replaces any forest fields set by hand; to write those, call encode and compress directly.
  buildForest();
  const std::vector<unsigned char> file = compress(encode().bytes);
  // Opened only once the bytes are complete, since "wb" truncates: an exception while encoding
  // leaves an existing file as it was.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> handle(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!handle) return false;
  // A short write returns false and can leave a partial file at the path.
  return std::fwrite(file.data(), 1, file.size(), handle.get()) == file.size();
}

}  // namespace velmar
