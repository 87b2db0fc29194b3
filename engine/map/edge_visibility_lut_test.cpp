/*
 * Checks how the viewpoint table picks, orders, moves and stores its entries. The pose helpers
 * build views whose scores and norms can be worked out by hand, while numberedTable writes each
 * viewpoint's index into its bits, so a test can tell which viewpoint answered a query or where it
 * went after sorting. Tests fill entries and need a rebuild, directly or through deserialize,
 * before the table can answer.
 */
#include "engine/map/edge_visibility_lut.h"

#include <gtest/gtest.h>

#include <TooN/se3.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "engine/foundation/serialization/variant.h"
#include "engine/foundation/serialization/variant_adapters.h"
#include "engine/map/map_test_support.h"

namespace velmar {
namespace {

using Pose = TooN::SE3<float>;

// Rotation and translation share the z axis, so the logarithm is simply (0, 0, depth, 0, 0, angle)
// and the third row of the rotation stays (0, 0, 1) at any angle.
Pose rolled(float angle, float depth) {
  return Pose(TooN::SO3<float>(TooN::makeVector(0.0f, 0.0f, angle)),
              TooN::makeVector(0.0f, 0.0f, depth));
}

// Two tilted views with angles a and b have a viewing cosine of cos(a - b), and opposite angles
// give logarithms of equal norm.
Pose tilted(float angle) {
  return Pose(TooN::SO3<float>(TooN::makeVector(angle, 0.0f, 0.0f)),
              TooN::makeVector(0.0f, 0.0f, 2.0f));
}

// Random viewpoints: rotations of up to about a radian, centres 1 to 3 units away.
std::vector<Pose> randomPoses(int count, std::mt19937& engine) {
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<Pose> poses;
  for (int i = 0; i < count; ++i) {
    poses.emplace_back(
        TooN::SO3<float>(TooN::makeVector(uniform(engine), uniform(engine), uniform(engine))),
        TooN::makeVector(0.3f * uniform(engine), 0.3f * uniform(engine), 2.0f + uniform(engine)));
  }
  return poses;
}

// One entry per pose; entry i's bits spell i in binary over 8 bits.
EdgeVisibilityLut numberedTable(const std::vector<Pose>& poses) {
  EdgeVisibilityLut table;
  for (std::size_t i = 0; i < poses.size(); ++i) {
    std::vector<int> bits(8);
    // Lowest bit first: entry 5 becomes 1, 0, 1, 0, 0, 0, 0, 0. The numbers stay unique for up to
    // 256 poses.
    for (int b = 0; b < 8; ++b) bits[static_cast<std::size_t>(b)] = (i >> b) & 1;
    table.entries.push_back({poses[i], bits});
  }
  table.rebuild();
  return table;
}

std::vector<bool> lookup(const EdgeVisibilityLut& table, const Pose& pose) {
  std::vector<bool> bits;
  table.lookup(pose, bits);
  return bits;
}

TEST(EdgeVisibilityLutTest, EqualScoresGoToTheSmallerNorm) {
  // Rolled about the viewing axis, both viewpoints score exactly 1 against the query.
  const Pose rolledView = rolled(0.8f, 2.0f);
  // The logarithm norm is 2 here and sqrt(4 + 0.64), about 2.15, for the rolled view, so sorting
  // puts this one first although it is listed second.
  const Pose straightView = rolled(0.0f, 2.0f);
  ASSERT_GT(EdgeVisibilityLut::poseLogNorm(rolledView),
            EdgeVisibilityLut::poseLogNorm(straightView));
  EdgeVisibilityLut table;
  table.entries = {{rolledView, {1, 0}}, {straightView, {0, 1}}};
  table.rebuild();
  EXPECT_EQ(lookup(table, rolled(0.3f, 2.0f)), (std::vector<bool>{false, true}));
  // The table is in norm order and so is the list form it refills.
  EXPECT_EQ(table.entries[0].bits, (std::vector<int>{0, 1}));
}

TEST(EdgeVisibilityLutTest, EntriesOfEqualNormAreAllKept) {
  const Pose left = tilted(0.4f);
  const Pose right = tilted(-0.4f);
  ASSERT_EQ(EdgeVisibilityLut::poseLogNorm(left), EdgeVisibilityLut::poseLogNorm(right));
  EdgeVisibilityLut written;
  // tilted(0.1f) has the smallest norm, which leaves the equal pair at indices 1 and 2.
  written.entries = {{tilted(0.1f), {0, 0, 0}}, {left, {1, 0, 0}}, {right, {0, 0, 1}}};
  written.rebuild();

  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);
  ASSERT_EQ(record.at("lutSerial").asArray().size(), 3u);

  EdgeVisibilityLut read;
  ASSERT_TRUE(map_test::roundTrip(written, read));
  ASSERT_EQ(read.table().size(), 3u);
  // Stored order among equal norms is kept; each side answers with its own bits.
  EXPECT_EQ(read.entries[1].bits, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(read.entries[2].bits, (std::vector<int>{0, 0, 1}));
  // Against its own viewpoint the query scores about 1, against the mirrored one about cos(0.8) /
  // exp(0.78), or 0.32.
  EXPECT_EQ(lookup(read, left), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(lookup(read, right), (std::vector<bool>{false, false, true}));
}

TEST(EdgeVisibilityLutTest, ScaleAndTransformFollowTheModel) {
  std::mt19937 engine(3);
  const std::vector<Pose> viewpoints = randomPoses(60, engine);
  const std::vector<Pose> queries = randomPoses(100, engine);
  const EdgeVisibilityLut original = numberedTable(viewpoints);

  EdgeVisibilityLut scaled = original;
  scaled.scale(2.0);
  for (const Pose& query : queries) {
    // Multiplying by 2 is exact in float, so the ratio of distances, and with it the score, is
    // unchanged and the answers can be compared for equality.
    const Pose doubled(query.get_rotation(), 2.0f * query.get_translation());
    EXPECT_EQ(lookup(scaled, doubled), lookup(original, query));
  }

  // Every key K becomes K T^-1 with its bits.
  const Pose move(TooN::SO3<float>(TooN::makeVector(0.2f, -0.4f, 0.1f)),
                  TooN::makeVector(0.5f, 0.0f, -0.3f));
  EdgeVisibilityLut moved = original;
  moved.transform(move);
  ASSERT_EQ(moved.table().size(), viewpoints.size());
  for (const EdgeVisibilityLut::LutEntry& entry : moved.entries) {
    // Sorting by the new norms may have moved the entry, so its bits are decoded to find the
    // viewpoint it came from.
    int number = 0;
    for (int b = 0; b < 8; ++b) number |= entry.bits[static_cast<std::size_t>(b)] << b;
    const Pose expected = viewpoints[static_cast<std::size_t>(number)] * move.inverse();
    const TooN::Vector<6, float> difference = (entry.pose * expected.inverse()).ln();
    EXPECT_LT(std::sqrt(difference * difference), 1e-5f) << number;
  }
  for (std::size_t i = 1; i < moved.table().size(); ++i) {
    EXPECT_LE(moved.table()[i - 1].poseLogNorm, moved.table()[i].poseLogNorm);
  }

  // A rotation-only move: Q T^-1 gets Q's old bits.
  const Pose turn(TooN::SO3<float>(TooN::makeVector(0.3f, 0.2f, -0.5f)),
                 TooN::makeVector(0.0f, 0.0f, 0.0f));
  EdgeVisibilityLut turned = original;
  // With no translation in the move each viewpoint keeps its translation and norm, so the scores
  // match up to rounding; a shifted model would change translationNorm and could change the
  // winner.
  turned.transform(turn);
  for (const Pose& query : queries) {
    EXPECT_EQ(lookup(turned, query * turn.inverse()), lookup(original, query));
  }
}

TEST(EdgeVisibilityLutTest, ReadingRulesAndDamage) {
  const EdgeVisibilityLut written = numberedTable({tilted(0.1f), tilted(0.3f)});
  VariantMap record;
  SerializerCache cache;
  written.serialize(record, cache);

  // Without "lutSerial" the entries stay and the table is rebuilt from them.
  EdgeVisibilityLut kept;
  // rebuild is not called here: the table stays empty until deserialize builds it.
  kept.entries = {{tilted(0.2f), {1}}};
  VariantMap empty;
  kept.deserialize(empty, cache);
  EXPECT_EQ(kept.table().size(), 1u);
  EXPECT_EQ(lookup(kept, tilted(0.0f)), std::vector<bool>{true});

  // A bit of another kind counts as 0; the key is erased.
  VariantMap bits = record;
  // Entry 1 had its lowest bit set, so the 0 read below comes from the float value and not from
  // the original data.
  bits.at("lutSerial").asArray()[1].asArray()[1].asArray()[0] = Variant(1.0f);
  EdgeVisibilityLut read;
  read.deserialize(bits, cache);
  EXPECT_TRUE(bits.empty());
  EXPECT_EQ(read.entries[1].bits[0], 0);

  struct Case {
    const char* name;
    void (*damage)(Variant& element);
    bool outOfRange;  // else std::invalid_argument
  };
  const Case cases[] = {
      {"pose without translation",
       [](Variant& e) { e.asArray()[0].members().erase("translation"); }, true},
      {"pose without rotation", [](Variant& e) { e.asArray()[0].members().erase("rotation"); },
       true},
      {"element of one value", [](Variant& e) { e.asArray().pop_back(); }, false},
      {"element that is not an array", [](Variant& e) { e = Variant(4); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VariantMap damaged;
    // Each case needs a fresh record, because the damage changes the element in place.
    written.serialize(damaged, cache);
    c.damage(damaged.at("lutSerial").asArray()[0]);
    EdgeVisibilityLut target = numberedTable({tilted(0.5f)});
    if (c.outOfRange) {
      EXPECT_THROW(target.deserialize(damaged, cache), std::out_of_range);
    } else {
      EXPECT_THROW(target.deserialize(damaged, cache), std::invalid_argument);
    }
    // The intact record holds two viewpoints, so a size of 1 shows that the failed read left the
    // target's own entry.
    EXPECT_EQ(target.entries.size(), 1u);
  }
}

TEST(EdgeVisibilityLutTest, EmptyTableAnswersWithNoBits) {
  EdgeVisibilityLut table;
  EXPECT_FALSE(table.canLookup());
  // Starts with four set bits to show that lookup clears old contents.
  std::vector<bool> bits(4, true);
  table.lookup(tilted(0.0f), bits);
  EXPECT_TRUE(bits.empty());

  VariantMap record;
  SerializerCache skipping;
  skipping.setSkipContent(true);
  numberedTable({tilted(0.1f)}).serialize(record, skipping);
  EXPECT_TRUE(record.at("lutSerial").asArray().empty());
  ASSERT_NE(record.at("lutSerial").elementPrototype(), nullptr);
  EXPECT_EQ(record.at("lutSerial").elementPrototype()->asArray().size(), 2u);
}

}  // namespace
}  // namespace velmar
