// Reading a zip archive entry by entry through minizip: the only place the update code
// talks to minizip.
#pragma once
#include <string>

class ZipArchive {
 public:
  struct Entry {
    std::string name;
    bool nameOk = false;  // fits the name limit and holds no NUL byte
  };

  static constexpr size_t kMaxName = 511;

  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  bool open(const std::string& path);  // also reads the global information
  void close();
  unsigned long long entryCount() const { return m_entries; }

  bool first();  // to the first entry; false when there is none or it cannot be read
  bool next();   // to the following entry; false at the end or on error
  bool atEnd() const { return m_atEnd; }
  bool entry(Entry* out);  // information of the current entry

  bool openEntry();
  // Decompressed bytes of the open entry: count, 0 at its end, -1 on error.
  long read(char* buf, unsigned size);
  bool closeEntry();  // false when the entry's checksum did not match

 private:
  void* m_zip = nullptr;
  unsigned long long m_entries = 0;
  bool m_atEnd = false;
  bool m_empty = false;  // opened as an archive without entries
};
