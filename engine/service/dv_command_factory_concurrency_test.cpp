// A stop-extended-tracking command run while a recognition pass waits in the engine's pool.
#include "engine/service/dv_command_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/service/dovrel_ir3d_service.h"
#include "engine/service/engine_service_test_support.h"
#include "engine/tracking/tracking_test_support.h"

namespace velmar {
namespace {

using engine_service_test::deliver;
using engine_service_test::LaneBlocker;
using engine_service_test::NamedDataset;
using engine_service_test::queuedRecognitions;

constexpr int kDataset = 4;

// Run at once from an application thread while a recognition pass waits in the pool: the pass
// is withdrawn and recognition runs again afterwards.
TEST(StopExtendedTrackingRecognition, QueuedRecognitionIsDroppedAndRecognitionResumes) {
  const Layer<unsigned char> image = tracking_test::randomImage(640, 480, 5);
  LaneBlocker blocker;
  DovrelIr3dService service(false);
  ASSERT_TRUE(service.mapManager()->addDataset(kDataset, std::make_shared<NamedDataset>()).success);
  ASSERT_TRUE(service.mapManager()->activateDataset(kDataset).success);
  deliver(service, image, 1);
  ASSERT_EQ(queuedRecognitions(), 1u);
  std::optional<ReturnStatus> answer;
  service.executeCommand(service.commandFactory()->createStopExtendedTrackingCommand(
      kDataset, [&](ReturnStatus status) { answer = status; }));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(queuedRecognitions(), 0u);
  EXPECT_FALSE(service.recognizer().suspended.load());
  blocker.unblock();
}

}  // namespace
}  // namespace velmar
