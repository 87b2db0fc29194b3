/*
 * Fills collections, classifications and model handles in memory and checks what they report
 * through the dataset calls. A collection joins its target rows, key-point blocks and images by
 * position and answers only after its header and its targets both count as read, so the collection
 * test sets up the lists first and the flag afterwards. A classification answers from the models
 * of its entries. The last test fixes the sharing rule of model handles.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recognition/model2d.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"

namespace velmar {
namespace {

TEST(DatasetsTest, NewDatasetsAreEmptyWithTheirForests) {
  const ZTC collection;
  EXPECT_FALSE(collection.isLoaded());
  EXPECT_EQ(collection.size(), 0);
  EXPECT_EQ(collection.kind(), 15);
  EXPECT_EQ(collection.targetLimit, 1);
  EXPECT_EQ(collection.header.collectionName, "test");
  EXPECT_EQ(collection.header.headerFloat3, 0.00234f);
  EXPECT_EQ(collection.forest->descriptorWords, 16);
  EXPECT_EQ(collection.forest->treeCount(), 16u);
  EXPECT_EQ(collection.forest->rebuildLimit, 1000u);

  const ZTMTClassification classification;
  EXPECT_FALSE(classification.isLoaded());
  EXPECT_EQ(classification.version(), 60);
  EXPECT_EQ(classification.kind(), 15);
  EXPECT_EQ(classification.forest->descriptorWords, 8);
  EXPECT_EQ(classification.forest->treeCount(), 4u);
  // Going through the base pointer turns this into a run-time check of the object itself, not of
  // the field's declared type.
  EXPECT_NE(std::dynamic_pointer_cast<RandomForestZTMT_HE>(
                std::static_pointer_cast<RandomForestZTMT>(classification.forest)),
            nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<RandomForestZTMT_HE>(collection.forest), nullptr);
}

// Three target rows, two key-point blocks and one image: no target reads what is missing.
ZTC partlyFilledCollection() {
  ZTC collection;
  // Has to come before the lists are filled, because setting a header empties targets and models,
  // as the end of the next test shows.
  collection.setHeader(ZTCHeader{});
  // Comes back as 50 from version() in the next test.
  collection.majorVersion = 5;
  for (const char* name : {"a", "b", "a"}) {
    ZTCTargetRecord record;
    record.name = name;
    // The row is not yet pushed, so size() is its own index: the heights are 5, 15 and 25, which
    // tells the two rows named "a" apart.
    record.physicalHeight = static_cast<int32_t>(collection.targets.size()) * 10 + 5;
    collection.targets.push_back(record);
  }
  collection.models.resize(2);
  collection.models[0].width = 640;
  collection.models[0].height = 480;
  collection.models[1].width = 320;
  collection.models[1].height = 240;
  collection.images.push_back({1, 2, 3});
  return collection;
}

TEST(DatasetsTest, CollectionRecordsComeFromRowsBlocksAndImagesByPosition) {
  ZTC collection = partlyFilledCollection();
  EXPECT_FALSE(collection.isLoaded());  // header read, targets not
  EXPECT_EQ(collection.size(), 0);
  EXPECT_TRUE(collection.targetNames().empty());
  // The name exists in the rows, yet nothing is reported until the targets count as read.
  EXPECT_EQ(collection.getInfo("b").width, -1);
  DatasetDescription nothing;
  collection.collectTargetInfos(nothing);
  EXPECT_EQ(nothing.count, 0);

  collection.targetsRead = true;
  EXPECT_EQ(collection.version(), 50);
  EXPECT_EQ(collection.size(), 3);
  EXPECT_EQ(collection.targetNames(), (std::vector<std::string>{"a", "b", "a"}));

  // "b" is row 1, so it takes block 1 (320 wide) and height 1 * 10 + 5 = 15. The looked-up record
  // leaves its name empty, while collectTargetInfos fills it in.
  const TargetInfo b = collection.getInfo("b");
  EXPECT_EQ(b.width, 320);
  EXPECT_EQ(b.physicalHeight, 15);
  EXPECT_EQ(b.name, "");
  const TargetInfo a = collection.getInfo("a");  // the last row named "a" has no block
  // The record mixes both rows of that name: 25 is the height of row 2, and 640 is the width of
  // block 0.
  EXPECT_EQ(a.physicalHeight, 25);
  EXPECT_EQ(a.width, 640);
  const TargetInfo unknown = collection.getInfo("c");
  EXPECT_EQ(unknown.width, -1);
  EXPECT_EQ(unknown.height, -1);
  EXPECT_EQ(unknown.physicalHeight, -1);
  EXPECT_EQ(unknown.name, "");
  EXPECT_EQ(unknown.baseCircumference, 1.0);

  DatasetDescription description;
  collection.collectTargetInfos(description);
  ASSERT_EQ(description.count, 3);
  ASSERT_EQ(description.targets.size(), 3u);
  EXPECT_EQ(description.targets[0].imageData, (std::vector<unsigned char>{1, 2, 3}));
  EXPECT_EQ(description.targets[1].height, 240);
  EXPECT_TRUE(description.targets[1].imageData.empty());
  // Row 2 has neither block nor image; it still gets a record, so the count matches the rows.
  EXPECT_EQ(description.targets[2].width, -1);
  EXPECT_EQ(description.targets[2].name, "a");

  collection.setHeader(ZTCHeader{});
  EXPECT_FALSE(collection.isLoaded());
  EXPECT_TRUE(collection.targets.empty());
  EXPECT_TRUE(collection.models.empty());
}

TEST(DatasetsTest, ClassificationsReportTheirEntriesModels) {
  ZTMTClassification classification;
  for (const char* name : {"x", "y"}) {
    // A fresh target for each turn, so that writing "y" cannot change the model already stored
    // under "x".
    ZTMTTarget target;
    target.model->info.name = name;
    target.model->info.width = 7;
    classification.targets.push_back(target);
  }
  // Entries alone make a classification loaded; there is no flag to set, unlike in a collection.
  EXPECT_TRUE(classification.isLoaded());
  EXPECT_EQ(classification.size(), 2);
  EXPECT_EQ(classification.targetNames(), (std::vector<std::string>{"x", "y"}));
  DatasetDescription description;
  classification.collectTargetInfos(description);
  EXPECT_EQ(description.count, 2);
  EXPECT_EQ(description.targets[1].name, "y");
  EXPECT_EQ(description.targets[1].width, 7);
}

TEST(DatasetsTest, ModelCopiesShareTheirData) {
  Model2d first;
  const Model2d second;
  EXPECT_NE(first, second);  // each default handle owns fresh data
  Model2d copy = first;
  copy->info.name = "poster";
  copy->points.push_back({1.0f, 2.0f, 1.0f, 0.0f});
  EXPECT_EQ(first->info.name, "poster");
  EXPECT_EQ(first->points.size(), 1u);
  EXPECT_EQ(first, copy);
  // Assignment points the handle at other data and does not write into the shared data, so first
  // keeps its name.
  copy = second;
  EXPECT_EQ(copy, second);
  EXPECT_EQ(first->info.name, "poster");
}

}  // namespace
}  // namespace velmar
