/*
 * Checks that each getter returns its own constructor argument, that the text is shared and not
 * copied, and that a null string survives the round trip.
 */
#include "api/build_information.h"

#include <gtest/gtest.h>

namespace zentavio::sdk::api {
namespace {

using component::makeObject;
using component::Ref;
using component::S_OK;
using component::String;

TEST(BuildInformationTest, ReadsItsFourStringsBackInOrder) {
  const String json(u"{\n   \"buildConfiguration\" : \"release\"\n}\n");
  Ref<IBuildInformationPublicNonVirtuals> info(makeObject<BuildInformation>(
      String(u"release"), String(u"9-12"), String(u"Thu Dec 17 04:00:00 2026"), json));
  struct Getter {
    HResult (IBuildInformationPublicNonVirtuals::*read)(StringHandle*);
    std::u16string_view expected;
  };
  // The four expected texts all differ, so two getters mixed up with each other would fail here.
  for (const Getter& getter :
       {Getter{&IBuildInformationPublicNonVirtuals::get_BuildConfiguration, u"release"},
        Getter{&IBuildInformationPublicNonVirtuals::get_BuildNumber, u"9-12"},
        Getter{&IBuildInformationPublicNonVirtuals::get_BuildDate, u"Thu Dec 17 04:00:00 2026"},
        Getter{&IBuildInformationPublicNonVirtuals::get_Json, json.view()}}) {
    String value;
    // ASSERT ends the test at the first failed read, so the comparison below never looks at a
    // value that was not delivered.
    ASSERT_EQ((info.get()->*getter.read)(value.put()), S_OK);
    EXPECT_EQ(value.view(), getter.expected);
  }
  // The stored text itself is handed out, not a copy of it.
  String read;
  ASSERT_EQ(info->get_Json(read.put()), S_OK);
  EXPECT_EQ(read.get(), json.get());
}

TEST(BuildInformationTest, NullStringStaysNull) {
  Ref<IBuildInformationPublicNonVirtuals> info(
      makeObject<BuildInformation>(String(u"release"), String(), String(u""), String(u"{}")));
  // Starts with text, so a getter that left the old value in place would fail the null check.
  String number(u"placeholder");
  ASSERT_EQ(info->get_BuildNumber(number.put()), S_OK);
  EXPECT_TRUE(number.isNull());
  String date(u"placeholder");
  ASSERT_EQ(info->get_BuildDate(date.put()), S_OK);
  EXPECT_TRUE(date.isNull());
  String name;
  // BuildInformation declares no override of this method; the answer comes from its base.
  ASSERT_EQ(info->GetRuntimeClassName(name.put()), S_OK);
  EXPECT_EQ(name.view(), u"zentavio.sdk.uwp.BuildInformation");
}

}  // namespace
}  // namespace zentavio::sdk::api
