/*
 * Reads and writes the example's text, image and archive files, and computes where a flat target
 * lands in a frame and how far two estimates differ. Failures come back as an empty optional or
 * false, with a message where the function takes a `reason`. The ground-truth writers and their
 * reader share one format, a header line followed by frame lines, so a change on one side needs
 * the other. Pictures are held as packed RGB from the top row down and are converted where
 * FreeImage is called. Overlay drawing goes from outlines to lines and text, and ends in one
 * bounds-checked pixel write.
 */
#include "examples/track_sequence/sequence_files.h"

#include <FreeImage.h>
#include <json/json.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace track_sequence {

namespace {

// Returns false so that a caller can store the message and give its own failure result in one
// expression; a null `reason` drops the message.
bool fail(std::string* reason, const std::string& why) {
  if (reason != nullptr) *reason = why;
  return false;
}

std::string lowered(std::string text) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char holds for non-ASCII bytes where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A 3x5 pixel font: five rows of three bits, top row in the highest bits.
uint16_t glyph(char c) {
  // Letters share one shape for both cases. A character outside the table gives a solid block, so
  // it still takes a visible cell; a multi-byte UTF-8 character is looked up byte by byte.
  switch (std::tolower(static_cast<unsigned char>(c))) {
    case '0': return 0b111101101101111;
    case '1': return 0b010110010010111;
    case '2': return 0b111001111100111;
    case '3': return 0b111001111001111;
    case '4': return 0b101101111001001;
    case '5': return 0b111100111001111;
    case '6': return 0b111100111101111;
    case '7': return 0b111001010010010;
    case '8': return 0b111101111101111;
    case '9': return 0b111101111001111;
    case 'a': return 0b010101111101101;
    case 'b': return 0b110101110101110;
    case 'c': return 0b011100100100011;
    case 'd': return 0b110101101101110;
    case 'e': return 0b111100110100111;
    case 'f': return 0b111100110100100;
    case 'g': return 0b011100101101011;
    case 'h': return 0b101101111101101;
    case 'i': return 0b111010010010111;
    case 'j': return 0b001001001101010;
    case 'k': return 0b101101110101101;
    case 'l': return 0b100100100100111;
    case 'm': return 0b101111111101101;
    case 'n': return 0b110101101101101;
    case 'o': return 0b010101101101010;
    case 'p': return 0b110101110100100;
    case 'q': return 0b010101101110011;
    case 'r': return 0b110101110101101;
    case 's': return 0b011100010001110;
    case 't': return 0b111010010010010;
    case 'u': return 0b101101101101111;
    case 'v': return 0b101101101101010;
    case 'w': return 0b101101111111101;
    case 'x': return 0b101101010101101;
    case 'y': return 0b101101010010010;
    case 'z': return 0b111001010100111;
    case '-': return 0b000000111000000;
    case '_': return 0b000000000000111;
    case '.': return 0b000000000000010;
    case ' ': return 0;
    default: return 0b111111111111111;
  }
}

// Pixels outside the picture are dropped here, which lets the line and text code run past the
// edges without checks of their own.
void plot(Picture& picture, int x, int y, const std::array<uint8_t, 3>& colour) {
  if (x < 0 || y < 0 || x >= picture.width || y >= picture.height) return;
  // Widened before multiplying, so that the offset in a large picture does not overflow int.
  uint8_t* pixel = picture.rgb.data() + 3 * (static_cast<std::ptrdiff_t>(y) * picture.width + x);
  std::copy(colour.begin(), colour.end(), pixel);
}

void drawLine(Picture& picture, double x0, double y0, double x1, double y1,
              const std::array<uint8_t, 3>& colour) {
  // Clamped so that a corner far outside the frame costs no more than the frame's size.
  const double limit = 4.0 * std::max(picture.width, picture.height);
  // One NaN or infinity among the four makes the sum non-finite, so a single test covers them all.
  // It has to come before the clamps and lround, which give no usable pixel for a NaN.
  if (!std::isfinite(x0 + y0 + x1 + y1)) return;
  x0 = std::clamp(x0, -limit, limit);
  y0 = std::clamp(y0, -limit, limit);
  x1 = std::clamp(x1, -limit, limit);
  y1 = std::clamp(y1, -limit, limit);
  // One step per pixel along the longer axis leaves no gaps. The added 1 keeps `steps` at least 1,
  // so a line whose ends coincide does not divide by zero below.
  const int steps = static_cast<int>(std::ceil(std::max(std::abs(x1 - x0), std::abs(y1 - y0)))) + 1;
  for (int s = 0; s <= steps; ++s) {
    const double t = static_cast<double>(s) / steps;
    const int x = static_cast<int>(std::lround(x0 + t * (x1 - x0)));
    const int y = static_cast<int>(std::lround(y0 + t * (y1 - y0)));
    // Stamps a 3x3 block at each step, which makes the line about three pixels thick.
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) plot(picture, x + dx, y + dy, colour);
    }
  }
}

// Draws from the top left corner (x, y) rightwards on one line. Each font pixel becomes a 3x3
// block, so a glyph covers 9x15 pixels and the next one starts 12 pixels on, leaving a blank
// column of 3.
void drawText(Picture& picture, int x, int y, const std::string& text,
              const std::array<uint8_t, 3>& colour) {
  constexpr int kScale = 3;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const uint16_t bits = glyph(text[k]);
    for (int row = 0; row < 5; ++row) {
      for (int column = 0; column < 3; ++column) {
        // Bit 14 is the top left font pixel and bit 0 the bottom right. Row 1, column 2 is bit 14
        // - 3 - 2 = 9.
        if (((bits >> (14 - 3 * row - column)) & 1) == 0) continue;
        for (int dy = 0; dy < kScale; ++dy) {
          for (int dx = 0; dx < kScale; ++dx) {
            plot(picture, x + static_cast<int>(k) * 4 * kScale + column * kScale + dx,
                 y + row * kScale + dy, colour);
          }
        }
      }
    }
  }
}

// Sutherland-Hodgman against one half-plane a*x + b*y + c >= 0.
std::vector<std::array<double, 2>> clip(const std::vector<std::array<double, 2>>& polygon,
                                        double a, double b, double c) {
  // Walks the closed polygon edge by edge, keeping each start point that lies inside and adding
  // the crossing where an edge changes sides. The result keeps the vertex order, and is empty when
  // the whole polygon lies outside.
  std::vector<std::array<double, 2>> out;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto& p = polygon[i];
    const auto& q = polygon[(i + 1) % polygon.size()];
    const double sp = a * p[0] + b * p[1] + c;
    const double sq = a * q[0] + b * q[1] + c;
    if (sp >= 0) out.push_back(p);
    if ((sp >= 0) != (sq >= 0)) {
      // The ends lie on different sides, so sp - sq cannot be zero. With x <= 640 and an edge from
      // x = 515 to 765, sp = 125 and sq = -125, so t = 0.5 and the crossing is at x = 640.
      const double t = sp / (sp - sq);
      out.push_back({p[0] + t * (q[0] - p[0]), p[1] + t * (q[1] - p[1])});
    }
  }
  return out;
}

// Shoelace formula. The absolute value makes the result independent of whether the corners run
// clockwise or anticlockwise; an empty polygon gives 0.
double area(const std::vector<std::array<double, 2>>& polygon) {
  double sum = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const auto& p = polygon[i];
    const auto& q = polygon[(i + 1) % polygon.size()];
    sum += p[0] * q[1] - q[0] * p[1];
  }
  return std::abs(sum) / 2.0;
}

}  // namespace

std::string jsonNumber(double value) {
  // JSON has no spelling for NaN or infinity, and printing them would make the whole line
  // unparsable.
  if (!std::isfinite(value)) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up do not look negative and fall under the
  // control-character test; they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The key names must match those the reader looks up. Strings go through jsonString, so quotes or
// newlines in a name cannot break the one-object-per-line layout.
std::string groundTruthHeader(const GroundTruth& truth) {
  std::ostringstream line;
  line << "{\"width\": " << truth.width << ", \"height\": " << truth.height
       << ", \"fov\": " << jsonNumber(truth.fov) << ", \"fx\": " << jsonNumber(truth.fx)
       << ", \"fy\": " << jsonNumber(truth.fy) << ", \"cx\": " << jsonNumber(truth.cx)
       << ", \"cy\": " << jsonNumber(truth.cy) << ", \"target\": " << jsonString(truth.target)
       << ", \"trajectory\": " << jsonString(truth.trajectory) << ", \"seed\": " << truth.seed
       << "}";
  return line.str();
}

std::string groundTruthLine(const TruthFrame& frame) {
  std::ostringstream line;
  line << "{\"frame\": " << frame.frame << ", \"file\": " << jsonString(frame.file)
       << ", \"pose\": [";
  // Writes the 16 values in storage order, column by column, the same order in which the reader
  // fills them.
  for (int k = 0; k < 16; ++k) line << (k ? ", " : "") << jsonNumber(frame.pose[k]);
  line << "], \"visible\": " << jsonNumber(frame.visible) << "}";
  return line.str();
}

// Parses line by line and stops at the first bad line, so a damaged file gives no partial result.
// `reason` is written on failure only.
std::optional<GroundTruth> readGroundTruth(const std::string& path, std::string* reason) {
  std::ifstream in(path);
  if (!in) {
    fail(reason, "cannot read the ground truth " + path);
    return std::nullopt;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  GroundTruth truth;
  std::string line;
  int number = 0;
  // Captures `number` by reference, so the message names the line being read when the failure
  // occurs.
  const auto bad = [&](const std::string& why) {
    fail(reason, path + " line " + std::to_string(number) + ": " + why);
    return std::nullopt;
  };
  while (std::getline(in, line)) {
    ++number;
    // Blank lines are skipped but still counted, which keeps the reported numbers equal to those
    // an editor shows.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json::Value value;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
        !value.isObject()) {
      return bad("not a JSON object");
    }
    try {
      // The header is recognised by its position, so it must be the first line of the file.
      if (number == 1) {
        truth.width = value["width"].asInt();
        truth.height = value["height"].asInt();
        truth.fov = value["fov"].asDouble();
        truth.fx = value["fx"].asDouble();
        truth.fy = value["fy"].asDouble();
        truth.cx = value["cx"].asDouble();
        truth.cy = value["cy"].asDouble();
        truth.target = value["target"].asString();
        truth.trajectory = value["trajectory"].asString();
        truth.seed = value["seed"].asUInt64();
        // jsoncpp turns a missing key into 0, so this check also catches a header that lacks one
        // of these four. The other header fields may be absent and then stay 0 or empty.
        if (truth.width <= 0 || truth.height <= 0 || !(truth.fx > 0) || !(truth.fy > 0)) {
          return bad("the header needs a positive width, height, fx and fy");
        }
        continue;
      }
      TruthFrame frame;
      frame.frame = value["frame"].asInt64();
      frame.file = value["file"].asString();
      const Json::Value& pose = value["pose"];
      if (!pose.isArray() || pose.size() != 16) return bad("pose needs 16 numbers");
      for (Json::ArrayIndex k = 0; k < 16; ++k) frame.pose[k] = pose[k].asDouble();
      frame.visible = value["visible"].asDouble();
      // A frame's number must equal its index, because GroundTruth::at uses the number as a direct
      // index. Gaps, duplicates and reordered lines are all refused here.
      if (frame.frame != static_cast<int64_t>(truth.frames.size())) {
        return bad("frames must count up from 0");
      }
      truth.frames.push_back(frame);
    } catch (const Json::Exception& error) {
      return bad(error.what());
    }
  }
  if (number == 0) {
    fail(reason, path + " is empty");
    return std::nullopt;
  }
  return truth;
}

// Takes the corners relative to the target's centre, moves them into camera space and applies the
// pinhole model. With sides 1 x 0.5, distance 2, fx = 500 and cx = 320, the first corner has x =
// -0.5 and lands at 500 * -0.5 / 2 + 320 = 195. The pose should place the corners in front of the
// camera, since the depth is divided by unchecked.
Corners projectTarget(const GroundTruth& truth, const std::array<double, 16>& pose,
                      double scaleX, double scaleY) {
  const double photo[4][2] = {{0, 0}, {scaleX, 0}, {scaleX, scaleY}, {0, scaleY}};
  Corners corners{};
  for (int k = 0; k < 4; ++k) {
    const double x = photo[k][0] - scaleX / 2.0;
    const double y = photo[k][1] - scaleY / 2.0;
    double camera[3];
    // The target is flat with z = 0, so the pose's third column (elements 8 to 10) drops out;
    // elements 12 to 14 are the translation.
    for (int r = 0; r < 3; ++r) camera[r] = pose[r] * x + pose[4 + r] * y + pose[12 + r];
    corners[k] = {truth.fx * camera[0] / camera[2] + truth.cx,
                  truth.fy * camera[1] / camera[2] + truth.cy};
  }
  return corners;
}

// Corners are paired by index, so both quadrilaterals must start at the same target corner and run
// the same way round.
double cornerError(const Corners& a, const Corners& b) {
  double worst = 0.0;
  for (int k = 0; k < 4; ++k) {
    worst = std::max(worst, std::hypot(a[k][0] - b[k][0], a[k][1] - b[k][1]));
  }
  return worst;
}

double rotationErrorDegrees(const std::array<double, 16>& a, const std::array<double, 16>& b) {
  // trace(A^T B) over the upper-left 3x3 blocks.
  double trace = 0.0;
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) trace += a[4 * c + r] * b[4 * c + r];
  }
  // A rotation by angle t has trace 1 + 2 cos t; for 10 degrees that is about 2.9696, giving a
  // cosine of 0.9848. Rounding can push the cosine just past 1, where acos returns NaN, hence the
  // clamp. Both blocks must be pure rotations without scale.
  return std::acos(std::clamp((trace - 1.0) / 2.0, -1.0, 1.0)) * 180.0 / M_PI;
}

double visibleFraction(const Corners& corners, int width, int height) {
  std::vector<std::array<double, 2>> polygon(corners.begin(), corners.end());
  const double whole = area(polygon);
  // Also true for a NaN area, so degenerate or non-finite corners count as not visible instead of
  // reaching the division.
  if (!(whole > 0.0)) return 0.0;
  // Four cuts in turn keep x >= 0, x <= width, y >= 0 and y <= height; each works on the result of
  // the one before.
  polygon = clip(polygon, 1, 0, 0);
  polygon = clip(polygon, -1, 0, width);
  polygon = clip(polygon, 0, 1, 0);
  polygon = clip(polygon, 0, -1, height);
  // Fewer than three points enclose no area. The minimum removes a rounding excess over 1 for a
  // target that is fully inside.
  return polygon.size() < 3 ? 0.0 : std::min(1.0, area(polygon) / whole);
}

// Walks both names in step, comparing digit runs by value and other characters by byte. It is a
// strict ordering, false for equal names, as std::sort requires.
bool naturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  int zeros = 0;  // more leading zeros in a: positive
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i])) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(b[j])) != 0;
    if (da && db) {
      std::size_t ei = i;
      std::size_t ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Skips leading zeros but keeps the last digit, so a run of zeros alone still compares as
      // "0".
      std::size_t si = i;
      std::size_t sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and runs of equal length
      // compare as text. Nothing is converted to an integer, so long runs cannot overflow.
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int order = a.compare(si, ei - si, b, sj, ej - sj);
      if (order != 0) return order < 0;
      // Remembers the first difference in leading zeros, used only if the names tie otherwise.
      // "f2" against "f02" gives 0 - 1 = -1, so "f2" sorts first.
      if (zeros == 0) zeros = static_cast<int>(si - i) - static_cast<int>(sj - j);
      i = ei;
      j = ej;
      continue;
    }
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // When one name is a prefix of the other, the shorter comes first: "x" before "x1".
  if (i < a.size() || j < b.size()) return j < b.size();
  return zeros < 0;
}

std::optional<std::vector<std::string>> listImageFiles(const std::string& folder) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& entry : entries) {
    const std::string extension = lowered(entry.path().extension().string());
    if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") continue;
    // Bare names without the folder, with their original case; the lowered extension serves the
    // test alone.
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end(), naturalLess);
  return names;
}

std::string fileStem(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

std::string fileUrl(const std::string& absolutePath) {
  std::string url = "file://";
  for (unsigned char c : absolutePath) {
    // "/" stays as it is to keep the path's structure. An absolute path begins with one, which
    // gives the usual three slashes after "file:".
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      url += escaped;
    }
  }
  return url;
}

// Loads each file whole into memory and stores it deflated. After a failure the remaining files
// are skipped, but the archive is still closed, and what was created on disk is not removed.
bool writeZip(const std::string& zipPath, const std::vector<std::string>& files,
              std::string* reason) {
  zipFile zip = zipOpen64(zipPath.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return fail(reason, "cannot create " + zipPath);
  bool written = true;
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading through the buffer iterators leaves the stream's state alone, so this catches a file
    // that did not open, while an empty file passes.
    if (!in && !in.eof()) {
      written = fail(reason, "cannot read " + file);
      break;
    }
    // The folder part is dropped, so files from different folders need different names to stay
    // distinguishable in the archive.
    const std::string name = std::filesystem::path(file).filename().string();
    zip_fileinfo info{};
    if (zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, bytes.size() >= 0xffffffffu) !=
            ZIP_OK ||
        zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) != ZIP_OK ||
        zipCloseFileInZip(zip) != ZIP_OK) {
      written = fail(reason, "cannot write " + name + " into " + zipPath);
      break;
    }
  }
  // zipClose comes first in the condition so that it runs after a failure too and releases the
  // handle; testing `written` afterwards keeps the earlier, more specific reason.
  if (zipClose(zip, nullptr) != ZIP_OK && written) {
    written = fail(reason, "cannot finish " + zipPath);
  }
  return written;
}

std::optional<Picture> readPicture(const std::string& path) {
  // The format is detected from the file's content and not from its extension.
  const FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path.c_str(), 0);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) return std::nullopt;
  FIBITMAP* loaded = FreeImage_Load(format, path.c_str(), 0);
  if (loaded == nullptr) return std::nullopt;
  FIBITMAP* rgb = FreeImage_ConvertTo24Bits(loaded);
  // The conversion returns a separate bitmap, so the loaded one is released at once, before the
  // null check, and no return path leaks it.
  FreeImage_Unload(loaded);
  if (rgb == nullptr) return std::nullopt;
  Picture picture;
  picture.width = static_cast<int>(FreeImage_GetWidth(rgb));
  picture.height = static_cast<int>(FreeImage_GetHeight(rgb));
  picture.rgb.resize(3 * static_cast<std::size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    // FreeImage stores the bottom row first and pads its rows, so rows are fetched one at a time
    // in reverse. The FI_RGBA constants hide the platform's channel order.
    const BYTE* row = FreeImage_GetScanLine(rgb, picture.height - 1 - y);
    uint8_t* out = picture.rgb.data() + 3 * static_cast<std::ptrdiff_t>(y) * picture.width;
    for (int x = 0; x < picture.width; ++x) {
      out[3 * x + 0] = row[3 * x + FI_RGBA_RED];
      out[3 * x + 1] = row[3 * x + FI_RGBA_GREEN];
      out[3 * x + 2] = row[3 * x + FI_RGBA_BLUE];
    }
  }
  FreeImage_Unload(rgb);
  if (picture.width <= 0 || picture.height <= 0) return std::nullopt;
  return picture;
}

// Mirrors readPicture: flips the rows back and reorders the channels. `rgb` must hold 3 * width *
// height bytes, since its size is not checked.
bool writePng(const std::string& path, const Picture& picture) {
  FIBITMAP* bitmap = FreeImage_Allocate(picture.width, picture.height, 24);
  if (bitmap == nullptr) return false;
  for (int y = 0; y < picture.height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, picture.height - 1 - y);
    const uint8_t* in = picture.rgb.data() + 3 * static_cast<std::ptrdiff_t>(y) * picture.width;
    for (int x = 0; x < picture.width; ++x) {
      row[3 * x + FI_RGBA_RED] = in[3 * x + 0];
      row[3 * x + FI_RGBA_GREEN] = in[3 * x + 1];
      row[3 * x + FI_RGBA_BLUE] = in[3 * x + 2];
    }
  }
  // The fastest compression level gives larger files but the same pixels, because PNG is lossless.
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.c_str(), PNG_Z_BEST_SPEED) != 0;
  FreeImage_Unload(bitmap);
  return saved;
}

void drawOutlines(Picture& picture, const std::vector<Outline>& outlines) {
  for (const Outline& outline : outlines) {
    const Corners& c = outline.corners;
    for (int k = 0; k < 4; ++k) {
      // The modulo joins the last corner to the first and closes the outline.
      drawLine(picture, c[k][0], c[k][1], c[(k + 1) % 4][0], c[(k + 1) % 4][1], outline.colour);
    }
    if (std::isfinite(c[0][0]) && std::isfinite(c[0][1])) {
      // The name starts 20 pixels above the first corner, which leaves a small gap under its 15
      // pixel height. Clamping keeps the start inside the picture, so for a corner at y = 10 the
      // text begins at row 0. The picture must not be empty, or the clamp bounds would be
      // reversed.
      const int x = static_cast<int>(std::clamp(c[0][0], 0.0, picture.width - 1.0));
      const int y = static_cast<int>(std::clamp(c[0][1] - 20.0, 0.0, picture.height - 1.0));
      drawText(picture, x, y, outline.name, outline.colour);
    }
  }
}

// Takes the values by copy because it sorts them.
double percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(percent / 100.0 * values.size());
  // For 5 values and 50 percent the rank is ceil(2.5) = 3, the third smallest. The clamp turns
  // rank 0, from 0 percent, into the first value.
  const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(values.size())));
  return values[index - 1];
}

}  // namespace track_sequence
