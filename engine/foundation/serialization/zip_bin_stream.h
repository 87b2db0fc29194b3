#pragma once

#include <string>

#include "engine/foundation/serialization/async_task_handler.h"
#include "engine/foundation/serialization/serializer_stream.h"

// Writes a tree as a zip archive whose entries are tagged binary streams (".zto" object
// targets, saved instant targets, map summaries). Entry names follow the tree: a compound
// with exactly one member adds "key/" to the prefix; any other compound gives one entry per
// member, an array one entry per element ("0", "1", ...). Entries are DEFLATE level 9 with
// zero dates. The archive is written next to its path and moved into place only when it is
// complete, so a failed write leaves an earlier file of that name as it was.
class ZipBinOutputStream : public SerializerStream {
 public:
  explicit ZipBinOutputStream(std::string path);
  ~ZipBinOutputStream() override;

  WriteResult write(const Variant& root) override;

  const std::string& path() const { return path_; }

 private:
  WriteResult writeTree(const Variant& node, const std::string& prefix);
  WriteResult writeEntry(const std::string& name, const Variant& value);

  std::string path_;
  void* archive_ = nullptr;  // the zip library's handle, open only during write()
};

// Reads a zip archive of tagged binary entries over a template tree, walking the template
// (not the archive's directory). Entries are read during the walk and decoded afterwards,
// in order. A missing entry decodes from empty bytes and leaves the stream valid; an entry
// that is truncated, corrupt or fails its checksum makes the stream invalid.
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

  // Entries that inflate to more than this are treated as corrupt.
  static constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 30;

 private:
  void readTree(Variant& node, const std::string& prefix);
  // Reads a present entry whole; false when it is missing. A read error marks the stream.
  bool readEntry(const std::string& name, std::string& bytes);
  void queueDecode(Variant& target, std::string bytes, bool present);

  std::string path_;
  void* archive_ = nullptr;  // the zip library's read handle, open only inside one operation
  bool corrupt_ = false;
};
