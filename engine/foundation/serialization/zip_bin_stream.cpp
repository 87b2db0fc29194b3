#include "engine/foundation/serialization/zip_bin_stream.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/regular_file.h"
#include "engine/foundation/logging/logging.h"
#include "engine/foundation/serialization/binary_stream.h"
#include "engine/foundation/serialization/zip_directory.h"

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
  entriesWritten_ = 0;
  WriteResult result = writeTree(root, std::string());
  // The zip library cannot open an archive without entries; an empty tree is kept as one
  // entry holding the root, which readers (walking their template) never ask for.
  if (result && entriesWritten_ == 0) result = writeEntry(kEmptyRootEntry, root);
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
  ++entriesWritten_;
  return WriteResult::ok();
}

// ---------------------------------------------------------------------------------------
// ZipBinInputStream

namespace {

// The read handle of one operation, with an index of the entries (first of a name wins,
// as with the library's own lookup). The archive is refused as a whole when the path is
// not a regular file, the file is cut, or the directory promises more bytes than the
// reader's limits.
class ZipReader {
 public:
  ZipReader(const std::string& path, std::size_t maxEntryBytes, std::size_t maxArchiveBytes) {
    problem_ = zentavio::common_code::whyNotRegularFile(path);
    if (!problem_.empty()) {
      problemCategory_ = velmar::LogCategory::FileSystem;
      return;
    }
    // The library stops at a damaged directory record as if the directory ended there.
    problem_ = velmar::zipDirectoryProblem(path);
    if (!problem_.empty()) return;
    file_ = unzOpen64(path.c_str());
    if (file_ == nullptr) {
      problem_ = "is not a zip archive";
      return;
    }
    uint64_t promised = 0;
    int status = unzGoToFirstFile(file_);
    for (; status == UNZ_OK; status = unzGoToNextFile(file_)) {
      unz_file_info64 info;
      char name[1024];
      status = unzGetCurrentFileInfo64(file_, &info, name, sizeof name, nullptr, 0, nullptr, 0);
      if (status != UNZ_OK) break;
      // Checked before anything is inflated: a small archive may promise gigabytes.
      if (info.uncompressed_size > maxEntryBytes ||
          promised + info.uncompressed_size > maxArchiveBytes) {
        problem_ = "promises more inflated bytes than the reader accepts";
        close();
        return;
      }
      promised += info.uncompressed_size;
      if (info.size_filename >= sizeof name) continue;  // longer than any name we write
      Entry entry;
      status = unzGetFilePos64(file_, &entry.position);
      if (status != UNZ_OK) break;
      entry.method = info.compression_method;
      entry.size = info.uncompressed_size;
      entries_.emplace(std::string(name, info.size_filename), entry);
    }
    // A walk that ends short of the directory's end would leave entries out unnoticed.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
      problem_ = "has a directory that cannot be walked to its end";
      close();
    }
  }
  ~ZipReader() { close(); }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  bool isOpen() const { return file_ != nullptr; }
  // Why the archive did not open (empty when it did), and the log category it belongs to.
  const std::string& problem() const { return problem_; }
  uint64_t problemCategory() const { return problemCategory_; }
  bool has(const std::string& name) const { return entries_.count(name) != 0; }

  enum class EntryRead { kMissing, kRead, kFailed };

  // Reads a whole entry in chunks of 4096 bytes. A compression method other than stored or
  // deflate, a read error, a size other than the directory's or a checksum mismatch is a
  // failure (the bytes read so far are kept). The library checks the checksum only when
  // the directory's size is reached, so the size is compared here.
  EntryRead read(const std::string& name, std::string& bytes) {
    bytes.clear();
    auto found = entries_.find(name);
    if (file_ == nullptr || found == entries_.end()) return EntryRead::kMissing;
    Entry& entry = found->second;
    // Other methods would be handed over raw, unchecked.
    if (entry.method != 0 && entry.method != Z_DEFLATED) return EntryRead::kFailed;
    if (unzGoToFilePos64(file_, &entry.position) != UNZ_OK) return EntryRead::kFailed;
    if (unzOpenCurrentFile(file_) != UNZ_OK) return EntryRead::kFailed;
    bool failed = false;
    char chunk[4096];
    for (;;) {
      const int got = unzReadCurrentFile(file_, chunk, sizeof chunk);
      if (got == 0) break;
      if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > entry.size) {
        failed = true;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(got));
    }
    if (bytes.size() != entry.size) failed = true;
    const int closeStatus = unzCloseCurrentFile(file_);
    if (closeStatus != UNZ_OK) failed = true;  // UNZ_CRCERROR among others
    return failed ? EntryRead::kFailed : EntryRead::kRead;
  }

 private:
  struct Entry {
    unz64_file_pos position{};
    uint64_t method = 0;
    uint64_t size = 0;  // inflated size, as the directory says
  };

  void close() {
    if (file_ != nullptr) unzClose(file_);
    file_ = nullptr;
    entries_.clear();
  }

  unzFile file_ = nullptr;
  std::string problem_;
  uint64_t problemCategory_ = velmar::LogCategory::DataType;
  std::map<std::string, Entry> entries_;
};

}  // namespace

ZipBinInputStream::ZipBinInputStream(std::string path) : path_(std::move(path)) {
  templateMode_ = kTemplateWithCache;
}

ZipBinInputStream::~ZipBinInputStream() = default;

bool ZipBinInputStream::isValid() {
  ZipReader reader(path_, kMaxEntryBytes, kMaxArchiveBytes);
  return reader.isOpen() && !corrupt_ && !cache_.referencesCorrupt();
}

bool ZipBinInputStream::hasEntry(const std::string& name) {
  ZipReader reader(path_, kMaxEntryBytes, kMaxArchiveBytes);
  return reader.has(name);
}

void ZipBinInputStream::read(Variant& root) {
  try {
    {
      ZipReader reader(path_, kMaxEntryBytes, kMaxArchiveBytes);
      if (!reader.isOpen()) {
        corrupt_ = true;
        velmar::logMessage(velmar::LogLevel::Warning, reader.problemCategory(),
                           "cannot read archive \"%s\": it %s", path_.c_str(),
                           reader.problem().c_str());
      }
      archive_ = &reader;
      readTree(root, std::string());
      archive_ = nullptr;
    }
    runTasks();
  } catch (const std::bad_alloc&) {
    // The limits keep an archive's promises in bounds; memory can still run short. The
    // tree is then half read and says so.
    archive_ = nullptr;
    clearTasks();
    corrupt_ = true;
    velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::Memory,
                       "cannot read archive \"%s\": out of memory", path_.c_str());
  }
}

bool ZipBinInputStream::readEntry(const std::string& name, std::string& bytes) {
  auto* reader = static_cast<ZipReader*>(archive_);
  switch (reader->read(name, bytes)) {
    case ZipReader::EntryRead::kMissing:
      return false;
    case ZipReader::EntryRead::kFailed:
      reportDamage(name);
      return true;
    case ZipReader::EntryRead::kRead:
    default:
      return true;
  }
}

void ZipBinInputStream::reportDamage(const std::string& entryName) {
  if (!corrupt_) {
    velmar::logMessage(velmar::LogLevel::Warning, velmar::LogCategory::DataType,
                       "archive \"%s\": entry \"%s\" is damaged", path_.c_str(), entryName.c_str());
  }
  corrupt_ = true;
}

void ZipBinInputStream::queueDecode(Variant& target, const std::string& name, std::string bytes,
                                    bool present) {
  // Compound members live in map nodes, which stay in place until the tasks have run.
  Variant* destination = &target;
  addTask([this, destination, name, bytes = std::move(bytes), present]() mutable {
    std::istringstream input(std::move(bytes));
    BinaryInputStream binary(input);
    binary.readAndCollect(*destination);
    // Empty bytes stand for a missing entry and are expected to run short.
    if (present && !binary.isValid()) reportDamage(name);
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
        const std::string name = prefix + key;
        if (readEntry(name, bytes)) queueDecode(value, name, std::move(bytes), true);
      }
      return;
    }
    for (auto& [key, value] : members) {
      std::string bytes;
      const std::string name = prefix + key;
      const bool present = readEntry(name, bytes);
      queueDecode(value, name, std::move(bytes), present);
    }
  } else if (node.isKind(Kind::Array)) {
    // A fixed-length template has no prototype: its own elements serve as templates.
    std::vector<Variant> templateElements = std::move(node.asArray());
    node.asArray().clear();
    const std::shared_ptr<Variant> prototype = node.elementPrototype();
    Variant array = node;  // shares the holder with node
    for (std::size_t i = 0;; ++i) {
      std::string bytes;
      std::string name = prefix + std::to_string(i);
      if (!readEntry(name, bytes)) break;
      array.asArray().resize(i + 1);
      Variant elementTemplate;
      if (prototype) {
        elementTemplate = *prototype;
      } else if (i < templateElements.size()) {
        elementTemplate = templateElements[i];
      }
      addTask([this, array, i, elementTemplate, name = std::move(name),
               bytes = std::move(bytes)]() mutable {
        Variant& element = array.asArray()[i];
        Variant::copyTemplate(element, elementTemplate);
        std::istringstream input(std::move(bytes));
        BinaryInputStream binary(input);
        binary.readAndCollect(element);
        if (!binary.isValid()) reportDamage(name);
        if (element.isKind(Kind::Compound)) element.setCacheOverride(binary.cache());
      });
    }
  }
}
