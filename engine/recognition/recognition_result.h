#pragma once

#include <TooN/se3.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/image/interest_point.h"
#include "engine/recognition/model2d.h"

namespace velmar {

// One candidate target of a recognition call: filled by the collection or classification path
// and verified geometrically. Lives only inside one BaseClassification::recognize call.
struct RecognitionCandidate {
  bool verified = false;
  Model2d model;  // set by the classification paths
  std::string name;
  int32_t classIndex = 0;
  float scoreGap = 0.0f;     // (score - previous score) / score; 0 for the first
  float score = 0.0f;        // forest votes
  int32_t targetIndex = -1;  // target record verified last
  float matchScore = 0.0f;   // final match count, the ordering key
  std::vector<InterestPoint> modelKeyPoints;
  const std::vector<unsigned char>* imageData = nullptr;  // encoded target image, in the dataset
  int32_t width = 0;
  int32_t height = 0;
  int32_t physicalHeight = 0;
  TooN::SE3<float> pose;  // target relative to camera
  uint32_t matches = 0;
  uint32_t inliers = 0;
  uint32_t framePoints = 0;  // camera key points matched against; 0 where not recorded
};

// One recognised target: its 2D model, pose relative to the camera and match statistics.
// Copies share the model data.
struct RecognitionResult {
  Model2d model;
  TooN::SE3<float> pose;
  bool valid = false;
  double recoRunTime = 0.0;
  uint32_t matches = 0;
  float inlierRatio = 0.0f;   // inliers / matches; 0 without matches
  float matchesRatio = 0.0f;  // matches / framePoints; NaN when framePoints is 0 (unknown)
};

// Normalised coordinates of a target pixel: the target's longer side spans 1, centred on the
// origin.
std::array<float, 2> normalizedTargetCoordinates(float x, float y, int32_t width, int32_t height);

// Whether the outline a -> b -> c -> d turns one way at every corner, with corner angles between
// 60 and 120 degrees (a mirrored outline fails).
bool isPlausibleQuad(const std::array<float, 2>& a, const std::array<float, 2>& b,
                     const std::array<float, 2>& c, const std::array<float, 2>& d);

// The result of a verified candidate (matches, ratios, pose; model left to the caller).
RecognitionResult resultFromCandidate(const RecognitionCandidate& candidate);

}  // namespace velmar
