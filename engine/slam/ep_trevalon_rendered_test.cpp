// End to end on a rendered room with true poses: which key frames the external-pose mapper
// pairs, how well point extension measures new points in them, and whole runs from the
// tracker manager through the factory's hook, the external-pose tracker and its mapper.

#include <gtest/gtest.h>

#include "engine/slam/ep_trevalon_rendered_test_support.h"

namespace velmar {
namespace {

using namespace ep_trevalon_rendered_test;

// The centre of a view of the point `target` from `distance` away, `degrees` around the
// vertical axis from straight on (along +z).
Vector3d aroundTarget(const Vector3d& target, double distance, double degrees) {
  const double radians = degrees * 3.14159265358979323846 / 180.0;
  return target - distance * makeVector(std::sin(radians), 0.0, std::cos(radians));
}

KeyFrame renderedKeyFrame(const Scene& scene, const TooN::SE3<float>& pose) {
  Layer<float> depth;
  const Layer<unsigned char> image = rendered_scene_test::render(scene, vgaCamera(), pose, &depth);
  PreparedFrame frame = rendered_scene_test::prepareFrame(image, vgaCamera(), pose);
  frame.keyFrame.setCamFromWorld(pose);
  frame.keyFrame->frameId = 0;
  return frame.keyFrame;
}

TEST_F(EPTrevalonRenderedTest, ViewsOfOneWallOverlapAndOpposedViewsDoNot) {
  const Vector3d wallPoint = makeVector(-0.5, -0.4, 3.5);
  struct Case {
    const char* name;
    TooN::SE3<float> a;
    TooN::SE3<float> b;
    bool overlap;
  };
  const Case cases[] = {
      {"one wall, 10 degrees apart", lookingAt(aroundTarget(wallPoint, 2.5, -5.0), wallPoint),
       lookingAt(aroundTarget(wallPoint, 2.5, 5.0), wallPoint), true},
      {"one wall, 10 degrees apart, farther", lookingAt(aroundTarget(wallPoint, 3.5, 0.0), wallPoint),
       lookingAt(aroundTarget(wallPoint, 3.5, 10.0), wallPoint), true},
      {"back wall and the room behind", lookingAt(makeVector(0.0, -0.4, 0.0), wallPoint),
       lookingAt(makeVector(0.3, -0.4, 0.5), makeVector(0.3, -0.4, -3.0)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const KeyFrame a = renderedKeyFrame(*scene_, c.a);
    const KeyFrame b = renderedKeyFrame(*scene_, c.b);
    EXPECT_EQ(EPTrevalon::viewsOverlap(a, b, 10.0f, 3.0f, 0.5f, false), c.overlap);
    EXPECT_EQ(EPTrevalon::viewsOverlap(b, a, 10.0f, 3.0f, 0.5f, false), c.overlap);
  }
}

// A ground-truth map of eight views along the back walls; the points of the newest key frame
// keep only their measurement there, as if just created, and extension must find the rest.
TEST_F(EPTrevalonRenderedTest, ExtensionMeasuresWhereThePointsTrulyProject) {
  std::vector<TooN::SE3<float>> poses;
  for (int i = 0; i < 8; ++i) {
    const double s = static_cast<double>(i) / 7.0;
    poses.push_back(lookingAt(makeVector(-0.9 + 1.0 * s, -0.3, -0.4 + 0.1 * s),
                              makeVector(-0.5 + 0.6 * s, 0.0, 3.5)));
  }
  Map map;
  std::vector<PreparedFrame> frames;
  rendered_scene_test::buildGroundTruthMap(*scene_, vgaCamera(), poses, map, frames);
  EPTrevalon mapper(&map, nullptr, true, 6601);

  KeyFrame newest;
  std::vector<MapPoint> newPoints;
  std::set<std::pair<KeyFrame, MapPoint>> truth;  // the observations taken away
  {
    MapWriter writer(map);
    for (const KeyFrame& keyFrame : writer.keyFrames()) keyFrame->frameId = 0;
    newest = writer.keyFrames().back();
    std::vector<Map::ObservationPair> removed;
    for (const MapPoint& point : writer.mapPoints()) {
      const Map::PointObservations observations = writer.observationsOfPoint(point);
      if (observations.count(newest) == 0) continue;
      newPoints.push_back(point);
      for (const auto& [keyFrame, measurement] : observations) {
        if (keyFrame == newest) continue;
        removed.emplace_back(keyFrame, point);
        truth.insert({keyFrame, point});
      }
    }
    writer.removeObservations(removed);
  }
  ASSERT_GT(newPoints.size(), 150u);

  const int added = mapper.extendNewPoints({newest}, newPoints);

  int accurate = 0;
  int recovered = 0;
  {
    MapReader reader(map);
    for (const MapPoint& point : newPoints) {
      for (const auto& [keyFrame, measurement] : reader.observationsOfPoint(point)) {
        if (keyFrame == newest) continue;
        const TooN::Vector<3, float> inCamera = keyFrame.camFromWorld() * point.worldPos();
        float u = 0.0f;
        float v = 0.0f;
        keyFrame->cameraModel.project(inCamera[0] / inCamera[2], inCamera[1] / inCamera[2], u, v);
        const float error = std::hypot(measurement.rootPos[0] - u, measurement.rootPos[1] - v);
        if (error <= 2.0f) ++accurate;
        if (truth.count({keyFrame, point}) != 0) ++recovered;
      }
    }
  }
  ASSERT_GT(added, 0);
  EXPECT_GE(accurate, static_cast<int>(std::ceil(0.95 * added))) << accurate << " of " << added;
  // The point is matched against every interest point of the orientation window before the
  // epipolar check, so the ratio test loses about a third of the true measurements.
  EXPECT_GE(recovered, static_cast<int>(std::ceil(0.6 * static_cast<double>(truth.size()))))
      << recovered << " of " << truth.size();
}

}  // namespace
}  // namespace velmar
