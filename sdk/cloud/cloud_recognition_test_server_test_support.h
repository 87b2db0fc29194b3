/*
 * Answers a cloud client's requests from real image recognition over a small set of targets. The
 * constructor loads each target's image into a dataset held by the manager and registers one
 * responder per kind of request. A recognition request goes through the token check, decoding and
 * the recogniser; the names that come out pick the entries of the JSON answer, and each entry's
 * url leads back to the fetch responder. The target name is the key that joins datasets, answers
 * and fetches.
 */
#pragma once

// A local cloud-recognition server for tests: HTTPS on 127.0.0.1 with the test certificate
// authority, speaking the client's three requests. Recognition decodes the uploaded JPEG and
// runs the engine's own recogniser over the target images it was given; a recognised target
// comes back with its name, score, "url" (on this server) and data, the target fetch with the
// target's image bytes.

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/image/image_library_bridge.h"
#include "engine/foundation/image/layer.h"
#include "engine/recognition/recognition_test_support.h"
#include "engine/recognition/recognizer_service.h"
#include "engine/recognition/resource_loader.h"
#include "engine/recognition/target_classification.h"
#include "sdk/network/test_https_server_test_support.h"

namespace zentavio::universal_sdk::cloud_testing {

// One target of the server's collection.
struct CloudTarget {
  // Goes into the fetch URL unescaped and is compared exactly with the recogniser's names, so it
  // must be usable in a path as it stands. With duplicate names, a fetch returns the first one's
  // image.
  std::string name;
  std::string imageBytes;  // a PNG or JPEG file's bytes
  Json::Value metadata;    // omitted when null
  int physicalHeight = -1;  // omitted when negative
  std::string rating = "3";
};

// A file that cannot be opened gives an empty string, with no error.
inline std::string readFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class CloudRecognitionTestServer {
 public:
  static constexpr const char* kToken = "test-token";

  // The ids become part of the paths: with the defaults, initialization is served at
  // /v4/g/g1/i/c1/initialization, so the client must be given the same group and collection.
  CloudRecognitionTestServer(const common_code::testing::TestCertificates::Pair& certificate,
                             std::vector<CloudTarget> targets, std::string group = "g1",
                             std::string collection = "c1")
      : server_(certificate),
        targets_(std::move(targets)),
        prefix_("/v4/g/" + group + "/i/" + collection + "/"),
        manager_(std::make_shared<velmar::recognition_test::FakeMapManager>()) {
    int id = 1;
    for (const CloudTarget& target : targets_) {
      std::istringstream stream(target.imageBytes);
      velmar::TargetImageSource source;
      source.stream = &stream;
      source.name = target.name;
      source.physicalHeight = target.physicalHeight;
      std::shared_ptr<velmar::DatasetBase> dataset;
      // An image that fails to load takes no id: if the second of three fails, the map holds ids 1
      // and 2, while the failed target's bytes can still be fetched.
      if (velmar::DovrelIrResourceLoader::loadClassificationFromImage(source, dataset)) {
        manager_->active[id++] = dataset;
      }
    }
    server_.setResponder(prefix_ + "initialization", [this](const auto& request) {
      return authorised(request) ? common_code::testing::TestResponse{200, "", ""}
                                 : unauthorised();
    });
    server_.setResponder(prefix_ + "recognition",
                         [this](const auto& request) { return recognise(request); });
    server_.setResponder("/v4/targets/", [this](const auto& request) { return fetch(request); });
  }

  // The responders use the members below: the server stops first.
  ~CloudRecognitionTestServer() { server_.stop(); }
  CloudRecognitionTestServer(const CloudRecognitionTestServer&) = delete;
  CloudRecognitionTestServer& operator=(const CloudRecognitionTestServer&) = delete;

  common_code::testing::TestHttpsServer& http() { return server_; }
  std::string baseAddress() const { return server_.url(""); }
  int loadedTargets() const { return static_cast<int>(manager_->active.size()); }

 private:
  // The first line whose name matches exactly, case included, gives the value without its leading
  // blanks. In "X-Token: abc" the colon is at index 7, the search starts at 8 and the value at 9.
  // A missing or blank header gives an empty string.
  static std::string header(const common_code::testing::RecordedRequest& request,
                            const std::string& name) {
    for (const std::string& line : request.headerLines) {
      if (line.size() > name.size() + 1 && line.compare(0, name.size(), name) == 0 &&
          line[name.size()] == ':') {
        const std::size_t begin = line.find_first_not_of(' ', name.size() + 1);
        return begin == std::string::npos ? std::string() : line.substr(begin);
      }
    }
    return {};
  }
  static bool authorised(const common_code::testing::RecordedRequest& request) {
    return header(request, "X-Token") == kToken;
  }
  static common_code::testing::TestResponse unauthorised() {
    return {401, "Content-Type: application/json\r\n",
            R"({"code":401,"reason":"Unauthorized","message":"bad token"})"};
  }

  // Two recogniser passes over the decoded upload: the names of the targets found.
  std::vector<std::string> recognisedNames(const std::string& jpeg) {
    velmar::Layer<unsigned char> grey;
    // An upload that does not decode yields no names and so ends in the same 204 as a picture
    // without a known target.
    if (!velmar::decodeImage(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(),
                             grey, true) ||
        grey.width <= 0) {
      return {};
    }
    // Decoding above uses only locals; the recognisers below share manager_, hence the lock from
    // here on.
    std::lock_guard lock(mutex_);
    auto recognizer = std::make_shared<velmar::RecognizerService>(manager_);
    std::vector<std::string> names;
    recognizer->onRecognized2D = [&](const velmar::RecognizerService::DatasetRef&,
                                     const TooN::SE3<float>&, const velmar::Model2d& model) {
      // Both passes can append the same name; the caller only tests whether a name is present, so
      // repeats do not matter.
      names.push_back(model->info.name);
    };
    const sdk::CameraFrameMetadata metadata(60.0f, {grey.width, grey.height},
                                            sdk::CameraPosition::Back, 2, 0);
    sdk::CameraFrame frame(1, 0, metadata,
                           {sdk::CameraFramePlane(grey.data, grey.width * grey.height, 1, -1)});
    sdk::ManagedCameraFrame managed(frame);
    managed.retainData();
    recognizer->setCameraFrame(managed);
    // The names are returned right after this loop, so each pass must have reported its finds
    // before queueRecognition returns.
    for (int pass = 0; pass < 2; ++pass) {
      velmar::RecognizerService::queueRecognition(recognizer, true);
    }
    return names;
  }

  common_code::testing::TestResponse recognise(const common_code::testing::RecordedRequest& request) {
    if (!authorised(request)) return unauthorised();
    const std::vector<std::string> names = recognisedNames(request.body);
    Json::Value answer(Json::objectValue);
    answer["targets"] = Json::Value(Json::arrayValue);
    // The answer follows the order of targets_, not the order of recognition, and each entry has
    // the same score, so a client cannot rank entries by it.
    for (const CloudTarget& target : targets_) {
      if (std::find(names.begin(), names.end(), target.name) == names.end()) continue;
      Json::Value entry(Json::objectValue);
      entry["name"] = target.name;
      entry["score"] = 0.9;
      entry["url"] = server_.url("/v4/targets/" + target.name);
      entry["rating"] = target.rating;
      if (target.physicalHeight >= 0) entry["physicalHeight"] = target.physicalHeight;
      if (!target.metadata.isNull()) entry["metadata"] = target.metadata;
      answer["targets"].append(entry);
    }
    if (answer["targets"].empty()) return {204, "", ""};
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return {200, "Content-Type: application/json\r\n", Json::writeString(builder, answer)};
  }

  common_code::testing::TestResponse fetch(const common_code::testing::RecordedRequest& request) {
    if (!authorised(request)) return unauthorised();
    // What follows the prefix is the whole name, so a query string would become part of it and
    // lead to the 404.
    const std::string name = request.target.substr(std::string("/v4/targets/").size());
    for (const CloudTarget& target : targets_) {
      if (target.name == name) {
        return {200, "Content-Type: application/octet-stream\r\n", target.imageBytes};
      }
    }
    return {404, "", ""};
  }

  // Declared first and therefore destroyed last, after the members its responders use; this is why
  // the destructor stops it explicitly.
  common_code::testing::TestHttpsServer server_;
  std::vector<CloudTarget> targets_;
  std::string prefix_;
  std::mutex mutex_;  // one recognition at a time
  std::shared_ptr<velmar::recognition_test::FakeMapManager> manager_;
};

}  // namespace zentavio::universal_sdk::cloud_testing
