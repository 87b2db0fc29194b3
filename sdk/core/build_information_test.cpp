#include "sdk/core/build_information.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace zentavio::universal_sdk {
namespace {

// Whether text has the shape of pattern: 'd' a digit, 'D' a digit or a blank, 'A' an upper-case
// letter, 'a' a lower-case one, '#' one or more digits, anything else itself.
bool hasShape(const std::string& text, const std::string& pattern) {
  std::size_t t = 0;
  for (const char p : pattern) {
    if (p == '#') {
      const std::size_t start = t;
      while (t < text.size() && std::isdigit(static_cast<unsigned char>(text[t]))) ++t;
      if (t == start) return false;
      continue;
    }
    if (t >= text.size()) return false;
    const unsigned char c = static_cast<unsigned char>(text[t++]);
    const bool ok = p == 'd'   ? std::isdigit(c) != 0
                    : p == 'D' ? (std::isdigit(c) != 0 || c == ' ')
                    : p == 'A' ? std::isupper(c) != 0
                    : p == 'a' ? std::islower(c) != 0
                               : c == static_cast<unsigned char>(p);
    if (!ok) return false;
  }
  return t == text.size();
}

TEST(BuildInformationTest, JsonHasTheThreeKeysInOrderWithStyledLayout) {
  const BuildInformationInternal record("release", "6632-607", "Tue Jul  5 22:42:13 2022");
  EXPECT_EQ(record.toJson(),
            "{\n"
            "   \"buildConfiguration\" : \"release\",\n"
            "   \"buildDate\" : \"Tue Jul  5 22:42:13 2022\",\n"
            "   \"buildNumber\" : \"6632-607\"\n"
            "}\n");
  EXPECT_EQ(record.getBuildNumber(), "6632-607");
  // Quotes and backslashes are escaped.
  const BuildInformationInternal odd("a\"b", "1-2", "x\\y");
  EXPECT_NE(odd.toJson().find("\"a\\\"b\""), std::string::npos);
}

TEST(BuildInformationTest, TheProcessRecordDescribesThisBuild) {
  const BuildInformationInternal& record = buildInformation();
  EXPECT_EQ(&record, &buildInformation());
  for (const char c : record.getBuildConfiguration()) {
    EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
  }
  EXPECT_TRUE(hasShape(record.getBuildNumber(), "#-#")) << record.getBuildNumber();
  EXPECT_TRUE(hasShape(record.getBuildDate(), "Aaa Aaa Dd dd:dd:dd dddd")) << record.getBuildDate();
  // A one-digit day is blank-padded, as asctime writes it.
  EXPECT_NE(record.getBuildDate()[8], '0');
}

}  // namespace
}  // namespace zentavio::universal_sdk
