/*
 * Collects four alignment samples, turns them into view and projection matrices for both eyes, and
 * keeps the result in a JSON file. For each slot the calls run beginSample, setSampleMatrix,
 * addSample; calibrate then solves both eyes and save writes the outcome. load fills the same
 * matrices from a file and also gives save its path, so it is needed before save even when no file
 * exists yet. calibrated_ tells whether the matrices are current: load and beginSample clear it
 * without wiping the eye matrices.
 */
#include "sdk/core/calibration_manager_internal.h"

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/file_system.h"

namespace zentavio::universal_sdk {

namespace {

constexpr const char* kLeftKey = "left";
constexpr const char* kLeftProjectionKey = "leftProj";
constexpr const char* kRightKey = "right";
constexpr const char* kRightProjectionKey = "rightProj";
constexpr const char* kSizeKey = "size";

sdk::CallStatus failure(int code, const std::string& message, bool silent = false) {
  return sdk::CallStatus(
      0, sdk::Error(code, CalibrationManagerInternal::kErrorDomain, message, nullptr, silent));
}

// The eye's projection squeezed into its half of the normalised image: T(shift) S(0.5, 1, 1)
// P Rx(180).
sdk::Matrix4 eyeProjection(const sdk::Matrix4& projection, float shift) {
  sdk::Matrix4 translation;
  translation.translate(shift, 0.0f, 0.0f);
  sdk::Matrix4 squeeze;
  squeeze.scale(0.5f, 1.0f, 1.0f);
  sdk::Matrix4 flip;
  flip.rotateX(180.0f);
  // The rightmost factor acts first: a point is flipped about x, projected, halved in width and
  // then shifted. After the division by w, x from -1 to 1 lands in -1 to 0 for a shift of -0.5 and
  // in 0 to 1 for 0.5.
  return translation.multiply(squeeze).multiply(projection).multiply(flip);
}

// Scales x before the projection, which doubles its first column. Both load and calibrate derive
// the mono projection here, so it is not stored in the file.
sdk::Matrix4 monoProjectionOf(const sdk::Matrix4& rightProjection) {
  sdk::Matrix4 widen;
  widen.scale(2.0f, 1.0f, 1.0f);
  return rightProjection.multiply(widen);
}

Json::Value rowMajorArray(const sdk::Matrix4& matrix) {
  Json::Value array(Json::arrayValue);
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      array.append(static_cast<double>(matrix.at(row, column)));
    }
  }
  return array;
}

// A present member must be an array of numbers; missing elements (and a missing member) read
// as 0. False names the damage.
bool readRowMajor(const Json::Value& root, const char* key, sdk::Matrix4& matrix,
                  std::string& damage) {
  const Json::Value& member = root[key];
  if (!member.isNull() && !member.isArray()) {
    damage = std::string("\"") + key + "\" is not an array";
    return false;
  }
  for (Json::ArrayIndex index = 0; index < 16; ++index) {
    const Json::Value element = member.isArray() ? member.get(index, Json::Value()) : Json::Value();
    // Null converts to 0, which is how a gap or an absent member passes, while a string, array or
    // object is refused. Elements past the sixteenth are not looked at.
    if (!element.isConvertibleTo(Json::realValue)) {
      damage =
          std::string("element ") + std::to_string(index) + " of \"" + key + "\" is not a number";
      return false;
    }
    // Index 6 goes to row 1, column 2. Elements before a damaged one are already written when the
    // damage is found, so callers pass a scratch matrix.
    matrix.at(static_cast<int>(index / 4), static_cast<int>(index % 4)) = element.asFloat();
  }
  return true;
}

}  // namespace

CalibrationManagerInternal::CalibrationManagerInternal() = default;
CalibrationManagerInternal::~CalibrationManagerInternal() = default;

void CalibrationManagerInternal::setSurfaceSize(int width, int height) {
  surfaceWidth_.store(width);
  surfaceHeight_.store(height);
}

sdk::CallStatus CalibrationManagerInternal::load(const std::string& path) {
  calibrationFile_ = path;
  calibrated_ = false;
  const int status = common_code::pathStatus(path);
  if (status == 2) return failure(kNoFile, "There is no calibration file at " + path, true);
  if (status == 0) return failure(kNoFile, "The calibration file " + path + " is a directory");

  std::ifstream file(path, std::ios::binary);
  if (!file) return failure(kNoFile, "The calibration file " + path + " cannot be read");
  std::string text;
  // One byte beyond the limit tells a full file from an oversized one: 65536 bytes pass, while a
  // longer file fills all 65537 and is refused without reading the rest.
  text.resize(static_cast<std::size_t>(kMaxFileBytes) + 1);
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer ends the read with eof and fail set, which is the normal case,
  // so only bad counts as an error and gcount gives the real length.
  if (file.bad()) return failure(kNoFile, "The calibration file " + path + " cannot be read");
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (static_cast<long>(text.size()) > kMaxFileBytes) {
    return failure(kDamagedFile, "The calibration file " + path + " is larger than " +
                                     std::to_string(kMaxFileBytes) + " bytes");
  }

  Json::Value root;
  std::string errors;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) {
    return failure(kDamagedFile, "The calibration file " + path + " is damaged: " + errors);
  }
  // isObject is tested first because jsoncpp allows isMember only on an object or null. One known
  // key is enough: a file holding just a size of 7 loads, with the four eye matrices all zeros.
  if (!root.isObject() ||
      !(root.isMember(kLeftKey) || root.isMember(kLeftProjectionKey) || root.isMember(kRightKey) ||
        root.isMember(kRightProjectionKey) || root.isMember(kSizeKey))) {
    return failure(kForeignFile, "The file " + path + " does not hold a display calibration");
  }

  // Read into copies: a damaged member leaves every matrix as it was.
  sdk::Matrix4 leftView;
  sdk::Matrix4 rightView;
  sdk::Matrix4 leftProjection;
  sdk::Matrix4 rightProjection;
  std::string damage;
  const Json::Value& size = root[kSizeKey];
  // A missing size is null and reads as 0, not as the -1 that beginSample sets.
  if (!size.isConvertibleTo(Json::realValue)) damage = "\"size\" is not a number";
  if (!damage.empty() || !readRowMajor(root, kLeftKey, leftView, damage) ||
      !readRowMajor(root, kRightKey, rightView, damage) ||
      !readRowMajor(root, kLeftProjectionKey, leftProjection, damage) ||
      !readRowMajor(root, kRightProjectionKey, rightProjection, damage)) {
    return failure(kDamagedFile, "The calibration file " + path + " is damaged: " + damage);
  }
  size_ = size.asFloat();
  matrices_[kLeftView] = leftView;
  matrices_[kRightView] = rightView;
  matrices_[kLeftProjection] = leftProjection;
  matrices_[kRightProjection] = rightProjection;
  matrices_[kMonoProjection] = monoProjectionOf(rightProjection);
  matrices_[kMonoView] = rightView;
  calibrated_ = true;
  return sdk::CallStatus::makeSuccess();
}

// Replaces whatever the slot held and makes the calibration stale. It resets the sample matrix to
// identity, so setSampleMatrix must be called after it; a matrix set earlier is lost.
void CalibrationManagerInternal::beginSample(int slot, int tag) {
  if (slot < 0 || slot >= kSlotCount) return;
  currentSample_ = slot;
  auto sample = std::make_unique<Sample>();
  *sample = Sample{};
  sample->rectangleHeight = tag;
  samples_[static_cast<std::size_t>(slot)] = std::move(sample);
  collecting_ = true;
  calibrated_ = false;
  matrices_[kSampleMatrix] = sdk::Matrix4();
  size_ = -1.0f;
}

void CalibrationManagerInternal::addSample() {
  Sample* sample = samples_[static_cast<std::size_t>(currentSample_)].get();
  if (sample == nullptr) return;
  collecting_ = false;
  const sdk::Matrix4& matrix = matrices_[kSampleMatrix];
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 4; ++column) {
      sample->transform[row * 4 + column] = static_cast<double>(matrix.at(row, column));
    }
  }
  // Each addSample uses up its matrix: a second call without a new setSampleMatrix records the
  // identity over the sample.
  matrices_[kSampleMatrix] = sdk::Matrix4();
}

sdk::CallStatus CalibrationManagerInternal::calibrate(int mode) {
  // The halved width is stored, even when the call fails further down: 2560 becomes 1280, and a
  // second call with mode 1 makes it 640 unless setSurfaceSize ran in between.
  if (mode == 1) surfaceWidth_.store(surfaceWidth_.load() / 2);
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (!samples_[static_cast<std::size_t>(slot)]) {
      return failure(kCalculationFailed,
                     "The display calibration lacks sample " + std::to_string(slot));
    }
  }
  const velmar::CalibrationCalculcator calculator(
      fieldOfView_, surfaceWidth_.load(), surfaceHeight_.load(), static_cast<int32_t>(size_));
  // Borrowed pointers, with each eye's two samples two places apart; samples_ keeps ownership, so
  // calibrate can run again on the same set.
  const Sample* handles[kSlotCount] = {samples_[0].get(), samples_[1].get(), samples_[2].get(),
                                       samples_[3].get()};
  float leftView[16];
  float leftCamera[16];
  float rightView[16];
  float rightCamera[16];
  if (!calculator.calculate(&handles[0], &handles[2], leftView, leftCamera) ||
      !calculator.calculate(&handles[1], &handles[3], rightView, rightCamera)) {
    return failure(kCalculationFailed, "The display calibration found no solution for the samples");
  }
  sdk::Matrix4 left;
  sdk::Matrix4 right;
  sdk::Matrix4 leftProjection;
  sdk::Matrix4 rightProjection;
  for (int i = 0; i < 16; ++i) {
    // The calculator's arrays are column-major, the order elementAt uses, unlike the row-major
    // samples and file.
    left.elementAt(i) = leftView[i];
    right.elementAt(i) = rightView[i];
    leftProjection.elementAt(i) = leftCamera[i];
    rightProjection.elementAt(i) = rightCamera[i];
  }
  matrices_[kLeftProjection] = eyeProjection(leftProjection, -0.5f);
  matrices_[kRightProjection] = eyeProjection(rightProjection, 0.5f);
  matrices_[kMonoProjection] = monoProjectionOf(matrices_[kRightProjection]);
  matrices_[kLeftView] = left;
  matrices_[kRightView] = right;
  calibrated_ = true;
  matrices_[kMonoView] = right;
  return sdk::CallStatus::makeSuccess();
}

sdk::CallStatus CalibrationManagerInternal::save() {
  if (!calibrated_) return failure(kNotCalibrated, "There is no display calibration to save", true);
  if (calibrationFile_.empty()) {
    return failure(kWriteFailed, "No calibration file was given to save the calibration to");
  }
  // jsoncpp keeps object members sorted by key, so the order in the file does not come from the
  // order of these assignments.
  Json::Value root(Json::objectValue);
  root[kLeftKey] = rowMajorArray(matrices_[kLeftView]);
  root[kLeftProjectionKey] = rowMajorArray(matrices_[kLeftProjection]);
  root[kRightKey] = rowMajorArray(matrices_[kRightView]);
  root[kRightProjectionKey] = rowMajorArray(matrices_[kRightProjection]);
  root[kSizeKey] = static_cast<double>(size_);
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  const std::string text = Json::writeString(writer, root) + "\n";

  // Written beside the file and moved over it: a failed write leaves the old file whole.
  const std::string temporary = calibrationFile_ + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushing first brings buffered write errors into the stream state; the check below also
    // catches a file that could not be opened.
    file.flush();
    if (!file) {
      std::remove(temporary.c_str());
      return failure(kWriteFailed,
                     "The calibration file " + calibrationFile_ + " cannot be written");
    }
  }
  if (std::rename(temporary.c_str(), calibrationFile_.c_str()) != 0) {
    std::remove(temporary.c_str());
    return failure(kWriteFailed, "The calibration file " + calibrationFile_ + " cannot be written");
  }
  return sdk::CallStatus::makeSuccess();
}

}  // namespace zentavio::universal_sdk
