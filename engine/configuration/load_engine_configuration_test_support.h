/*
 * Feeds configuration text to the loader from memory and keeps one test's overrides out of the
 * next.
 */
#pragma once

// The engine-configuration loader's test fixture: it resets every configuration container
// around each test.

#include <gtest/gtest.h>

#include <json/json.h>
#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/configuration/configuration_test_support.h"
#include "engine/configuration/load_engine_configuration.h"

namespace velmar::load_engine_configuration_test {

using configuration_test::countOverrides;
using configuration_test::ErrorLogCapture;
using configuration_test::forEachEngineSet;
using configuration_test::recordWithFlagsOff;

// Wraps the text in a stream that lives just for this call, so a test can pass a document as a
// literal.
inline zentavio::sdk::CallStatus load(const std::string& text) {
  std::istringstream document(text);
  return loadEngineConfiguration(document);
}

class LoadEngineConfigurationTest : public ::testing::Test {
 protected:
  // Clears overrides left behind by tests that do not use this fixture.
  void SetUp() override { ConfigurationContainer::resetAll(); }
  // Runs even after a failed assertion in the test body.
  void TearDown() override { ConfigurationContainer::resetAll(); }
};

}  // namespace velmar::load_engine_configuration_test
