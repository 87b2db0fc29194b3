#include "engine/foundation/serialization/zip_bin_stream.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <filesystem>
#include <sstream>
#include <system_error>
#include <utility>

#include "engine/foundation/serialization/binary_stream.h"

namespace {

using Kind = Variant::Kind;

// A single-member compound level normally passes its member on as the next level. A member
// that is not a container would then be written nowhere; it gets an entry of its own.
bool passesThrough(const Variant& value) {
  return value.isKind(Kind::Compound) || value.isKind(Kind::Array);
}

bool hasEntryData(const Variant& value) { return !value.isKind(Kind::Null); }

}  // namespace

// ---------------------------------------------------------------------------------------
// ZipBinOutputStream

ZipBinOutputStream::ZipBinOutputStream(std::string path) : path_(std::move(path)) {}

ZipBinOutputStream::~ZipBinOutputStream() {
  if (archive_ != nullptr) zipClose(static_cast<zipFile>(archive_), nullptr);
}

WriteResult ZipBinOutputStream::write(const Variant& root) {
  // Written beside the target and moved into place once complete, so that a failed write
  // neither leaves a half archive nor destroys an earlier file of that name.
  const std::string partialPath = path_ + ".partial";
  zipFile archive = zipOpen64(partialPath.c_str(), APPEND_STATUS_CREATE);
  if (archive == nullptr) return WriteResult::failure("cannot create archive \"" + path_ + "\"");
  archive_ = archive;
  WriteResult result = writeTree(root, std::string());
  const int closeStatus = zipClose(archive, nullptr);
  archive_ = nullptr;
  if (result && closeStatus != ZIP_OK) {
    result = WriteResult::failure("cannot complete archive \"" + path_ + "\"");
  }
  std::error_code error;
  if (result) {
    std::filesystem::rename(partialPath, path_, error);
    if (error) {
      result = WriteResult::failure("cannot move archive into place at \"" + path_ +
                                    "\": " + error.message());
    }
  }
  if (!result) std::filesystem::remove(partialPath, error);
  return result;
}

WriteResult ZipBinOutputStream::writeTree(const Variant& node, const std::string& prefix) {
  if (node.isKind(Kind::Compound)) {
    const VariantMap& members = node.members();
    if (members.size() == 1) {
      const auto& [key, value] = *members.begin();
      if (passesThrough(value)) return writeTree(value, prefix + key + "/");
      if (hasEntryData(value)) return writeEntry(prefix + key, value);
      return WriteResult::ok();
    }
    for (const auto& [key, value] : members) {
      WriteResult result = writeEntry(prefix + key, value);
      if (!result) return result;
    }
  } else if (node.isKind(Kind::Array)) {
    const std::vector<Variant>& elements = node.asArray();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      WriteResult result = writeEntry(prefix + std::to_string(i), elements[i]);
      if (!result) return result;
    }
  }
  return WriteResult::ok();
}

WriteResult ZipBinOutputStream::writeEntry(const std::string& name, const Variant& value) {
  std::ostringstream encoded;
  BinaryOutputStream binary(encoded);
  WriteResult result = binary.write(value);
  if (!result) return WriteResult::failure("entry \"" + name + "\": " + result.message);
  const std::string bytes = std::move(encoded).str();

  zipFile archive = static_cast<zipFile>(archive_);
  zip_fileinfo info{};  // all-zero date and time, no attributes
  if (zipOpenNewFileInZip(archive, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          9) != ZIP_OK) {
    return WriteResult::failure("cannot add entry \"" + name + "\" to \"" + path_ + "\"");
  }
  // The library takes at most 4 GiB per call; entries are bounded by the binary format.
  int status = ZIP_OK;
  std::size_t written = 0;
  while (status == ZIP_OK && written < bytes.size()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size() - written, 1u << 30);
    status = zipWriteInFileInZip(archive, bytes.data() + written, static_cast<unsigned>(chunk));
    written += chunk;
  }
  const int closeStatus = zipCloseFileInZip(archive);
  if (status != ZIP_OK || closeStatus != ZIP_OK) {
    return WriteResult::failure("cannot write entry \"" + name + "\" to \"" + path_ + "\"");
  }
  return WriteResult::ok();
}

// ---------------------------------------------------------------------------------------
// ZipBinInputStream

namespace {

// The read handle of one operation, with an index of the entry names (first of a name
// wins, as with the library's own lookup).
class ZipReader {
 public:
  explicit ZipReader(const std::string& path) : file_(unzOpen64(path.c_str())) {
    if (file_ == nullptr) return;
    for (int status = unzGoToFirstFile(file_); status == UNZ_OK; status = unzGoToNextFile(file_)) {
      unz_file_info64 info;
      char name[1024];
      if (unzGetCurrentFileInfo64(file_, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
          UNZ_OK) {
        break;
      }
      if (info.size_filename >= sizeof name) continue;  // longer than any name we write
      unz64_file_pos position;
      if (unzGetFilePos64(file_, &position) != UNZ_OK) break;
      entries_.emplace(std::string(name, info.size_filename), position);
    }
  }
  ~ZipReader() {
    if (file_ != nullptr) unzClose(file_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  unzFile handle() const { return file_; }
  bool has(const std::string& name) const { return entries_.count(name) != 0; }

  enum class EntryRead { kMissing, kRead, kFailed };

  // Reads a whole entry in chunks of 4096 bytes; a read error, an entry larger than the
  // limit or a checksum mismatch is a failure (the bytes read so far are kept).
  EntryRead read(const std::string& name, std::string& bytes, std::size_t limit) {
    bytes.clear();
    auto found = entries_.find(name);
    if (file_ == nullptr || found == entries_.end()) return EntryRead::kMissing;
    unz64_file_pos position = found->second;
    if (unzGoToFilePos64(file_, &position) != UNZ_OK) return EntryRead::kFailed;
    if (unzOpenCurrentFile(file_) != UNZ_OK) return EntryRead::kFailed;
    bool failed = false;
    char chunk[4096];
    for (;;) {
      const int got = unzReadCurrentFile(file_, chunk, sizeof chunk);
      if (got == 0) break;
      if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > limit) {
        failed = true;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    const int closeStatus = unzCloseCurrentFile(file_);
    if (closeStatus != UNZ_OK) failed = true;  // UNZ_CRCERROR among others
    return failed ? EntryRead::kFailed : EntryRead::kRead;
  }

 private:
  unzFile file_;
  std::map<std::string, unz64_file_pos> entries_;
};

}  // namespace

ZipBinInputStream::ZipBinInputStream(std::string path) : path_(std::move(path)) {
  templateMode_ = kTemplateWithCache;
}

ZipBinInputStream::~ZipBinInputStream() = default;

bool ZipBinInputStream::isValid() {
  ZipReader reader(path_);
  return reader.isOpen() && !corrupt_ && !cache_.resolveDepthExceeded();
}

bool ZipBinInputStream::hasEntry(const std::string& name) {
  ZipReader reader(path_);
  return reader.has(name);
}

void ZipBinInputStream::read(Variant& root) {
  {
    ZipReader reader(path_);
    if (!reader.isOpen()) corrupt_ = true;
    archive_ = &reader;
    readTree(root, std::string());
    archive_ = nullptr;
  }
  runTasks();
}

bool ZipBinInputStream::readEntry(const std::string& name, std::string& bytes) {
  auto* reader = static_cast<ZipReader*>(archive_);
  switch (reader->read(name, bytes, kMaxEntryBytes)) {
    case ZipReader::EntryRead::kMissing:
      return false;
    case ZipReader::EntryRead::kFailed:
      corrupt_ = true;
      return true;
    case ZipReader::EntryRead::kRead:
    default:
      return true;
  }
}

void ZipBinInputStream::queueDecode(Variant& target, std::string bytes, bool present) {
  // Compound members live in map nodes, which stay in place until the tasks have run.
  Variant* destination = &target;
  addTask([this, destination, bytes = std::move(bytes), present]() mutable {
    std::istringstream input(std::move(bytes));
    BinaryInputStream binary(input);
    binary.readAndCollect(*destination);
    // Empty bytes stand for a missing entry and are expected to run short.
    if (present && !binary.isValid()) corrupt_ = true;
  });
}

void ZipBinInputStream::readTree(Variant& node, const std::string& prefix) {
  if (node.isKind(Kind::Compound)) {
    VariantMap& members = node.members();
    if (members.size() == 1) {
      auto& [key, value] = *members.begin();
      if (passesThrough(value)) {
        readTree(value, prefix + key + "/");
      } else if (hasEntryData(value)) {
        // Only written by this stream; earlier archives have no such entry and the member
        // keeps its template value.
        std::string bytes;
        if (readEntry(prefix + key, bytes)) queueDecode(value, std::move(bytes), true);
      }
      return;
    }
    for (auto& [key, value] : members) {
      std::string bytes;
      const bool present = readEntry(prefix + key, bytes);
      queueDecode(value, std::move(bytes), present);
    }
  } else if (node.isKind(Kind::Array)) {
    // A fixed-length template has no prototype: its own elements serve as templates.
    std::vector<Variant> templateElements = std::move(node.asArray());
    node.asArray().clear();
    const std::shared_ptr<Variant> prototype = node.elementPrototype();
    Variant array = node;  // shares the holder with node
    for (std::size_t i = 0;; ++i) {
      std::string bytes;
      if (!readEntry(prefix + std::to_string(i), bytes)) break;
      array.asArray().resize(i + 1);
      Variant elementTemplate;
      if (prototype) {
        elementTemplate = *prototype;
      } else if (i < templateElements.size()) {
        elementTemplate = templateElements[i];
      }
      addTask([this, array, i, elementTemplate, bytes = std::move(bytes)]() mutable {
        Variant& element = array.asArray()[i];
        Variant::copyTemplate(element, elementTemplate);
        std::istringstream input(std::move(bytes));
        BinaryInputStream binary(input);
        binary.readAndCollect(element);
        if (!binary.isValid()) corrupt_ = true;
        if (element.isKind(Kind::Compound)) element.setCacheOverride(binary.cache());
      });
    }
  }
}
