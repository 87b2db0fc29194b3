#include "tools/planar_accuracy/accuracy_report.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "examples/planar_match/planar_match.h"
#include "examples/planar_match/synthetic_scene.h"

namespace planar_accuracy {
namespace {

namespace fs = std::filesystem;

const Corners kTruth = {{{10, 10}, {110, 10}, {110, 60}, {10, 60}}};

Corners shifted(int corner, double dx, double dy) {
  Corners c = kTruth;
  c[corner][0] += dx;
  c[corner][1] += dy;
  return c;
}

Outcome outcome(bool found, const Corners& corners, double sceneMs) {
  Outcome o;
  o.found = found;
  o.corners = corners;
  o.sceneFeaturesMilliseconds = sceneMs;
  o.matchingMilliseconds = 1.0;
  o.estimationMilliseconds = 0.5;
  return o;
}

// The row of `method` in `caseName`, or an empty string.
std::string rowOf(const std::string& table, const std::string& caseName,
                  const std::string& method) {
  const std::string start = "| " + caseName + " | " + method + " |";
  const std::size_t at = table.find(start);
  if (at == std::string::npos) return "";
  return table.substr(at, table.find('\n', at) - at);
}

TEST(AccuracyReportTest, WorstCornerErrorAndMedian) {
  EXPECT_EQ(worstCornerError(kTruth, kTruth), 0.0);
  EXPECT_DOUBLE_EQ(worstCornerError(shifted(2, 3.0, -4.0), kTruth), 5.0);
  EXPECT_TRUE(std::isinf(worstCornerError(shifted(1, NAN, 0.0), kTruth)));
  EXPECT_EQ(median({3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(median({4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_TRUE(std::isnan(median({})));
}

TEST(AccuracyReportTest, TableCountsFoundScenesAndFalsePositives) {
  AccuracyReport report;
  report.addSetup("ours BRISK", 80.0);
  report.addTarget("ours BRISK", 4.0);
  report.addTarget("ours BRISK", 6.0);
  report.addTrial("slant", false, "ours BRISK", outcome(true, shifted(0, 1.0, 0.0), 10.0), kTruth);
  report.addTrial("slant", false, "ours BRISK", outcome(true, shifted(3, 0.0, 3.0), 20.0), kTruth);
  report.addTrial("slant", false, "ours BRISK", outcome(false, kTruth, 30.0), kTruth);
  report.addTrial("negatives", true, "ours BRISK", outcome(true, kTruth, 10.0), kTruth);
  report.addTrial("negatives", true, "ours BRISK", outcome(false, kTruth, 10.0), kTruth);
  const std::string table = report.table();
  // Found 2 of 3; errors 1 and 3 (median 2, worst 3); scene times 10, 20, 30.
  EXPECT_EQ(rowOf(table, "slant", "ours BRISK"),
            "| slant | ours BRISK | 2/3 | 2.00 | 3.00 | 20.0 | 1.0 | 0.5 | 21.5 |");
  EXPECT_EQ(rowOf(table, "negatives", "ours BRISK"),
            "| negatives | ours BRISK | 1/2 false positives | - | - | 10.0 | 1.0 | 0.5 | 11.5 |");
  // One pair: set-up 80, target median 5, per-frame median 11.5 (of 11.5, 21.5, 31.5, 11.5, 11.5).
  EXPECT_NE(table.find("| ours BRISK | 80.0 | 5.0 | 96.5 |"), std::string::npos) << table;
}

TEST(AccuracyReportTest, OnePairGoalAddsSetUpTargetAndAFrame) {
  struct Case {
    const char* name;
    double ourSetup, ourTarget, peerSetup, peerTarget;
    const char* line;  // empty: no line on one pair
  };
  // Per frame: ours 11.5 ms, the peer's 21.5 ms.
  const Case cases[] = {
      {"faster in all", 10.0, 20.0, 30.0, 20.0, "met (our BRISK 41.5 ms against 71.5 ms)"},
      {"slower target, faster frame", 10.0, 60.0, 30.0, 20.0,
       "not met (our BRISK 81.5 ms against 71.5 ms)"},
      {"equal", 10.0, 50.0, 30.0, 20.0, "met (our BRISK 71.5 ms against 71.5 ms)"},
      {"peer without set-up", 10.0, 20.0, NAN, 20.0, ""},
  };
  for (const Case& c : cases) {
    AccuracyReport report;
    report.addSetup("ours BRISK", c.ourSetup);
    report.addTarget("ours BRISK", c.ourTarget);
    if (!std::isnan(c.peerSetup)) report.addSetup("OpenCV BRISK", c.peerSetup);
    report.addTarget("OpenCV BRISK", c.peerTarget);
    report.addTrial("view", false, "ours BRISK", outcome(true, kTruth, 10.0), kTruth);
    report.addTrial("view", false, "OpenCV BRISK", outcome(true, kTruth, 20.0), kTruth);
    const std::string goals = report.goals();
    const std::size_t at = goals.find("- one pair (set-up, target, one scene): ");
    if (std::string(c.line).empty()) {
      EXPECT_EQ(at, std::string::npos) << c.name << "\n" << goals;
    } else {
      EXPECT_NE(goals.find(std::string("- one pair (set-up, target, one scene): ") + c.line),
                std::string::npos)
          << c.name << "\n" << goals;
    }
  }
}

TEST(AccuracyReportTest, GoalsCompareOurWorstWithTheBestPeer) {
  struct Case {
    const char* name;
    double ourError, peerError;
    double ourMs, peerMs;
    bool negativeFound;
    bool met;
  };
  const Case cases[] = {
      {"better than the peer", 0.8, 1.0, 10.0, 20.0, false, true},
      {"within 0.1 px of the peer", 1.05, 1.0, 10.0, 20.0, false, true},
      {"behind the peer", 1.3, 1.0, 10.0, 20.0, false, false},
      {"not below 2 px", 2.2, 2.5, 10.0, 20.0, false, false},
      {"slower than the peer", 0.8, 1.0, 30.0, 20.0, false, false},
      {"a false positive", 0.8, 1.0, 10.0, 20.0, true, false},
  };
  for (const Case& c : cases) {
    AccuracyReport report;
    for (const char* method : {"ours BRISK", "ours frame", "OpenCV BRISK"}) {
      const bool ours = std::string(method) == "ours BRISK";
      const double error = ours ? c.ourError : (method[0] == 'o' ? 0.5 : c.peerError);
      report.addTrial("view", false, method,
                      outcome(true, shifted(1, error, 0.0), ours ? c.ourMs : c.peerMs), kTruth);
      report.addTrial("negatives", true, method,
                      outcome(ours && c.negativeFound, kTruth, ours ? c.ourMs : c.peerMs), kTruth);
    }
    const std::string goals = report.goals();
    const bool met = goals.find("not met") == std::string::npos;
    EXPECT_EQ(met, c.met) << c.name << "\n" << goals;
  }
}

// Runs the tool; returns its exit status and fills its standard error.
int runTool(const std::string& arguments, std::string& err) {
  const fs::path errFile =
      fs::temp_directory_path() / ("planar_accuracy_test_" + std::to_string(::getpid()) + ".txt");
  const std::string command = std::string("'") + PLANAR_ACCURACY_BINARY + "' " + arguments +
                              " >/dev/null 2>'" + errFile.string() + "'";
  const int status = std::system(command.c_str());
  std::ifstream in(errFile);
  err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove(errFile);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlanarAccuracyProgramTest, BadFoldersAndArgumentsGiveAMessageAndAFailureStatus) {
  const fs::path folder =
      fs::temp_directory_path() / ("planar_accuracy_inputs_" + std::to_string(::getpid()));
  fs::create_directories(folder / "one");
  ASSERT_TRUE(planar_match::savePng(planar_match::makeTarget(120, 90, 3),
                                    (folder / "one" / "only.png").string()));
  std::ofstream(folder / "broken.png") << "not an image";

  struct Case {
    std::string arguments;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"'" + (folder / "missing").string() + "'", 1, "missing or not a folder"},
      {"'" + folder.string() + "'", 1, "cannot use"},
      {"'" + (folder / "one").string() + "'", 1, "needs at least one photograph"},
      {"--seeds 0", 2, "--seeds takes a number"},
      {"--seeds", 2, "--seeds needs a number"},
      {"--frames 3", 2, "unknown option"},
      {"a b", 2, "more than one photograph folder"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(runTool(c.arguments, err), c.status) << c.arguments;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.arguments << ": " << err;
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace planar_accuracy
