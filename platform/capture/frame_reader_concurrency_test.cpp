/*
 * Tests the reader's threading, and the devices, sessions and operation gates it depends on, with
 * synthetic devices. A typical test installs a device description, opens a reader by device id,
 * adds handlers, starts it and waits for the observer log or a promise before checking what the
 * producer thread recorded. Lock-step devices deliver frame after frame without waiting, while
 * real-time ones run on a stepped clock that moves only when a test advances it, which makes the
 * timings exact. Values written by handlers without a lock are read only after such a wait.
 */
#include "platform/capture/frame_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "platform/capture/capture_test_support.h"

namespace zentavio::platform::host {
namespace {

using std::chrono::milliseconds;

class FrameReaderConcurrencyTest : public CaptureFixture {};

// Runs 20 frames of which frame 5 is unreadable, and checks the order of frames, the numbering of
// deliveries and that each observer call comes after the handler of the same frame.
TEST_F(FrameReaderConcurrencyTest, LockStepDeliversEachFrameOnceInOrderAndObservesAfterHandler) {
  constexpr int64_t kFrames = 20;
  auto log = std::make_shared<ObservationLog>();
  std::promise<void> finished;
  std::mutex handledMutex;
  std::set<int64_t> handled;  // source indices whose handler returned
  std::vector<bool> observedAfterHandler;
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(kFrames, std::set<int64_t>{5}),
                 Pace::LockStep);
  description.finished = [&finished] { finished.set_value(); };
  description.observer = [&, log](const FrameObservation& observation) {
    {
      std::lock_guard lock(handledMutex);
      // Frame 5 raises no event, so no handler can have recorded it; it counts as correct without
      // one.
      observedAfterHandler.push_back(!observation.readable ||
                                     handled.count(observation.sourceIndex) == 1);
    }
    log->record(observation);
  };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  std::vector<int64_t> acquired;
  std::vector<int> lumas;
  std::thread::id handlerThread;
  reader->addFrameArrived([&](FrameReader& source) {
    handlerThread = std::this_thread::get_id();
    FrameReference frame = source.tryAcquireLatestFrame();
    ASSERT_TRUE(frame);
    acquired.push_back(frame.sourceIndex());
    // An 8x4 NV12 frame has 32 luma and 16 chroma bytes, 48 in all.
    std::vector<uint8_t> bytes(nv12ByteSize(8, 4));
    ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_TRUE(frame.videoMediaFrame()->softwareBitmap()->copyToBuffer(buffer));
    // The first luma byte carries the frame's index, which lets the test compare the pixels with
    // sourceIndex() below.
    lumas.push_back(bytes[0]);
    std::lock_guard lock(handledMutex);
    handled.insert(frame.sourceIndex());
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  // The finished callback comes on the loop pass after the last frame, so the last handler and
  // observer calls have returned by then.
  finished.get_future().wait();
  log->waitFor(kFrames);

  const auto observations = log->observations();
  ASSERT_EQ(observations.size(), static_cast<std::size_t>(kFrames));
  int64_t delivery = 0;
  for (int64_t k = 0; k < kFrames; ++k) {
    EXPECT_EQ(observations[k].sourceIndex, k);
    EXPECT_EQ(observations[k].readable, k != 5);
    // Unreadable frames report -1 and do not advance the count: frame 4 is delivery 4, frame 6 is
    // delivery 5 and frame 19 is delivery 18.
    EXPECT_EQ(observations[k].deliveryIndex, k == 5 ? -1 : delivery++);
  }
  std::vector<int64_t> expected;
  for (int64_t k = 0; k < kFrames; ++k) {
    if (k != 5) expected.push_back(k);
  }
  EXPECT_EQ(acquired, expected);
  for (std::size_t k = 0; k < acquired.size(); ++k) EXPECT_EQ(lumas[k], acquired[k]);
  for (bool after : observedAfterHandler) EXPECT_TRUE(after);
  for (const auto& thread : log->threads()) {
    // Handlers and observer share the producer thread, which is not the thread that called start.
    EXPECT_EQ(thread, handlerThread);
    EXPECT_NE(thread, std::this_thread::get_id());
  }
  // The source has run out, but its thread may not have cleared running_ yet. The stop completes
  // either way: at once, or when pump ends.
  EXPECT_EQ(reader->stop().wait(), AsyncStatus::Completed);
  EXPECT_FALSE(reader->running());
}

// The slot holds one frame, and a newer one replaces a frame that nobody took. A handler that
// acquires on every third event therefore gets the frame of that very event, not the oldest one
// left behind.
TEST_F(FrameReaderConcurrencyTest, HandlerThatDoesNotAcquireFindsTheNewerFrameOnTheNextEvent) {
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(10), Pace::LockStep);
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  std::vector<std::pair<int, int64_t>> acquired;  // (event, frame)
  int events = 0;
  reader->addFrameArrived([&](FrameReader& source) {
    const int event = events++;
    // Of events 0 to 9 only 2, 5 and 8 go on to acquire.
    if (event % 3 != 2) return;  // leaves two frames in the slot
    FrameReference frame = source.tryAcquireLatestFrame();
    acquired.emplace_back(event, frame ? frame.sourceIndex() : -1);
    EXPECT_FALSE(source.tryAcquireLatestFrame());  // taken out of the slot
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  // The tenth observation follows the tenth handler call, so `events` and `acquired` are no longer
  // being written.
  log->waitFor(10);
  EXPECT_EQ(acquired, (std::vector<std::pair<int, int64_t>>{{2, 2}, {5, 5}, {8, 8}}));
}

// At 30 frames a second a 100 ms handler covers the due times of frames 1 and 2, while frame 3 is
// due at exactly 100 ms and is the next one delivered.
TEST_F(FrameReaderConcurrencyTest, RealTimeHandlerTakingThreePeriodsSkipsToThreeFramesLater) {
  auto clock = std::make_shared<SteppedClock>();
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(std::nullopt), Pace::RealTime);
  description.clock = clock;
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  std::atomic<int> events{0};
  reader->addFrameArrived([&](FrameReader& source) {
    source.tryAcquireLatestFrame();
    // Only the first call moves the clock, so the later handlers take no time at all.
    if (events++ == 0) clock->advance(milliseconds(100));  // three periods at 30 per second
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  log->waitFor(2);
  // The reader has to be waiting for frame 4 before the clock moves. If the clock already stood at
  // 140 ms when the reader chose its next frame, frame 4 would be in the past and frame 5 would be
  // chosen.
  clock->waitForWaiters(1);  // frame 4 is due at 133.3 ms
  // Brings the clock to 140 ms, past frame 4 and short of frame 5 at 166.7 ms.
  clock->advance(milliseconds(40));
  log->waitFor(3);

  const auto observations = log->observations();
  EXPECT_EQ(observations[0].sourceIndex, 0);
  EXPECT_EQ(observations[0].handlerTime, milliseconds(100));
  EXPECT_EQ(observations[1].sourceIndex, 3);
  EXPECT_EQ(observations[1].handlerTime, milliseconds(0));
  EXPECT_EQ(observations[2].sourceIndex, 4);
  // Delivery indices count raised events, not source frames, so source frame 4 is delivery 2 after
  // frames 0 and 3.
  EXPECT_EQ(observations[2].deliveryIndex, 2);
  EXPECT_EQ(reader->stop().wait(), AsyncStatus::Completed);  // wakes the clock wait
}

TEST_F(FrameReaderConcurrencyTest, ObserverTimeCoversAHandlerHeldForClockSteps) {
  auto clock = std::make_shared<SteppedClock>();
  auto log = std::make_shared<ObservationLog>();
  // One frame only, because the handler sets a promise, and a promise can be set just once.
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(1), Pace::LockStep);
  description.clock = clock;
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  std::promise<void> entered;
  std::promise<void> release;
  reader->addFrameArrived([&](FrameReader&) {
    entered.set_value();
    release.get_future().wait();
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  entered.get_future().wait();
  // The handler is known to be running, so the five steps of 10 ms fall between the two clock
  // readings taken around the event and add up to the 50 ms expected below.
  for (int step = 0; step < 5; ++step) clock->advance(milliseconds(10));
  EXPECT_TRUE(log->observations().empty());  // the observer follows the handler
  release.set_value();
  log->waitFor(1);
  EXPECT_EQ(log->observations()[0].handlerTime, milliseconds(50));
}

// Goes through the start statuses in turn: success, already running, device taken by another
// reader, wrong subtype and removed device.
TEST_F(FrameReaderConcurrencyTest, StartReportsExclusiveControlFormatAndDeviceProblems) {
  // Nobody advances this clock, so the first reader stays running after frame 0, waiting for frame
  // 1, and keeps its claim on the device.
  auto clock = std::make_shared<SteppedClock>();
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(std::nullopt), Pace::RealTime);
  description.clock = clock;
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> first = openReader("cam");
  std::shared_ptr<FrameReader> second = openReader("cam");
  ASSERT_EQ(start(*first), FrameReaderStartStatus::Success);
  EXPECT_EQ(start(*first), FrameReaderStartStatus::Success);  // already running
  EXPECT_EQ(start(*second), FrameReaderStartStatus::ExclusiveControlNotAvailable);
  EXPECT_EQ(first->stop().wait(), AsyncStatus::Completed);
  // Works at once because the device is released before the stop action completes.
  EXPECT_EQ(start(*second), FrameReaderStartStatus::Success);

  // The subtype has to match exactly, so lower-case "nv12" is refused too. It is checked before
  // the device is claimed, which is why these readers get the format error although the second
  // reader is streaming.
  for (const char* subtype : {"YUY2", "nv12", "RGB24", ""}) {
    SCOPED_TRACE(subtype);
    EXPECT_EQ(start(*openReader("cam", subtype)),
              FrameReaderStartStatus::OutputFormatNotSupported);
  }
  ASSERT_TRUE(CaptureDevices::remove("cam"));
  // Removal has already stopped the reader by the time it returns, so no wait is needed.
  EXPECT_FALSE(second->running());
  EXPECT_EQ(start(*second), FrameReaderStartStatus::DeviceNotAvailable);
}

// A handler may use objects that its owner destroys after removing it, so removal from another
// thread has to wait until a call in progress has returned.
TEST_F(FrameReaderConcurrencyTest, RemovingAHandlerFromAnotherThreadWaitsForItsRunningCall) {
  ASSERT_TRUE(CaptureDevices::install(
      testDevice("cam", std::make_shared<IndexProducer>(std::nullopt), Pace::LockStep)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::atomic<bool> removalReturned{false};
  std::atomic<bool> removalReturnedDuringCall{false};
  const EventToken token = reader->addFrameArrived([&](FrameReader&) {
    // Only the first call blocks; any later call would just raise the count and fail the check for
    // exactly one call.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
      // Read while the call is still in progress, after it was let go: a removal that returned
      // early could show up here.
      removalReturnedDuringCall = removalReturned.load();
    }
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  entered.get_future().wait();
  // The removal needs a thread of its own, since it blocks until this test releases the handler.
  std::thread remover([&] {
    EXPECT_TRUE(reader->removeFrameArrived(token));
    removalReturned = true;
  });
  while (reader->frameArrivedRemovalsWaiting() == 0) std::this_thread::yield();
  // The remover is counted as waiting at this point and the handler is still held, so the removal
  // cannot have returned.
  EXPECT_FALSE(removalReturned.load());
  release.set_value();
  remover.join();
  const int callsAtRemoval = calls.load();
  EXPECT_EQ(callsAtRemoval, 1);
  EXPECT_FALSE(removalReturnedDuringCall.load());
  EXPECT_EQ(reader->stop().wait(), AsyncStatus::Completed);
  // The reader went on streaming until the stop, but without the handler, so the count has not
  // moved.
  EXPECT_EQ(calls.load(), callsAtRemoval);
}

// Waiting for the running call would deadlock on the handler's own thread, so both removal and
// stop have to return there while the call is still in progress.
TEST_F(FrameReaderConcurrencyTest, RemovalAndStopFromInsideTheHandlerReturn) {
  auto log = std::make_shared<ObservationLog>();
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(std::nullopt), Pace::LockStep);
  description.observer = [log](const FrameObservation& o) { log->record(o); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  int removedCalls = 0;
  // Declared before the handler is added so that the handler can capture it by reference; it gets
  // its value before the reader starts.
  EventToken selfRemoving = 0;
  selfRemoving = reader->addFrameArrived([&](FrameReader& source) {
    ++removedCalls;
    EXPECT_TRUE(source.removeFrameArrived(selfRemoving));
  });
  std::promise<AsyncAction> stopping;
  int calls = 0;
  reader->addFrameArrived([&](FrameReader& source) {
    // Only the third call stops the reader. The comparison also keeps the promise from being set
    // again when the second run raises the count further.
    if (++calls == 3) stopping.set_value(source.stop());
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  // The action comes from the producer thread through the promise; waiting for it there would
  // block the thread that has to complete it.
  AsyncAction stop = stopping.get_future().get();
  EXPECT_EQ(stop.wait(), AsyncStatus::Completed);
  EXPECT_FALSE(reader->running());
  // It removed itself during the first frame, so frames 1 and 2 reach only the other handler.
  EXPECT_EQ(removedCalls, 1);
  EXPECT_EQ(calls, 3);
  // The stop takes effect at the next pass of the loop, so the third frame still gets its observer
  // call and no fourth frame follows.
  EXPECT_EQ(log->observations().size(), 3u);
  // Started again, the reader goes on where the source is.
  EXPECT_EQ(start(*reader), FrameReaderStartStatus::Success);
  // The log goes on from the first run, so a fourth entry proves that the second run delivers.
  log->waitFor(4);
  EXPECT_EQ(reader->stop().wait(), AsyncStatus::Completed);
}

// Devices are listed in the order they were installed, not sorted, and removing one ends the
// reader that streams from it before remove returns.
TEST_F(FrameReaderConcurrencyTest, RegistryListsInOrderAndRemovalStopsTheReaderFirst) {
  for (const char* id : {"zeta", "alpha", "mid"}) {
    ASSERT_TRUE(CaptureDevices::install(
        testDevice(id, std::make_shared<IndexProducer>(std::nullopt), Pace::LockStep)));
  }
  EXPECT_EQ(CaptureDevices::installedIds(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  auto found = CaptureDevices::findAll();
  ASSERT_EQ(found.status(), AsyncStatus::Completed);
  const auto infos = found.getResults();
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[1].id, "alpha");
  EXPECT_EQ(infos[1].name, "camera alpha");
  EXPECT_EQ(infos[1].panel, Panel::Back);
  const auto groups = SourceGroups::findAll().getResults();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2].sourceInfos.at(0).deviceId, "mid");
  // A source id is the device id followed by "#video"; other tests use this form to open readers.
  EXPECT_EQ(groups[2].sourceInfos.at(0).id, "mid#video");

  std::shared_ptr<FrameReader> reader = openReader("alpha");
  // Atomic because the endless lock-step reader keeps raising events while this thread polls the
  // count.
  std::atomic<int> calls{0};
  reader->addFrameArrived([&](FrameReader&) { ++calls; });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  while (calls.load() < 3) std::this_thread::yield();
  ASSERT_TRUE(CaptureDevices::remove("alpha"));
  EXPECT_FALSE(reader->running());
  // No handler call can follow the removal, so this count is final; it is compared again at the
  // end of the test.
  const int callsAtRemoval = calls.load();
  EXPECT_FALSE(CaptureDevices::remove("alpha"));
  EXPECT_EQ(CaptureDevices::installedIds(), (std::vector<std::string>{"zeta", "mid"}));
  EXPECT_EQ(calls.load(), callsAtRemoval);
}

// Each case breaks one rule of a device description. A refusal has to give a reason and leave the
// registry as it was.
TEST_F(FrameReaderConcurrencyTest, InstallRefusesBadDescriptions) {
  // Installed first so that the "taken id" case has a device to collide with.
  ASSERT_TRUE(CaptureDevices::install(
      testDevice("taken", std::make_shared<IndexProducer>(1), Pace::LockStep)));
  struct Case {
    const char* name;
    CaptureDeviceDescription description;
  };
  // The cases share a valid producer, so a refusal comes from the field named in the case and not
  // from the source.
  auto producer = std::make_shared<IndexProducer>(1);
  CaptureDeviceDescription noProducer = testDevice("a", nullptr, Pace::LockStep);
  const std::vector<Case> cases = {
      {"empty id", testDevice("", producer, Pace::LockStep)},
      {"taken id", testDevice("taken", producer, Pace::LockStep)},
      {"odd width", testDevice("b", producer, Pace::LockStep, {nv12Format(7, 4)})},
      {"odd height", testDevice("c", producer, Pace::LockStep, {nv12Format(8, 3)})},
      {"zero size", testDevice("d", producer, Pace::LockStep, {nv12Format(0, 0)})},
      {"zero rate", testDevice("e", producer, Pace::LockStep, {nv12Format(8, 4, 0, 1)})},
      {"zero denominator", testDevice("f", producer, Pace::LockStep, {nv12Format(8, 4, 30, 0)})},
      {"colour without producer", noProducer},
      {"no formats", testDevice("g", producer, Pace::LockStep, {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    // The description is copied into the call because the cases are const.
    EXPECT_FALSE(CaptureDevices::install(c.description, &reason));
    EXPECT_FALSE(reason.empty());
  }
  // Only the valid device is listed, so no refused description was registered in part.
  EXPECT_EQ(CaptureDevices::installedIds(), std::vector<std::string>{"taken"});
}

// A device that refuses access passes on its own error, while an unknown id gives kNoDevice. In
// both cases the session stays without sources.
TEST_F(FrameReaderConcurrencyTest, InitializeFailsWithTheDevicesRefusalOrForAnUnknownDevice) {
  CaptureDeviceDescription refusing =
      testDevice("locked", std::make_shared<IndexProducer>(1), Pace::LockStep);
  refusing.accessRefusal = AsyncError{-2147024891, "Access is denied."};
  ASSERT_TRUE(CaptureDevices::install(std::move(refusing)));
  struct Case {
    const char* id;
    int32_t code;
  };
  for (const Case& c : {Case{"locked", -2147024891}, Case{"missing", CaptureSession::kNoDevice}}) {
    SCOPED_TRACE(c.id);
    auto session = CaptureSession::create();
    CaptureSessionSettings settings;
    settings.videoDeviceId = c.id;
    // The status is checked without a wait, so the failure has to be known when initialize
    // returns.
    AsyncAction initialized = session->initialize(settings);
    EXPECT_EQ(initialized.status(), AsyncStatus::Error);
    EXPECT_EQ(initialized.error().code, c.code);
    EXPECT_TRUE(session->frameSources().empty());
    // The failed session has no sources, so even the id of an installed device's source yields no
    // reader.
    EXPECT_EQ(session->createFrameReader("locked#video", kNv12Subtype).status(),
              AsyncStatus::Error);
  }
  auto session = CaptureSession::create();
  CaptureSessionSettings settings;
  settings.videoDeviceId = "locked";
  // The refusal's message reaches the caller unchanged, along with its code.
  EXPECT_EQ(session->initialize(settings).error().message, "Access is denied.");
}

// A 1280x720 NV12 frame has 921600 luma and 460800 chroma bytes, 1382400 in all. The test copies
// it into a buffer one byte too short and then into one that fits exactly.
TEST_F(FrameReaderConcurrencyTest, CopyToBufferWritesTheWholeFrameOrNothing) {
  ASSERT_TRUE(CaptureDevices::install(testDevice(
      "hd", std::make_shared<IndexProducer>(1), Pace::LockStep, {nv12Format(1280, 720)})));
  std::shared_ptr<FrameReader> reader = openReader("hd");
  std::promise<FrameReference> kept;
  // The frame is taken out of the slot and kept beyond the handler. The source has one frame, so
  // the promise is set once.
  reader->addFrameArrived([&](FrameReader& source) { kept.set_value(source.tryAcquireLatestFrame()); });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  FrameReference frame = kept.get_future().get();
  ASSERT_TRUE(frame);
  const VideoFrame* video = frame.videoMediaFrame();
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->videoFormat().width, 1280);
  EXPECT_EQ(video->videoFormat().height, 720);
  ASSERT_TRUE(video->cameraIntrinsics().has_value());
  // The principal point lies at half the width, 1280 / 2 = 640.
  EXPECT_FLOAT_EQ(video->cameraIntrinsics()->cx, 640.0f);

  // The 16 spare bytes and the fill value reveal any write past the frame, and any write at all by
  // the failed copy.
  std::vector<uint8_t> bytes(1382400 + 16, 0xAB);
  ByteBuffer shortBuffer(bytes.data(), 1382399);
  EXPECT_FALSE(video->softwareBitmap()->copyToBuffer(shortBuffer));
  // A copy that does not fit has to fail before its first write, not stop halfway.
  EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xAB; }));
  ByteBuffer exact(bytes.data(), 1382400);
  ASSERT_TRUE(video->softwareBitmap()->copyToBuffer(exact));
  EXPECT_EQ(exact.length(), 1382400u);
  EXPECT_EQ(bytes[0], 0);                 // luma of frame 0
  // The chroma plane begins right after the 921600 luma bytes.
  EXPECT_EQ(bytes[1280 * 720], 128);      // chroma
  EXPECT_EQ(bytes[1382400], 0xAB);        // nothing past the frame
}

// Gives each of six frames a different hook and records what the handler finds: 0 has no video
// frame, 1 no bitmap, 2 a failing copy, 3 a transform, 4 a bare coordinate system and 5 nothing
// special.
TEST_F(FrameReaderConcurrencyTest, FrameHooksShapeWhatTheHandlerFinds) {
  auto application = std::make_shared<CoordinateSystem>();
  auto elsewhere = std::make_shared<CoordinateSystem>();
  std::array<float, 16> transform{};
  // Sixteen different values, so a transposed or shifted matrix would not compare equal.
  for (int k = 0; k < 16; ++k) transform[k] = static_cast<float>(k + 1);
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(6), Pace::LockStep);
  description.frameHooks = [&](int64_t index) {
    FrameHooks hooks;
    hooks.withoutVideoFrame = index == 0;
    hooks.withoutBitmap = index == 1;
    hooks.failingCopy = index == 2;
    if (index == 3) {
      // withCoordinateSystem stays false for this frame; naming a transform target is enough to
      // put a coordinate system on it.
      hooks.transformTarget = application;
      hooks.transform = transform;
    }
    hooks.withCoordinateSystem = index == 4;
    return hooks;
  };
  std::promise<void> finished;
  description.finished = [&] { finished.set_value(); };
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<FrameReader> reader = openReader("cam");
  struct Seen {
    bool video = false;
    bool bitmap = false;
    bool copied = false;
    bool system = false;
    std::optional<std::array<float, 16>> toApplication;
    std::optional<std::array<float, 16>> toElsewhere;
  };
  std::vector<Seen> seen;
  std::vector<uint8_t> bytes(nv12ByteSize(8, 4));
  reader->addFrameArrived([&](FrameReader& source) {
    FrameReference frame = source.tryAcquireLatestFrame();
    Seen s;
    const VideoFrame* video = frame.videoMediaFrame();
    s.video = video != nullptr;
    s.bitmap = video && video->softwareBitmap();
    ByteBuffer buffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // The copy is tried only when there is a bitmap, so frames 0 and 1 record false without
    // dereferencing null.
    s.copied = s.bitmap && video->softwareBitmap()->copyToBuffer(buffer);
    if (const CoordinateSystem* system = frame.coordinateSystem()) {
      s.system = true;
      s.toApplication = system->tryGetTransformTo(*application);
      s.toElsewhere = system->tryGetTransformTo(*elsewhere);
    }
    seen.push_back(s);
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  // Handlers write `seen` on the producer thread; the finished callback comes after the last of
  // them.
  finished.get_future().wait();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_FALSE(seen[0].video);
  EXPECT_TRUE(seen[1].video);
  EXPECT_FALSE(seen[1].bitmap);
  EXPECT_TRUE(seen[2].bitmap);
  EXPECT_FALSE(seen[2].copied);
  EXPECT_TRUE(seen[3].copied);
  ASSERT_TRUE(seen[3].system);
  EXPECT_EQ(seen[3].toApplication, transform);
  // The transform belongs to one target system, and asking for another gives nothing.
  EXPECT_FALSE(seen[3].toElsewhere);
  EXPECT_TRUE(seen[4].system);
  // Slots are reused, so frame 4 may sit in the slot that held frame 3. The transform set there
  // must not carry over.
  EXPECT_FALSE(seen[4].toApplication);
  EXPECT_FALSE(seen[5].system);
  EXPECT_TRUE(seen[5].copied);
}

// A source begins with the first format of its device, and only a listed format can replace it.
// The reader takes the current format when it starts.
TEST_F(FrameReaderConcurrencyTest, SourcesKeepTheirFirstFormatUntilSetFormat) {
  ASSERT_TRUE(CaptureDevices::install(testDevice("cam", std::make_shared<IndexProducer>(1),
                                                 Pace::LockStep,
                                                 {nv12Format(8, 4), nv12Format(16, 8, 15, 1)})));
  std::shared_ptr<CaptureSession> session = openSession("cam");
  ASSERT_EQ(session->frameSources().size(), 1u);
  std::shared_ptr<FrameSource> source = session->frameSource("cam#video");
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(source->info().deviceId, "cam");
  EXPECT_EQ(source->supportedFormats().size(), 2u);
  EXPECT_EQ(source->currentFormat(), nv12Format(8, 4));
  // 10x10 is a valid size but not one this device offers, so the change is refused and the current
  // format stays.
  AsyncAction unknown = source->setFormat(nv12Format(10, 10));
  EXPECT_EQ(unknown.status(), AsyncStatus::Error);
  EXPECT_EQ(unknown.error().code, CaptureSession::kInvalidArgument);
  EXPECT_EQ(source->currentFormat(), nv12Format(8, 4));
  EXPECT_EQ(source->setFormat(nv12Format(16, 8, 15, 1)).status(), AsyncStatus::Completed);
  // The change shows as soon as setFormat returns, so a reader started from here on gets 16x8
  // frames.
  EXPECT_EQ(source->currentFormat(), nv12Format(16, 8, 15, 1));

  auto reader = session->createFrameReader("cam#video", kNv12Subtype).getResults();
  std::promise<int> width;
  reader->addFrameArrived([&](FrameReader& r) {
    width.set_value(r.tryAcquireLatestFrame().videoMediaFrame()->videoFormat().width);
  });
  ASSERT_EQ(start(*reader), FrameReaderStartStatus::Success);
  EXPECT_EQ(width.get_future().get(), 16);
  EXPECT_EQ(session->createFrameReader("nope", kNv12Subtype).error().code,
            CaptureSession::kInvalidArgument);
}

// A failure raised on the device reaches the handlers of a session opened on it. The return value
// tells whether the device exists, not whether anyone listened.
TEST_F(FrameReaderConcurrencyTest, FailedEventReachesTheSessionsOfTheDevice) {
  CaptureDeviceDescription description =
      testDevice("cam", std::make_shared<IndexProducer>(1), Pace::LockStep);
  description.focalLength35mm = 27;
  ASSERT_TRUE(CaptureDevices::install(std::move(description)));
  std::shared_ptr<CaptureSession> session = openSession("cam");
  EXPECT_EQ(session->horizontal35mmFocalLength(), 27u);
  std::vector<std::pair<int32_t, std::string>> failures;
  const EventToken token = session->addFailed(
      [&](const AsyncError& error) { failures.emplace_back(error.code, error.message); });
  // The handler has run by the time this returns: it is removed on the next line, and its entry is
  // still expected.
  EXPECT_TRUE(CaptureDevices::raiseFailed("cam", -1072873822, "The video device was lost."));
  EXPECT_TRUE(session->removeFailed(token));
  // Still true, since the device is installed, but the removed handler records nothing.
  EXPECT_TRUE(CaptureDevices::raiseFailed("cam", 1, "unheard"));
  EXPECT_FALSE(CaptureDevices::raiseFailed("other", 1, "no device"));
  EXPECT_EQ(failures, (std::vector<std::pair<int32_t, std::string>>{
                          {-1072873822, "The video device was lost."}}));
  // The focal length comes from the device, so a session that was never initialized has none.
  EXPECT_EQ(CaptureSession::create()->horizontal35mmFocalLength(), std::nullopt);
}

// Session and id are taken by value, so they live in the coroutine while it is suspended. The
// count goes up only if initialization succeeds, which shows whether the code after the await ran.
AsyncAction initializeThenCount(std::shared_ptr<CaptureSession> session, std::string id,
                                int* stepsRun) {
  CaptureSessionSettings settings;
  settings.videoDeviceId = std::move(id);
  co_await session->initialize(settings);
  ++*stepsRun;
}

// If the awaited action is cancelled, the coroutine ends as cancelled too and never reaches the
// count.
AsyncAction awaitThenCount(AsyncAction awaited, int* stepsRun) {
  co_await awaited;
  ++*stepsRun;
}

// Takes session initialization through a hold with release and a hold with cancellation, then
// makes the creation of a reader fail on demand.
TEST_F(FrameReaderConcurrencyTest, HeldOperationsWaitForReleaseAndCancelOrFailOnDemand) {
  ASSERT_TRUE(CaptureDevices::install(
      testDevice("cam", std::make_shared<IndexProducer>(1), Pace::LockStep)));
  OperationGates::hold(GatedOperation::InitializeSession);
  auto session = CaptureSession::create();
  int steps = 0;
  AsyncAction setUp = initializeThenCount(session, "cam", &steps);
  EXPECT_EQ(setUp.status(), AsyncStatus::Started);
  // The coroutine has run up to its await, so exactly its own initialize is held.
  ASSERT_EQ(OperationGates::heldCount(GatedOperation::InitializeSession), 1);

  auto released = CaptureSession::create();
  CaptureSessionSettings settings;
  settings.videoDeviceId = "cam";
  AsyncAction later = released->initialize(settings);
  EXPECT_EQ(later.status(), AsyncStatus::Started);

  // Release finishes the held ones in start order; the coroutine goes on.
  OperationGates::release(GatedOperation::InitializeSession);
  // Checked without waiting: release finishes the held operations before it returns, including the
  // rest of the coroutine.
  EXPECT_EQ(later.status(), AsyncStatus::Completed);
  EXPECT_EQ(setUp.status(), AsyncStatus::Completed);
  EXPECT_EQ(steps, 1);

  // Holds the operation again, so that the next initialize is still pending when it is cancelled.
  OperationGates::hold(GatedOperation::InitializeSession);
  auto cancelled = CaptureSession::create();
  AsyncAction pending = cancelled->initialize(settings);
  int cancelledSteps = 0;
  AsyncAction waiting = awaitThenCount(pending, &cancelledSteps);
  pending.cancel();
  EXPECT_EQ(pending.status(), AsyncStatus::Canceled);
  EXPECT_EQ(waiting.status(), AsyncStatus::Canceled);
  EXPECT_EQ(cancelledSteps, 0);
  // Cancelling took the work out of play for good; releasing the gate afterwards must not run it.
  OperationGates::release(GatedOperation::InitializeSession);
  EXPECT_TRUE(cancelled->frameSources().empty());  // its work never ran

  OperationGates::fail(GatedOperation::CreateFrameReader, -2147024882, "out of memory");
  // `released` was initialized successfully and the source exists, so the error can only come from
  // the gate.
  auto failed = released->createFrameReader("cam#video", kNv12Subtype);
  EXPECT_EQ(failed.status(), AsyncStatus::Error);
  EXPECT_EQ(failed.error().code, -2147024882);
  EXPECT_EQ(failed.error().message, "out of memory");
  OperationGates::stopFailing(GatedOperation::CreateFrameReader);
  // The same call succeeds once the gate stops failing, so the failure left nothing behind in the
  // session.
  EXPECT_EQ(released->createFrameReader("cam#video", kNv12Subtype).status(),
            AsyncStatus::Completed);
}

}  // namespace
}  // namespace zentavio::platform::host
