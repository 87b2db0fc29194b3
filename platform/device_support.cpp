/*
 * Checks a feature set against the processor count, the camera list and the orientation sensor.
 * queryDeviceSupport turns the bits into requirements, notes a processor shortage in the query's
 * report and starts the camera enumeration; finish adds the remaining needs and answers. Unmet
 * needs are collected rather than returned at once, while a failing platform call ends the query
 * and discards the report. The processor override is the only state shared between queries, and it
 * is atomic.
 */
#include "platform/device_support.h"

#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "platform/capture/capture_devices.h"
#include "platform/orientation_sensor.h"

namespace zentavio::platform {
namespace {

constexpr char kFeatureDomain[] = "com.zentavio.feature";

// 0 stands for "the machine's count".
std::atomic<uint32_t> processorCountOverride{0};

// One query's state, freed when the query ends.
struct Query {
  DeviceSupportFeatures features;
  std::function<void(sdk::CallStatus)> handler;
  uint32_t coresRequired = 0;
  bool checkSensor = false;
  bool reportGeo = false;
  std::ostringstream report;
};

void line(std::ostringstream& stream, const std::string& text) { stream << text << '\n' << std::flush; }

void fail(Query& query, int32_t code, const std::string& message) {
  sdk::Error error(code, kFeatureDomain, message);
  query.handler(sdk::CallStatus(0, std::move(error)));
}

// The part after the camera enumeration.
void finish(Query* query, bool hasCamera) {
  // Only the checks are inside the try. The handler is called outside it, so an exception thrown
  // by the handler is not taken for a platform failure and answered a second time.
  try {
    if (!hasCamera) line(query->report, "* The device is missing a camera.");
    if (query->checkSensor && !host::OrientationSensor::getDefault()) {
      line(query->report, "* No orientation sensor available.");
    }
  } catch (const std::exception& failure) {
    fail(*query, 1003, std::string("Unable to query device support: ") + failure.what());
    return;
  }
  if (query->reportGeo) line(query->report, "Geo tracking not supported on this platform.");
  const std::string text = query->report.str();
  // The report doubles as the verdict: no line written means every need is met.
  if (!text.empty()) {
    fail(*query, 1002, text);
  } else {
    query->handler(sdk::CallStatus::makeSuccess());
  }
}

}  // namespace

uint32_t deviceProcessorCount() {
  const uint32_t chosen = processorCountOverride.load();
  if (chosen != 0) return chosen;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure; one processor is then assumed.
  return online > 0 ? static_cast<uint32_t>(online) : 1u;
}

// Passing 0 has the same effect as nullopt, since 0 marks the absence of an override.
void setDeviceProcessorCount(std::optional<uint32_t> count) {
  processorCountOverride.store(count.value_or(0));
}

void queryDeviceSupport(DeviceSupportFeatures features,
                        std::function<void(sdk::CallStatus)> handler) {
  auto query = std::make_unique<Query>();
  query->features = features;
  query->handler = std::move(handler);
  if (features.bits == 0) {
    fail(*query,
         1001,
         "Device support query is called with no features set. Returning false as this is an "
         "unexpected parameter value.");
    return;
  }
  // The larger need is tested first, so a mixed set gets it: bits 3 contain 2 and need four cores,
  // not the two of bit 1.
  if (features.has(2) || features.has(4)) {
    query->coresRequired = 4;
  } else if (features.has(1)) {
    query->coresRequired = 2;
  }
  // Bits above 8 do not count here: 16 & 0xF is 0, so that set skips the enumeration.
  const bool checkCamera = (features.bits & 0xF) != 0;
  query->checkSensor = features.has(4);
  query->reportGeo = features.has(8);

  const uint32_t processors = deviceProcessorCount();
  // No return here, so that a missing camera or sensor is still reported along with the shortage.
  if (query->coresRequired > processors) {
    line(query->report, "* This device has " + std::to_string(processors) +
                            " CPU cores. The queried feature set requires " +
                            std::to_string(query->coresRequired) + " CPU cores.");
  }
  if (!checkCamera) {
    // true means only that no camera complaint is due, not that a camera was found.
    finish(query.get(), true);
    return;
  }
  host::AsyncOperation<std::vector<host::CaptureDeviceInfo>> cameras;
  // Covers a failure to start the enumeration; one that ends badly later arrives as a status in
  // the completed handler. Both answer 1003 with the same prefix.
  try {
    cameras = host::CaptureDevices::findAll();
  } catch (const std::exception& failure) {
    fail(*query, 1003, std::string("Unable to query device support: ") + failure.what());
    return;
  }
  // The completed handler owns the query from here; it runs once, here or on the thread that
  // ends the enumeration.
  std::shared_ptr<Query> pending(query.release());
  cameras.setCompleted([pending, cameras](host::AsyncStatus status) {
    if (status != host::AsyncStatus::Completed) {
      // A canceled operation gets a fixed text; the operation's own error is read only for the
      // other unsuccessful statuses.
      const std::string reason = status == host::AsyncStatus::Canceled
                                     ? std::string("the camera enumeration was canceled")
                                     : cameras.error().message;
      fail(*pending, 1003, "Unable to query device support: " + reason);
      return;
    }
    finish(pending.get(), !cameras.getResults().empty());
  });
}

}  // namespace zentavio::platform
