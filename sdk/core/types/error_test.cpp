/*
 * Tests Error as a value that owns a chain of causes, and CallStatus as a carrier for one.
 * ErrorLines listens to the log while it is in scope, so a test creates it before the errors whose
 * logging it counts. silentChain() supplies causes without adding log lines. The tests then
 * compare logged text, toString() output and pointers to show that only the main constructor logs,
 * that copies are deep, and that very long chains are handled iteratively.
 */
#include "sdk/core/types/error.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/logging/logging.h"
#include "sdk/core/types/call_status.h"

namespace zentavio::sdk {
namespace {

// Collects the ERROR lines logged while it lives (the message part, after "> ").
class ErrorLines {
 public:
  // The listener captures this, so the object must stay at one address until its destructor has
  // run; the mutex member already rules out copying and moving. listenerId_ is declared last,
  // which means the mutex and the vector exist before the first line can arrive.
  ErrorLines()
      : listenerId_(velmar::addLogListener(velmar::LogLevel::Error, [this](const char* line) {
          const std::string text(line);
          // Cuts at the first " > " and skips its three characters, so a later " > " inside the
          // message survives. A line without the separator is kept whole.
          const std::size_t start = text.find(" > ");
          std::lock_guard<std::mutex> lock(mutex_);
          lines_.push_back(start == std::string::npos ? text : text.substr(start + 3));
        })) {}
  // Runs before the members are destroyed, so the listener is removed while the mutex and vector
  // it uses still exist.
  ~ErrorLines() { velmar::removeLogListener(listenerId_); }

  // Returns a copy made under the lock, so the caller can compare it while further lines are being
  // logged.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;  // guards lines_
  std::vector<std::string> lines_;
  int listenerId_;
};

std::unique_ptr<Error> silentChain(int levels) {
  std::unique_ptr<Error> chain;
  // Builds from the innermost error outwards, because each error takes ownership of its cause.
  // With levels = 2, error 2 is made first and error 1 then wraps it, so the returned head has
  // code 1. Zero levels give null.
  for (int level = levels; level >= 1; --level) {
    chain = std::make_unique<Error>(level, "com.zentavio.level" + std::to_string(level),
                                    "level " + std::to_string(level), std::move(chain), true);
  }
  return chain;
}

TEST(ErrorTest, DefaultErrorIsEmpty) {
  ErrorLines log;
  const Error error;
  EXPECT_EQ(error.getCode(), 0);
  EXPECT_TRUE(error.getDomain().empty());
  EXPECT_TRUE(error.getMessage().empty());
  EXPECT_EQ(error.getUnderlyingError(), nullptr);
  EXPECT_EQ(error.toString(), "{code: 0, domain: \"\", message: \"\"}");
  EXPECT_TRUE(log.lines().empty());
}

TEST(ErrorTest, MainConstructorLogsOnceUnlessSilent) {
  struct Case {
    const char* message;
    bool withUnderlying;
    bool silent;
    const char* logged;  // null: nothing logged
  };
  // The percent signs must come out untouched, which holds because the line is logged as an
  // argument and not as the format. Quotes are not escaped in the log, unlike in toString().
  const Case cases[] = {
      {"plain", false, false, "plain (code 1001)"},
      {"100% of %s and %d", false, false, "100% of %s and %d (code 1001)"},
      {"say \"hi\" \\ back", false, false, "say \"hi\" \\ back (code 1001)"},
      {"outer", true, false, "outer (code 1001) (underlying error: level 1 (code 1))"},
      {"quiet", true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorLines log;
    // The chain has three levels, but the logged line names just the first cause, "level 1 (code
    // 1)".
    const Error error(1001, "com.zentavio.service_manager", c.message,
                      c.withUnderlying ? silentChain(3) : nullptr, c.silent);
    const std::vector<std::string> lines = log.lines();
    if (c.logged == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.logged});
    }
    // Copies never log.
    const Error copy(error);
    Error assigned;
    assigned = error;
    EXPECT_EQ(log.lines().size(), lines.size());
  }
}

TEST(ErrorTest, TextFormsQuoteAndShowTheWholeChain) {
  const Error error(7, "com.zentavio.a\"b", "path C:\\x \"y\"", silentChain(2), true);
  EXPECT_EQ(error.formatFields(),
            "code: 7, domain: \"com.zentavio.a\\\"b\", message: \"path C:\\\\x \\\"y\\\"\"");
  // Each level opens its own brace and all of them close at the end: codes 7, 1 and 2 give three
  // closing braces.
  EXPECT_EQ(error.toString(),
            "{" + error.formatFields() +
                ", underlyingError: {code: 1, domain: \"com.zentavio.level1\", message: \"level "
                "1\", underlyingError: {code: 2, domain: \"com.zentavio.level2\", message: \"level "
                "2\"}}}");
}

TEST(ErrorTest, CopiesAreDeepAndIndependent) {
  auto source = std::make_unique<Error>(9, "com.zentavio.top", "top", silentChain(2), true);
  const std::string sourceText = source->toString();

  Error copy(*source);
  EXPECT_EQ(copy.toString(), sourceText);
  ASSERT_NE(copy.getUnderlyingError(), nullptr);
  // Different addresses with equal text show that the cause was duplicated, not shared.
  EXPECT_NE(copy.getUnderlyingError(), source->getUnderlyingError());
  ASSERT_NE(copy.getUnderlyingError()->getUnderlyingError(), nullptr);
  EXPECT_EQ(copy.getUnderlyingError()->getUnderlyingError()->getUnderlyingError(), nullptr);

  // The target starts with a longer chain of four, which the assignment must drop completely,
  // leaving none of its levels behind the new two.
  Error assigned(1, "com.zentavio.old", "old", silentChain(4), true);
  assigned = *source;
  EXPECT_EQ(assigned.toString(), sourceText);

  // Destroying the source leaves the copies intact, and destroying a copy the source.
  { const Error temporary(copy); }
  EXPECT_EQ(copy.toString(), sourceText);
  source.reset();
  EXPECT_EQ(copy.toString(), sourceText);
  EXPECT_EQ(assigned.toString(), sourceText);

  // The reference makes operator= receive its own object. It must return with the chain intact,
  // not release it.
  Error& self = assigned;
  assigned = self;
  EXPECT_EQ(assigned.toString(), sourceText);

  // Moves keep the chain.
  Error moved(std::move(copy));
  EXPECT_EQ(moved.toString(), sourceText);
  Error moveAssigned;
  moveAssigned = std::move(moved);
  EXPECT_EQ(moveAssigned.toString(), sourceText);
}

// Chains are copied and released level by level, so their length is not bounded by the stack.
TEST(ErrorTest, VeryLongChainsCopyAndReleaseWithoutRecursion) {
  std::unique_ptr<Error> chain;
  for (int level = 0; level < 200000; ++level) {
    // Each step moves the previous chain into a new outer error, so nothing is copied while
    // building. Nested destructor calls would need one stack frame or more per level, 200000 deep,
    // when the chain is released.
    chain = std::make_unique<Error>(level, "d", "m", std::move(chain), true);
  }
  Error copy(*chain);
  chain.reset();
  int depth = 0;
  // The count starts at the copy itself, so the total equals the number of errors built, not that
  // number less one.
  for (const Error* level = &copy; level != nullptr; level = level->getUnderlyingError()) ++depth;
  EXPECT_EQ(depth, 200000);
}

TEST(CallStatusTest, SuccessAndFailure) {
  const CallStatus success = CallStatus::makeSuccess();
  EXPECT_EQ(success.success, 1);
  EXPECT_TRUE(success.succeeded());
  EXPECT_EQ(success.error.getCode(), 0);

  ErrorLines log;
  // The Error is created without the silent flag, so it logs once itself; passing it on into the
  // status goes through copies or moves, which add no line.
  const CallStatus failure(0,
                           Error(2, "ConfigurationInterface", "no file version number was given"));
  EXPECT_EQ(failure.success, 0);
  EXPECT_FALSE(failure.succeeded());
  EXPECT_EQ(failure.error.getCode(), 2);
  EXPECT_EQ(failure.error.getMessage(), "no file version number was given");
  EXPECT_EQ(log.lines().size(), 1u);  // logged by the Error, not again by the status
}

}  // namespace
}  // namespace zentavio::sdk
