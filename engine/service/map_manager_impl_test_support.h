/*
 * Builds complete datasets and property requests, so that a test names only the targets and
 * settings it is about. The functions are inline because several test sources include this header,
 * and the concurrency test also gets std::thread through it.
 */
#pragma once

// Image collections and tracking requests for the map manager's tests.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/map/edge_model.h"
#include "engine/map/map_guards.h"
#include "engine/recognition/target_classification.h"
#include "engine/recognition/target_collection.h"
#include "engine/service/map_manager_impl.h"

namespace velmar::map_manager_impl_test {

inline std::shared_ptr<ZTC> imageCollection(const std::vector<std::string>& names) {
  auto collection = std::make_shared<ZTC>();
  // Without these marks and a target the registry's tests expect a collection to be refused as
  // invalid.
  collection->headerRead = true;
  collection->targetsRead = true;
  for (const std::string& name : names) {
    ZTCTargetRecord& record = collection->targets.emplace_back();
    record.name = name;
    // The size already counts the new record, so heights run 101, 102, 103 and tell targets apart.
    record.physicalHeight = 100 + static_cast<int32_t>(collection->targets.size());
  }
  return collection;
}

inline std::shared_ptr<MapCollection> mapCollection(const std::vector<std::string>& names) {
  auto collection = std::make_shared<MapCollection>();
  for (const std::string& name : names) {
    // addMap returns the new map's index; the reference is used only until the next map is added.
    Map& map = collection->mapAt(static_cast<std::size_t>(collection->addMap()));
    MapWriter writer(map);
    writer.setName(name);
    writer.setEnabled(true);
  }
  return collection;
}

// Kind 1 is the default because kind 0 is refused for a dataset of several targets.
inline TargetTrackingProperties request(const std::string& name, bool extended,
                                        bool pyramid = false, int recognitionKind = 1) {
  TargetTrackingProperties properties;
  properties.targetName = name;
  properties.extended = extended;
  properties.pyramidRequired = pyramid;
  properties.recognitionKind = recognitionKind;
  return properties;
}

}  // namespace velmar::map_manager_impl_test
