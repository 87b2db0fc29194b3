#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "api/component/vector.h"
#include "api/image_tracker.h"
#include "api/instant_target_restoration_configuration.h"
#include "api/instant_tracker_configuration.h"
#include "api/instant_tracking_test_support.h"
#include "api/plane.h"
#include "api/plane_detection_configuration.h"
#include "api/target_collection_resource.h"
#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk::api {
namespace {

using namespace instant_tracking_test;
using component::E_INVALIDARG;
using component::E_POINTER;
using component::RO_E_CLOSED;
using component::S_OK;
using component::String;
using universal_sdk::DisplayContext;
using universal_sdk::InitializationPoseInternal;
using universal_sdk::InstantTargetInternal;
using universal_sdk::LocationRecord;
using universal_sdk::PlaneInternal;
using universal_sdk::PlaneRecord;

// Display angle and camera position. At angle 0 and position 1 neither the screen rotation nor the
// mirror changes the product, so this context shows the plain axis conversion.
constexpr DisplayContext kBack{0.0f, 1};
// Position 2 brings in the y mirror and the angle is a quarter turn, so a conversion that drops
// either factor, or applies them in the wrong order, gives a different matrix.
constexpr DisplayContext kFrontTurned{90.0f, 2};

LocationRecord location(float x) {
  LocationRecord record;
  record.model.translate(x, 0.5f, -2.0f);
  record.model.rotateY(20.0f);
  record.view.rotateX(-35.0f);
  record.view.translate(0.0f, -1.0f, 0.0f);
  record.valid = true;
  return record;
}

// A plane whose fields all differ from zero, so a value that is not carried over is noticed. The
// extensions are minimum then maximum and lie unevenly around zero, which exposes swapped ends or
// swapped axes.
PlaneRecord planeRecord(int32_t id) {
  PlaneRecord record;
  record.model.translate(0.2f, 0.0f, -1.5f);
  record.view.rotateX(-40.0f);
  record.planeId = id;
  record.planeType = 2;
  record.confidence = 0.75f;
  record.extensionX = {-0.5f, 1.25f};
  record.extensionY = {-2.0f, 0.5f};
  record.convexHull = {{0.0f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.8f}};
  return record;
}

// The tolerance grows with the expected element: 1e-5 around 0, and 3e-5 for an element of -2.
// This leaves room for float rounding, since the two sides multiply their factors along different
// paths.
void expectMatrixNear(const sdk::Matrix4& actual, const sdk::Matrix4& expected) {
  for (int k = 0; k < 16; ++k) {
    EXPECT_NEAR(actual.elementAt(k), expected.elementAt(k),
                1e-5f * (1.0f + std::fabs(expected.elementAt(k))))
        << "element " << k;
  }
}

// The application's matrix of a core location: Rz(-angle) · F · view · model · Rx(-90), F
// mirroring y for the front camera; computed here from the definition, not through the core.
sdk::Matrix4 expectedPublicMatrix(const DisplayContext& context, const LocationRecord& record) {
  // Only element (1,1) is ever changed, and only for camera position 2; otherwise this factor
  // leaves the product as it is.
  sdk::Matrix4 mirror;
  if (context.cameraPosition == 2) mirror.at(1, 1) = -1.0f;
  // The order of the factors is part of the definition. The rightmost one acts on a point first:
  // Rx(-90) takes the application's (1, -3, 2) to the core's (1, 2, 3), the same pair of points
  // that the screen conversion test uses the other way round.
  return sdk::Matrix4()
      .rotateZ(-context.displayAngle)
      .multiply(mirror)
      .multiply(record.view)
      .multiply(record.model)
      .multiply(sdk::Matrix4().rotateX(-90.0f));
}

// One row of the configuration table: how to prepare the public configuration, then what the core
// configuration has to hold. `filter` and `extended` are compared even when plane detection is
// off; the rows then expect the core's own defaults, 1 and false.
struct ConfigurationCase {
  std::string name;
  std::function<void(IInstantTrackerConfigurationPublicNonVirtuals*)> setUp;  // null: none given
  float height;
  float orientation;
  int32_t mode;
  bool planeDetection;
  uint8_t filter;  // the core's when planeDetection
  bool extended;
};

// Takes a full `int32_t` so that a row can pass a value beyond one byte. Callers hand over
// `.get()` of the returned temporary, whose reference is gone at the end of that statement, before
// the tracker is created; the tracker configuration therefore has to hold on to what it was given.
Ref<IPlaneDetectionConfigurationPublicNonVirtuals> planeDetection(int32_t value, bool extended) {
  Ref<IPlaneDetectionConfigurationPublicNonVirtuals> made(
      makeObject<PlaneDetectionConfiguration>());
  component::check(made->SetDetectionEnabled(value));
  if (extended) component::check(made->EnableExtendedDetection());
  return made;
}

TEST_F(PublicInstantTrackingFixture, ConfigurationReachesTheCoreConfiguration) {
  // Gives the generic lambdas of the table the exact type of `setUp`, which also settles what
  // `auto* c` is in each of them.
  const auto given = [](auto body) {
    return std::function<void(IInstantTrackerConfigurationPublicNonVirtuals*)>(body);
  };
  // The first two rows differ on purpose: with no configuration the core keeps its height of 1.0,
  // while a fresh public configuration brings its own default of 1.4.
  const std::vector<ConfigurationCase> cases{
      {"no configuration: the core's defaults", nullptr, 1.0f, 0.0f, 0, false, 1, false},
      {"fresh configuration", given([](auto*) {}), 1.4f, 0.0f, 0, false, 1, false},
      {"values set", given([](auto* c) {
         component::check(c->SetDeviceHeightAboveGround(1.2f));
         component::check(c->SetTrackingPlaneOrientation(30.0f));
         component::check(c->SetTrackerMode(TrackerMode::LowPower));
       }),
       1.2f, 30.0f, 1, false, 1, false},
      {"default plane detection hands byte 0", given([](auto* c) {
         // Merely supplying a plane configuration turns detection on. Its untouched filter arrives
         // as 0, not as the 1 that the core has when nothing is supplied.
         component::check(
             c->SetPlaneDetectionConfiguration(Ref<IPlaneDetectionConfigurationPublicNonVirtuals>(
                                                   makeObject<PlaneDetectionConfiguration>())
                                                   .get()));
       }),
       1.4f, 0.0f, 0, true, 0, false},
      {"value 256 hands byte 0", given([](auto* c) {
         // 256 is 0x100, so its low byte is 0. The filter becomes 0, yet detection still counts as
         // enabled.
         component::check(c->SetPlaneDetectionConfiguration(planeDetection(256, false).get()));
       }),
       1.4f, 0.0f, 0, true, 0, false},
      {"value 1 with extended detection", given([](auto* c) {
         component::check(c->SetPlaneDetectionConfiguration(planeDetection(1, true).get()));
       }),
       1.4f, 0.0f, 0, true, 1, true},
      {"the second of two plane configurations", given([](auto* c) {
         // The later configuration replaces the earlier one as a whole. Merging the two would
         // leave filter 15 (15 | 4) and extended detection on; the row expects 4 and off.
         component::check(c->SetPlaneDetectionConfiguration(planeDetection(15, true).get()));
         component::check(c->SetPlaneDetectionConfiguration(planeDetection(4, false).get()));
       }),
       1.4f, 0.0f, 0, true, 4, false},
      {"null removes the plane configuration", given([](auto* c) {
         // After the removal the filter is back at the core's default of 1, so nothing of the
         // value 15 or the extended flag may linger.
         component::check(c->SetPlaneDetectionConfiguration(planeDetection(15, true).get()));
         component::check(c->SetPlaneDetectionConfiguration(nullptr));
       }),
       1.4f, 0.0f, 0, false, 1, false},
      {"mode stored unchecked",
       given([](auto* c) { component::check(c->SetTrackerMode(static_cast<TrackerMode>(7))); }),
       1.4f, 0.0f, 7, false, 1, false},
  };
  // Each row gets its own tracker, and the trace names the row in a failure message.
  for (const ConfigurationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<IInstantTrackerConfigurationPublicNonVirtuals> configuration;
    // A null `setUp` leaves the reference null, so the tracker is created without a configuration.
    // This differs from the row whose `setUp` is present but does nothing.
    if (c.setUp) {
      configuration = Ref<IInstantTrackerConfigurationPublicNonVirtuals>(
          makeObject<InstantTrackerConfiguration>());
      c.setUp(configuration.get());
    }
    ASSERT_TRUE(createTracker(configuration.get()));
    const auto& applied = *core.configuration;
    EXPECT_FLOAT_EQ(applied.deviceHeightAboveGround, c.height);
    EXPECT_FLOAT_EQ(applied.trackingPlaneOrientation, c.orientation);
    EXPECT_EQ(applied.trackerMode, c.mode);
    EXPECT_EQ(applied.planeDetectionEnabled, c.planeDetection);
    EXPECT_EQ(applied.planeDetection.planeFilter, c.filter);
    EXPECT_EQ(applied.planeDetection.extendedDetection, c.extended);
  }
}

// Every notification becomes its event, in order, with fresh public objects whose values are
// the core objects' as the application's axes give them; frame and error notifications do not.
TEST_F(PublicInstantTrackingFixture, NotificationsBecomeEventsInOrderWithConvertedValues) {
  // The recorder has to be attached before the first notification, since it collects events as
  // they are raised.
  auto tracker = createTracker();
  InstantEventRecorder recorder(tracker.get());
  const LocationRecord poseRecord = location(0.1f);
  const LocationRecord targetRecord = location(-0.3f);
  const PlaneRecord floor = planeRecord(7);
  {
    // The scope ends the core pose right after its notification. The events are examined much
    // later, so a public object that merely pointed at the core object would be caught here; the
    // target and plane blocks work the same way.
    InitializationPoseInternal pose(poseRecord, kBack);
    observer().didChangeInitializationPose(pose);
  }
  observer().didChangeState(sdk::InstantTrackingState::Tracking);
  {
    InstantTargetInternal target(targetRecord, kFrontTurned);
    observer().didStartTracking(target);
    observer().didTrack(target);
    observer().didTrack(target);
  }
  {
    PlaneInternal plane(floor, kBack);
    observer().didRecognizePlane(plane);
    observer().didTrackPlane(plane);
    observer().didLosePlane(plane);
  }
  // The one notification of the twelve sent here that must leave no trace, which is why eleven
  // events are expected.
  observer().didEncounterError(sdk::Error(1009, "test", "ignored", nullptr, true));
  observer().didStopTracking();
  observer().didFailStateChange(
      sdk::InstantTrackingState::Tracking,
      sdk::Error(1006, "com.zentavio.instant_tracker", "refused", nullptr, true));
  observer().didChangeState(sdk::InstantTrackingState::Initializing);

  // Read after every core object is gone.
  std::vector<SeenEvent> events = recorder.take();
  std::vector<std::string> kinds;
  for (const SeenEvent& event : events) {
    kinds.push_back(event.kind);
    EXPECT_EQ(event.sender.get(), tracker.get()) << event.kind;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"pose", "state", "started", "tracked", "tracked",
                                             "plane recognised", "plane tracked", "plane lost",
                                             "stopped", "failed", "state"}));
  // The comparison above lets the test go on after a mismatch; this assertion stops it, so the
  // indexing up to `events[10]` stays in range.
  ASSERT_EQ(events.size(), 11u);
  EXPECT_EQ(events[1].state, InstantTrackingState::Tracking);
  EXPECT_EQ(events[10].state, InstantTrackingState::Initializing);

  Ref<IMatrixPublicNonVirtuals> matrix;
  ASSERT_EQ(events[0].pose->get_Matrix(matrix.put()), S_OK);
  expectMatrixNear(valuesOf(matrix.get()), expectedPublicMatrix(kBack, poseRecord));
  // The started event and both tracked events, all made from one core target under the mirrored,
  // turned context.
  for (int k : {2, 3, 4}) {
    ASSERT_EQ(events[k].target->get_Matrix(matrix.put()), S_OK);
    expectMatrixNear(valuesOf(matrix.get()), expectedPublicMatrix(kFrontTurned, targetRecord));
  }
  // Two DidTrack events for one core target: two objects; two reads: two equal matrices.
  EXPECT_NE(events[3].target.get(), events[4].target.get());
  Ref<IMatrixPublicNonVirtuals> again;
  // `matrix` still holds what `events[4]` returned in the last pass of the loop, so this compares
  // two reads of the same target.
  ASSERT_EQ(events[4].target->get_Matrix(again.put()), S_OK);
  EXPECT_NE(again.get(), matrix.get());
  expectMatrixNear(valuesOf(again.get()), valuesOf(matrix.get()));

  // Planes keep model and view in a record of another type; copying the two over lets
  // `expectedPublicMatrix` serve here too. It does not look at `valid`.
  LocationRecord floorLocation;
  floorLocation.model = floor.model;
  floorLocation.view = floor.view;
  for (int k : {5, 6, 7}) {
    SCOPED_TRACE(events[k].kind);
    IPlanePublicNonVirtuals* plane = events[k].plane.get();
    ASSERT_NE(plane, nullptr);
    Ref<IMatrixPublicNonVirtuals> first;
    Ref<IMatrixPublicNonVirtuals> second;
    ASSERT_EQ(plane->get_Matrix(first.put()), S_OK);
    ASSERT_EQ(plane->get_Matrix(second.put()), S_OK);
    EXPECT_EQ(first.get(), second.get());  // the plane's one matrix
    expectMatrixNear(valuesOf(first.get()), expectedPublicMatrix(kBack, floorLocation));
    // The id and confidence start at values other than the expected 7 and 0.75, so a getter that
    // returns S_OK without writing them fails the checks below.
    int64_t id = 0;
    PlaneType type{};
    float confidence = 0.0f;
    PlaneExtension x{};
    PlaneExtension y{};
    ASSERT_EQ(plane->get_UniqueId(&id), S_OK);
    ASSERT_EQ(plane->get_PlaneType(&type), S_OK);
    ASSERT_EQ(plane->get_Confidence(&confidence), S_OK);
    ASSERT_EQ(plane->get_ExtensionX(&x), S_OK);
    ASSERT_EQ(plane->get_ExtensionY(&y), S_OK);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(type, PlaneType::Vertical);
    EXPECT_FLOAT_EQ(confidence, 0.75f);
    EXPECT_FLOAT_EQ(x.minimum, -0.5f);
    EXPECT_FLOAT_EQ(x.maximum, 1.25f);
    EXPECT_FLOAT_EQ(y.minimum, -2.0f);
    EXPECT_FLOAT_EQ(y.maximum, 0.5f);
  }
  // As with targets, each event brings its own public plane, even though one core plane caused
  // both.
  EXPECT_NE(events[5].plane.get(), events[6].plane.get());

  int32_t code = 0;
  ASSERT_TRUE(events[9].error);
  ASSERT_EQ(events[9].error->get_Code(&code), S_OK);
  EXPECT_EQ(code, 1006);
  // The failure event carries the state that was asked for and refused, together with the error.
  EXPECT_EQ(events[9].state, InstantTrackingState::Tracking);
}

// The hull is handed out as a read-only view, but the object behind it also offers `IVector`, so a
// caller is able to write to it. The test does just that and relies on every read having made a
// separate vector.
TEST_F(PublicInstantTrackingFixture, ConvexHullIsANewCopyAtEveryRead) {
  auto tracker = createTracker();
  InstantEventRecorder recorder(tracker.get());
  {
    PlaneInternal plane(planeRecord(3), kBack);
    observer().didRecognizePlane(plane);
  }
  std::vector<SeenEvent> events = recorder.take();
  ASSERT_EQ(events.size(), 1u);
  Ref<component::IVectorView<Pointf>> first;
  Ref<component::IVectorView<Pointf>> second;
  ASSERT_EQ(events[0].plane->get_ConvexHull(first.put()), S_OK);
  ASSERT_EQ(events[0].plane->get_ConvexHull(second.put()), S_OK);
  EXPECT_NE(first.get(), second.get());
  // Changing one copy changes neither the other nor the plane.
  ASSERT_EQ(first.as<component::IVector<Pointf>>()->SetAt(0, Pointf{9.0f, 9.0f}), S_OK);
  // Read after the write to `first`. `second` shows that copies already handed out are
  // independent, and `third` shows that the plane's own points were not touched.
  Ref<component::IVectorView<Pointf>> third;
  ASSERT_EQ(events[0].plane->get_ConvexHull(third.put()), S_OK);
  for (auto* hull : {second.get(), third.get()}) {
    uint32_t size = 0;
    ASSERT_EQ(hull->get_Size(&size), S_OK);
    ASSERT_EQ(size, 3u);
    const std::vector<Pointf> expected{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.5f, 0.8f}};
    for (uint32_t i = 0; i < size; ++i) {
      Pointf point;
      ASSERT_EQ(hull->GetAt(i, &point), S_OK);
      EXPECT_EQ(point, expected[i]) << i;
    }
  }
}

TEST_F(PublicInstantTrackingFixture, MembersReachTheCoreTracker) {
  auto tracker = createTracker();
  ASSERT_TRUE(core.recording);
  auto& recording = *core.recording;
  // Every value gets S_OK, including those that are dropped, so a caller cannot tell from the
  // result whether the core was asked.
  for (int32_t value : {1, 0, 7, -1}) {
    EXPECT_EQ(tracker->SetState(static_cast<InstantTrackingState>(value)), S_OK) << value;
  }
  // 7 and -1 are not sent.
  EXPECT_EQ(recording.states,
            (std::vector<sdk::InstantTrackingState>{sdk::InstantTrackingState::Tracking,
                                                    sdk::InstantTrackingState::Initializing}));
  EXPECT_EQ(tracker->SetDeviceHeightAboveGround(0.8f), S_OK);
  EXPECT_EQ(recording.heights, std::vector<float>{0.8f});
  // Starts as true so that the false answer has to be written by the call and is not just the
  // initial value.
  bool can = true;
  EXPECT_EQ(tracker->CanStartTracking(&can), S_OK);
  EXPECT_FALSE(can);
  recording.canStart = true;
  EXPECT_EQ(tracker->CanStartTracking(&can), S_OK);
  EXPECT_TRUE(can);
  EXPECT_EQ(tracker->CanStartTracking(nullptr), E_POINTER);
}

TEST_F(PublicInstantTrackingFixture, ARefusedTrackerIsReturnedWithoutCoreAndDoesNothing) {
  // Has to be set before the tracker is created, as the refusal happens during creation. The
  // caller still receives a tracker object; its members succeed without effect instead of
  // reporting an error.
  core.refuse = true;
  auto tracker = createTracker();
  ASSERT_TRUE(tracker);
  EXPECT_EQ(tracker->SetState(InstantTrackingState::Tracking), S_OK);
  EXPECT_EQ(tracker->SetDeviceHeightAboveGround(2.0f), S_OK);
  bool can = true;
  EXPECT_EQ(tracker->CanStartTracking(&can), S_OK);
  EXPECT_FALSE(can);
  bool called = false;
  // Succeeds although no answer will follow: with no core tracker there is nothing to call the
  // handler, so callers must not wait for it on the strength of S_OK.
  EXPECT_EQ(
      tracker->ConvertScreenCoordinate(
          Pointf{1.0f, 2.0f},
          makeDelegate<ScreenCoordinateConversionHandler>([&](IInstantTrackerPublicNonVirtuals*,
                                                              bool, Point3f) {
            called = true;
          }).get()),
      S_OK);
  EXPECT_FALSE(called);
}

TEST_F(PublicInstantTrackingFixture, ConvertedPointsComeBackInTheApplicationsAxes) {
  auto tracker = createTracker();
  std::vector<std::pair<bool, Point3f>> answers;
  IInstantTrackerPublicNonVirtuals* sender = nullptr;
  auto handler = makeDelegate<ScreenCoordinateConversionHandler>(
      [&](IInstantTrackerPublicNonVirtuals* s, bool success, Point3f point) {
        sender = s;
        answers.emplace_back(success, point);
      });
  // The null handler is rejected before the core is involved, as the empty list of recorded points
  // confirms.
  EXPECT_EQ(tracker->ConvertScreenCoordinate(Pointf{3.0f, 4.0f}, nullptr), E_POINTER);
  EXPECT_TRUE(core.recording->convertedPoints.empty());

  ASSERT_EQ(tracker->ConvertScreenCoordinate(Pointf{320.0f, 240.0f}, handler.get()), S_OK);
  ASSERT_EQ(core.recording->convertedPoints.size(), 1u);
  EXPECT_EQ(core.recording->convertedPoints[0], (sdk::Point<float>{320.0f, 240.0f}));
  // The core answers only while tracking; until then the handler waits.
  EXPECT_TRUE(answers.empty());
  // Plays the core's answer by hand. A core point (x, y, z) comes out as (x, -z, y), so (1, 2, 3)
  // has to arrive as (1, -3, 2).
  core.recording->conversion(true, sdk::Point3D<float>(1.0f, 2.0f, 3.0f));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(sender, tracker.get());
  EXPECT_TRUE(answers[0].first);
  EXPECT_NEAR(answers[0].second.x, 1.0f, 1e-6f);
  EXPECT_NEAR(answers[0].second.y, -3.0f, 1e-6f);
  EXPECT_NEAR(answers[0].second.z, 2.0f, 1e-6f);
}

TEST_F(PublicInstantTrackingFixture, SaveAnswersWithTheApplicationsPathOrAnError) {
  auto tracker = createTracker();
  std::vector<std::u16string> saved;
  std::vector<int32_t> failures;
  auto success = makeDelegate<InstantTrackerSaveSuccessHandler>(
      [&](IInstantTrackerPublicNonVirtuals*, StringHandle path) {
        saved.emplace_back(component::stringView(path));
      });
  auto failure = makeDelegate<InstantTrackerSaveErrorHandler>(
      [&](IInstantTrackerPublicNonVirtuals*, IErrorPublicNonVirtuals* error) {
        int32_t code = 0;
        component::check(error->get_Code(&code));
        failures.push_back(code);
      });
  // A path beyond Latin-1: the core receives its UTF-8, the handler the very string given.
  const std::u16string path = u"/tmp/maps/\u5730\u56f3.zto";
  ASSERT_EQ(tracker->SaveCurrentInstantTarget(String(path).get(), success.get(), failure.get()),
            S_OK);
  // U+5730 encodes as e5 9c b0 and U+56F3 as e5 9b b3, three bytes each.
  EXPECT_EQ(core.recording->savedPath, "/tmp/maps/\xe5\x9c\xb0\xe5\x9b\xb3.zto");
  // The core reports a different path on purpose: the handler has to receive the string from the
  // call, not one converted back from the core's answer.
  core.recording->saveSuccess("/somewhere/else.zto");
  EXPECT_EQ(saved, std::vector<std::u16string>{path});
  EXPECT_TRUE(failures.empty());

  ASSERT_EQ(
      tracker->SaveCurrentInstantTarget(String(u"/tmp/a.zto").get(), success.get(), failure.get()),
      S_OK);
  core.recording->saveFailure(sdk::Error(1002, "com.zentavio.instant_tracker",
                                         "cannot save while initializing", nullptr, true));
  EXPECT_EQ(failures, std::vector<int32_t>{1002});
  // Still the single entry from the first save, so the failed one did not reach the success
  // handler as well.
  EXPECT_EQ(saved.size(), 1u);

  // Missing handlers leave the outcome unreported.
  ASSERT_EQ(tracker->SaveCurrentInstantTarget(String(u"/tmp/b.zto").get(), nullptr, nullptr), S_OK);
  // Both outcomes are fired with no handler to receive them; the callbacks given to the core have
  // to cope with that themselves.
  EXPECT_NO_THROW(core.recording->saveSuccess("/tmp/b.zto"));
  EXPECT_NO_THROW(core.recording->saveFailure(sdk::Error(1, "d", "m", nullptr, true)));
}

TEST_F(PublicInstantTrackingFixture, LoadPassesThePolicyAndAnswersWhileTheTrackerLives) {
  auto tracker = createTracker();
  Ref<ITargetCollectionResourcePublicNonVirtuals> resource;
  ASSERT_EQ(
      manager->CreateTargetCollectionResource(String(u"file:///tmp/map.zto").get(), resource.put()),
      S_OK);
  std::vector<std::string> answers;
  auto success = makeDelegate<InstantTrackerLoadSuccessHandler>(
      [&](IInstantTrackerPublicNonVirtuals*, StringHandle path) {
        answers.push_back("loaded " + component::toStdString(path));
      });
  auto failure = makeDelegate<InstantTrackerLoadErrorHandler>(
      [&](IInstantTrackerPublicNonVirtuals*, IErrorPublicNonVirtuals* error) {
        int32_t code = 0;
        component::check(error->get_Code(&code));
        answers.push_back("failed " + std::to_string(code));
      });
  // Refused outright even though both handlers are present: the fault is reported through the
  // result, and the later check of `answers` shows that the failure handler was not called for it.
  EXPECT_EQ(tracker->LoadExistingInstantTarget(nullptr, nullptr, success.get(), failure.get()),
            E_POINTER);

  struct Case {
    std::optional<InstantTargetExpansionPolicy> policy;  // none: no restoration configuration
    int32_t expected;
  };
  // `expected` is the integer the core receives. Without a restoration configuration it is 1, the
  // same as for an explicit DisallowExpansion, so a loaded target grows only when this is asked
  // for.
  for (const Case& c :
       {Case{std::nullopt, 1}, Case{InstantTargetExpansionPolicy::AllowExpansion, 0},
        Case{InstantTargetExpansionPolicy::DisallowExpansion, 1}}) {
    Ref<IInstantTargetRestorationConfigurationPublicNonVirtuals> restoration;
    if (c.policy) {
      restoration = Ref<IInstantTargetRestorationConfigurationPublicNonVirtuals>(
          makeObject<InstantTargetRestorationConfiguration>());
      ASSERT_EQ(restoration->SetExpansionPolicy(*c.policy), S_OK);
    }
    ASSERT_EQ(tracker->LoadExistingInstantTarget(resource.get(), restoration.get(), success.get(),
                                                 failure.get()),
              S_OK);
    EXPECT_EQ(core.recording->restorationPolicy, c.expected);
    // The core has to be given the very resource object that the public resource wraps, not an
    // equal one made for the load.
    EXPECT_EQ(core.recording->loadedResource,
              static_cast<TargetCollectionResource*>(resource.get())->coreResource());
  }
  core.recording->loadSuccess("/tmp/map.zto");
  core.recording->loadFailure(sdk::Error(1004, "com.zentavio.computer_vision", "m", nullptr, true));
  EXPECT_EQ(answers, (std::vector<std::string>{"loaded /tmp/map.zto", "failed 1004"}));

  // The core keeps the answering callables; they do not keep the tracker alive, and an answer
  // after its release reaches no one.
  Ref<component::IWeakReference> weak =
      weakReferenceTo(static_cast<InstantTracker*>(tracker.get()));
  // A separate reference to the recording, so that its callbacks can still be called once the
  // tracker is gone.
  auto recording = core.recording;
  // Drops the test's strong reference. If a stored callback held one too, the weak reference would
  // still resolve on the next line.
  tracker = nullptr;
  EXPECT_FALSE(resolveInstantTracker(weak.get()));
  recording->loadSuccess("/tmp/map.zto");
  EXPECT_EQ(answers.size(), 2u);
}

// The SDK object closes its tracker manager: the instant tracker answers as closed, hears
// nothing more and lets its core tracker go.
TEST_F(PublicInstantTrackingFixture, ATrackerOfAClosedManagerAnswersAsClosed) {
  auto tracker = createTracker();
  InstantEventRecorder recorder(tracker.get());
  std::weak_ptr<RecordingCoreInstantTracker> coreTracker = core.recording;
  // Gives up the fixture's share of the core tracker. The assertion that follows shows that
  // something else still owns it, so its expiry after `close()` is caused by the closing.
  core.recording = nullptr;
  ASSERT_FALSE(coreTracker.expired());
  managerObject->close();
  EXPECT_TRUE(coreTracker.expired());

  // A notification that arrives after the close. The recorder's handlers were added while the
  // tracker was open, yet they must hear nothing.
  observer().didChangeState(sdk::InstantTrackingState::Tracking);
  EXPECT_TRUE(recorder.kinds().empty());
  bool can = true;
  EventToken token = 0;
  EXPECT_EQ(tracker->SetState(InstantTrackingState::Tracking), RO_E_CLOSED);
  EXPECT_EQ(tracker->SetDeviceHeightAboveGround(1.0f), RO_E_CLOSED);
  EXPECT_EQ(tracker->CanStartTracking(&can), RO_E_CLOSED);
  EXPECT_EQ(tracker->SaveCurrentInstantTarget(nullptr, nullptr, nullptr), RO_E_CLOSED);
  // Even a valid handler is turned away, so no subscription can be added to a closed tracker.
  EXPECT_EQ(tracker->add_DidTrack(
                makeDelegate<DidTrackEventHandler>([](IInstantTrackerPublicNonVirtuals*,
                                                      IInstantTargetPublicNonVirtuals*) {
                }).get(),
                &token),
            RO_E_CLOSED);
  Ref<IInstantTrackerPublicNonVirtuals> another;
  // The closed manager also refuses to make new trackers, with the same result code.
  EXPECT_EQ(manager->CreateInstantTracker(nullptr, another.put()), RO_E_CLOSED);
}

TEST_F(PublicInstantTrackingFixture, HandlerFailuresStayInTheBridge) {
  auto tracker = createTracker();
  int later = 0;
  EventToken token = 0;
  // The throwing handler is added first because the order matters: were it second, the counter
  // would already have run and `later` could not show that the raise was cut short.
  ASSERT_EQ(tracker->add_StoppedTracking(
                makeDelegate<StoppedTrackingEventHandler>([](IInstantTrackerPublicNonVirtuals*) {
                  throw component::FailureError();
                }).get(),
                &token),
            S_OK);
  ASSERT_EQ(tracker->add_StoppedTracking(
                makeDelegate<StoppedTrackingEventHandler>([&](IInstantTrackerPublicNonVirtuals*) {
                  ++later;
                }).get(),
                &token),
            S_OK);
  std::vector<std::string> lines;
  // The listener writes into the local `lines`, so it has to be removed before that vector goes
  // out of scope. It must also be in place before the notification, because the log line is
  // written during the raise.
  const int listener = velmar::addLogListener(
      velmar::LogLevel::Error, [&lines](const char* line) { lines.emplace_back(line); });
  EXPECT_NO_THROW(observer().didStopTracking());
  velmar::removeLogListener(listener);
  EXPECT_EQ(later, 0);  // the failure ends that raise
  // One failure gives exactly one error line, and it names the event, which is the only trace of
  // the exception that is left once the bridge has caught it.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("StoppedTracking"), std::string::npos);
}

}  // namespace
}  // namespace zentavio::sdk::api
