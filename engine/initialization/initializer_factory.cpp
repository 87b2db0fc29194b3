/*
 * Picks the concrete initialiser for a kind number and hands it back as a shared pointer to the
 * common base, newly made on each successful call. Callers have to test the result, because two
 * paths log an error and return null. runSynchronously reaches kinds 5 and 10 alone, and
 * collection reaches 6 and 14 alone, so for the other kinds their values make no difference.
 */
#include "engine/initialization/initializer_factory.h"

#include "engine/foundation/logging/logging.h"
#include "engine/initialization/ext_pose_initializer.h"
#include "engine/initialization/generic_initializer.h"
#include "engine/initialization/instant_initializer.h"
#include "engine/initialization/slam_descriptor_initializer.h"

namespace velmar {

std::shared_ptr<Initializer> createInitializer(int32_t kind, int32_t datasetId,
                                               const std::string& name, bool runSynchronously,
                                               const std::shared_ptr<MapCollection>& collection) {
  switch (kind) {
    case 2:
    case 7:
      return std::make_shared<InstantInitializer>(datasetId, name);
    case 5:
      return std::make_shared<ExtPoseInitializer>(datasetId, name, runSynchronously);
    // Both kinds share the null test, which runs before either constructor gets the collection.
    case 6:
    case 14:
      if (collection == nullptr) {
        logMessage(LogLevel::Error, LogCategory::Tracking,
                   "No map collection for the initializer of initialization kind %d", kind);
        return nullptr;
      }
      if (kind == 6) return std::make_shared<ExtPoseInitializerGeneric>(datasetId, name, collection);
      return std::make_shared<GenericInitializer>(datasetId, name, collection);
    case 10:
      return std::make_shared<SlamDescriptorInitializer>(datasetId, name, runSynchronously);
    default:
      logMessage(LogLevel::Error, LogCategory::Tracking,
                 "No initializer for initialization kind %d", kind);
      return nullptr;
  }
}

}  // namespace velmar
