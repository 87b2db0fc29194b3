// Map records, map collections and their ".zto" archives: what is written, what a read does
// with it, and how saving and loading report.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "engine/recognition/map_persistence_test_support.h"

namespace velmar {
namespace {

using namespace map_persistence_test;

// --- The map record ---

TEST(MapRecordTest, NewerVersionIsRefusedAndNothingElseRead) {
  VariantMap record;
  record["mapVersion"].setInt(81);
  record["mapName"].setString("late");
  Map map;
  SerializerCache cache;
  testing::internal::CaptureStdout();
  map.deserialize(record, cache);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("supplied zto file has version number 8.1, this client supports zto "
                         "files only up to version number 8.0"),
            std::string::npos)
      << printed;
  EXPECT_EQ(map.mapVersion(), 81);
  EXPECT_FALSE(map.isEnabled());
  EXPECT_EQ(map.name(), "");
  EXPECT_TRUE(record.contains("mapName"));
}

TEST(MapRecordTest, OldCoordinatesAreConvertedOnceAndStoredAsUnified) {
  Map source;
  fillMap(source, 2, 3, 1);
  source.mapPoints()[0].setWorldPos(TooN::makeVector(1.0f, 2.0f, 3.0f));
  source.setUseUnifiedCoordSystem(false);
  Map read;
  ASSERT_TRUE(map_test::roundTrip(source, read));
  EXPECT_TRUE(read.isEnabled());
  EXPECT_TRUE(read.useUnifiedCoordSystem());
  // Every read is new content: two reads of one record take two revisions. (The source's own
  // revision counts its edits and may equal a fresh one handed out earlier in the process.)
  Map readAgain;
  ASSERT_TRUE(map_test::roundTrip(source, readAgain));
  EXPECT_NE(read.revision(), readAgain.revision());
  bool found = false;
  for (const MapPoint& point : read.mapPoints()) {
    const auto& p = point.worldPos();
    if (std::abs(p[0] + 1.0f) < 1e-6f && std::abs(p[1] - 3.0f) < 1e-6f &&
        std::abs(p[2] - 2.0f) < 1e-6f) {
      found = true;
    }
  }
  EXPECT_TRUE(found);

  // Written again, the map says it is unified and is not moved a second time.
  Map again;
  ASSERT_TRUE(map_test::roundTrip(read, again));
  VariantMap rewritten;
  SerializerCache cache;
  read.serialize(rewritten, cache);
  EXPECT_TRUE(rewritten.at("useUnifiedCoordSystem").asBool());
  ASSERT_EQ(again.mapPoints().size(), read.mapPoints().size());
  for (std::size_t i = 0; i < again.mapPoints().size(); ++i) {
    EXPECT_EQ(again.mapPoints()[i].worldPos(), read.mapPoints()[i].worldPos());
  }
}

TEST(MapRecordTest, ContentSkippingWriteKeepsTheObservationIndexWhole) {
  Map map;
  fillMap(map, 2, 4, 2);
  VariantMap record;
  SerializerCache cache;
  cache.setSkipContent(true);
  map.serialize(record, cache);
  EXPECT_TRUE(record.at("keyFrames").asArray().empty());
  EXPECT_TRUE(record.at("points").asArray().empty());
  const auto& direct = record.at("mapFramePoints").members().at("directMap").asArray();
  ASSERT_EQ(direct.size(), 2u);
  EXPECT_EQ(direct[0].asArray()[1].asArray().size(), 4u);
}

TEST(MapRecordTest, DamagedObservationIndexThrows) {
  Map source;
  fillMap(source, 1, 2, 3);
  VariantMap record;
  SerializerCache writeCache;
  source.serialize(record, writeCache);
  record["mapFramePoints"].members().erase("directMap");
  Map read;
  SerializerCache readCache;
  EXPECT_THROW(read.deserialize(record, readCache), std::out_of_range);
}

TEST(MapRecordTest, ObservationNamingNoPointOrKeyFrameThrows) {
  // A point or key-frame record whose data reference names the other kind of data reads as
  // a handle without data; the map must refuse it rather than prune and scale through it.
  for (const bool damagePoint : {true, false}) {
    Map source;
    fillMap(source, 2, 3, 5);
    VariantMap record;
    SerializerCache writeCache;
    source.serialize(record, writeCache);
    std::vector<Variant>& entries = record["mapFramePoints"].members().at("directMap").asArray();
    ASSERT_FALSE(entries.empty());
    VariantMap& keyFrame = entries[0].asArray()[0].members();
    VariantMap& point = entries[0].asArray()[1].asArray().at(0).asArray()[0].members();
    if (damagePoint) {
      point.at("pointData") = keyFrame.at("frameData");
    } else {
      keyFrame.at("frameData") = point.at("pointData");
    }
    Map read;
    SerializerCache readCache;
    EXPECT_THROW(read.deserialize(record, readCache), std::invalid_argument) << damagePoint;
  }
}

// --- The collection ---

TEST(MapCollectionTest, NormalisedVotesChooseTheMap) {
  struct Case {
    std::vector<int32_t> votes;
    std::vector<int32_t> strengths;
    int32_t expected;
  };
  const Case cases[] = {
      {{30, 40}, {100, 400}, 0},  // 0.3 beats 0.1
      {{10, 40}, {100, 400}, 0},  // equal shares: the lower index
      {{5, 1}, {0, 10}, 1},       // a map without points scores 0
      {{}, {100, 200}, 0},        // no forest, no votes
      {{0, 0, 3}, {10, 10, 10}, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapCollection::bestNormalisedVote(c.votes, c.strengths), c.expected);
  }
}

TEST(MapCollectionTest, ForestPicksTheMapWhosePointsTheFeaturesShow) {
  MapCollection collection;
  fillMap(collection.mapAt(static_cast<std::size_t>(collection.addMap())), 2, 40, 11);
  fillMap(collection.mapAt(static_cast<std::size_t>(collection.addMap())), 2, 40, 12);
  collection.trainForest();
  EXPECT_EQ(collection.classification.strengthMap, (std::vector<int32_t>{40, 40}));
  std::vector<std::shared_ptr<FeaturePoint>> features;
  for (const MapPoint& point : collection.mapAt(1).mapPoints()) {
    auto feature = std::make_shared<FeaturePoint>(32);
    feature->descriptor = point->descriptor;
    features.push_back(feature);
  }
  EXPECT_EQ(collection.bestMatchingMap(features), 1);
}

TEST(MapCollectionTest, IdIsAHexDigestOfTheContent) {
  MapCollection collection;
  fillMap(collection.mapAt(static_cast<std::size_t>(collection.addMap())), 2, 5, 21);
  collection.generateCollectionId();
  const std::string id = collection.collectionId;
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  collection.generateCollectionId();
  EXPECT_EQ(collection.collectionId, id);
  collection.mapAt(0).setName("renamed");
  collection.generateCollectionId();
  EXPECT_NE(collection.collectionId, id);
}

TEST(MapCollectionTest, TemplateWriterGivesOnlyAnEmptyMapList) {
  MapCollection collection;
  fillMap(collection.mapAt(static_cast<std::size_t>(collection.addMap())), 1, 2, 31);
  VariantMap structure;
  collection.serializeTemplate(structure);
  ASSERT_EQ(structure.size(), 1u);
  EXPECT_TRUE(structure.at("maps").asArray().empty());

  VariantMap record;
  SerializerCache cache;
  collection.serialize(record, cache);
  EXPECT_TRUE(record.at("majorTree").members().empty());
}

TEST(MapCollectionTest, EmptyCollection) {
  MapCollection collection;
  EXPECT_FALSE(collection.isLoaded());
  EXPECT_EQ(collection.version(), 0);
  collection.updateVersionFromFirstMap();
  EXPECT_EQ(collection.collectionVersion, 0);
}

// --- Archives ---

struct LoadOutcome {
  int code = 0;
  std::string message;
  std::shared_ptr<DatasetBase> dataset;
  bool hybrid = false;
  int callbacks = 0;
};

LoadOutcome loadFile(const std::string& path, int hybridSupported = 0) {
  LoadOutcome outcome;
  Loader::Status status;
  auto collection = std::make_shared<MapCollection>();
  ZipBinInputStream stream(path);
  Loader::loadMapCollection(
      collection,
      [&](int code, const std::string& message) {
        outcome.code = code;
        outcome.message = message;
        ++outcome.callbacks;
      },
      status,
      [&](std::shared_ptr<DatasetBase> dataset, bool hybrid) {
        outcome.dataset = std::move(dataset);
        outcome.hybrid = hybrid;
        ++outcome.callbacks;
      },
      hybridSupported, stream);
  EXPECT_EQ(status.running.load(), 0);
  EXPECT_EQ(outcome.callbacks, 1);
  return outcome;
}

TEST(MapArchiveTest, RoundTripKeepsKeyFramesPointsObservationsAndCovisibility) {
  TempFolder folder;
  const std::string path = folder.file("maps.zto");
  auto saved = savedCollection(3, 40);
  saved->mapAt(1).setName("second");
  ASSERT_TRUE(Loader::saveDataset(saved, path));

  const LoadOutcome outcome = loadFile(path);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  auto loaded = std::dynamic_pointer_cast<MapCollection>(outcome.dataset);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->isLoaded());
  EXPECT_FALSE(outcome.hybrid);
  ASSERT_EQ(loaded->size(), 3);
  EXPECT_EQ(loaded->targetNames(), saved->targetNames());
  EXPECT_EQ(loaded->collectionId, saved->collectionId);
  for (std::size_t m = 0; m < 3; ++m) {
    const Map& before = saved->mapAt(m);
    const Map& after = loaded->mapAt(m);
    ASSERT_EQ(after.keyFrames().size(), before.keyFrames().size());
    ASSERT_EQ(after.mapPoints().size(), before.mapPoints().size());
    EXPECT_EQ(after.keyFrameCount(), before.keyFrameCount());
    for (std::size_t k = 0; k < before.keyFrames().size(); ++k) {
      EXPECT_EQ(after.keyFrames()[k].index(), before.keyFrames()[k].index());
      EXPECT_EQ(after.keyFrames()[k].camFromWorld().ln(), before.keyFrames()[k].camFromWorld().ln());
    }
    for (std::size_t i = 0; i < before.mapPoints().size(); ++i) {
      EXPECT_EQ(after.mapPoints()[i].worldPos(), before.mapPoints()[i].worldPos());
      EXPECT_EQ(after.mapPoints()[i]->descriptor, before.mapPoints()[i]->descriptor);
    }
    // Observations: same (key frame index, point index) pairs with the same measurements,
    // and the index handles are the ones in the lists. The index orders handles by their
    // data's address, so the two sides are compared by point index.
    for (std::size_t k = 0; k < after.keyFrames().size(); ++k) {
      const auto& afterObs = after.observationsInKeyFrame(after.keyFrames()[k]);
      const auto& beforeObs = before.observationsInKeyFrame(before.keyFrames()[k]);
      ASSERT_EQ(afterObs.size(), beforeObs.size());
      std::map<int32_t, const Measurement*> byPoint;
      for (const auto& [point, measurement] : beforeObs) byPoint[point.index()] = &measurement;
      for (const auto& [point, measurement] : afterObs) {
        EXPECT_TRUE(after.hasMapPoint(point));
        const auto expected = byPoint.find(point.index());
        ASSERT_NE(expected, byPoint.end()) << point.index();
        EXPECT_EQ(measurement.rootPos, expected->second->rootPos);
        EXPECT_EQ(measurement.level, expected->second->level);
      }
    }
    EXPECT_EQ(after.covisibilityGraph().edges(), before.covisibilityGraph().edges());
  }
}

// Stored forests are read back: the collection's forest over its maps is not retrained and each
// map keeps the forest it was saved with.
TEST(MapArchiveTest, SavedForestsLoadWithoutRetraining) {
  TempFolder folder;
  const std::string path = folder.file("forests.zto");
  auto saved = savedCollection(2, 60);
  for (std::size_t m = 0; m < 2; ++m) {
    MapWriter writer(saved->mapAt(m));
    saved->mapAt(m).pruneUnobserved();  // builds the map's forest
  }
  saved->trainForest();
  saved->classification.useRandomForest = true;
  ASSERT_GT(saved->classification.majorForest.descriptorCount(), 0u);
  ASSERT_TRUE(Loader::saveDataset(saved, path));

  engineRandomEngine().seed(99);  // a retraining would draw other trees
  const LoadOutcome outcome = loadFile(path);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  auto loaded = std::dynamic_pointer_cast<MapCollection>(outcome.dataset);
  ASSERT_TRUE(loaded);
  const RandomForest& before = saved->classification.majorForest;
  const RandomForest& after = loaded->classification.majorForest;
  EXPECT_EQ(after.forest, before.forest);
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.descriptors_split, before.descriptors_split);
  EXPECT_EQ(loaded->classification.strengthMap, saved->classification.strengthMap);
  for (std::size_t m = 0; m < 2; ++m) {
    SCOPED_TRACE(m);
    ASSERT_FALSE(saved->mapAt(m).forest().forest.empty());
    EXPECT_EQ(loaded->mapAt(m).forest().forest, saved->mapAt(m).forest().forest);
    EXPECT_EQ(loaded->mapAt(m).forest().descriptors, saved->mapAt(m).forest().descriptors);
  }
}

// A saved map whose forest claims 2^31 - 1 trees loads, and neither the load nor the map's
// destruction builds that many (the sanitizers refuse such an allocation outright).
TEST(MapArchiveTest, StoredForestClaimingHugeTreeCountLoadsAndIsDestroyed) {
  TempFolder folder;
  const std::string path = folder.file("hostile.zto");
  auto saved = savedCollection(1, 61);
  {
    MapWriter writer(saved->currentMap());
    saved->currentMap().pruneUnobserved();  // builds the map's forest, as saving does
  }
  {
    ZipBinOutputStream output(path);
    Variant root;
    root.setObject(*saved, output.cache());
    Variant& forest =
        root.members()["maps"].asArray().at(0).members()["forest"].members()["forest"];
    forest.setArray({Variant(0x7FFFFFFFu)});
    forest.setElementPrototype(Variant(0u));
    ASSERT_TRUE(output.write(root));
  }

  {
    const LoadOutcome outcome = loadFile(path);
    ASSERT_EQ(outcome.code, 0) << outcome.message;
    auto loaded = std::dynamic_pointer_cast<MapCollection>(outcome.dataset);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->mapAt(0).forest().treeCount(), 0x7FFFFFFFu);  // read as it is
    EXPECT_FALSE(loaded->mapAt(0).forest().isConsistent());
    MapWriter writer(loaded->mapAt(0));
    loaded->mapAt(0).resetForest();
    EXPECT_EQ(loaded->mapAt(0).forest().treeCount(),
              static_cast<uint32_t>(Map::kForestTrees));  // the map's own count
  }
  const LoadOutcome again = loadFile(path);
  EXPECT_EQ(again.code, 0);  // destroyed with the hostile forest in place
}

TEST(MapArchiveTest, SavingNamesTheMapAfterTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"model.zto", "model"}, {"model", "model"}, {"a.zto.zto", "a.zto"}};
  for (const auto& [file, name] : cases) {
    TempFolder folder;
    auto collection = savedCollection(1, 50);
    ASSERT_TRUE(Loader::saveDataset(collection, folder.file(file))) << file;
    EXPECT_EQ(collection->mapAt(0).name(), name) << file;
    EXPECT_FALSE(collection->creationDate.empty());
    EXPECT_EQ(collection->infoList.size(), 1u);
  }
}

TEST(MapArchiveTest, UnsaveableDatasetsAndFoldersLeaveEverythingAsItWas) {
  TempFolder folder;
  auto empty = std::make_shared<MapCollection>();
  empty->addMap();
  EXPECT_FALSE(Loader::saveDataset(empty, folder.file("empty.zto")));
  EXPECT_FALSE(fs::exists(folder.file("empty.zto")));
  EXPECT_FALSE(Loader::saveDataset(std::make_shared<MapCollection>(), folder.file("none.zto")));
  EXPECT_FALSE(Loader::saveDataset(nullptr, folder.file("null.zto")));

  auto collection = savedCollection(1, 60);
  const int revision = collection->mapAt(0).revision();
  EXPECT_FALSE(Loader::saveDataset(collection, folder.file("missing/model.zto")));
  EXPECT_EQ(collection->mapAt(0).name(), "");
  EXPECT_EQ(collection->mapAt(0).revision(), revision);
  EXPECT_TRUE(collection->creationDate.empty());
  EXPECT_TRUE(collection->collectionId.empty());
}

TEST(MapArchiveTest, LoadFailuresAreReportedWithTheirCodes) {
  TempFolder folder;
  // Not a map collection: an archive without "majorTree" or "forest".
  const std::string other = folder.file("other.zto");
  {
    VariantMap members;
    members["something"].setInt(1);
    members["else"].setInt(2);
    Variant root;
    root.setCompound(members);
    ASSERT_TRUE(ZipBinOutputStream(other).write(root));
  }
  LoadOutcome outcome = loadFile(other);
  EXPECT_EQ(outcome.code, 1001);
  EXPECT_EQ(outcome.message,
            "Invalid/Unexpected MapCollection format. 'maps/0', 'majorTree' or 'forest' is "
            "missing.");

  outcome = loadFile(folder.file("absent.zto"));
  EXPECT_EQ(outcome.code, 1002);
  EXPECT_EQ(outcome.message, "Unable to create input stream. No such file or directory.");

  // A map with an edge model.
  const std::string hybrid = folder.file("hybrid.zto");
  auto collection = savedCollection(1, 70);
  collection->mapAt(0).setEdgeModel(std::make_shared<EdgeModel>());
  ASSERT_TRUE(Loader::saveDataset(collection, hybrid));
  outcome = loadFile(hybrid, 0);
  EXPECT_EQ(outcome.code, 1003);
  EXPECT_EQ(outcome.message,
            "MapCollection contains map for Hybrid Tracking, but SDK Vesk is not supported");
  EXPECT_FALSE(outcome.dataset);
  outcome = loadFile(hybrid, 1);
  EXPECT_EQ(outcome.code, 0);
  EXPECT_TRUE(outcome.hybrid);

  // A newer map version.
  const std::string newer = folder.file("newer.zto");
  collection = savedCollection(1, 80);
  collection->mapAt(0).setMapVersion(81);
  ASSERT_TRUE(Loader::saveDataset(collection, newer));
  testing::internal::CaptureStdout();
  outcome = loadFile(newer);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(outcome.code, 1004);
  EXPECT_EQ(outcome.message.rfind("Unable to read MapCollection: ", 0), 0u);
  EXPECT_NE(outcome.message.find("Error reading zto: supplied zto file has version number 8.1, "
                                 "this client supports zto files only up to version number 8.0"),
            std::string::npos);
  EXPECT_FALSE(outcome.dataset);
}

// An object target: the box's edge model with its mesh, textures, ignore masks, network and
// table in a map with key frames and points, saved and loaded as a user's load reaches it.
TEST(MapArchiveTest, ObjectTargetKeepsEveryPartOfItsEdgeModel) {
  using namespace object_model_test;
  BoxObject box;
  std::string error;
  ASSERT_TRUE(makeBox(box, error)) << error;
  const int edges = static_cast<int>(box.samples.size());
  auto model = std::make_shared<EdgeModel>();
  model->lineModel = box.samples;
  model->updateScale();
  model->mesh = box.mesh;
  model->edgeVisibilityLut =
      std::make_shared<EdgeVisibilityLut>(analyticTable(box, sphereViewpoints(20, 1.0)));
  model->edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
  model->edgeVisibilityNet->network = seededNetwork({7, 16, edges}, 8);
  model->edgeVisibilityNet->numOutputFlags = edges;
  model->edgeVisibilityNet->normalizationMean = {0, 0, 1, 0, 0, 0, 50};
  model->edgeVisibilityNet->normalizationStddev = {0.5f, 0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 10};
  auto mask = std::make_shared<Layer<bool>>(5, 3, nullptr, 0);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) mask->row(y)[x] = x == y;
  }
  model->texIgnoreMap = {{kBrickTextureId, mask}};

  TempFolder folder;
  const std::string path = folder.file("box.zto");
  auto saved = savedCollection(1, 95);
  saved->mapAt(0).setEdgeModel(model);
  ASSERT_TRUE(Loader::saveDataset(saved, path));
  const LoadOutcome outcome = loadFile(path, 1);
  ASSERT_EQ(outcome.code, 0) << outcome.message;
  EXPECT_TRUE(outcome.hybrid);
  auto loaded = std::dynamic_pointer_cast<MapCollection>(outcome.dataset);
  ASSERT_TRUE(loaded);
  const std::shared_ptr<EdgeModel>& read = loaded->mapAt(0).edgeModel();
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->lineCount(), model->lineCount());
  for (std::size_t i = 0; i < model->lineCount(); ++i) {
    EXPECT_EQ(read->lineModel[i]->worldPos, model->lineModel[i]->worldPos) << i;
    EXPECT_EQ(read->lineModel[i]->score, model->lineModel[i]->score) << i;
  }
  EXPECT_EQ(read->scale().boundingSphereRadius, model->scale().boundingSphereRadius);
  ASSERT_NE(read->mesh, nullptr);
  EXPECT_EQ(read->mesh->faces.size(), model->mesh->faces.size());
  ASSERT_EQ(read->mesh->textures.size(), model->mesh->textures.size());
  EXPECT_EQ(read->mesh->textures.at(kCatTextureId).diffuseTexImage.width,
            model->mesh->textures.at(kCatTextureId).diffuseTexImage.width);
  ASSERT_NE(read->edgeVisibilityNet, nullptr);
  EXPECT_TRUE(read->edgeVisibilityNet->canPredict());
  ASSERT_NE(read->edgeVisibilityLut, nullptr);
  EXPECT_EQ(read->edgeVisibilityLut->entries.size(), model->edgeVisibilityLut->entries.size());
  ASSERT_EQ(read->texIgnoreMap.size(), 1u);
  EXPECT_TRUE(read->texIgnoreMap.at(kBrickTextureId)->row(2)[2]);
  EXPECT_FALSE(read->texIgnoreMap.at(kBrickTextureId)->row(2)[3]);

  // A table whose viewpoints do not cover every edge is a damaged file.
  model->edgeVisibilityLut->entries[0].bits.pop_back();
  model->edgeVisibilityLut->rebuild();
  const std::string damaged = folder.file("short_table.zto");
  ASSERT_TRUE(Loader::saveDataset(saved, damaged));
  testing::internal::CaptureStdout();
  const LoadOutcome refused = loadFile(damaged, 1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(refused.code, 1004);
  EXPECT_FALSE(refused.dataset);
}

// Object models beyond what a frame may cost or the features can be computed from: a read
// error naming the damage where edge models are supported; where they are not, the edge
// model is refused before any of it is built.
TEST(MapArchiveTest, ObjectModelsBeyondTheirLimitsAreRefused) {
  using namespace object_model_test;
  BoxObject box;
  std::string error;
  ASSERT_TRUE(makeBox(box, error)) << error;
  struct Case {
    const char* name;
    std::function<void(EdgeModel&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a face drawn more often than a frame's triangle budget",
       [](EdgeModel& m) {
         m.mesh->subMeshes[0].faceIndices.assign(Mesh::kMaxRenderTriangles + 1,
                                                 m.mesh->subMeshes[0].faceIndices[0]);
       },
       "mesh: more triangles to draw than a frame allows"},
      {"a texture coordinate that is not a number",
       [](EdgeModel& m) {
         m.mesh->subMeshes[0].indivTexCoords.begin()->second[0] = std::nanf("");
       },
       "mesh: a texture coordinate is not finite"},
      {"a mirrored visibility network",
       [](EdgeModel& m) { m.edgeVisibilityNet->transformationMatrix[0][0] = -1.0; },
       "edge visibility network: the transformation"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto model = std::make_shared<EdgeModel>();
    model->lineModel = box.samples;
    model->updateScale();
    model->mesh = std::make_shared<Mesh>(*box.mesh);
    model->edgeVisibilityNet = std::make_shared<EdgeVisibilityNet>();
    model->edgeVisibilityNet->network =
        seededNetwork({7, 8, static_cast<int>(box.samples.size())}, 8);
    model->edgeVisibilityNet->numOutputFlags = static_cast<int32_t>(box.samples.size());
    c.damage(*model);
    auto saved = savedCollection(1, 96);
    saved->mapAt(0).setEdgeModel(model);
    const std::string path = folder.file("object.zto");
    ASSERT_TRUE(Loader::saveDataset(saved, path));
    const LoadOutcome supported = loadFile(path, 1);
    EXPECT_EQ(supported.code, 1004);
    EXPECT_EQ(supported.message.rfind("Unable to read MapCollection: ", 0), 0u);
    EXPECT_NE(supported.message.find(c.message), std::string::npos) << supported.message;
    EXPECT_FALSE(supported.dataset);
    const LoadOutcome unsupported = loadFile(path, 0);
    EXPECT_EQ(unsupported.code, 1003);
    EXPECT_FALSE(unsupported.dataset);
  }
}

TEST(MapArchiveTest, DamagedEntryIsALoadFailure) {
  TempFolder folder;
  const std::string path = folder.file("damaged.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(2, 90), path));
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The first local header named "maps": its data starts after the name (no extra field).
  const std::size_t name = bytes.find("maps");
  ASSERT_NE(name, std::string::npos);
  bytes[name + 4 + 20] = static_cast<char>(bytes[name + 4 + 20] ^ 0x5A);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  const LoadOutcome outcome = loadFile(path);
  EXPECT_EQ(outcome.code, 1004);
  EXPECT_EQ(outcome.message, "Unable to read MapCollection: corrupt or truncated archive");
  EXPECT_FALSE(outcome.dataset);
}

TEST(MapArchiveTest, SavedMapWithAnObservationOfNoPointIsALoadFailure) {
  // A fuzzed two-map archive: one changed reference makes an observation name no point.
  const std::string path = std::string(VELMAR_RECOGNITION_TESTDATA_DIR) +
                           "/observation_without_point.zto";
  ASSERT_TRUE(fs::is_regular_file(path)) << path;
  for (const int hybridSupported : {0, 1}) {
    const LoadOutcome outcome = loadFile(path, hybridSupported);
    EXPECT_EQ(outcome.code, 1004);
    EXPECT_EQ(outcome.message, "Unable to read MapCollection: map: an observation names no point");
    EXPECT_FALSE(outcome.dataset);
  }
}

// The code and message a load through the loader thread reports (code 0 when it loaded).
LoadOutcome loadOnItsThread(const std::string& path) {
  LoadOutcome outcome;
  {
    Loader::LoadHandle handle;
    Loader::loadAsync(
        handle, path,
        [&](std::shared_ptr<DatasetBase> dataset, bool hybrid) {
          outcome.dataset = std::move(dataset);
          outcome.hybrid = hybrid;
          ++outcome.callbacks;
        },
        [&](int code, const std::string& message) {
          outcome.code = code;
          outcome.message = message;
          ++outcome.callbacks;
        },
        0);
    handle.release();  // waits for the thread
  }
  EXPECT_EQ(outcome.callbacks, 1);
  return outcome;
}

std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The zip library stops at a damaged directory record, or at the end record's count, as if
// the directory ended there: a saved map whose "maps" record was cut off that way loaded as
// an empty collection. A directory that does not walk cleanly to its end, or whose records
// disagree with their local headers, makes the archive unreadable (1002).
TEST(MapArchiveTest, DamagedDirectoriesAreLoadFailures) {
  TempFolder folder;
  const std::string path = folder.file("maps.zto");
  ASSERT_TRUE(Loader::saveDataset(savedCollection(2, 150), path));
  const std::string good = readBytes(path);
  ASSERT_EQ(loadOnItsThread(path).code, 0);

  const std::string record("PK\x01\x02", 4);
  std::vector<std::size_t> records;
  for (std::size_t at = good.find(record); at != std::string::npos; at = good.find(record, at + 1)) {
    records.push_back(at);
  }
  ASSERT_GE(records.size(), 3u);
  const std::size_t end = good.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  const std::size_t mapsRecord = good.find("maps", records.front());
  ASSERT_NE(mapsRecord, std::string::npos);

  std::vector<std::pair<const char*, std::string>> cases;
  for (const std::size_t at : {records[1], records.back()}) {
    std::string bytes = good;
    bytes[at] = 'Q';
    cases.emplace_back("a record's signature flipped", bytes);
  }
  std::string renamed = good;
  renamed[mapsRecord] = 'n';  // "naps" in the directory only
  cases.emplace_back("the maps record renamed", renamed);
  std::string fewer = good;
  fewer[end + 8] = static_cast<char>(fewer[end + 8] - 1);
  fewer[end + 10] = static_cast<char>(fewer[end + 10] - 1);
  cases.emplace_back("the end record counting one record less", fewer);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    writeBytes(path, bytes);
    const LoadOutcome outcome = loadOnItsThread(path);
    EXPECT_EQ(outcome.code, 1002);
    EXPECT_FALSE(outcome.dataset);
  }
}

// A stored map costs kilobytes once read, its empty record 13 bytes: a small archive whose
// "maps" held hundreds of thousands of empty records loaded them all (gigabytes). Records
// are charged for the template they are read over, so such a run is refused while it is
// read; and a map record must carry key frames, points or an edge model, so a few empty
// ones are refused before any map is made.
TEST(MapArchiveTest, EmptyMapRecordsAreRefused) {
  TempFolder folder;
  for (const int records : {3, 20000}) {
    SCOPED_TRACE(records);
    const std::string path = folder.file("empty_maps.zto");
    {
      Variant emptyRecord;
      emptyRecord.setCompound({});
      Variant root;
      VariantMap members;
      members["forest"].setCompound({});
      members["maps"].setArray(std::vector<Variant>(static_cast<std::size_t>(records), emptyRecord));
      members["majorTree"].setCompound({});
      root.setCompound(members);
      ASSERT_TRUE(ZipBinOutputStream(path).write(root));
    }
    const LoadOutcome outcome = loadOnItsThread(path);
    EXPECT_EQ(outcome.code, 1004);
    EXPECT_FALSE(outcome.dataset);
    if (records == 3) {
      EXPECT_EQ(outcome.message,
                "Unable to read MapCollection: map collection: stored map 0 holds neither key "
                "frames, points nor an edge model");
    }
  }
}

// --- The loader thread ---

}  // namespace
}  // namespace velmar
