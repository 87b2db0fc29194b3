#include "engine/frame/status_text.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace velmar {
namespace {

// Writers on several threads replace the lines whole: a reader only ever sees one of the
// texts written, never a mixture.
TEST(StatusTextTest, ConcurrentWritersReplaceTheLinesWhole) {
  const std::string a(200, 'a');
  const std::string b(300, 'b');
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 2000; ++k) {
        setMapStatusText((i + k) % 2 ? a : b);
        setTrackingStatusText((i + k) % 2 ? b : a);
      }
    });
  }
  for (int k = 0; k < 2000; ++k) {
    const std::string map = mapStatusText();
    const std::string tracking = trackingStatusText();
    ASSERT_TRUE(map.empty() || map == a || map == b);
    ASSERT_TRUE(tracking.empty() || tracking == a || tracking == b);
  }
  for (std::thread& writer : writers) writer.join();
  setMapStatusText("map");
  setTrackingStatusText("tracking");
  EXPECT_EQ(mapStatusText(), "map");
  EXPECT_EQ(trackingStatusText(), "tracking");
}

}  // namespace
}  // namespace velmar
