#pragma once

#include <cstdint>
#include <stdexcept>

#include "engine/foundation/compute/level.h"
#include "engine/foundation/image/camera_model.h"
#include "engine/foundation/image/interest_point.h"
#include "engine/foundation/image/layer.h"
#include "engine/foundation/image/point2d.h"
#include "engine/foundation/serialization/serializer_stream.h"
#include "engine/map/key_frame.h"
#include "engine/map/map_point.h"
#include "engine/map/map_scales.h"
#include "engine/map/measurement.h"
#include "engine/map/random_forest.h"

namespace velmar::fuzz {

// The records the engine persists, as the stream fuzz targets read them: the first control
// byte picks the record (or none: the stream's own kinds build a plain tree), the second the
// template form. Reading a record stops with the exceptions the readers document:
// std::out_of_range for a missing required member, std::invalid_argument for content that
// cannot be what it claims (a pose whose rotation is no rotation, a sample naming no point).
// Every other exception escapes and is a finding.
inline constexpr int kPersistedRecordCount = 12;

template <class Record, class... Arguments>
void readRecord(DeserializerStream& stream, int32_t templateMode, Arguments... arguments) {
  Record record(arguments...);
  stream.setTemplateMode(templateMode);
  try {
    stream.readObject(record);
  } catch (const std::out_of_range&) {
  } catch (const std::invalid_argument&) {
  }
}

// The forest shape of a descriptor forest over 64-byte descriptors.
inline constexpr int32_t kForestDescriptorWords = 16;
inline constexpr int32_t kForestTreeCount = 4;
inline constexpr int32_t kForestRebuildLimit = 1000;

// Reads the input of `stream` as the record `selector` picks.
inline void readPersistedRecord(DeserializerStream& stream, uint8_t selector, uint8_t mode) {
  // The three template forms a record can give; the plain tree takes none.
  static constexpr int32_t kRecordTemplateModes[] = {DeserializerStream::kTemplateWithCache,
                                                     DeserializerStream::kTemplateFirstForm,
                                                     DeserializerStream::kTemplateSecondForm};
  const int32_t templateMode = kRecordTemplateModes[mode % 3];
  switch (selector % kPersistedRecordCount) {
    case 0: {
      Variant root;
      stream.setTemplateMode(DeserializerStream::kTemplateFromStream);
      stream.readAndCollect(root);
      break;
    }
    case 1: readRecord<CameraModel_<float>>(stream, templateMode); break;
    case 2: readRecord<Layer<unsigned char>>(stream, templateMode); break;
    case 3: readRecord<Layer<float>>(stream, templateMode); break;
    case 4: readRecord<InterestPoint>(stream, templateMode); break;
    case 5: readRecord<Point2d_<float>>(stream, templateMode); break;
    case 6: readRecord<Level>(stream, templateMode); break;
    case 7: readRecord<KeyFrame>(stream, templateMode); break;
    case 8: readRecord<MapPoint>(stream, templateMode); break;
    case 9: readRecord<Measurement>(stream, templateMode); break;
    case 10: readRecord<MapScales>(stream, templateMode); break;
    case 11: readRecord<RandomForest>(stream, templateMode, kForestDescriptorWords,
                                        kForestTreeCount, kForestRebuildLimit); break;
  }
}

}  // namespace velmar::fuzz
