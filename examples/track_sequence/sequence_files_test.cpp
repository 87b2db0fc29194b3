/*
 * Checks the number and string formatting, the replay order, the frame geometry and the
 * ground-truth round trip against values worked out by hand. The tests that need files create a
 * temporary folder of their own and remove it at the end, so they share no state and can run in
 * any order.
 */
#include "examples/track_sequence/sequence_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace track_sequence {
namespace {

namespace fs = std::filesystem;

TEST(SequenceFilesTest, NumbersHaveNineSignificantDigitsAndStringsAreEscaped) {
  EXPECT_EQ(jsonNumber(1.0 / 3.0), "0.333333333");
  // Twelve digits do not fit into nine significant ones, so %.9g switches to exponent form.
  EXPECT_EQ(jsonNumber(123456789012.0), "1.23456789e+11");
  EXPECT_EQ(jsonNumber(2.0), "2");
  EXPECT_EQ(jsonNumber(std::nan("")), "null");
  EXPECT_EQ(jsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
}

TEST(SequenceFilesTest, FolderOrderComparesDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  // Most pairs appear in both directions to show that the order is not symmetric. The equal pair
  // must give false, as std::sort requires.
  const Case cases[] = {{"f2.png", "f10.png", true},   {"f10.png", "f2.png", false},
                        {"f2.png", "f02.png", true},   {"f02.png", "f2.png", false},
                        {"a.png", "b.png", true},      {"frame_9", "frame_10", true},
                        {"x", "x1", true},             {"same", "same", false}};
  for (const Case& c : cases) EXPECT_EQ(naturalLess(c.a, c.b), c.less) << c.a << " " << c.b;

  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/sequence_files_test_XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  // The content is a dummy, since listing goes by name alone. The upper-case extension must be
  // accepted, and the .txt and .bmp files left out.
  for (const char* name : {"f10.png", "f2.JPG", "f1.jpeg", "notes.txt", "f3.bmp"}) {
    std::ofstream(folder / name) << "x";
  }
  EXPECT_EQ(listImageFiles(folder.string()),
            (std::vector<std::string>{"f1.jpeg", "f2.JPG", "f10.png"}));
  EXPECT_FALSE(listImageFiles((folder / "absent").string()));
  fs::remove_all(folder);
}

TEST(SequenceFilesTest, GeometryOfAKnownView) {
  GroundTruth truth;
  truth.width = 640;
  truth.height = 480;
  truth.fx = truth.fy = 500.0;
  truth.cx = 320.0;
  truth.cy = 240.0;
  // Frontal at distance 2: a unit square spans 250 px around the centre.
  std::array<double, 16> pose{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 2, 1};
  // The half side of 0.25 in y gives 500 * 0.25 / 2 = 62.5 pixels, hence 240 - 62.5 = 177.5 and
  // 240 + 62.5 = 302.5.
  const Corners corners = projectTarget(truth, pose, 1.0, 0.5);
  EXPECT_NEAR(corners[0][0], 195.0, 1e-9);
  EXPECT_NEAR(corners[0][1], 177.5, 1e-9);
  EXPECT_NEAR(corners[2][0], 445.0, 1e-9);
  EXPECT_NEAR(corners[2][1], 302.5, 1e-9);
  EXPECT_NEAR(visibleFraction(corners, 640, 480), 1.0, 1e-12);
  // Moved right by half the square's image width: a part leaves the frame.
  Corners shifted = corners;
  // The target now spans x = 515 to 765 and the frame ends at 640, so 125 of 250 pixels remain, a
  // fraction of 0.5.
  for (auto& corner : shifted) corner[0] += 320.0;
  EXPECT_NEAR(visibleFraction(shifted, 640, 480), (640.0 - 515.0) / 250.0, 1e-9);
  // Added to the first shift, this puts the target wholly outside. Clipping leaves no points, so
  // the result is exactly 0 and can be compared without a tolerance.
  for (auto& corner : shifted) corner[0] += 1000.0;
  EXPECT_EQ(visibleFraction(shifted, 640, 480), 0.0);
  EXPECT_NEAR(cornerError(corners, corners), 0.0, 1e-12);

  // A turn of 10 degrees about the optical axis.
  std::array<double, 16> turned = pose;
  const double a = 10.0 * M_PI / 180.0;
  // Column-major: elements 0 and 1 are the first column of the rotation, 4 and 5 the second.
  turned[0] = std::cos(a);
  turned[1] = std::sin(a);
  turned[4] = -std::sin(a);
  turned[5] = std::cos(a);
  EXPECT_NEAR(rotationErrorDegrees(pose, turned), 10.0, 1e-9);
  // The tolerance is looser here because acos is steep near 1: a rounding error of 1e-16 in the
  // cosine already becomes almost 1e-6 degrees.
  EXPECT_NEAR(rotationErrorDegrees(turned, turned), 0.0, 1e-6);
}

TEST(SequenceFilesTest, GroundTruthReadsBackWhatWasWritten) {
  char pattern[] = "/tmp/sequence_files_test_XXXXXX";
  const fs::path folder = ::mkdtemp(pattern);
  GroundTruth truth;
  truth.width = 640;
  truth.height = 480;
  truth.fov = 60.0;
  // Nine significant digits, the most the writer keeps, so the value survives the round trip; the
  // same holds for the pose below.
  truth.fx = truth.fy = 554.256258;
  truth.cx = 320.0;
  truth.cy = 240.0;
  truth.target = "chelsea.png";
  truth.trajectory = "tour";
  truth.seed = 7;
  // Its number stays at the default 0, which the reader demands of the first frame.
  TruthFrame frame;
  frame.file = "frame_000000.png";
  frame.pose = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.125, -0.5, 1.44337571, 1};
  frame.visible = 0.75;
  {
    // The inner scope closes the stream, so the text is on disk before it is read back.
    std::ofstream out(folder / "ground_truth.jsonl");
    out << groundTruthHeader(truth) << '\n' << groundTruthLine(frame) << '\n';
  }
  std::string reason;
  const auto read = readGroundTruth((folder / "ground_truth.jsonl").string(), &reason);
  ASSERT_TRUE(read) << reason;
  EXPECT_EQ(read->width, 640);
  EXPECT_DOUBLE_EQ(read->fx, 554.256258);
  EXPECT_EQ(read->target, "chelsea.png");
  EXPECT_EQ(read->seed, 7u);
  ASSERT_EQ(read->frames.size(), 1u);
  EXPECT_EQ(read->frames[0].pose, frame.pose);
  EXPECT_EQ(read->frames[0].visible, 0.75);

  // Damaged files are refused with the line.
  {
    std::ofstream out(folder / "bad.jsonl");
    // The empty pose is what fails, as its size is checked before the frame number; 3 would be
    // refused as well, since the first frame must be 0.
    out << groundTruthHeader(truth) << "\n{\"frame\": 3, \"pose\": []}\n";
  }
  EXPECT_FALSE(readGroundTruth((folder / "bad.jsonl").string(), &reason));
  EXPECT_NE(reason.find("line 2"), std::string::npos) << reason;
  EXPECT_FALSE(readGroundTruth((folder / "absent.jsonl").string(), &reason));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace track_sequence
