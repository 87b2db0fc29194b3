/*
 * Runs the registry on one thread through its public operations and compares the returned status,
 * down to the exact message text, with what the getters report afterwards. A test builds its own
 * manager, so no registry state passes between tests. Within a test the steps build on each other:
 * active datasets, stored properties and held extension pointers from earlier steps are compared
 * later, so reordering them changes what is checked. Flags literals are in the order extended,
 * pyramid required, edge model, and count active datasets only.
 */
#include "engine/service/map_manager_impl.h"

#include <gtest/gtest.h>

#include "engine/service/map_manager_impl_test_support.h"

namespace velmar {
namespace {

using namespace map_manager_impl_test;

// Keeps map order, so one comparison with a literal list checks count, order and names together.
std::vector<std::string> mapNames(MapCollection& collection) { return collection.targetNames(); }

// Records what the change operation hands to its callable.
struct Done {
  int calls = 0;
  // Both results start true, so the false values expected after a refusal can only come from a
  // call.
  bool found = true;
  bool changed = true;
  // The callable captures this: the Done must stay in place while the callable can still run. The
  // counter is not reset between uses, so a Done passed to two changes ends at 2.
  std::function<void(bool, bool)> callable() {
    return [this](bool f, bool c) {
      ++calls;
      found = f;
      changed = c;
    };
  }
};

// Success is expected with an empty message, but an empty message does not imply success: one
// reset below fails with one. A mismatch is reported at these lines, hence the need to tell
// callers apart by the message.
void expectStatus(const ReturnStatus& status, bool success, const std::string& message) {
  EXPECT_EQ(status.success, success);
  EXPECT_EQ(status.message, message);
}

using Flags = std::array<bool, 3>;

TEST(MapManagerTest, AddActivateDeactivateAndDestroyAnswerAsTheRegistryStands) {
  MapManagerImpl manager;
  const auto collection = imageCollection({"a"});
  // Appended by hand next to "a", so the collection has two targets and the change for "b" below
  // has something to match.
  collection->targets.emplace_back().name = "b";
  expectStatus(manager.addDataset(3, collection), true, "");
  expectStatus(manager.addDataset(3, imageCollection({"c"})), false,
               "Already existing dataset for this id");
  EXPECT_EQ(manager.dataset(3), collection);  // the first stays
  expectStatus(manager.addDataset(4, nullptr), false, "Dataset invalid");
  // A default ZTC has neither the two read marks nor the targets that imageCollection gives it; it
  // must be refused like a null pointer, and id 4 must stay free.
  expectStatus(manager.addDataset(4, std::make_shared<ZTC>()), false, "Dataset invalid");
  EXPECT_EQ(manager.dataset(4), nullptr);
  EXPECT_TRUE(manager.activeDatasets().empty());  // adding does not activate

  expectStatus(manager.activateDataset(3), true, "");
  expectStatus(manager.activateDataset(3), false, "Already active dataset for id");
  ASSERT_EQ(manager.activeDatasets().size(), 1u);
  EXPECT_EQ(manager.activeDatasets().at(3), collection);
  expectStatus(manager.activateDataset(9), false, "active collection not valid");
  // An id that was not registered gets the same answer as a destroyed one at the end of this test.
  expectStatus(manager.deactivateDataset(9), false, "collection to deactivate was not active");

  // The null callable becomes an empty std::function, which the operation skips. The dataset is
  // active, so the extended flag must rise without another activation.
  ASSERT_TRUE(manager.changeDatasetPropertiesForTarget(3, request("b", true), nullptr).success);
  EXPECT_EQ(manager.activeKindFlags(), (Flags{true, false, false}));
  // Destroyed while still active: the entry must leave the active map too and the flags must be
  // recomputed, or the extended flag would stay up for a dataset that is gone.
  expectStatus(manager.destroyDataset(3), true, "");
  EXPECT_TRUE(manager.activeDatasets().empty());
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, false}));
  EXPECT_EQ(manager.dataset(3), nullptr);
  expectStatus(manager.destroyDataset(3), false,
               "collection to destroy was not valid / already deleted");
  expectStatus(manager.deactivateDataset(3), false, "collection to deactivate was not active");
}

// Each case gets a fresh manager in which "a" requires a pyramid and is not extended. All three
// refused requests ask for the opposite, so a partly applied change would show in the entry, the
// extension collection or the flags.
TEST(MapManagerTest, RefusedChangesCallDoneAndLeaveThePropertiesAlone) {
  struct Case {
    const char* label;
    int id;
    TargetTrackingProperties change;
    const char* message;
  };
  // The first case asks for recognition kind 0 through "*" on a dataset of two targets, where one
  // is required. The other two keep kind 1, so they are refused for the id or the name instead.
  const Case cases[] = {
      {"alignment on two targets", 1, request("*", true, false, 0),
       "if alignment initializer is used mapcollection size has to be 1"},
      {"unknown id", 2, request("a", true), "collection does not exist"},
      {"unknown name", 1, request("z", true), "target in the collection doesn't exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MapManagerImpl manager;
    ASSERT_TRUE(manager.addDataset(1, imageCollection({"a", "b"})).success);
    ASSERT_TRUE(manager.activateDataset(1).success);
    ASSERT_TRUE(
        manager.changeDatasetPropertiesForTarget(1, request("a", false, true), nullptr).success);
    Done done;
    expectStatus(manager.changeDatasetPropertiesForTarget(c.id, c.change, done.callable()), false,
                 c.message);
    // A refusal must still complete the caller exactly once, or a command waiting for its result
    // would get none.
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.found);
    EXPECT_FALSE(done.changed);
    const TargetTrackingProperties a = manager.targetProperties(1, "a");
    EXPECT_TRUE(a.pyramidRequired);
    EXPECT_FALSE(a.extended);
    EXPECT_EQ(a.recognitionKind, 1);
    EXPECT_FALSE(manager.isTargetExtended(1, "b"));
    // The refused requests asked for extension, so a collection here would mean it was built
    // before the checks were done.
    EXPECT_EQ(manager.extendedCollection(1), nullptr);
    EXPECT_EQ(manager.activeKindFlags(), (Flags{false, true, false}));
  }
}

// Follows one three-target dataset through a change by name, a repeat of it, activation and a
// change for "*".
TEST(MapManagerTest, ChangesReachTheTargetsTheirNameMatches) {
  MapManagerImpl manager;
  ASSERT_TRUE(manager.addDataset(5, imageCollection({"a", "b", "c"})).success);
  Done done;
  expectStatus(manager.changeDatasetPropertiesForTarget(5, request("b", true), done.callable()),
               true, "");
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.found);
  EXPECT_TRUE(done.changed);
  EXPECT_TRUE(manager.isTargetExtended(5, "b"));
  // Asking with "*" matches every entry, so one extended target is enough for true.
  EXPECT_TRUE(manager.isTargetExtended(5, "*"));
  EXPECT_FALSE(manager.isTargetExtended(5, "a"));
  EXPECT_FALSE(manager.isTargetExtended(5, "c"));
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, false}));  // not active yet

  // An image collection's extension collection is one empty map.
  const std::shared_ptr<MapCollection> extension = manager.extendedCollection(5);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(extension->size(), 1);

  // Same value again: found, not changed; every change that sets extended replaces the
  // extension collection.
  manager.changeDatasetPropertiesForTarget(5, request("b", true), done.callable());
  EXPECT_TRUE(done.found);
  EXPECT_FALSE(done.changed);
  const std::shared_ptr<MapCollection> replaced = manager.extendedCollection(5);
  // The test still holds the first collection, so the new one cannot have been given the same
  // address and the pointers can be compared.
  EXPECT_NE(replaced, extension);

  ASSERT_TRUE(manager.activateDataset(5).success);
  // The property of "b" was stored while the dataset was inactive; activation alone brings it into
  // the flags, and deactivation takes it out without erasing it.
  EXPECT_EQ(manager.activeKindFlags(), (Flags{true, false, false}));
  ASSERT_TRUE(manager.deactivateDataset(5).success);
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, false}));
  ASSERT_TRUE(manager.activateDataset(5).success);

  // "*" leaves one entry per target, each under its own name.
  ASSERT_TRUE(
      manager.changeDatasetPropertiesForTarget(5, request("*", false, true), nullptr).success);
  for (const char* name : {"a", "b", "c"}) {
    SCOPED_TRACE(name);
    const TargetTrackingProperties entry = manager.targetProperties(5, name);
    EXPECT_EQ(entry.targetName, name);
    EXPECT_TRUE(entry.pyramidRequired);
    // Includes "b", whose earlier extension the "*" change has to clear; that is why the extended
    // flag falls below as the pyramid flag rises.
    EXPECT_FALSE(entry.extended);
  }
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, true, false}));
  // Clearing extension keeps the extension collection.
  EXPECT_EQ(manager.extendedCollection(5), replaced);

  // A classification built from images gets a one-map extension collection too.
  auto classification = std::make_shared<ZTMTClassification>();
  // In a classification the target's name is held in its model's info, and the change for "photo"
  // has to find it there.
  classification->targets.emplace_back().model->info.name = "photo";
  ASSERT_TRUE(manager.addDataset(6, classification).success);
  ASSERT_TRUE(manager.changeDatasetPropertiesForTarget(6, request("photo", true), nullptr).success);
  ASSERT_NE(manager.extendedCollection(6), nullptr);
  EXPECT_EQ(manager.extendedCollection(6)->size(), 1);
}

// One call has to register the dataset, activate it, mark its single map as extended and build the
// extension collection.
TEST(MapManagerTest, CreatedMapCollectionIsActiveAndExtended) {
  MapManagerImpl manager;
  manager.createMapCollection(7);
  const auto created = std::dynamic_pointer_cast<MapCollection>(manager.dataset(7));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->size(), 1);
  EXPECT_EQ(created->currentMapIndex(), 0);
  ASSERT_EQ(manager.activeDatasets().count(7), 1u);
  // Read from the map rather than written out, so the test does not depend on the name a created
  // map gets.
  const std::string mapName = created->mapAt(0).name();
  const TargetTrackingProperties entry = manager.targetProperties(7, mapName);
  EXPECT_TRUE(entry.extended);
  EXPECT_EQ(entry.targetName, mapName);
  EXPECT_EQ(entry.recognitionKind, 1);
  ASSERT_NE(manager.extendedCollection(7), nullptr);
  EXPECT_EQ(manager.extendedCollection(7)->size(), 1);
  EXPECT_EQ(manager.activeKindFlags(), (Flags{true, false, false}));

  // Creating again under the active id replaces the active dataset as well.
  manager.createMapCollection(7);
  ASSERT_EQ(manager.activeDatasets().count(7), 1u);
  EXPECT_NE(manager.activeDatasets().at(7), created);
  // Both maps must hold the same object; otherwise the recogniser would go on reading a map that
  // commands no longer reach.
  EXPECT_EQ(manager.activeDatasets().at(7), manager.dataset(7));
}

TEST(MapManagerTest, ExtensionCopiesRestoreAMapCollection) {
  MapManagerImpl manager;
  const auto maps = mapCollection({"m0", "m1", "m2"});
  ASSERT_TRUE(manager.addDataset(2, maps).success);
  // Id 2 is registered but has no properties, which is a different failure from the unknown id 8.
  expectStatus(manager.resetExtendedCollection(2), false, "collection not extended");
  expectStatus(manager.resetExtendedCollection(8), false, "collection does not exist");

  ASSERT_TRUE(manager.changeDatasetPropertiesForTarget(2, request("*", true), nullptr).success);
  const std::shared_ptr<MapCollection> extension = manager.extendedCollection(2);
  ASSERT_NE(extension, nullptr);
  EXPECT_EQ(mapNames(*extension), (std::vector<std::string>{"m0", "m1", "m2"}));
  EXPECT_NE(&extension->mapAt(0), &maps->mapAt(0));  // copies

  // Tracking edits the dataset's maps; the reset restores the three copies.
  MapWriter(maps->mapAt(1)).setName("grown");
  // The dataset now has four maps, the second renamed. The reset has to drop the fourth and bring
  // back "m1".
  maps->addMap();
  expectStatus(manager.resetExtendedCollection(2), true, "");
  EXPECT_EQ(mapNames(*maps), (std::vector<std::string>{"m0", "m1", "m2"}));
  // The copies must survive the reset, so that the dataset can be reset again later.
  EXPECT_EQ(mapNames(*extension), (std::vector<std::string>{"m0", "m1", "m2"}));

  // An image dataset's extension map is replaced by one new empty map.
  ASSERT_TRUE(manager.addDataset(3, imageCollection({"a"})).success);
  expectStatus(manager.resetExtendedCollection(3), false, "collection not extended");
  manager.targetProperties(3, "a");  // properties, but no extension collection
  // Reading the properties appended a default entry, so the same reset now fails with an empty
  // message instead of "collection not extended".
  expectStatus(manager.resetExtendedCollection(3), false, "");
  ASSERT_TRUE(manager.changeDatasetPropertiesForTarget(3, request("a", true), nullptr).success);
  const std::shared_ptr<MapCollection> working = manager.extendedCollection(3);
  MapWriter(working->mapAt(0)).setName("a");
  // The extension collection holds two maps here. The reset works in place, so the pointer taken
  // before it sees the size go from 2 to 1.
  working->addMap();
  expectStatus(manager.resetExtendedCollection(3), true, "");
  ASSERT_EQ(working->size(), 1);
  EXPECT_EQ(working->mapAt(0).name(), "");
}

TEST(MapManagerTest, EdgeModelsAndTargetInformationComeFromTheDataset) {
  MapManagerImpl manager;
  const auto maps = mapCollection({"plain", "object"});
  maps->mapAt(1).setEdgeModel(std::make_shared<EdgeModel>());  // not shared yet
  ASSERT_TRUE(manager.addDataset(4, maps).success);
  // Asked right after the dataset was added, before it has any properties.
  EXPECT_TRUE(manager.mapHasEdgeModel(4, "*"));
  EXPECT_TRUE(manager.mapHasEdgeModel(4, "object"));
  EXPECT_FALSE(manager.mapHasEdgeModel(4, "plain"));
  EXPECT_FALSE(manager.mapHasEdgeModel(12, "*"));
  ASSERT_TRUE(manager.addDataset(5, imageCollection({"poster"})).success);
  EXPECT_FALSE(manager.mapHasEdgeModel(5, "*"));

  // The queries above answer for an inactive dataset, while the flag waits for activation.
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, false}));
  ASSERT_TRUE(manager.activateDataset(4).success);
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, true}));

  const TargetInfo defaults;
  // A map collection (4) and an unknown id (12) both answer with the defaults, even though 4 does
  // have a map named "object".
  for (int id : {4, 12}) {
    SCOPED_TRACE(id);
    const TargetInfo info = manager.targetInformation(id, "object");
    EXPECT_EQ(info.width, defaults.width);
    EXPECT_EQ(info.height, defaults.height);
    EXPECT_EQ(info.physicalHeight, defaults.physicalHeight);
    EXPECT_EQ(info.name, defaults.name);
    EXPECT_TRUE(info.imageData.empty());
    EXPECT_EQ(info.baseCircumference, 1.0);
    EXPECT_EQ(info.topCircumference, 1.0);
  }
  // The first target of imageCollection gets 100 + 1.
  EXPECT_EQ(manager.targetInformation(5, "poster").physicalHeight, 101);
}

TEST(MapManagerTest, ADatasetAddedUnderADestroyedIdStartsWithoutItsProperties) {
  MapManagerImpl manager;
  ASSERT_TRUE(manager.addDataset(1, imageCollection({"a", "b"})).success);
  ASSERT_TRUE(
      manager.changeDatasetPropertiesForTarget(1, request("*", true, true), nullptr).success);
  ASSERT_NE(manager.extendedCollection(1), nullptr);
  ASSERT_TRUE(manager.destroyDataset(1).success);
  ASSERT_TRUE(manager.addDataset(1, imageCollection({"a", "b"})).success);
  ASSERT_TRUE(manager.activateDataset(1).success);
  // With "*" any entry left over from the destroyed dataset would answer true.
  EXPECT_FALSE(manager.isTargetExtended(1, "*"));
  EXPECT_FALSE(manager.isPyramidRequired(1, "a"));
  EXPECT_EQ(manager.extendedCollection(1), nullptr);
  EXPECT_EQ(manager.activeKindFlags(), (Flags{false, false, false}));
  // The message also shows that the two queries above stored no entry, since an existing entry
  // would make it empty.
  expectStatus(manager.resetExtendedCollection(1), false, "collection not extended");

  // A run-time map created under an id forgets what the id held before.
  ASSERT_TRUE(manager.deactivateDataset(1).success);
  ASSERT_TRUE(manager.destroyDataset(1).success);
  ASSERT_TRUE(manager.addDataset(2, imageCollection({""})).success);
  ASSERT_TRUE(
      manager.changeDatasetPropertiesForTarget(2, request("", false, true), nullptr).success);
  // Id 2 still holds the image collection, so creating has to clear the old pyramid entry itself.
  // Had it survived, the second flag would be up as well.
  manager.createMapCollection(2);
  EXPECT_FALSE(manager.isPyramidRequired(2, ""));
  EXPECT_EQ(manager.activeKindFlags(), (Flags{true, false, false}));
}

}  // namespace
}  // namespace velmar
