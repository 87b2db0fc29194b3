#include "engine/map/edge_model.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "engine/foundation/serialization/variant.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

std::shared_ptr<EdgeTrackingPoint> sample(float x, float y, float z, float dx = 0, float dy = 0,
                                          float dz = 0) {
  auto point = std::make_shared<EdgeTrackingPoint>();
  point->worldPos = TooN::makeVector(x, y, z);
  point->worldLineDirection = TooN::makeVector(dx, dy, dz);
  return point;
}

TEST(EdgeModelTest, ExtentOfTheSamples) {
  EdgeModel model;
  EXPECT_TRUE(std::isnan(model.scale().boundingSphereRadius));
  model.updateScale();
  const float largest = std::numeric_limits<float>::max();
  EXPECT_EQ(model.scale().xMin, largest);
  EXPECT_EQ(model.scale().zMax, -largest);
  EXPECT_EQ(model.scale().maxCoordValue, largest);
  EXPECT_EQ(model.scale().boundingSphereCenter, TooN::makeVector(0.0f, 0.0f, 0.0f));
  EXPECT_EQ(model.scale().boundingSphereRadius, 0.0f);

  model.lineModel = {sample(0, 0, 0), sample(2, 4, -4)};
  model.updateScale();
  const EdgeModel::Scale& extent = model.scale();
  EXPECT_EQ(extent.xMin, 0.0f);
  EXPECT_EQ(extent.xMax, 2.0f);
  EXPECT_EQ(extent.yMax, 4.0f);
  EXPECT_EQ(extent.zMin, -4.0f);
  EXPECT_EQ(extent.zMax, 0.0f);
  EXPECT_EQ(extent.maxCoordValue, 4.0f);
  EXPECT_EQ(extent.boundingSphereCenter, TooN::makeVector(1.0f, 2.0f, -2.0f));
  EXPECT_EQ(extent.boundingSphereRadius, 3.0f);

  // A sample with a NaN coordinate moves no bound.
  model.lineModel.push_back(sample(std::nanf(""), 1, 1));
  model.updateScale();
  EXPECT_EQ(model.scale().xMin, 0.0f);
  EXPECT_EQ(model.scale().xMax, 2.0f);
  EXPECT_EQ(model.lineCount(), 3u);
}

TEST(EdgeModelTest, ScaleAndTransformMoveSamplesAndExtent) {
  EdgeModel model;
  model.lineModel = {sample(0, 0, 0, 0, 0, 1), sample(2, 4, -4, 1, 0, 0)};
  model.scale(2.0);
  EXPECT_EQ(model.lineModel[1]->worldPos, TooN::makeVector(4.0f, 8.0f, -8.0f));
  EXPECT_EQ(model.lineModel[1]->worldLineDirection, TooN::makeVector(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(model.scale().boundingSphereRadius, 6.0f);

  EdgeModel turned;
  turned.lineModel = {sample(1, 0, 0, 0, 1, 0)};
  const TooN::SE3<float> quarterTurnAboutZ(
      TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, static_cast<float>(M_PI / 2))),
      TooN::makeVector(0.0f, 0.0f, 0.0f));
  turned.transform(quarterTurnAboutZ);
  const EdgeTrackingPoint& moved = *turned.lineModel[0];
  EXPECT_NEAR(moved.worldPos[0], 0.0f, 1e-6f);
  EXPECT_NEAR(moved.worldPos[1], 1.0f, 1e-6f);
  EXPECT_NEAR(moved.worldLineDirection[0], -1.0f, 1e-6f);
  EXPECT_NEAR(moved.worldLineDirection[1], 0.0f, 1e-6f);
  EXPECT_NEAR(turned.scale().yMax, 1.0f, 1e-6f);
}

TEST(EdgeModelTest, RecordRoundTripKeepsSamplesAndTheirSharing) {
  EdgeModel written;
  auto shared = sample(1, 2, 3, 0, 1, 0);
  shared->score = 0.75f;
  shared->found = true;
  shared->trackingCount = 4;
  written.lineModel = {shared, sample(-1, 0, 5), shared};
  written.updateScale();

  EdgeModel read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.lineCount(), 3u);
  EXPECT_EQ(read.lineModel[0], read.lineModel[2]);  // one object again
  EXPECT_NE(read.lineModel[0], read.lineModel[1]);
  EXPECT_EQ(read.lineModel[0]->worldPos, TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(read.lineModel[0]->worldLineDirection, TooN::makeVector(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(read.lineModel[0]->score, 0.75f);
  EXPECT_TRUE(read.lineModel[0]->found);
  EXPECT_EQ(read.lineModel[0]->trackingCount, 4);
  EXPECT_EQ(read.scale().xMin, -1.0f);
  EXPECT_EQ(read.scale().zMax, 5.0f);
  EXPECT_EQ(read.scale().boundingSphereRadius, written.scale().boundingSphereRadius);

  // A write that skips content leaves the sample list empty, and reading it empties the
  // receiver's list.
  VariantMap record;
  written.serializeWithoutContent(record);
  EXPECT_TRUE(record.at("lineModel").asArray().empty());
  SerializerCache cache;
  read.deserialize(record, cache);
  EXPECT_EQ(read.lineCount(), 0u);
  EXPECT_FALSE(record.contains("lineModel"));
  EXPECT_FALSE(record.contains("scale"));
}

TEST(EdgeModelTest, SampleReferenceToNothingIsRefused) {
  Variant nothing;
  nothing.setReference(SharedReferenceEntry{0, {}});
  VariantMap record;
  record["lineModel"].setArray(std::vector<Variant>{nothing});
  EdgeModel model;
  SerializerCache cache;
  EXPECT_THROW(model.deserialize(record, cache), std::invalid_argument);
}

TEST(TrackingPointTest, DefaultsAndPartialRecords) {
  const TrackingPoint point;
  EXPECT_EQ(point.subPixPos, TooN::makeVector(-1.0f, -1.0f));
  EXPECT_EQ(point.camDerivs(0, 0), 1.0f);
  EXPECT_EQ(point.camDerivs(0, 1), 0.0f);
  EXPECT_EQ(point.camDerivs(1, 1), 1.0f);
  EXPECT_EQ(point.gradientTemplate.width, 10);
  EXPECT_EQ(point.gradientTemplate.height, 10);
  EXPECT_EQ(point.gradientTemplate.bufferType, BufferType::Grey);
  EXPECT_EQ(point.gradientTemplate.data[99], (std::pair<short, short>{0, 0}));
  EXPECT_EQ(point.foundLevel, 0);

  // Only the keys present change; "found" stored as an int reads as false; the patch buffer
  // is dropped whatever the record holds.
  EdgeTrackingPoint edge;
  edge.found = true;
  edge.trackingCount = 6;
  edge.imageNormal = TooN::makeVector(0.0f, -1.0f);
  edge.patchBuffer.assign(64, 7);
  VariantMap record;
  record["worldPos"] = Variant();
  record["worldPos"].setArray(std::vector<Variant>{Variant(1.0), Variant(2.0), Variant(3.0)});
  record["score"].setFloat(0.5f);
  record["found"].setInt(1);
  SerializerCache cache;
  edge.deserialize(record, cache);
  EXPECT_TRUE(record.empty());
  EXPECT_EQ(edge.worldPos, TooN::makeVector(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(edge.score, 0.5f);
  EXPECT_FALSE(edge.found);
  EXPECT_EQ(edge.trackingCount, 6);
  EXPECT_EQ(edge.imageNormal, TooN::makeVector(0.0f, -1.0f));
  EXPECT_TRUE(edge.patchBuffer.empty());
}

TEST(TrackingPointTest, RecordRoundTripKeepsEveryPersistedField) {
  TrackingPoint written;
  written.pixProjected = TooN::makeVector(1.5f, 2.5f);
  written.pixFound = TooN::makeVector(3.0f, 4.0f);
  written.projPt = TooN::makeVector(0.1f, 0.2f, 2.0f);
  written.worldPos = TooN::makeVector(-1.0f, 0.5f, 7.0f);
  written.prevPos = TooN::makeVector(9.0f, 8.0f);
  written.jacobian(1, 5) = 0.25f;
  written.gradientTemplate.data[13] = {3, -4};
  written.subPixPos = TooN::makeVector(2.25f, 3.75f);
  written.camDerivs(0, 1) = 0.5f;
  written.covError = TooN::makeVector(0.125f, 0.0625f);
  written.normCovError = 0.3;
  written.nearImageBorder = written.found = written.lossScale = true;
  written.sceneLevel = 2;
  written.foundLevel = 3;
  written.interestPoint.coordsPixel = {12.0f, 34.0f};
  written.modelPointIndex = 17;
  written.isVisible = written.isSelectedForTracking = written.isInlier = true;
  written.inlierCount = 5;
  written.outlierCount = 1;
  written.scoreStrength = 1.0;
  written.scoreCloseToBoundary = 2.0;
  written.scoreTrackingCount = 3.0;
  written.scoreTracking = 4.0;
  written.scoreDistribution = 5.0;
  written.scoreReprojError = 6.0;
  written.trackingCount = 11;
  written.trackingRegressionCount = 2;
  written.trackingConfidence = 0.9;
  written.patchBuffer.assign(16, 1);

  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  EXPECT_EQ(record.size(), 32u);

  TrackingPoint read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  EXPECT_EQ(read.pixProjected, written.pixProjected);
  EXPECT_EQ(read.pixFound, written.pixFound);
  EXPECT_EQ(read.projPt, written.projPt);
  EXPECT_EQ(read.worldPos, written.worldPos);
  EXPECT_EQ(read.prevPos, written.prevPos);
  EXPECT_EQ(read.jacobian(1, 5), 0.25f);
  EXPECT_EQ(read.gradientTemplate.data[13], (std::pair<short, short>{3, -4}));
  EXPECT_EQ(read.subPixPos, written.subPixPos);
  EXPECT_EQ(read.camDerivs(0, 1), 0.5f);
  EXPECT_EQ(read.covError, written.covError);
  EXPECT_EQ(read.normCovError, 0.3);
  EXPECT_TRUE(read.nearImageBorder && read.found && read.lossScale);
  EXPECT_EQ(read.sceneLevel, 2);
  EXPECT_EQ(read.foundLevel, 3);
  EXPECT_EQ(read.interestPoint.coordsPixel, written.interestPoint.coordsPixel);
  EXPECT_EQ(read.modelPointIndex, 17);
  EXPECT_TRUE(read.isVisible && read.isSelectedForTracking && read.isInlier);
  EXPECT_EQ(read.inlierCount, 5);
  EXPECT_EQ(read.outlierCount, 1);
  EXPECT_EQ(read.scoreStrength + read.scoreCloseToBoundary + read.scoreTrackingCount +
                read.scoreTracking + read.scoreDistribution + read.scoreReprojError,
            21.0);
  EXPECT_EQ(read.trackingCount, 11);
  EXPECT_EQ(read.trackingRegressionCount, 2);
  EXPECT_EQ(read.trackingConfidence, 0.9);
  EXPECT_TRUE(read.patchBuffer.empty());
}

}  // namespace
}  // namespace velmar
