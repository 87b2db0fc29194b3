/*
 * Checks the public error object against the core error it was made from: its fields, its
 * descriptions, the walk down the chain, silence in the log and text conversion. Core errors are
 * built directly, wrapped by makeError and read back through the interface. The text helper covers
 * the getters that return strings.
 */
#include "api/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/logging/logging.h"

namespace zentavio::sdk::api {
namespace {

using component::Ref;
using component::S_OK;
using component::String;
using component::toStdString;

// Takes the getter as a member pointer, so one helper serves every string property. The call still
// dispatches virtually, and a failing result goes to check before the value is converted.
std::string text(IErrorPublicNonVirtuals* error,
                 HResult (IErrorPublicNonVirtuals::*getter)(StringHandle*)) {
  String value;
  component::check((error->*getter)(value.put()));
  return toStdString(value);
}

// A core error built without its log line; copies never log.
sdk::Error coreError(int32_t code, const std::string& domain, const std::string& message,
                     std::unique_ptr<sdk::Error> underlying = nullptr) {
  return sdk::Error(code, domain, message, std::move(underlying), true);
}

TEST(ErrorTest, FieldsDescriptionQuotesDomainAndMessage) {
  Ref<IErrorPublicNonVirtuals> error =
      makeError(coreError(1001, "com.zentavio.cloud_recognition_service", "x"));
  EXPECT_EQ(text(error.get(), &IErrorPublicNonVirtuals::get_FieldsDescription),
            "code: 1001, domain: \"com.zentavio.cloud_recognition_service\", message: \"x\"");
  EXPECT_EQ(text(error.get(), &IErrorPublicNonVirtuals::get_Description),
            "{code: 1001, domain: \"com.zentavio.cloud_recognition_service\", message: \"x\"}");
  int32_t code = 0;
  ASSERT_EQ(error->get_Code(&code), S_OK);
  EXPECT_EQ(code, 1001);
  String name;
  ASSERT_EQ(error->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.view(), u"zentavio.sdk.uwp.Error");
}

// The expected text comes from the core error itself, so this pins that the wrapper passes it on
// unchanged, not how it is formatted. Quotes, a backslash and a non-ASCII letter are there because
// escaping or conversion would alter them first.
TEST(ErrorTest, ChainDescriptionsAreTheCoresOwn) {
  const sdk::Error core =
      coreError(1002, "com.zentavio.network", "say \"hi\"",
                std::make_unique<sdk::Error>(7, "com.zentavio.network_implementation",
                                             "back\\slash \xC3\xA9", nullptr, true));
  Ref<IErrorPublicNonVirtuals> error = makeError(core);
  EXPECT_EQ(text(error.get(), &IErrorPublicNonVirtuals::get_FieldsDescription),
            core.formatFields());
  EXPECT_EQ(text(error.get(), &IErrorPublicNonVirtuals::get_Description), core.toString());
}

TEST(ErrorTest, UnderlyingErrorIsANewSnapshotAtEveryRead) {
  Ref<IErrorPublicNonVirtuals> single = makeError(coreError(1, "d", "m"));
  Ref<IErrorPublicNonVirtuals> none;
  ASSERT_EQ(single->get_UnderlyingError(none.put()), S_OK);
  EXPECT_FALSE(none);

  // Built from the bottom up, because each error takes ownership of the one beneath it.
  auto bottom = std::make_unique<sdk::Error>(3, "bottom", "third", nullptr, true);
  auto middle = std::make_unique<sdk::Error>(2, "middle", "second", std::move(bottom), true);
  Ref<IErrorPublicNonVirtuals> top = makeError(coreError(1, "top", "first", std::move(middle)));

  Ref<IErrorPublicNonVirtuals> first, second;
  ASSERT_EQ(top->get_UnderlyingError(first.put()), S_OK);
  ASSERT_EQ(top->get_UnderlyingError(second.put()), S_OK);
  ASSERT_TRUE(first);
  // Both reads describe the same core error, yet they must be distinct objects; callers cannot
  // compare pointers to recognise an error.
  EXPECT_NE(first, second);

  struct Level {
    int32_t code;
    const char* domain;
    const char* message;
  };
  const std::vector<Level> expected{
      {1, "top", "first"}, {2, "middle", "second"}, {3, "bottom", "third"}};
  // Each pass compares one level and then steps to the error beneath. After the third pass level
  // must be null, which shows that the chain has three levels and no more.
  Ref<IErrorPublicNonVirtuals> level = top;
  for (const Level& want : expected) {
    ASSERT_TRUE(level);
    int32_t code = 0;
    ASSERT_EQ(level->get_Code(&code), S_OK);
    EXPECT_EQ(code, want.code);
    EXPECT_EQ(text(level.get(), &IErrorPublicNonVirtuals::get_Domain), want.domain);
    EXPECT_EQ(text(level.get(), &IErrorPublicNonVirtuals::get_Message), want.message);
    Ref<IErrorPublicNonVirtuals> next;
    ASSERT_EQ(level->get_UnderlyingError(next.put()), S_OK);
    level = next;
  }
  EXPECT_FALSE(level);
}

TEST(ErrorTest, BuildingAndReadingWritesNoLogLine) {
  const sdk::Error core = coreError(
      3002, "com.zentavio.resource_manager", "load failed",
      std::make_unique<sdk::Error>(1002, "com.zentavio.network", "timeout", nullptr, true));
  // The core error is created before the listener is added, so the captured lines can only come
  // from wrapping, reading and releasing.
  std::vector<std::string> lines;
  const int listener =
      velmar::addLogListener(velmar::LogLevel::Debug | velmar::LogLevel::Info |
                                 velmar::LogLevel::Warning | velmar::LogLevel::Error,
                             [&lines](const char* line) { lines.emplace_back(line); });
  {
    // The inner scope releases both wrappers while the listener is still active, so a line written
    // on destruction would be caught too.
    Ref<IErrorPublicNonVirtuals> error = makeError(core);
    Ref<IErrorPublicNonVirtuals> underlying;
    ASSERT_EQ(error->get_UnderlyingError(underlying.put()), S_OK);
    text(error.get(), &IErrorPublicNonVirtuals::get_Description);
  }
  velmar::removeLogListener(listener);
  // The streamed part is evaluated only on failure, when there is a first line to show.
  EXPECT_TRUE(lines.empty()) << lines.front();
}

TEST(ErrorTest, NonAsciiMessageReachesTheApplicationIntact) {
  Ref<IErrorPublicNonVirtuals> error = makeError(coreError(1, "d", "Caf\xC3\xA9"));
  String message;
  ASSERT_EQ(error->get_Message(message.put()), S_OK);
  // Two UTF-8 bytes, C3 A9, become the single UTF-16 unit 00E9.
  EXPECT_EQ(message.view(), u"Caf\u00e9");
  Ref<IErrorPublicNonVirtuals> empty = makeError(sdk::Error());
  String domain;
  ASSERT_EQ(empty->get_Domain(domain.put()), S_OK);
  // A default core error's domain arrives as a null string handle, with S_OK, so callers must
  // accept null as empty text.
  EXPECT_TRUE(domain.isNull());
}

}  // namespace
}  // namespace zentavio::sdk::api
