#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>

#include "engine/recognition/target_collection.h"

namespace velmar {

// Byte format of a decompressed target collection (little-endian): an optional tar wrapping,
// the main block (magic, version, settings, name, target table, forest arrays) and tar entries
// with one key-point block ("kpd") and one encoded image ("jpg") per target.
inline constexpr uint32_t kTargetCollectionMagic = 0xFC3E7D31u;
inline constexpr uint32_t kLegacyTargetCollectionMagic = 0xFA3E7D31u;  // format 1.1
inline constexpr uint32_t kKeyPointBlockMagic = 0xA4F7C1BDu;
inline constexpr int32_t kTargetCollectionMajorVersion = 5;
inline constexpr int32_t kTargetCollectionMinorVersion = 0;
inline constexpr std::size_t kTarBlockBytes = 512;
inline constexpr std::size_t kKeyPointRecordBytes = 18;
inline constexpr std::size_t kTrackingPointRecordBytes = 24;

// Limits of what a collection may hold; anything beyond leaves it unloaded. The decoded
// stream is read no further than kMaxTargetCollectionBytes.
inline constexpr std::size_t kMaxTargetCollectionBytes = std::size_t{1} << 30;
inline constexpr int32_t kMaxCollectionNameBytes = 1 << 16;
// Key points of all targets together (the forest's split table gives each target's count
// before its block is read), and tracking points likewise: a block of zeros inflates to
// points that cost several times their stored bytes.
inline constexpr int64_t kMaxCollectionKeyPoints = int64_t{1} << 19;
inline constexpr int64_t kMaxCollectionTrackingPoints = int64_t{1} << 19;
// Descriptors of a collection are 64 bytes, stored in the forest as 16 words.
inline constexpr int32_t kCollectionDescriptorBytes = 64;
inline constexpr int32_t kCollectionDescriptorWords = 16;

// Reads one decompressed collection into `collection`; the outcome is its isLoaded(). A
// stream without a collection magic (directly or as the data of a first tar entry) leaves
// the collection as it was. A version other than 5.0 prints why to the standard output and
// leaves it unloaded. Damaged or inconsistent content (counts beyond the data, a descriptor
// length other than 64, forest arrays that do not index the key-point blocks' descriptors,
// a key-point block missing for a target or holding another count than the forest's split
// table gives it, more points than the limits above) leaves it unloaded and empty.
void readTargetCollection(std::istream& input, ZTC& collection);

}  // namespace velmar
