#include "engine/objecttracking/edge_visibility.h"

#include <gtest/gtest.h>

#include "engine/objecttracking/edge_visibility_test_support.h"

namespace velmar {
namespace {

using namespace edge_visibility_test;

using Pose = TooN::SE3<float>;

CameraModel_<float> camera(int width = 640, int height = 480) {
  CameraModel_<float> model;
  model.setFromFieldOfView(width, height, 60.0f);
  return model;
}

TEST_F(EdgeVisibilityTest, SetupPicksTheSource) {
  struct Case {
    const char* name;
    bool net;
    bool lut;
    bool netUsable;
    bool expectNet;
    bool expectLut;
    bool expectRenderer;
  };
  const Case cases[] = {
      {"network and table", true, true, true, true, false, false},
      {"table only", false, true, true, false, true, false},
      {"neither", false, false, true, false, false, true},
      {"unusable network and table", true, true, false, false, true, false},
      {"unusable network only", true, false, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<EdgeModel> model = boxModel(c.net, c.lut, true);
    if (c.net && !c.netUsable) model->edgeVisibilityNet->network.reset();
    EdgeVisibility visibility(model);
    visibility.setup(640, 480, camera());
    EXPECT_EQ(visibility.useVisibilityNet, c.expectNet);
    EXPECT_EQ(visibility.useVisibilityLut, c.expectLut);
    EXPECT_EQ(visibility.renderer != nullptr, c.expectRenderer);
    EXPECT_FALSE(visibility.rendererInitialized);
    EXPECT_EQ(visibility.occupancyImage.size(), 650u * 490u);
  }

  // Set up again after the renderer was initialised: the same renderer, to be initialised anew.
  EdgeVisibility visibility(boxModel(false, false, true));
  visibility.setup(640, 480, camera());
  visibility.renderVisibility(lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4)));
  ASSERT_TRUE(visibility.rendererInitialized);
  const EdgeModelRenderer* first = visibility.renderer.get();
  visibility.setup(320, 240, camera(320, 240));
  EXPECT_EQ(visibility.renderer.get(), first);
  EXPECT_FALSE(visibility.rendererInitialized);
  EXPECT_EQ(visibility.occupancyImage.size(), 330u * 250u);

  // A size that is not positive allocates nothing and selects nothing.
  visibility.setup(0, 240, camera(0, 240));
  EXPECT_TRUE(visibility.occupancyImage.empty());
  visibility.poseChangedEnough = true;
  for (const auto& edge : visibility.model->lineModel) edge->isVisible = true;
  visibility.selectTrackingEdges();
  EXPECT_TRUE(visibility.selectedEdges.empty());
}

TEST_F(EdgeVisibilityTest, ThePoseChangeGateIsStrict) {
  // A rotation about z from the identity whose measure is exactly the threshold.
  const Pose last;
  float angle = 0.0999f;
  while (EdgeVisibility::poseChangeMeasure(
             last, Pose(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, angle)),
                        TooN::makeVector(0.0f, 0.0f, 0.0f))) <
         EdgeVisibility::kPoseChangeThreshold) {
    angle = std::nextafter(angle, 1.0f);
  }
  const Pose atThreshold(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, angle)),
                         TooN::makeVector(0.0f, 0.0f, 0.0f));
  ASSERT_EQ(EdgeVisibility::poseChangeMeasure(last, atThreshold),
            EdgeVisibility::kPoseChangeThreshold);

  EdgeVisibility visibility(boxModel(false, true, false));
  visibility.setup(640, 480, camera());
  visibility.renderVisibility(atThreshold);
  EXPECT_FALSE(visibility.poseChangedEnough);

  // With the gate clear nothing changes.
  visibility.visibilityBits = {true, false};
  visibility.model->lineModel[0]->isVisible = true;
  visibility.model->lineModel[1]->isVisible = false;
  visibility.selectedEdges = {visibility.model->lineModel[5]};
  const Pose view = lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4));
  visibility.updateVisibility(view);
  visibility.selectTrackingEdges();
  EXPECT_EQ(visibility.visibilityBits, std::vector<bool>({true, false}));
  EXPECT_TRUE(visibility.model->lineModel[0]->isVisible);
  EXPECT_FALSE(visibility.model->lineModel[1]->isVisible);
  ASSERT_EQ(visibility.selectedEdges.size(), 1u);
  EXPECT_EQ(visibility.selectedEdges[0], visibility.model->lineModel[5]);

  // A step past it opens the gate.
  const Pose beyond(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, std::nextafter(angle, 1.0f))),
                    TooN::makeVector(0.0f, 0.0f, 0.0f));
  visibility.renderVisibility(beyond);
  EXPECT_TRUE(visibility.poseChangedEnough);
}

TEST_F(EdgeVisibilityTest, EachSourceDecidesAndProjectionConfirms) {
  const Pose view = lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4));
  const CameraModel_<float> lens = camera();

  // The network wins over the table.
  {
    std::shared_ptr<EdgeModel> model = boxModel(true, true, true);
    EdgeVisibility visibility(model);
    visibility.setup(640, 480, lens);
    visibility.renderVisibility(view);
    ASSERT_TRUE(visibility.poseChangedEnough);
    visibility.updateVisibility(view);
    std::vector<bool> expected;
    model->edgeVisibilityNet->predict(view, expected);
    EXPECT_EQ(visibility.visibilityBits, expected);
    EXPECT_EQ(visibility.lastVisibilityPose.ln(), view.ln());
    EXPECT_EQ(visibility.renderer, nullptr);
  }
  // A table-only model never makes a renderer; renderVisibility only runs the test.
  {
    std::shared_ptr<EdgeModel> model = boxModel(false, true, true);
    EdgeVisibility visibility(model);
    visibility.setup(640, 480, lens);
    visibility.renderVisibility(view);
    EXPECT_EQ(visibility.renderer, nullptr);
    EXPECT_FALSE(visibility.rendererInitialized);
    EXPECT_EQ(visibility.lastVisibilityPose.ln(), Pose().ln());
    visibility.updateVisibility(view);
    std::vector<bool> expected;
    model->edgeVisibilityLut->lookup(view, expected);
    EXPECT_EQ(visibility.visibilityBits, expected);
    // Visible exactly when the bit is set and the edge projects into the image.
    for (std::size_t i = 0; i < model->lineCount(); ++i) {
      EdgeTrackingPoint probe = *model->lineModel[i];
      const bool projects = probe.project(view, lens);
      EXPECT_EQ(model->lineModel[i]->isVisible, expected[i] && projects) << "edge " << i;
    }
  }
  // Without any source every edge is projected: isVisible is the projection alone.
  {
    std::shared_ptr<EdgeModel> model = boxModel(false, false, false);
    EdgeVisibility visibility(model);
    visibility.setup(640, 480, lens);
    visibility.renderVisibility(view);
    visibility.updateVisibility(view);
    EXPECT_TRUE(visibility.visibilityBits.empty());
    for (const auto& edge : model->lineModel) {
      EdgeTrackingPoint probe = *edge;
      EXPECT_EQ(edge->isVisible, probe.project(view, lens));
      EXPECT_TRUE(edge->isVisible);  // the whole box is in view
    }
  }
}

TEST_F(EdgeVisibilityTest, SetBitsAreConfirmedByProjectionClearBitsAreNotProjected) {
  // A table of one viewpoint whose bits are all set.
  std::shared_ptr<EdgeModel> model = boxModel(false, false, false);
  const std::size_t edges = model->lineCount();
  model->edgeVisibilityLut = std::make_shared<EdgeVisibilityLut>();
  std::vector<int> bits(edges, 1);
  bits[1] = 0;
  model->edgeVisibilityLut->entries.push_back({Pose(), bits});
  model->edgeVisibilityLut->rebuild();
  // Edge 0 behind the camera, edge 2 far outside the image, edge 1 has a clear bit.
  const Pose view = lookAtOrigin(TooN::makeVector(0.0, 0.0, 1.0));
  const TooN::SE3<float> objectFromCamera = view.inverse();
  model->lineModel[0]->worldPos = objectFromCamera * TooN::makeVector(0.0f, 0.0f, -0.5f);
  model->lineModel[2]->worldPos = objectFromCamera * TooN::makeVector(5.0f, 0.0f, 1.0f);
  model->lineModel[1]->pixProjected = TooN::makeVector(-7.0f, -7.0f);
  model->lineModel[1]->isVisible = true;

  EdgeVisibility visibility(model);
  visibility.setup(640, 480, camera());
  visibility.renderVisibility(view);
  visibility.updateVisibility(view);
  EXPECT_FALSE(model->lineModel[0]->isVisible);
  EXPECT_FALSE(model->lineModel[1]->isVisible);
  EXPECT_EQ(model->lineModel[1]->pixProjected, TooN::makeVector(-7.0f, -7.0f));  // not projected
  EXPECT_FALSE(model->lineModel[2]->isVisible);
  EXPECT_TRUE(model->lineModel[3]->isVisible);
}

TEST_F(EdgeVisibilityTest, RendererBitsFollowItsScoreOrder) {
  std::shared_ptr<EdgeModel> model = boxModel(false, false, true);
  // Scores that reorder the samples; the map's list keeps its order.
  for (std::size_t i = 0; i < model->lineCount(); ++i) {
    model->lineModel[i]->score = static_cast<float>(i % 7);
  }
  const std::vector<std::shared_ptr<EdgeTrackingPoint>> stored = model->lineModel;
  EdgeVisibility visibility(model);
  visibility.setup(320, 240, camera(320, 240));
  const Pose view = lookAtOrigin(TooN::makeVector(0.6, -0.5, 0.4));
  visibility.renderVisibility(view);
  ASSERT_TRUE(visibility.rendererInitialized);
  visibility.updateVisibility(view);
  EXPECT_EQ(model->lineModel, stored);
  const auto& order = visibility.bitOrder();
  ASSERT_EQ(order.size(), stored.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](const auto& a, const auto& b) { return a->score > b->score; }));
  ASSERT_EQ(visibility.visibilityBits.size(), order.size());
  // The bits are those of a renderer given the samples in that order.
  EdgeModelRenderer reference;
  ASSERT_TRUE(reference.initialize(camera(320, 240), {0.03f, 0.05f}, box_->mesh, nullptr, order));
  reference.render(view);
  std::vector<bool> expected;
  reference.readVisibility(expected);
  EXPECT_EQ(visibility.visibilityBits, expected);
  // And an edge is visible exactly when its bit is set and it projects into the image.
  int visible = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    EdgeTrackingPoint probe = *order[i];
    const bool projects = probe.project(view, camera(320, 240));
    EXPECT_EQ(order[i]->isVisible, expected[i] && projects) << "edge " << i;
    visible += order[i]->isVisible;
  }
  EXPECT_GT(visible, 0);
}

// Visible edges placed by hand for the selection.
struct Placed {
  float x;
  float y;
  float score;
  bool inlier;
  float depth;
};

std::shared_ptr<EdgeModel> placedModel(const std::vector<Placed>& placed) {
  auto model = std::make_shared<EdgeModel>();
  for (const Placed& p : placed) {
    auto edge = std::make_shared<EdgeTrackingPoint>();
    edge->isVisible = true;
    edge->pixProjected = TooN::makeVector(p.x, p.y);
    edge->score = p.score;
    edge->isInlier = p.inlier;
    edge->projPt = TooN::makeVector(0.0f, 0.0f, p.depth);
    edge->imageNormal = TooN::makeVector(0.0f, 1.0f);  // image direction along x
    model->lineModel.push_back(edge);
  }
  return model;
}

TEST_F(EdgeVisibilityTest, SelectionTakesTheBestSpreadEdges) {
  // 500 edges on a grid 20 pixels apart, in an order the sort must undo.
  std::vector<Placed> placed;
  for (int i = 0; i < 500; ++i) {
    placed.push_back({10.0f + 20.0f * static_cast<float>(i % 30),
                      10.0f + 20.0f * static_cast<float>(i / 30), static_cast<float>(i % 5),
                      i % 3 == 0, static_cast<float>(1000 - i)});
  }
  std::shared_ptr<EdgeModel> model = placedModel(placed);
  EdgeVisibility visibility(model);
  visibility.setup(640, 480, camera());
  visibility.poseChangedEnough = true;
  visibility.selectTrackingEdges();
  std::vector<std::shared_ptr<EdgeTrackingPoint>> sorted = model->lineModel;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a->isInlier != b->isInlier) return a->isInlier;
    if (a->score != b->score) return a->score > b->score;
    return a->projPt[2] < b->projPt[2];
  });
  ASSERT_EQ(visibility.selectedEdges.size(), EdgeVisibility::kMaxSelectedEdges);
  for (std::size_t i = 0; i < EdgeVisibility::kMaxSelectedEdges; ++i) {
    EXPECT_EQ(visibility.selectedEdges[i], sorted[i]) << "position " << i;
  }

  // Pairs at integer pixels: across the better one's edge 3 apart both stay, along it 4 apart
  // only the better one.
  struct Case {
    const char* name;
    float dx;
    float dy;
    std::size_t selected;
  };
  const Case cases[] = {
      {"3 pixels across", 0.0f, 3.0f, 2u},
      {"2 pixels across", 0.0f, 2.0f, 1u},
      {"4 pixels along", 4.0f, 0.0f, 1u},
      {"6 pixels along", 6.0f, 0.0f, 2u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<EdgeModel> pair = placedModel(
        {{100.0f + c.dx, 100.0f + c.dy, 1.0f, false, 1.0f}, {100.0f, 100.0f, 2.0f, false, 1.0f}});
    EdgeVisibility selection(pair);
    selection.setup(640, 480, camera());
    selection.poseChangedEnough = true;
    selection.selectTrackingEdges();
    ASSERT_EQ(selection.selectedEdges.size(), c.selected);
    EXPECT_EQ(selection.selectedEdges[0], pair->lineModel[1]);
  }
}

// Dense random edges with many ties (few scores, few depths, -0 and +0 scores), some hidden
// and some near or past the image border: the selection equals a plain reference that sorts
// stably by the same keys and tests every footprint pixel one by one.
TEST_F(EdgeVisibilityTest, SelectionEqualsAPlainReference) {
  std::mt19937 engine(11);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float scores[] = {-0.0f, 0.0f, 1.0f, 2.5f};
  auto model = std::make_shared<EdgeModel>();
  for (int i = 0; i < 6000; ++i) {
    auto edge = std::make_shared<EdgeTrackingPoint>();
    edge->isVisible = unit(engine) < 0.9f;
    // Few inliers and few high scores, so the selection reaches the tied zero scores.
    edge->isInlier = unit(engine) < 0.02f;
    const float draw = unit(engine);
    edge->score = draw < 0.02f ? scores[3] : draw < 0.04f ? scores[2] : scores[draw < 0.52f ? 0 : 1];
    edge->projPt = TooN::makeVector(0.0f, 0.0f, 1.0f + 0.25f * static_cast<float>(i % 3));
    edge->pixProjected = TooN::makeVector(-8.0f + 656.0f * unit(engine), -8.0f + 496.0f * unit(engine));
    const float angle = 6.2831853f * unit(engine);
    edge->imageNormal = TooN::makeVector(std::cos(angle), std::sin(angle));
    model->lineModel.push_back(edge);
  }
  EdgeVisibility visibility(model);
  visibility.setup(640, 480, camera());
  visibility.poseChangedEnough = true;
  visibility.selectTrackingEdges();

  std::vector<std::shared_ptr<EdgeTrackingPoint>> sorted;
  for (const auto& edge : model->lineModel) {
    if (edge->isVisible) sorted.push_back(edge);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a->isInlier != b->isInlier) return a->isInlier;
    if (a->score != b->score) return a->score > b->score;
    return a->projPt[2] < b->projPt[2];
  });
  const int border = 5;
  const int stride = 640 + 2 * border;
  const int rows = 480 + 2 * border;
  std::vector<unsigned char> occupied(static_cast<std::size_t>(stride) * rows, 0);
  std::vector<std::shared_ptr<EdgeTrackingPoint>> expected;
  for (const auto& edge : sorted) {
    const float px = edge->pixProjected[0];
    const float py = edge->pixProjected[1];
    // A pixel a whole border or more outside the image is not considered.
    if (!(px > -5.0f && py > -5.0f)) continue;
    const int x = static_cast<int>(px);
    const int y = static_cast<int>(py);
    if (x + border < 0 || x + border >= stride || y + border < 0 || y + border >= rows) continue;
    if (occupied[static_cast<std::size_t>((y + border) * stride + x + border)] != 0) continue;
    if (expected.size() >= EdgeVisibility::kMaxSelectedEdges) break;
    for (int k = y - border; k <= y + border; ++k) {
      for (int j = x - border; j <= x + border; ++j) {
        if (j + border < 0 || j + border >= stride || k + border < 0 || k + border >= rows) continue;
        const float dx = static_cast<float>(j) - px;
        const float dy = static_cast<float>(k) - py;
        const float across = dx * edge->imageNormal[0] + dy * edge->imageNormal[1];
        const float along = dx * edge->imageNormal[1] - dy * edge->imageNormal[0];
        if (across * across / 4.0f + along * along / 25.0f <= 1.0f) {
          occupied[static_cast<std::size_t>((k + border) * stride + j + border)] = 1;
        }
      }
    }
    expected.push_back(edge);
  }
  ASSERT_EQ(visibility.selectedEdges.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(visibility.selectedEdges[i], expected[i]) << "position " << i;
  }
  EXPECT_EQ(visibility.occupancyImage, occupied);
}

TEST_F(EdgeVisibilityTest, SelectionStaysInsideTheOccupancyImage) {
  // Points on the far image borders (which projection accepts) and a camera twice the set-up
  // size: the sanitizer sees any write outside the buffer.
  const std::vector<Placed> placed = {
      {640.0f, 480.0f, 3.0f, false, 1.0f}, {640.0f, 0.0f, 2.0f, false, 1.0f},
      {0.0f, 480.0f, 1.0f, false, 1.0f},   {1279.0f, 959.0f, 0.5f, false, 1.0f},
      {1e30f, 5.0f, 0.4f, false, 1.0f},    {std::nanf(""), 5.0f, 0.3f, false, 1.0f}};
  std::shared_ptr<EdgeModel> model = placedModel(placed);
  EdgeVisibility visibility(model);
  visibility.setup(640, 480, camera());
  visibility.poseChangedEnough = true;
  visibility.selectTrackingEdges();
  EXPECT_EQ(visibility.selectedEdges.size(), 3u);

  visibility.camera = camera(1280, 960);
  visibility.selectTrackingEdges();
  EXPECT_EQ(visibility.occupancyImage.size(), 1290u * 970u);
  EXPECT_EQ(visibility.selectedEdges.size(), 4u);
}

// A path of `count` poses once around the box at `distance`, rising and falling in elevation.
std::vector<Pose> pathAround(int count, double distance) {
  std::vector<Pose> poses;
  for (int i = 0; i < count; ++i) {
    const double azimuth = 2.0 * M_PI * i / count;
    const double elevation = 0.5 * std::sin(3.0 * azimuth);
    const Vector3d centre =
        distance * TooN::makeVector(std::cos(elevation) * std::cos(azimuth),
                                    std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
    poses.push_back(lookAtOrigin(centre, 0.2 * std::sin(azimuth)));
  }
  return poses;
}

TEST_F(EdgeVisibilityTest, AlongAPathEverySourceGivesAWellSpreadSelection) {
  const CameraModel_<float> lens = camera();
  const std::vector<Pose> path = pathAround(100, 1.0);

  // A viewpoint table built from the renderer's verdicts at 200 poses agrees with the
  // renderer along the path, on the photographs and with ignore masks over both of them.
  // On the photographs the renderer's verdicts at creases follow the texture at each pose (it
  // matches the analytic rule on about three edges in four there, while a table of the rule
  // matches the rule on 96 %), so a table of its verdicts cannot agree with it much better.
  Layer<bool> everywhere(4, 4);
  std::fill(everywhere.data, everywhere.data + 16, true);
  const std::map<int, Layer<bool>> noMasks;
  const std::map<int, Layer<bool>> allMasked = {{kBrickTextureId, everywhere},
                                                {kCatTextureId, everywhere}};
  struct TableCase {
    const char* name;
    const std::map<int, Layer<bool>>* masks;
    double floor;
  };
  std::shared_ptr<EdgeVisibilityLut> table;
  for (const TableCase& c : {TableCase{"photographs", &noMasks, 0.85},
                             TableCase{"masked", &allMasked, 0.9}}) {
    SCOPED_TRACE(c.name);
    // The renderer's verdicts in the model's order, from one renderer given the samples in
    // the score order an EdgeVisibility gives it.
    std::shared_ptr<EdgeModel> rendered = boxModel(false, false, true);
    std::vector<std::shared_ptr<EdgeTrackingPoint>> order = rendered->lineModel;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a->score > b->score; });
    EdgeModelRenderer renderer;
    ASSERT_TRUE(renderer.initialize(
        lens, {EdgeVisibility::kRendererDepthTolerance, EdgeVisibility::kRendererGradThreshold},
        box_->mesh, c.masks, order));
    const auto modelOrderBits = [&](const Pose& pose) {
      renderer.fieldOfView = lens.angle;
      renderer.render(pose);
      std::vector<bool> verdicts;
      renderer.readVisibility(verdicts);
      std::vector<int> bits(order.size(), 0);
      for (std::size_t i = 0; i < order.size(); ++i) {
        bits[static_cast<std::size_t>(order[i]->modelPointIndex)] = verdicts[i];
      }
      return bits;
    };
    auto built = std::make_shared<EdgeVisibilityLut>();
    for (const Pose& pose : sphereViewpoints(100, 1.0))
      built->entries.push_back({pose, modelOrderBits(pose)});
    built->rebuild();
    const EdgeVisibilityLut analytic = analyticTable(*box_, sphereViewpoints(100, 1.0));
    long agree = 0;
    long total = 0;
    long analyticAgree = 0;
    long rendererAgree = 0;
    for (const Pose& pose : path) {
      const std::vector<int> truth = modelOrderBits(pose);
      const std::vector<bool> rule = box_->visibleSamples(pose);
      std::vector<bool> looked;
      built->lookup(pose, looked);
      std::vector<bool> analyticLooked;
      analytic.lookup(pose, analyticLooked);
      for (std::size_t i = 0; i < truth.size(); ++i) {
        agree += (truth[i] != 0) == looked[i];
        analyticAgree += rule[i] == analyticLooked[i];
        rendererAgree += rule[i] == (truth[i] != 0);
      }
      total += static_cast<long>(truth.size());
    }
    const double agreement = static_cast<double>(agree) / static_cast<double>(total);
    std::printf("%s: analytic table vs rule %.1f %%, renderer vs rule %.1f %%, table built from "
                "the renderer vs renderer %.1f %%\n",
                c.name, 100.0 * static_cast<double>(analyticAgree) / static_cast<double>(total),
                100.0 * static_cast<double>(rendererAgree) / static_cast<double>(total),
                100.0 * agreement);
    EXPECT_GE(agreement, c.floor);
    if (table == nullptr) table = built;
  }

  // Each source in turn drives visibility and selection along the path.
  struct Source {
    const char* name;
    bool net;
    bool lut;
    bool mesh;
  };
  const Source sources[] = {{"network", true, false, false},
                            {"table", false, true, false},
                            {"renderer", false, false, true},
                            {"projection", false, false, false}};
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    std::shared_ptr<EdgeModel> model = boxModel(source.net, false, source.mesh);
    if (source.lut) model->edgeVisibilityLut = table;
    EdgeVisibility visibility(model);
    visibility.setup(640, 480, lens);
    int selections = 0;
    for (const Pose& pose : path) {
      visibility.renderVisibility(pose);
      visibility.updateVisibility(pose);
      visibility.selectTrackingEdges();
      if (!visibility.poseChangedEnough) continue;
      ++selections;
      const auto& selected = visibility.selectedEdges;
      ASSERT_LE(selected.size(), EdgeVisibility::kMaxSelectedEdges);
      for (std::size_t a = 0; a < selected.size(); ++a) {
        ASSERT_TRUE(selected[a]->isVisible);
        const float nx = selected[a]->imageNormal[0];
        const float ny = selected[a]->imageNormal[1];
        for (std::size_t b = a + 1; b < selected.size(); ++b) {
          const float dx = std::trunc(selected[b]->pixProjected[0]) - selected[a]->pixProjected[0];
          const float dy = std::trunc(selected[b]->pixProjected[1]) - selected[a]->pixProjected[1];
          const float across = dx * nx + dy * ny;
          const float along = dx * ny - dy * nx;
          EXPECT_GT(across * across / 4.0f + along * along / 25.0f, 1.0f)
              << "selected edge " << b << " lies in the ellipse of " << a;
        }
      }
    }
    EXPECT_GT(selections, 10);
  }
}

TEST_F(EdgeVisibilityTest, StatisticsRegisterTheModelOnce) {
  auto model = std::make_shared<EdgeModel>();
  auto edge = std::make_shared<EdgeTrackingPoint>();
  edge->worldLineDirection = TooN::makeVector(1.0f, 0.0f, 0.0f);
  model->lineModel = {edge, edge};
  model->scale().boundingSphereRadius = 100.0f;
  model->mesh = box_->mesh;
  EdgeVisibility visibility(model);
  InternalStats::StatsCollection stats;
  visibility.registerStatistics(stats, "box");
  visibility.registerStatistics(stats, "box");
  ASSERT_EQ(stats.refInfoEntries.size(), 1u);
  const InternalStats::RefInfoEntry& entry = stats.refInfoEntries[0];
  EXPECT_EQ(entry.idString, "box");
  ASSERT_EQ(entry.modelLines.size(), 2u);
  EXPECT_EQ(entry.modelLines[0], std::vector<float>({-1, 0, 0, 1, 0, 0}));
  EXPECT_EQ(entry.modelMesh, box_->mesh.get());
}

}  // namespace
}  // namespace velmar
