#pragma once

#include <string>

#include "engine/foundation/serialization/async_task_handler.h"
#include "engine/foundation/serialization/serializer_stream.h"

// Writes a tree as a zip archive whose entries are tagged binary streams (".zto" object
// targets, saved instant targets, map summaries). Entry names follow the tree: a compound
// with exactly one member adds "key/" to the prefix; any other compound gives one entry per
// member, an array one entry per element ("0", "1", ...). Entries are DEFLATE level 9 with
// zero dates. The archive is written next to its path and moved into place only when it is
// complete, so a failed write leaves an earlier file of that name as it was. A tree that
// gives no entries (an empty root compound or array) is written as one entry named
// kEmptyRootEntry holding the root, since an archive without entries cannot be opened.
class ZipBinOutputStream : public SerializerStream {
 public:
  explicit ZipBinOutputStream(std::string path);
  ~ZipBinOutputStream() override;

  WriteResult write(const Variant& root) override;

  const std::string& path() const { return path_; }

  // Name of the entry that stands for an empty root; readers walk their template and never
  // look it up.
  static constexpr const char* kEmptyRootEntry = ".root";

 private:
  WriteResult writeTree(const Variant& node, const std::string& prefix);
  WriteResult writeEntry(const std::string& name, const Variant& value);

  std::string path_;
  void* archive_ = nullptr;  // the zip library's handle, open only during write()
  std::size_t entriesWritten_ = 0;
};

// Reads a zip archive of tagged binary entries over a template tree, walking the template
// (not the archive's directory). Entries are read during the walk and decoded afterwards,
// in order, each entry's bytes released once decoded. A missing entry decodes from empty
// bytes and leaves the stream valid. The stream is invalid when the path is not a regular
// file, the archive is cut or does not open, its directory promises more than the limits
// below, or an entry read is truncated, corrupt, fails its checksum, is not stored or
// deflated, or inflates to another size than its directory record says; also when memory
// runs out while reading.
class ZipBinInputStream : public DeserializerStream, public AsyncTaskHandler {
 public:
  explicit ZipBinInputStream(std::string path);
  ~ZipBinInputStream() override;

  // The archive opens and no entry read so far was corrupt.
  bool isValid() override;
  void read(Variant& root) override;
  // True when the archive holds an entry of that name.
  bool hasEntry(const std::string& name);

  const std::string& path() const { return path_; }

  // Limits on what one archive may inflate to, checked against its directory before any
  // entry is inflated. An entry above kMaxEntryBytes, or a directory whose entries add up
  // to more than kMaxArchiveBytes, makes the archive invalid. Entries are held in memory
  // until they are decoded, so kMaxArchiveBytes bounds the reader's memory while leaving
  // ample room above the map collections and summaries the engine writes.
  static constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 30;
  static constexpr std::size_t kMaxArchiveBytes = std::size_t{2} << 30;

 private:
  void readTree(Variant& node, const std::string& prefix);
  // Reads a present entry whole; false when it is missing. A read error marks the stream.
  bool readEntry(const std::string& name, std::string& bytes);
  void queueDecode(Variant& target, const std::string& name, std::string bytes, bool present);
  // Marks the stream invalid; the first damage is logged.
  void reportDamage(const std::string& entryName);

  std::string path_;
  void* archive_ = nullptr;  // the zip library's read handle, open only inside one operation
  bool corrupt_ = false;
};
