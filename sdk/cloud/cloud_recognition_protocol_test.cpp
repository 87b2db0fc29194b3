// The cloud-recognition wire format: addresses, headers, the SDK description, and how each
// answer (friendly or hostile) becomes a result, a fetch, an error or nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/cloud/cloud_recognition_protocol.h"
#include "sdk/cloud/cloud_recognition_regions.h"

namespace zentavio::universal_sdk::cloud_protocol {
namespace {

using common_code::HTTPResponse;
using Kind = RecognitionOutcome::Kind;

constexpr const char* kBase = "https://cloud.zentavio.test:8443";

HTTPResponse answer(int status, const std::shared_ptr<common_code::ResponseBody>& body) {
  HTTPResponse response;
  response.statusCode = status;
  response.body = body ? body : std::make_shared<common_code::ResponseBody>();
  response.bodyKind = response.body->kind;
  return response;
}
HTTPResponse json(int status, const std::string& text) {
  return answer(status, std::make_shared<common_code::JSONResponseBody>(text));
}
HTTPResponse html(int status, const std::string& text) {
  return answer(status, std::make_shared<common_code::TextResponseBody>(text));
}
HTTPResponse binary(int status, const std::string& bytes) {
  return answer(status, std::make_shared<common_code::BinaryResponseBody>(bytes));
}

TEST(CloudRecognitionProtocolTest, AddressesHeadersAndTheSdkDescription) {
  const Addresses addresses = makeAddresses("B", "g1", "c1");
  EXPECT_EQ(addresses.recognition, "B/v4/g/g1/i/c1/recognition?response=v2");
  EXPECT_EQ(addresses.initialization, "B/v4/g/g1/i/c1/initialization?response=v2");
  const Addresses none = makeAddresses("B", "", "c1");
  EXPECT_EQ(none.recognition, "");
  EXPECT_EQ(none.initialization, "");

  const std::string description = sdkDescription("uwp", "10.0", "UWP_NATIVE", "1.2.3");
  EXPECT_EQ(description,
            R"({"device":{"os":{"name":"uwp","version":"10.0"}},"sdk":{"extension":"UWP_NATIVE",)"
            R"("type":"universal","version":"1.2.3"}})");
  const common_code::HeaderMap init = initializationHeaders("tok", description);
  EXPECT_EQ(init.size(), 2u);
  EXPECT_EQ(common_code::headerValue(init, "X-Token"), "tok");
  EXPECT_EQ(common_code::headerValue(init, "X-SDK-VERSION"), description);
  const common_code::HeaderMap recognition = recognitionHeaders("tok", description);
  EXPECT_EQ(recognition.size(), 3u);
  EXPECT_EQ(common_code::headerValue(recognition, "Content-Type"), "image/jpeg");

  EXPECT_EQ(jpegHeightFor(1280, 720), 360);
  EXPECT_EQ(jpegHeightFor(640, 480), 480);
  EXPECT_EQ(jpegHeightFor(0, 480), 0);
}

TEST(CloudRecognitionProtocolTest, ServerSettingsResolveRegionsAddressesAndNothingElse) {
  const std::string europe = cloudRegionBaseAddress(kCloudRegionEurope);
  EXPECT_EQ(europe.rfind("https://", 0), 0u);
  EXPECT_NE(europe.find(".invalid"), std::string::npos);  // never reaches a real host
  struct Case {
    std::string setting;
    std::string expected;
  } cases[] = {
      {kCloudRegionEurope, europe},
      {kCloudRegionAmericas, cloudRegionBaseAddress(kCloudRegionAmericas)},
      {"https://recognition.example.com", "https://recognition.example.com"},
      {"https://127.0.0.1:4443", ""},  // refused by the address check
      {"not an address", ""},
      {"CloudRecognitionServerURL_Asia", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolveCloudServerAddress(c.setting), c.expected) << c.setting;
  }
  setCloudRegionBaseAddress(kCloudRegionAmericas, "https://127.0.0.1:1");
  EXPECT_EQ(resolveCloudServerAddress(kCloudRegionAmericas), "https://127.0.0.1:1");
  setCloudRegionBaseAddress(kCloudRegionAmericas, "https://americas.cloud-recognition.invalid");
}

TEST(CloudRecognitionProtocolTest, InitializationAnswers) {
  struct Case {
    const char* name;
    HTTPResponse response;
    bool initialized;
    std::string message;
  } cases[] = {
      {"200", json(200, "{}"), true, ""},
      {"204", answer(204, nullptr), true, ""},
      {"205", answer(205, nullptr), false,
       "Unable to load target collection with id 'c1'. The server responded with code '205'."},
      {"199", answer(199, nullptr), false,
       "Unable to load target collection with id 'c1'. The server responded with code '199'."},
      {"error body",
       json(400,
            R"({"code":42,"reason":"r","message":"m","cause":[{"item":"i","value":"v"},7],)"
            R"("moreInfo":"M"})"),
       false,
       "CloudTracker could not initialize target collection 'c1'.  --  Underlaying error: 42 - "
       "r. mCauses:  -- cause 0 - i: v -- See M for more information."},
      {"empty error body", json(403, "{}"), false,
       "CloudTracker could not initialize target collection 'c1'.  --  Underlaying error: 0 - . "
       "Causes:  See  for more information."},
      {"causes without fields", json(400, R"({"cause":[{}, {"item":"x"}]})"), false,
       "CloudTracker could not initialize target collection 'c1'.  --  Underlaying error: 0 - . "
       "Causes:  -- cause 0 - missing item: no value -- -- cause 1 - x: no value -- See  for "
       "more information."},
      {"wrong types",
       json(400, R"({"code":"x","reason":[1],"message":{"a":1},"cause":"c","moreInfo":2})"), false,
       "CloudTracker could not initialize target collection 'c1'.  --  Underlaying error: 0 - . "
       "Causes:  See 2 for more information."},
      {"array body", json(500, "[1]"), false,
       "CloudTracker target collection initialization received invalid JSON response. Please "
       "contact Zentavio support for more information."},
      {"unparsable body", json(500, "{"), false,
       "CloudTracker target collection initialization received invalid JSON response. Please "
       "contact Zentavio support for more information."},
      {"deep nesting", json(500, std::string(100000, '[') + std::string(100000, ']')), false,
       "CloudTracker target collection initialization received invalid JSON response. Please "
       "contact Zentavio support for more information."},
      {"html", html(502, "<html>bad gateway</html>"), false, "<html>bad gateway</html>"},
      {"no body", answer(500, nullptr), false,
       "Received unknown server response while initializing the target collection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InitializationOutcome outcome = interpretInitializationAnswer(c.response, "c1");
    EXPECT_EQ(outcome.initialized, c.initialized);
    if (c.initialized) {
      EXPECT_EQ(outcome.error, nullptr);
      continue;
    }
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->getCode(), 1001);
    EXPECT_EQ(outcome.error->getDomain(), "com.zentavio.cloud_recognition_service");
    EXPECT_EQ(outcome.error->getMessage(), c.message);
    EXPECT_EQ(outcome.error->getUnderlyingError(), nullptr);
  }
}

TEST(CloudRecognitionProtocolTest, RecognitionAnswers) {
  const std::string url = std::string(kBase) + "/v4/targets/t";
  const std::string notParsable =
      "Received server response is not parsable. Please contact Zentavio support for more "
      "information.";
  struct Case {
    const char* name;
    HTTPResponse response;
    Kind kind;
    std::string chosenName = "";
    std::string message = "";  // of a failure
    int underlyingCode = 0;
    std::string underlyingMessage = "";
  } cases[] = {
      {"best of equal scores",
       json(200, R"({"targets":[{"name":"a","score":0.5,"url":")" + url +
                     R"("},{"name":"b","score":0.9,"url":")" + url +
                     R"("},{"name":"c","score":0.9,"url":")" + url + R"("}]})"),
       Kind::FetchTarget, "b"},
      {"scores of the wrong type count as 0",
       json(200, R"({"targets":[{"name":"a","score":"9","url":")" + url +
                     R"("},7,{"name":"c","score":0.1,"url":")" + url + R"("}]})"),
       Kind::FetchTarget, "c"},
      {"no targets", json(200, R"({"targets":[]})"), Kind::Nothing},
      {"targets not an array", json(200, R"({"targets":{"a":1}})"), Kind::Nothing},
      {"204", answer(204, nullptr), Kind::NotRecognized},
      {"target data", binary(200, "PNG"), Kind::Recognized},
      {"200 with html", html(200, "<p>"), Kind::Nothing},
      {"202", json(202, R"({"targets":[]})"), Kind::Nothing},
      {"302", answer(302, nullptr), Kind::Nothing},
      {"500 with html", html(500, "<html>oops</html>"), Kind::Nothing},
      {"error object", json(500, R"({"error":"busy"})"), Kind::Failed, "",
       "Internal cloud recognition server error occured", 500, R"({"error":"busy"})"},
      {"error not an object", json(503, "[]"), Kind::Failed, "", notParsable, 503, ""},
      {"deep nesting", json(200, std::string(100000, '[') + std::string(100000, ']')),
       Kind::Failed, "", notParsable, 200, ""},
      {"unparsable", json(200, R"({"targets":[)"), Kind::Failed, "", notParsable, 200, ""},
      {"url elsewhere",
       json(200, R"({"targets":[{"name":"a","url":"https://evil.example.com/x"}]})"),
       Kind::Failed, "", notParsable, 200, ""},
      {"url on another port",
       json(200, R"({"targets":[{"name":"a","url":"https://cloud.zentavio.test:9/x"}]})"),
       Kind::Failed, "", notParsable, 200, ""},
      {"url not over TLS",
       json(200, R"({"targets":[{"name":"a","url":"http://cloud.zentavio.test:8443/x"}]})"),
       Kind::Failed, "", notParsable, 200, ""},
      {"file url", json(200, R"({"targets":[{"name":"a","url":"file:///etc/passwd"}]})"),
       Kind::Failed, "", notParsable, 200, ""},
      {"url with user information",
       json(200,
            R"({"targets":[{"name":"a","url":"https://cloud.zentavio.test:8443@evil.example.com/"}]})"),
       Kind::Failed, "", notParsable, 200, ""},
      {"url of the wrong type", json(200, R"({"targets":[{"name":"a","url":["x"]}]})"),
       Kind::Failed, "", notParsable, 200, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecognitionOutcome outcome = interpretRecognitionAnswer(c.response, kBase);
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.kind == Kind::FetchTarget) {
      EXPECT_EQ(outcome.target["name"].asString(), c.chosenName);
      EXPECT_EQ(outcome.targetUrl, url);
    }
    if (c.kind == Kind::Recognized) {
      EXPECT_EQ(outcome.targetData, "PNG");
    }
    if (c.kind != Kind::Failed) {
      EXPECT_EQ(outcome.error, nullptr);
      continue;
    }
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->getCode(), 1001);
    EXPECT_EQ(outcome.error->getDomain(), "com.zentavio.cloud_recognition_service");
    EXPECT_EQ(outcome.error->getMessage(), c.message);
    const sdk::Error* underlying = outcome.error->getUnderlyingError();
    ASSERT_NE(underlying, nullptr);
    EXPECT_EQ(underlying->getCode(), c.underlyingCode);
    EXPECT_EQ(underlying->getDomain(), "com.zentavio.cloud_recognition_server");
    EXPECT_EQ(underlying->getMessage(), c.underlyingMessage);
  }
}

TEST(CloudRecognitionProtocolTest, TargetFieldsWithTheirDefaultsAndConversions) {
  struct Case {
    const char* target;
    std::string name;
    int rating;
    int physicalHeight;
    std::string metadata;
    std::string experience;
  } cases[] = {
      {R"({"name":"n","rating":"4","physicalHeight":120,"metadata":{"a":1},"experience":[1,"x"]})",
       "n", 4, 120, "{\"a\":1}\n", "[1,\"x\"]\n"},
      {"{}", "", 0, -1, "", ""},
      {R"({"rating":5,"metadata":null})", "", 5, -1, "null\n", ""},
      {R"({"rating":"4.5","physicalHeight":"120"})", "", 0, -1, "", ""},
      {R"({"rating":"99999999999","physicalHeight":1e12})", "", 0, -1, "", ""},
      {R"({"name":{"x":1},"rating":[1]})", "", 0, -1, "", ""},
      {R"({"name":7,"metadata":"line\nbreak"})", "7", 0, -1, "\"line\\nbreak\"\n", ""},
      {"[1,2]", "", 0, -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    common_code::JSONResponseBody body(c.target);
    const RecognizedTarget target = readRecognizedTarget(body.json());
    EXPECT_EQ(target.name, c.name);
    EXPECT_EQ(target.rating, c.rating);
    EXPECT_EQ(target.physicalHeight, c.physicalHeight);
    EXPECT_EQ(target.metadata, c.metadata);
    EXPECT_EQ(target.experience, c.experience);
  }
}

TEST(CloudRecognitionProtocolTest, TransferErrorsKeepTheNetworkErrorBeneath) {
  const sdk::Error network(1002, "com.zentavio.network", "Error executing network session request",
                           std::make_unique<sdk::Error>(28, "com.zentavio.network_implementation",
                                                        "timed out"));
  const std::unique_ptr<sdk::Error> plain = transferError(network);
  EXPECT_EQ(plain->getMessage(), "Error executing network session request");
  ASSERT_NE(plain->getUnderlyingError(), nullptr);
  EXPECT_EQ(plain->getUnderlyingError()->toString(), network.toString());
  const std::unique_ptr<sdk::Error> prefixed = transferError(network, kNoConnectionPrefix);
  EXPECT_EQ(prefixed->getMessage(),
            "Network connection could not be established. Error executing network session "
            "request");
  EXPECT_EQ(missingGroupError()->getMessage(),
            "The GroudID is missing and the request can't be performed");
}

}  // namespace
}  // namespace zentavio::universal_sdk::cloud_protocol
