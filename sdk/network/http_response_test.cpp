/*
 * Checks the choice of a body by content type, the boundary parameter, lazy JSON parsing,
 * multipart splitting and base64 decoding. Small helpers turn text into shared bytes and back, and
 * multipart() builds a body directly, so its tests can pass a delimiter without going through a
 * header. Tables of labelled cases cover content types, lengths, damaged bodies and base64 texts.
 * Several inputs are very large or cut short, to show that sizes named in a body do not decide how
 * much is read or kept.
 */
#include "sdk/network/http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace zentavio::common_code {
namespace {

std::shared_ptr<std::vector<char>> bytesOf(const std::string& text) {
  return std::make_shared<std::vector<char>>(text.begin(), text.end());
}

std::string textOf(const std::vector<char>& data) { return std::string(data.begin(), data.end()); }

// One content type and the body expected for it. content is not compared for the multipart and
// none kinds, which keep no text of their own.
struct BodyCase {
  const char* label;
  const char* headerName;  // null: no header
  std::string contentType;
  int32_t kind;
  std::string content;  // the text, JSON text or binary data the body keeps
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.label; }

class MakeResponseBodyTest : public ::testing::TestWithParam<BodyCase> {};

// The same bytes go in for each case, so the kind can depend on the header alone. They hold no
// delimiter, which leaves the multipart case without parts.
TEST_P(MakeResponseBodyTest, ChoosesTheKindByContentTypePrefix) {
  const BodyCase& c = GetParam();
  HeaderMap headers;
  // A null name leaves the map empty, which is how the missing header is tested.
  if (c.headerName != nullptr) headers.emplace(c.headerName, c.contentType);
  const auto body = makeResponseBody(headers, bytesOf("<b>body</b>"));
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->kind, c.kind);
  // The reference casts throw std::bad_cast on a wrong type, so a kind that does not fit its class
  // fails the test as well.
  switch (c.kind) {
    case kBodyKindText:
      EXPECT_EQ(dynamic_cast<TextResponseBody&>(*body).text, c.content);
      break;
    case kBodyKindJson:
      EXPECT_EQ(dynamic_cast<JSONResponseBody&>(*body).text, c.content);
      break;
    case kBodyKindBinary:
      EXPECT_EQ(dynamic_cast<BinaryResponseBody&>(*body).data, c.content);
      break;
    case kBodyKindNone:
      // typeid compares the exact dynamic type; a cast to the base would succeed for the derived
      // bodies too.
      EXPECT_EQ(typeid(*body), typeid(ResponseBody));
      break;
    default:
      EXPECT_NE(dynamic_cast<MultipartFormResponseBody*>(body.get()), nullptr);
  }
}

// The names vary in case and are still found, while the value "Application/JSON" is not matched,
// because startsWith compares its characters exactly.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MakeResponseBodyTest,
    ::testing::Values(BodyCase{"JsonWithCharset", "Content-Type", "application/json; charset=utf-8",
                               kBodyKindJson, "<b>body</b>"},
                      BodyCase{"LowerCaseName", "content-type", "application/json", kBodyKindJson,
                               "<b>body</b>"},
                      BodyCase{"Html", "Content-Type", "text/html", kBodyKindText, "<b>body</b>"},
                      BodyCase{"OctetStream", "Content-Type", "application/octet-stream",
                               kBodyKindBinary, "<b>body</b>"},
                      BodyCase{"TextPlain", "Content-Type", "text/plain", kBodyKindNone, ""},
                      BodyCase{"UpperCaseValueIsNotAPrefix", "Content-Type", "Application/JSON",
                               kBodyKindNone, ""},
                      BodyCase{"NoHeader", nullptr, "", kBodyKindNone, ""},
                      BodyCase{"Multipart", "CONTENT-TYPE", "multipart/mixed; boundary=XYZ",
                               kBodyKindMultipart, ""}),
    [](const auto& info) { return std::string(info.param.label); });

// The value is split at its first equals sign, so "a=b" survives whole. Trailing spaces go, quotes
// stay, and the key must be in lower case: "Boundary" gives the empty text.
TEST(ExtractBoundaryTest, TakesTheBoundaryParameterAsGiven) {
  EXPECT_EQ(extractBoundary("multipart/mixed; boundary=XYZ"), "--XYZ");
  EXPECT_EQ(extractBoundary("multipart/mixed;boundary=XYZ  "), "--XYZ");
  EXPECT_EQ(extractBoundary("multipart/mixed; charset=x; boundary=a=b"), "--a=b");
  EXPECT_EQ(extractBoundary("multipart/mixed; boundary=\"XYZ\""), "--\"XYZ\"");
  EXPECT_EQ(extractBoundary("multipart/mixed; Boundary=XYZ"), "");
  EXPECT_EQ(extractBoundary("multipart/mixed"), "");
  EXPECT_EQ(extractBoundary(""), "");
}

TEST(JsonResponseBodyTest, ParsesStrictJsonWithAnObjectOrArrayRoot) {
  for (const std::string text : {"{}", "[1]", "{\"a\": [1, 2, {\"b\": null}]}"}) {
    JSONResponseBody body(text);
    // An empty object is still an object to JsonCpp and not null, so "{}" counts as parsed.
    EXPECT_FALSE(body.json().isNull()) << text;
  }
  // These cover a scalar root, comments on either side, a trailing comma, text after the root and
  // no text at all. Strict mode refuses each of them, which json() shows as null.
  for (const std::string text :
       {"1", "\"text\"", "{} // note", "/* note */ {}", "{\"a\":1,}", "{} {}", ""}) {
    JSONResponseBody body(text);
    EXPECT_TRUE(body.json().isNull()) << text;
  }
}

TEST(JsonResponseBodyTest, TriesAgainOnEveryCallWhileTheValueIsNull) {
  JSONResponseBody body("{\"a\": ");
  EXPECT_TRUE(body.json().isNull());
  // Completes the text to {"a": 1}. The first call left value null, so the next one parses again
  // and finds the member.
  body.text += "1}";
  EXPECT_EQ(body.json()["a"].asInt(), 1);
  // A value that is not null is returned without looking at the text, so changing the text later
  // has no effect.
  body.text = "garbage";  // parsed once, kept
  EXPECT_EQ(body.json()["a"].asInt(), 1);
}

// The 100000 open brackets go past the reader's nesting limit. Its exception is caught inside
// json(), so the caller sees the same null as for a syntax error.
TEST(JsonResponseBodyTest, DeepNestingIsRefusedNotOverflowed) {
  JSONResponseBody body(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_TRUE(body.json().isNull());
}

// The boundary is passed with its leading dashes, as extractBoundary would return it.
MultipartFormResponseBody multipart(const std::string& text,
                                    const std::string& boundary = "--XYZ") {
  return MultipartFormResponseBody(kBodyKindMultipart, bytesOf(text), boundary);
}

// The preamble is skipped while looking for the first delimiter. The two lines of the first JSON
// part are joined without their line feed. A named part does not advance the counter, so the third
// part is unnamed-1 and not unnamed-2.
TEST(MultipartBodyTest, NamesPartsByDescriptionOrCountsTheUnnamed) {
  const auto body = multipart(
      "preamble\n"
      "--XYZ\n"
      "Content-Type: application/json\n"
      "\n"
      "{\"first\":\n"
      "1}\n"
      "--XYZ\n"
      "content-type: application/json\n"
      "content-description: named\n"
      "\n"
      "[2]\n"
      "--XYZ\n"
      "Content-Type: application/json\n"
      "\n"
      "[3]\n"
      "--XYZ--\n");
  ASSERT_EQ(body.parts.size(), 3u);
  EXPECT_EQ(textOf(body.parts.at("unnamed-0").data), "{\"first\":1}");
  EXPECT_EQ(textOf(body.parts.at("named").data), "[2]");
  EXPECT_EQ(textOf(body.parts.at("unnamed-1").data), "[3]");
  EXPECT_EQ(headerValue(body.parts.at("named").headers, "Content-Description"), "named");
}

// The second part is read to its end before its name turns out to be taken, so the reader still
// reaches the closing delimiter and the first data stays.
TEST(MultipartBodyTest, ASecondPartWithATakenNameIsDropped) {
  const auto body = multipart(
      "--XYZ\n"
      "Content-Type: application/json\n"
      "Content-Description: answer\n"
      "\n"
      "[1]\n"
      "--XYZ\n"
      "Content-Type: application/json\n"
      "Content-Description: answer\n"
      "\n"
      "[2]\n"
      "--XYZ--\n");
  ASSERT_EQ(body.parts.size(), 1u);
  EXPECT_EQ(textOf(body.parts.at("answer").data), "[1]");
}

// Content-Length counts encoded bytes. For the wrapped part the ten bytes are TW, CR, LF, FuTW,
// CR, LF, so six characters are decoded: TWFu gives "Man" and TW gives "M" with four bits left
// over. The rest, "E=", is skipped on the way to the delimiter.
TEST(MultipartBodyTest, OctetStreamPartsDecodeTheirContentLengthOfBase64) {
  const auto body = multipart(
      "--XYZ\n"
      "Content-Type: application/octet-stream\n"
      "Content-Description: target\n"
      "Content-Length: 4\n"
      "\n"
      "TWFu\n"
      "--XYZ\n"
      "Content-Type: application/octet-stream\n"
      "Content-Description: wrapped\n"
      "Content-Length: 10\n"
      "\n"
      "TW\r\nFuTW\r\nE=\n"
      "--XYZ--\n");
  EXPECT_EQ(textOf(body.parts.at("target").data), "Man");
  // Ten bytes reach into the line breaks; characters outside the alphabet give no bits.
  EXPECT_EQ(textOf(body.parts.at("wrapped").data), "ManM");
}

// length is put into the header as text, so values that are not numbers can be tried too.
struct LengthCase {
  const char* label;
  std::string length;
  std::string data;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.label; }

std::string repeated(const std::string& text, int count) {
  std::string result;
  for (int i = 0; i < count; ++i) result += text;
  return result;
}

class MultipartLengthTest : public ::testing::TestWithParam<LengthCase> {};

// A hostile length reads at most what is left of the body (here 50 groups of "TWFu", the line
// feed and the closing line, whose "XYZ" gives two more bytes); a length that is not a
// positive number reads nothing.
TEST_P(MultipartLengthTest, ReadsAtMostTheRemainingBytes) {
  const LengthCase& c = GetParam();
  // Without a description the part is named unnamed-0. The 50 groups are 200 characters, which
  // decode to 150 bytes.
  const auto body =
      multipart("--XYZ\nContent-Type: application/octet-stream\nContent-Length: " + c.length +
                "\n\n" + repeated("TWFu", 50) + "\n--XYZ--\n");
  ASSERT_EQ(body.parts.count("unnamed-0"), 1u);
  const std::vector<char>& data = body.parts.at("unnamed-0").data;
  EXPECT_EQ(textOf(data), c.data);
  // Decoding only shrinks the vector and so keeps its capacity, which therefore shows how much was
  // allocated for the encoded bytes. A buffer sized by the header would exceed this bound.
  EXPECT_LE(data.capacity(), 4096u);
}

// The bytes 5d and 86 come from the closing line: X, Y and Z are 23, 24 and 25, together 18 bits,
// which make two bytes and leave two bits. Eight takes two groups and skips the rest up to the
// delimiter. A blank length has no leading digit and counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Lengths, MultipartLengthTest,
    ::testing::Values(LengthCase{"Huge", "9999999999", repeated("Man", 50) + "\x5d\x86"},
                      LengthCase{"BeyondSixtyFourBits", "99999999999999999999999",
                                 repeated("Man", 50) + "\x5d\x86"},
                      LengthCase{"Negative", "-5", ""}, LengthCase{"NotANumber", "four", ""},
                      LengthCase{"Empty", "", ""}, LengthCase{"Eight", "8", "ManMan"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MultipartBodyTest, OtherTypesHoldNoDataAndTheirLinesBecomeHeaders) {
  const auto body = multipart(
      "--XYZ\n"
      "Content-Type: text/plain\n"
      "\n"
      "Content-Description: body-line\n"
      "\n"
      "--XYZ--\n");
  // The text part ends at its blank line; its body line is read as the next part's header.
  // The closing delimiter, where headers are expected, makes no part.
  ASSERT_EQ(body.parts.size(), 2u);
  // readPart has no branch for text/plain, so it returns at once with the headers and no data.
  EXPECT_TRUE(body.parts.at("unnamed-0").data.empty());
  EXPECT_EQ(body.parts.count("body-line"), 1u);
  EXPECT_TRUE(body.error.empty());
}

// Stands beside the overload with an int count: literals such as 800000 pick that one, while
// expressions with kMaxParts are std::size_t and pick this one. Reserving first avoids regrowing
// the large texts.
std::string repeated(const std::string& piece, std::size_t count) {
  std::string text;
  text.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

// parts is 0 in the damaged cases, since crossing the limit clears what was read before.
struct DamagedMultipartCase {
  const char* label;
  std::string text;
  std::size_t parts;  // read when the body is sound
  bool damaged;
};
void PrintTo(const DamagedMultipartCase& c, std::ostream* out) { *out << c.label; }

class DamagedMultipartTest : public ::testing::TestWithParam<DamagedMultipartCase> {};

// Hostile bodies of a few MB are answered with an error, never with millions of parts.
TEST_P(DamagedMultipartTest, BlankBlocksMakeNoPartAndThePartCountIsBounded) {
  const DamagedMultipartCase& c = GetParam();
  HeaderMap headers;
  headers.emplace("Content-Type", "multipart/mixed; boundary=XYZ");
  // Goes through makeResponseBody, so the boundary is taken from the header as for a real
  // response.
  const auto body = makeResponseBody(headers, bytesOf(c.text));
  const auto& multipartBody = dynamic_cast<MultipartFormResponseBody&>(*body);
  EXPECT_EQ(multipartBody.parts.size(), c.parts);
  EXPECT_EQ(!multipartBody.error.empty(), c.damaged) << multipartBody.error;
  // responseBodyError has to pass on the body's own message, including the empty one of a sound
  // body.
  EXPECT_EQ(responseBodyError(*body), multipartBody.error);
}

// Opens a part and ends its headers. A text part reads no data, so the next copy's delimiter
// arrives where headers are expected and only clears them; n copies therefore make n parts.
const std::string kTextPart = "--XYZ\nContent-Type: text/plain\n\n";

// In the first cases header blocks end empty or are cleared by the next delimiter, so no part is
// stored although a delimiter was found, which sets the error. The limit is met exactly with 256
// parts; the 257th header block clears them. ManyPartsOfLittle has 262144 blocks, but reading
// stops at that same point.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DamagedMultipartTest,
    ::testing::Values(
        DamagedMultipartCase{"LineFeedsAfterADelimiter", "--XYZ\n" + std::string(4 << 20, '\n'),
                             0, true},
        DamagedMultipartCase{"OnlyDelimiters", repeated("--XYZ\n", 800000), 0, true},
        DamagedMultipartCase{"OnlyDelimitersWithCarriageReturns", repeated("--XYZ\r\n", 700000),
                             0, true},
        DamagedMultipartCase{"EmptyBetweenOpeningAndClosing", "--XYZ\n--XYZ--\n", 0, true},
        DamagedMultipartCase{"BlankLinesBetweenParts",
                             "--XYZ\n\n\nContent-Type: application/json\n\n[1]\n--XYZ\n\n"
                             "Content-Type: application/json\n\n[2]\n--XYZ--\n",
                             2, false},
        DamagedMultipartCase{"AtThePartLimit",
                             repeated(kTextPart, MultipartFormResponseBody::kMaxParts), 256,
                             false},
        DamagedMultipartCase{"PastThePartLimit",
                             repeated(kTextPart, MultipartFormResponseBody::kMaxParts + 1), 0,
                             true},
        DamagedMultipartCase{"ManyPartsOfLittle", repeated("--XYZ\nA: b\n\n", 1 << 18), 0, true},
        // No delimiter at all: nothing to read, and nothing claimed.
        DamagedMultipartCase{"NoDelimiter", std::string(4 << 20, '\n'), 0, false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(MultipartBodyTest, WithoutAMatchingBoundaryThereAreNoParts) {
  const std::string text = "--XYZ\nContent-Type: application/json\n\n[1]\n--XYZ--\n";
  // The quoted delimiter begins no line of the text, so the search runs to the end of the body and
  // the constructor returns before reading headers.
  EXPECT_TRUE(multipart(text, "--\"XYZ\"").parts.empty());
  EXPECT_TRUE(multipart("").parts.empty());
  // Through makeResponseBody: a quoted boundary keeps its quotes and matches nothing.
  HeaderMap headers;
  headers.emplace("Content-Type", "multipart/mixed; boundary=\"XYZ\"");
  const auto body = makeResponseBody(headers, bytesOf(text));
  EXPECT_TRUE(dynamic_cast<MultipartFormResponseBody&>(*body).parts.empty());
}

// The cuts fall inside delimiters, headers, base64 and JSON in turn, so each reading step meets an
// early end of the body.
TEST(MultipartBodyTest, CutAnywhereNeverReadsPastTheBody) {
  const std::string text =
      "--XYZ\n"
      "Content-Type: application/octet-stream\n"
      "Content-Length: 8\n"
      "\n"
      "TWFuTWFu\n"
      "--XYZ\n"
      "Content-Type: application/json\n"
      "Content-Description: json\n"
      "\n"
      "[1]\n"
      "--XYZ--\n";
  // Both ends are included: length 0 is the empty body, and the last round is the whole text.
  for (std::size_t length = 0; length <= text.size(); ++length) {
    // An exactly sized buffer: ASan reports any read past it.
    const auto body = multipart(text.substr(0, length));
    // A cut may still leave a part with fewer headers or less data, so an upper bound is checked
    // and not an exact count.
    EXPECT_LE(body.parts.size(), 2u);
  }
}

struct Base64Case {
  const char* label;
  std::string encoded;
  std::string decoded;
};

void PrintTo(const Base64Case& c, std::ostream* out) { *out << c.label; }

class DecodeBase64Test : public ::testing::TestWithParam<Base64Case> {};

// The result is compared by length as well as content, so bytes left over from the longer input
// would fail the test.
TEST_P(DecodeBase64Test, DecodesInPlace) {
  const Base64Case& c = GetParam();
  std::vector<char> data(c.encoded.begin(), c.encoded.end());
  decodeBase64InPlace(data);
  EXPECT_EQ(textOf(data), c.decoded);
}

// With or without padding, "TWE" holds 18 bits: two bytes and two bits that are dropped. In
// Symbols, + is 62 and / is 63, so the four characters give the bits 11111011 11111111 10111111.
// LoneCharacter ends with six bits, too few for a byte.
INSTANTIATE_TEST_SUITE_P(
    Texts, DecodeBase64Test,
    ::testing::Values(Base64Case{"Full", "TWFu", "Man"}, Base64Case{"OnePad", "TWE=", "Ma"},
                      Base64Case{"TwoPad", "TQ==", "M"}, Base64Case{"Unpadded", "TWE", "Ma"},
                      Base64Case{"LineBreak", "TW\r\nFu", "Man"},
                      Base64Case{"Symbols", "+/+/", "\xfb\xff\xbf"},
                      Base64Case{"LoneCharacter", "TWFuT", "Man"}, Base64Case{"Empty", "", ""},
                      Base64Case{"NothingInAlphabet", "\n\r=*", ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace zentavio::common_code
