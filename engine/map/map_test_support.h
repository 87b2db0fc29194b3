#pragma once

// Helpers shared by the map tests: a write and read through the tagged binary stream, and a
// map's content as text for comparing two maps.

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/serializable.h"
#include "engine/foundation/serialization/variant.h"
#include "engine/map/map.h"

namespace velmar::map_test {

// Writes `written` into a binary stream and reads the bytes over `read` (merge semantics:
// `read` starts from its own state). Returns whether both sides succeeded.
inline bool roundTrip(const Serializable& written, Serializable& read) {
  std::ostringstream out;
  BinaryOutputStream output(out);
  if (!output.writeObject(written)) return false;
  std::istringstream in(out.str());
  BinaryInputStream input(in);
  input.readObject(read);
  return input.isValid();
}

// A list of records persisted as one array: lets tests write several handles in one
// serialisation context and read them back together.
template <class Record>
struct RecordList : Serializable {
  std::vector<Record> records;

  void serialize(VariantMap& dictionary, SerializerCache& cache) const override {
    variantFromObjectVector(records, dictionary["records"], cache);
  }
  void deserialize(VariantMap& dictionary, SerializerCache& cache) override {
    requiredMember(dictionary, "records").toObjectVector(records, cache);
  }
};

// The map's content as lines of text that name no handle index and no address, so two maps
// built apart can be compared: each key frame by its place in the map (pose, fixed flag,
// scene depth), then each point in map order (position, flags, parallax, descriptor) with its
// observations in the index's order (observer by place, measurement). Floats are written
// exactly (%a). The caller holds a read hold.
inline std::vector<std::string> contentLines(const Map& map) {
  std::vector<std::string> lines;
  const std::vector<KeyFrame>& keyFrames = map.keyFrames();
  auto place = [&keyFrames](const KeyFrame& keyFrame) {
    return static_cast<long>(std::find(keyFrames.begin(), keyFrames.end(), keyFrame) -
                             keyFrames.begin());
  };
  char text[256];
  for (const KeyFrame& keyFrame : keyFrames) {
    const TooN::Vector<6, float> pose = keyFrame.camFromWorld().ln();
    std::string line = "key frame";
    for (int i = 0; i < 6; ++i) {
      std::snprintf(text, sizeof(text), " %a", static_cast<double>(pose[i]));
      line += text;
    }
    std::snprintf(text, sizeof(text), " fixed %d depth %a", keyFrame.isFixed() ? 1 : 0,
                  static_cast<double>(keyFrame->sceneDepthMedian));
    lines.push_back(line + text);
  }
  for (const MapPoint& point : map.mapPoints()) {
    const TooN::Vector<3, float> position = point.worldPos();
    std::snprintf(text, sizeof(text), "point %a %a %a bad %d initialised %d parallax %a",
                  static_cast<double>(position[0]), static_cast<double>(position[1]),
                  static_cast<double>(position[2]), point->bad ? 1 : 0,
                  point->isInitialized ? 1 : 0, static_cast<double>(point->maxParallax));
    std::string line = text;
    for (unsigned char byte : point->descriptor) {
      std::snprintf(text, sizeof(text), "%02x", byte);
      line += text;
    }
    if (map.hasMapPoint(point)) {
      for (const auto& [keyFrame, measurement] : map.observationsOfPoint(point)) {
        std::snprintf(text, sizeof(text), " | %ld: %a %a level %d", place(keyFrame),
                      static_cast<double>(measurement.rootPos[0]),
                      static_cast<double>(measurement.rootPos[1]), measurement.level);
        line += text;
      }
    }
    lines.push_back(line);
  }
  for (const KeyFrame& keyFrame : keyFrames) {
    if (!map.hasKeyFrame(keyFrame)) continue;
    std::string line = "seen by " + std::to_string(place(keyFrame)) + ":";
    const std::vector<MapPoint>& points = map.mapPoints();
    for (const auto& [point, measurement] : map.observationsInKeyFrame(keyFrame)) {
      line += " " + std::to_string(std::find(points.begin(), points.end(), point) - points.begin());
    }
    lines.push_back(line);
  }
  return lines;
}

// The first line where two contents differ, or an empty text when they are the same.
inline std::string firstDifference(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) return "line " + std::to_string(i) + ":\n  " + a[i] + "\n  " + b[i];
  }
  if (a.size() != b.size()) {
    return std::to_string(a.size()) + " lines and " + std::to_string(b.size()) + " lines";
  }
  return {};
}

}  // namespace velmar::map_test
