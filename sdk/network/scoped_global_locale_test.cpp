/*
 * Checks that nested guards each restore the locale that was global at their own creation, and
 * that setlocale follows std::locale both ways.
 */
#include "sdk/network/scoped_global_locale.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>
#include <stdexcept>
#include <string>

namespace zentavio::common_code {
namespace {

TEST(ScopedGlobalLocaleTest, SwitchesToClassicAndRestoresTheLocaleCurrentAtItsCreation) {
  std::locale utf8;
  try {
    utf8 = std::locale("C.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "no C.UTF-8 locale";
  }
  const std::locale original = std::locale::global(utf8);
  {
    const ScopedGlobalLocale outer;
    EXPECT_EQ(std::locale().name(), "C");
    EXPECT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
    std::locale::global(utf8);  // changed meanwhile by someone else
    {
      // Saves C.UTF-8, set just above, so its end brings that back although outer is still alive.
      const ScopedGlobalLocale inner;
      EXPECT_EQ(std::locale().name(), "C");
    }
    EXPECT_EQ(std::locale().name(), utf8.name());
  }
  EXPECT_EQ(std::locale().name(), utf8.name());
  EXPECT_EQ(std::string(std::setlocale(LC_ALL, nullptr)), utf8.name());
  // Later tests in this process get the earlier locale back.
  std::locale::global(original);
}

}  // namespace
}  // namespace zentavio::common_code
