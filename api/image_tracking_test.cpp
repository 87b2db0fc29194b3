/*
 * Drives the public image tracker, its targets and its configuration by calling the core's
 * observer by hand, then checks what application handlers and getters see. The fixture creates a
 * tracker over a substitute core manager and exposes the bridge as observer(). Notifications sent
 * there find public targets by a key of name and id, and EventRecorder gathers the raised events
 * until take() drains them. A target must be recognised before tracked, lost or quality
 * notifications can carry it. Configuration tests look instead at what createTracker handed to the
 * core, and the distance test alone feeds frames to a real core tracker.
 */
#include <gtest/gtest.h>

#include "api/image_tracking_test_support.h"

namespace zentavio::sdk::api {
namespace {

using namespace image_tracking_test;

// Display angle 0 as for the back camera case, so the matrix test sees the mirroring with no
// display rotation mixed in.
constexpr DisplayContext kFront{0.0f, 2};

universal_sdk::ConvertedFrameResult<ImageTargetRecord> makeFrame(
    int32_t id, std::vector<ImageTargetRecord> records) {
  universal_sdk::ConvertedFrameResult<ImageTargetRecord> frame;
  frame.frameId = id;
  frame.records = std::move(records);
  return frame;
}

// Builds a vector and not a set, so duplicates such as b, a, b survive up to the call under test,
// which has to collapse them itself.
Ref<component::IVectorView<String>> names(std::vector<std::u16string> items) {
  std::vector<String> converted(items.begin(), items.end());
  Ref<component::IVector<String>> vector = component::makeVector(std::move(converted));
  Ref<component::IVectorView<String>> view;
  component::check(vector->GetView(view.put()));
  return view;
}

Ref<component::IMapView<String, int32_t>> heights(std::map<String, int32_t> pairs) {
  return component::makeMap(std::move(pairs));
}

std::string nameOf(IImageTargetPublicNonVirtuals* target) {
  String name;
  component::check(target->get_Name(name.put()));
  return component::toStdString(name);
}

// Goes through get_Matrix and get_Values as an application would, so the rotation and mirroring
// applied for the public side are part of the result.
sdk::Matrix4 matrixOf(IImageTargetPublicNonVirtuals* target) {
  Ref<IMatrixPublicNonVirtuals> matrix;
  component::check(target->get_Matrix(matrix.put()));
  MatrixValues values;
  component::check(matrix->get_Values(&values));
  sdk::Matrix4 result;
  for (int i = 0; i < 16; ++i) result.elementAt(i) = values.elements[i];
  return result;
}

// The tolerance is absolute, which suits the small rotations and translations used here; large
// elements would need a relative one.
void expectNear(const sdk::Matrix4& actual, const sdk::Matrix4& expected) {
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(actual.elementAt(i), expected.elementAt(i), 1e-5f) << "element " << i;
  }
}

// The id is appended in decimal with no separator and keeps its minus sign: "a1" with 2 gives
// "a12", and an empty name leaves just the id. The findTarget calls in the other tests rely on
// this format.
TEST(ImageTargetKeyTest, NameFollowedByTheSignedId) {
  struct Case {
    const char* name;
    int32_t id;
    const char* key;
  };
  for (const Case& c : {Case{"poster", 12, "poster12"}, Case{"poster", -5, "poster-5"},
                        Case{"", 0, "0"}, Case{"a1", 2, "a12"}}) {
    EXPECT_EQ(imageTargetKey(c.name, c.id), c.key);
  }
}

// The name alone must not identify a target: three ids under "poster" have to give three entries,
// and the object delivered in each event has to be the very one stored under its key.
TEST_F(PublicTrackingFixture, RecognitionsFillTheTableByKey) {
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  ImageTargetInternal poster12(nullptr, makeRecord("poster", 12), kBack);
  ImageTargetInternal poster13(nullptr, makeRecord("poster", 13), kBack);
  ImageTargetInternal negative(nullptr, makeRecord("poster", -5), kBack);
  observer().didRecognizeTarget(poster12);
  observer().didRecognizeTarget(poster13);
  observer().didRecognizeTarget(negative);
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].target, seen[1].target);  // two entries for ids 12 and 13
  int64_t id = 0;
  ASSERT_EQ(seen[2].target->get_UniqueId(&id), S_OK);
  EXPECT_EQ(id, -5);
  // The downcast holds because the fixture's tracker is an ImageTracker; findTarget is not part of
  // the public interface.
  auto* impl = static_cast<ImageTracker*>(tracker.get());
  EXPECT_EQ(impl->findTarget("poster12").get(), static_cast<ImageTarget*>(seen[0].target.get()));
  EXPECT_EQ(impl->findTarget("poster13").get(), static_cast<ImageTarget*>(seen[1].target.get()));
  EXPECT_EQ(impl->findTarget("poster-5").get(), static_cast<ImageTarget*>(seen[2].target.get()));
}

// Follows the lifetime of a table entry. A recognition stores a new object even when the key is
// taken, tracking reuses the stored object, and a loss delivers it one last time while removing
// it.
TEST_F(PublicTrackingFixture, OneObjectFromRecognitionToLossAndNullAfterwards) {
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  ImageTargetInternal first(nullptr, makeRecord("poster", 12), kBack);
  observer().didRecognizeTarget(first);
  ImageTargetInternal again(nullptr, makeRecord("poster", 12, 1.0f), kBack);
  observer().didRecognizeTarget(again);  // a second recognition replaces the object
  observer().didTrackTarget(again);
  observer().didLoseTarget(again);
  observer().didTrackTarget(again);  // the key is gone
  auto seen = events.take();
  // Five notifications give five events. The last one, sent after the loss, is still raised but
  // carries a null target, so handlers have to expect null.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_NE(seen[0].target, seen[1].target);
  EXPECT_EQ(seen[2].target, seen[1].target);
  EXPECT_EQ(seen[3].kind, "lost");
  EXPECT_EQ(seen[3].target, seen[1].target);
  EXPECT_EQ(seen[4].kind, "tracked");
  EXPECT_FALSE(seen[4].target);
}

// The core reports quality as plain integers and the public event as ExtendedTrackingQuality with
// the same codes, so the pair -1, 0 must arrive as Bad, Average.
TEST_F(PublicTrackingFixture, ExtendedTrackingQualityPassesUnchanged) {
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  ImageTargetInternal target(nullptr, makeRecord("t", 1), kBack);
  observer().didRecognizeTarget(target);
  // Drains the recognition event, so that index i below lines up with changes[i].
  events.take();
  const std::vector<std::pair<int, int>> changes{{-1, 0}, {0, 1}, {1, -1}};
  for (const auto& [previous, current] : changes) {
    observer().didUpdateExtendedTrackingQuality(target, previous, current);
  }
  // Never recognised, so key "u1" has no entry. The event is raised all the same, with a null
  // target, and makes the fourth one counted below.
  ImageTargetInternal unknown(nullptr, makeRecord("u", 1), kBack);
  observer().didUpdateExtendedTrackingQuality(unknown, 0, 1);
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(seen[i].kind, "quality");
    EXPECT_TRUE(seen[i].target);
    EXPECT_EQ(seen[i].previous, changes[i].first);
    EXPECT_EQ(seen[i].current, changes[i].second);
  }
  EXPECT_FALSE(seen[3].target);
}

// Passes one public configuration to several trackers in turn, adding settings between them.
// Values set in an earlier step therefore persist, and core.configuration is read again after each
// createTracker because it shows what the latest call handed over.
TEST_F(PublicTrackingFixture, ConfigurationReachesTheCoreOnlyWhereSet) {
  // Null and default configurations leave every default.
  auto defaults = std::make_shared<ImageTrackerConfigurationInternal>();
  // Compares with a freshly built core configuration instead of literals, so the check follows the
  // core if its defaults change.
  auto expectDefaults = [&](const ImageTrackerConfigurationInternal& c) {
    EXPECT_EQ(c.maxTrackedTargets, defaults->maxTrackedTargets);
    EXPECT_EQ(c.extendedTargets, defaults->extendedTargets);
    EXPECT_TRUE(c.physicalTargetHeights.empty());
    EXPECT_EQ(c.trackerMode, defaults->trackerMode);
    EXPECT_EQ(c.hdRecognitionMode, defaults->hdRecognitionMode);
    EXPECT_EQ(c.distanceChangedThreshold, defaults->distanceChangedThreshold);
  };
  createTracker();
  expectDefaults(*core.configuration);
  Ref<ImageTrackerConfiguration> configuration = makeObject<ImageTrackerConfiguration>();
  createTracker(configuration.get());
  expectDefaults(*core.configuration);

  // Empty set and map leave the core's values; 5 and 2 change nothing.
  ASSERT_EQ(configuration->SetExtendedTargets(names({}).get()), S_OK);
  ASSERT_EQ(configuration->SetPhysicalTargetHeights(heights({}).get()), S_OK);
  ASSERT_EQ(configuration->SetHDRecognitionMode(HDRecognitionMode::Off), S_OK);
  // An unknown recognition mode is accepted with S_OK but ignored, so the core still receives Off,
  // which is 1.
  ASSERT_EQ(configuration->SetHDRecognitionMode(static_cast<HDRecognitionMode>(5)), S_OK);
  ASSERT_EQ(configuration->SetTrackerMode(TrackerMode::LowPower), S_OK);
  // Unlike the recognition mode, a tracker mode outside 0 and 1 is refused. LowPower, set just
  // before, has to stay, hence the 1 expected below.
  EXPECT_EQ(configuration->SetTrackerMode(static_cast<TrackerMode>(2)), E_INVALIDARG);
  createTracker(configuration.get());
  EXPECT_EQ(core.configuration->extendedTargets, defaults->extendedTargets);
  EXPECT_TRUE(core.configuration->physicalTargetHeights.empty());
  EXPECT_EQ(core.configuration->hdRecognitionMode, 1);
  EXPECT_EQ(core.configuration->trackerMode, 1);

  ASSERT_EQ(configuration->SetMaxTrackedTargets(3), S_OK);
  // Three names with one repeated reach the core as the set a, b.
  ASSERT_EQ(configuration->SetExtendedTargets(names({u"b", u"a", u"b"}).get()), S_OK);
  // The second key tests the text conversion: the single UTF-16 unit 00E9 has to come out as the
  // two UTF-8 bytes C3 A9 in the core's map.
  ASSERT_EQ(configuration->SetPhysicalTargetHeights(
                heights({{String(u"a"), 120}, {String(u"caf\u00e9"), 80}}).get()),
            S_OK);
  ASSERT_EQ(configuration->SetDistanceChangedThreshold(25), S_OK);
  createTracker(configuration.get());
  EXPECT_EQ(core.configuration->maxTrackedTargets, 3);
  EXPECT_EQ(core.configuration->extendedTargets, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(core.configuration->physicalTargetHeights.size(), 2u);
  EXPECT_EQ(core.configuration->physicalTargetHeights.at("a").getValue(), 120);
  EXPECT_EQ(core.configuration->physicalTargetHeights.at("caf\xC3\xA9").getValue(), 80);
  EXPECT_EQ(core.configuration->distanceChangedThreshold, 25);

  // A null argument is an error and must leave the stored names and heights untouched, whereas an
  // empty collection is valid input.
  EXPECT_EQ(configuration->SetExtendedTargets(nullptr), E_POINTER);
  EXPECT_EQ(configuration->SetPhysicalTargetHeights(nullptr), E_POINTER);
  createTracker(configuration.get());  // the failed calls kept the values
  EXPECT_EQ(core.configuration->extendedTargets, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(core.configuration->physicalTargetHeights.size(), 2u);
}

// Checks that each call is forwarded to the core tracker, using a recording one that keeps the
// last values and counts calls.
TEST_F(PublicTrackingFixture, TrackerMembersReachTheCoreTracker) {
  auto tracker = createTracker();
  RecordingCoreTracker& recording = *core.recording;
  EXPECT_EQ(tracker->SetEnabled(true), S_OK);
  EXPECT_TRUE(recording.enabled);
  EXPECT_EQ(tracker->StopExtendedTracking(), S_OK);
  EXPECT_EQ(recording.stops, 1);
  EXPECT_EQ(tracker->SetDistanceChangedThreshold(40), S_OK);
  EXPECT_EQ(recording.threshold, 40);

  // Starts as true so that the false expected below can only come from the getter writing its
  // result.
  bool has = true;
  ASSERT_EQ(tracker->get_HasExtendedTargets(&has), S_OK);
  EXPECT_FALSE(has);
  ASSERT_EQ(tracker->SetExtendedTargets(names({u"a", u"b", u"a"}).get()), S_OK);
  EXPECT_EQ(recording.extended, (std::set<std::string>{"a", "b"}));
  ASSERT_EQ(tracker->get_HasExtendedTargets(&has), S_OK);
  EXPECT_TRUE(has);
  // On a running tracker an empty vector is forwarded and clears the set. In a configuration, by
  // contrast, an empty vector leaves the core's default.
  ASSERT_EQ(tracker->SetExtendedTargets(names({}).get()), S_OK);
  EXPECT_TRUE(recording.extended.empty());
  EXPECT_EQ(recording.extendedCalls, 2);
  EXPECT_EQ(tracker->SetExtendedTargets(nullptr), E_POINTER);
  // The count stays at 2, one for a, b and one for the empty vector, which shows that the null
  // call was turned down before it reached the core.
  EXPECT_EQ(recording.extendedCalls, 2);
}

// When the core refuses to create a tracker, the application still gets a usable object: its calls
// return S_OK, and the getter writes false over the initial true instead of leaving it unset.
TEST_F(PublicTrackingFixture, ARefusedTrackerIsReturnedWithoutCoreAndDoesNothing) {
  core.kind = FakeCoreManager::Kind::Refused;
  auto tracker = createTracker();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->SetEnabled(true), S_OK);
  EXPECT_EQ(tracker->StopExtendedTracking(), S_OK);
  bool has = true;
  EXPECT_EQ(tracker->get_HasExtendedTargets(&has), S_OK);
  EXPECT_FALSE(has);
}

TEST_F(PublicTrackingFixture, MatrixIsRotatedAndMirroredForTheFrontCamera) {
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  ImageTargetRecord record = makeRecord("m", 1, 0.5f);
  // Turning the model spreads values over several columns of the first row, so a mirror applied to
  // just the translation would fail the comparison below.
  record.model.rotateY(30.0f);
  ImageTargetInternal back(nullptr, record, kBack);
  record.uniqueId = 2;
  ImageTargetInternal front(nullptr, record, kFront);
  observer().didRecognizeTarget(back);
  observer().didRecognizeTarget(front);
  auto seen = events.take();
  ASSERT_EQ(seen.size(), 2u);

  const sdk::Matrix4 backMatrix = matrixOf(seen[0].target.get());
  // The order matters: the -90 degree turn about X is multiplied on the right of the model, so it
  // acts in the target's own axes.
  expectNear(backMatrix, record.model.multiply(sdk::Matrix4().rotateX(-90.0f)));
  const sdk::Matrix4 frontMatrix = matrixOf(seen[1].target.get());
  // Mirroring negates the whole first row, translation included, and leaves rows 1 to 3 alone.
  // This equals multiplying from the left by a scale of -1 in X.
  for (int column = 0; column < 4; ++column) {
    EXPECT_NEAR(frontMatrix.at(0, column), -backMatrix.at(0, column), 1e-6f);
    for (int row = 1; row < 4; ++row) {
      EXPECT_NEAR(frontMatrix.at(row, column), backMatrix.at(row, column), 1e-6f);
    }
  }
  // Two reads give separate objects with equal contents, so an application that changes one matrix
  // cannot affect a later read. Exact equality is fair because both come from the same stored
  // values.
  Ref<IMatrixPublicNonVirtuals> one, two;
  ASSERT_EQ(seen[0].target->get_Matrix(one.put()), S_OK);
  ASSERT_EQ(seen[0].target->get_Matrix(two.put()), S_OK);
  EXPECT_NE(one, two);
  EXPECT_EQ(static_cast<Matrix*>(one.get())->matrix(), static_cast<Matrix*>(two.get())->matrix());
}

// A public target has to keep its own copies of the values, since the application may hold it long
// after the core target is destroyed. The inner block ends the core targets' lives before the
// getters are called.
TEST_F(PublicTrackingFixture, ValuesOutliveTheCoreTarget) {
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  Ref<IImageTargetPublicNonVirtuals> kept, noHeight;
  sdk::Matrix4 expected;
  {
    auto withHeight = std::make_unique<ImageTargetInternal>(nullptr, makeRecord("h", 7, 0.0f, 150),
                                                            kBack);
    // Has to run before the recognition, because the public target takes over its values at that
    // notification. A distance computed afterwards would not show until the next one.
    withHeight->updateDistanceToCamera();
    ImageTargetInternal without(nullptr, makeRecord("n", 8), kBack);
    observer().didRecognizeTarget(*withHeight);
    observer().didRecognizeTarget(without);
    auto seen = events.take();
    kept = seen[0].target;
    noHeight = seen[1].target;
    EXPECT_EQ(withHeight->getDistanceToCamera(), 300);
    // Computed while the core target still exists; after the block its view and model matrices can
    // no longer be read.
    expected = publicTargetMatrix(kBack, withHeight->getViewMatrix(), withHeight->getModelMatrix());
    // The loss removes the table's entry, so from here on the object lives through the reference
    // in kept.
    observer().didLoseTarget(*withHeight);
  }  // the core targets are gone
  EXPECT_EQ(nameOf(kept.get()), "h");
  int32_t value = 0;
  ASSERT_EQ(kept->get_SecondMillimeterValue(&value), S_OK);
  EXPECT_EQ(value, 300);
  // This target has no physical height and its distance was never updated, so it reports -1, the
  // value for unknown.
  ASSERT_EQ(noHeight->get_SecondMillimeterValue(&value), S_OK);
  EXPECT_EQ(value, -1);
  ASSERT_EQ(kept->get_PhysicalTargetHeight(&value), S_OK);
  EXPECT_EQ(value, 150);
  TargetScale scale;
  ASSERT_EQ(kept->get_TargetScale(&scale), S_OK);
  EXPECT_FLOAT_EQ(scale.x, 1.0f);
  EXPECT_FLOAT_EQ(scale.y, 0.5f);
  expectNear(matrixOf(kept.get()), expected);
  // The distance from a target to itself is reported as -1, not 0, while a null target is an
  // error.
  ASSERT_EQ(kept->DistanceTo(kept.get(), &value), S_OK);
  EXPECT_EQ(value, -1);
  EXPECT_EQ(kept->DistanceTo(nullptr, &value), E_POINTER);
}

// Two tracked targets with heights through a real core tracker: the distance event carries the
// distance and both public objects; DistanceTo gives the same figure.
TEST_F(PublicTrackingFixture, DistanceEventsCarryBothTargets) {
  // Selects the real core tracker, because the pair distances come from the core's frame
  // processing and not from a single observer call.
  core.kind = FakeCoreManager::Kind::Real;
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  struct Seen {
    int32_t distance;
    Ref<IImageTargetPublicNonVirtuals> first, second;
  };
  std::vector<Seen> distances;
  // The handler receives raw pointers; wrapping them in Ref keeps both targets alive for the
  // comparisons after the frames.
  auto record = [&](int32_t distance, IImageTargetPublicNonVirtuals* a,
                    IImageTargetPublicNonVirtuals* b) {
    distances.push_back({distance, Ref<IImageTargetPublicNonVirtuals>(a),
                         Ref<IImageTargetPublicNonVirtuals>(b)});
  };
  // Target a stays at offset 0 and b sits at bx. With heights of 100 mm an offset of 1 equals 100
  // mm, so 0.5 puts them 50 mm apart.
  const auto frame = [](float bx) {
    return makeFrame(1, {makeRecord("a", 1, 0.0f, 100), makeRecord("b", 1, bx, 100)});
  };
  // The first frame only recognises the two targets. Distance handlers are added to the objects it
  // delivers, so they cannot be attached any earlier.
  core.real->processTrackingResults(frame(0.5f), sdk::Matrix4(), kBack);
  auto recognized = events.take();
  ASSERT_EQ(recognized.size(), 2u);
  EventToken token = 0;
  for (const auto& seen : recognized) {
    ASSERT_EQ(seen.target->add_DistanceToTargetChanged(
                  makeDelegate<DistanceToTargetChangedHandler>(record).get(), &token),
              S_OK);
  }
  core.real->processTrackingResults(frame(0.5f), sdk::Matrix4(), kBack);  // first pair record
  // b goes from 0.5 to 1.0, which raises the distance from 50 to 100 mm.
  core.real->processTrackingResults(frame(1.0f), sdk::Matrix4(), kBack);  // moved 50 mm
  // The last two events are the move's, one from each target's callback.
  ASSERT_GE(distances.size(), 2u);
  // Counting from the end keeps the test independent of how many events the earlier frame raised.
  // Each target puts itself first, so the two events hold the same pair in opposite order.
  const std::size_t n = distances.size();
  EXPECT_EQ(distances[n - 2].distance, 100);
  EXPECT_EQ(distances[n - 2].first, recognized[0].target);
  EXPECT_EQ(distances[n - 2].second, recognized[1].target);
  EXPECT_EQ(distances[n - 1].distance, 100);
  EXPECT_EQ(distances[n - 1].first, recognized[1].target);
  EXPECT_EQ(distances[n - 1].second, recognized[0].target);
  int32_t between = 0;
  ASSERT_EQ(recognized[0].target->DistanceTo(recognized[1].target.get(), &between), S_OK);
  EXPECT_EQ(between, 100);

  // A core target without an entry reaches the handler as null.
  auto* impl = static_cast<ImageTarget*>(recognized[0].target.get());
  ImageTargetInternal stranger(nullptr, makeRecord("x", 9), kBack);
  // A new core object with the name and id of the recognised a. It still leads to the existing
  // public object, as the lookup goes by key "a1" and not by the core object's address.
  ImageTargetInternal self(nullptr, makeRecord("a", 1), kBack);
  impl->onDistanceChanged(5, self, stranger);
  ASSERT_EQ(distances.size(), n + 1);
  EXPECT_EQ(distances[n].distance, 5);
  EXPECT_EQ(distances[n].first, recognized[0].target);
  EXPECT_FALSE(distances[n].second);
}

// Covers two kinds of handler failure. A disconnected handler is dropped and the remaining ones
// still run; another failure ends that raise and is logged. In neither case may an exception get
// back to the core that sent the notification.
TEST_F(PublicTrackingFixture, HandlerFailuresStayInTheBridge) {
  auto tracker = createTracker();
  int later = 0;
  int gone = 0;
  EventToken token = 0;
  ASSERT_EQ(tracker->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      ++gone;
                      throw component::DisconnectedError();
                    })
                    .get(),
                &token),
            S_OK);
  // Added after the failing handler, so its count shows whether the raise carries on past the
  // disconnection.
  ASSERT_EQ(tracker->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      ++later;
                    })
                    .get(),
                &token),
            S_OK);
  ImageTargetInternal a(nullptr, makeRecord("a", 1), kBack);
  observer().didRecognizeTarget(a);
  observer().didRecognizeTarget(a);
  EXPECT_EQ(gone, 1);  // removed after its disconnection
  EXPECT_EQ(later, 2);

  int afterFailure = 0;
  ASSERT_EQ(tracker->add_LostTarget(makeDelegate<ImageTrackerLostTargetEventHandler>(
                                        [](IImageTrackerPublicNonVirtuals*,
                                           IImageTargetPublicNonVirtuals*) {
                                          throw component::FailureError();
                                        })
                                        .get(),
                                    &token),
            S_OK);
  // Also added second, but here it must not run, because the failure before it ends the raise.
  ASSERT_EQ(tracker->add_LostTarget(makeDelegate<ImageTrackerLostTargetEventHandler>(
                                        [&](IImageTrackerPublicNonVirtuals*,
                                            IImageTargetPublicNonVirtuals*) { ++afterFailure; })
                                        .get(),
                                    &token),
            S_OK);
  std::vector<std::string> lines;
  // The listener writes into a local vector by reference, so it is removed as soon as the one
  // notification of interest has been sent.
  const int listener = velmar::addLogListener(
      velmar::LogLevel::Error, [&lines](const char* line) { lines.emplace_back(line); });
  EXPECT_NO_THROW(observer().didLoseTarget(a));
  velmar::removeLogListener(listener);
  EXPECT_EQ(afterFailure, 0);  // E_FAIL ends that raise
  // One failed raise gives exactly one error line, and that line names the event.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("LostTarget"), std::string::npos);
  // The entry has to go even though the handler failed; otherwise a lost target would stay in the
  // table.
  EXPECT_FALSE(static_cast<ImageTracker*>(tracker.get())->findTarget("a1"));
  observer().didRecognizeTarget(a);  // the core goes on
  EXPECT_EQ(later, 3);
}

// Covers two ways for an application to finish with a tracker: an explicit Close, and dropping the
// last reference without one. The core may still notify through the bridge in both cases.
TEST_F(PublicTrackingFixture, NoEventAfterReleaseOrClose) {
  auto tracker = createTracker();
  std::weak_ptr<RecordingCoreTracker> coreTracker = core.recording;
  // Gives up the fixture's own reference; with it in place the weak pointer could not expire on
  // Close and the check below would fail.
  core.recording.reset();
  int events = 0;
  EventToken token = 0;
  ASSERT_EQ(tracker->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      ++events;
                    })
                    .get(),
                &token),
            S_OK);
  ImageTargetInternal a(nullptr, makeRecord("a", 1), kBack);
  observer().didRecognizeTarget(a);
  EXPECT_EQ(events, 1);

  auto closable = tracker.as<component::IClosable>();
  ASSERT_EQ(closable->Close(), S_OK);
  EXPECT_TRUE(coreTracker.expired());  // the core tracker went with Close
  // The bridge can still be called after Close, but it must no longer raise anything.
  observer().didRecognizeTarget(a);
  EXPECT_EQ(events, 1);
  bool has = false;
  // Once closed, a tracker answers these calls with RO_E_CLOSED, even with a null handler, while a
  // repeated Close still succeeds.
  EXPECT_EQ(tracker->SetEnabled(true), RO_E_CLOSED);
  EXPECT_EQ(tracker->SetExtendedTargets(names({}).get()), RO_E_CLOSED);
  EXPECT_EQ(tracker->StopExtendedTracking(), RO_E_CLOSED);
  EXPECT_EQ(tracker->get_HasExtendedTargets(&has), RO_E_CLOSED);
  EXPECT_EQ(tracker->SetDistanceChangedThreshold(1), RO_E_CLOSED);
  EXPECT_EQ(tracker->add_TrackedTarget(nullptr, &token), RO_E_CLOSED);
  EXPECT_EQ(tracker->remove_RecognizedTarget(token), RO_E_CLOSED);
  EXPECT_EQ(closable->Close(), S_OK);

  auto second = createTracker();
  // Keeps the bridge alive beyond the tracker, so the late notification below reaches a bridge
  // whose tracker has been released.
  std::shared_ptr<sdk::ImageTrackerObserver> secondObserver = core.lastObserver;
  int secondEvents = 0;
  ASSERT_EQ(second->add_RecognizedTarget(
                makeDelegate<ImageTrackerRecognizedTargetEventHandler>(
                    [&](IImageTrackerPublicNonVirtuals*, IImageTargetPublicNonVirtuals*) {
                      ++secondEvents;
                    })
                    .get(),
                &token),
            S_OK);
  second = nullptr;  // the application lets go
  secondObserver->didRecognizeTarget(a);
  EXPECT_EQ(secondEvents, 0);
}

// Notifications on the engine's thread while the application closes the tracker and reads its
// targets on its own: the table's lock keeps them apart (run under the thread sanitizer too).
TEST_F(PublicTrackingFixture, NoEventOnceTheManagerIsClosed) {
  // The application never closes this tracker itself; closing the manager alone has to silence it.
  auto tracker = createTracker();
  EventRecorder events(tracker.get());
  ImageTargetInternal poster(nullptr, makeRecord("poster", 12), kBack);
  observer().didRecognizeTarget(poster);
  // Taking the recognition here also empties the recorder, so the later check sees just what was
  // raised after the manager closed.
  EXPECT_EQ(events.take().size(), 1u);
  // The SDK object closes its manager, also from inside a handler of the frame's events.
  static_cast<TrackerManager*>(manager.get())->close();
  observer().didTrackTarget(poster);
  observer().didLoseTarget(poster);
  observer().didUpdateExtendedTrackingQuality(poster, 0, 1);
  EXPECT_TRUE(events.take().empty());
  Ref<IImageTrackerPublicNonVirtuals> another;
  // The closed state is reported ahead of the null resource, and no tracker is created.
  EXPECT_EQ(manager->CreateImageTracker(nullptr, nullptr, another.put()), RO_E_CLOSED);
}

}  // namespace
}  // namespace zentavio::sdk::api
