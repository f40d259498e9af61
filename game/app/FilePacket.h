// The resource pack (data.scp): a header, one record of scrambled 512-byte chunks per file,
// and a table of 264-byte entries (record offset, scrambled zero-padded name). Read from
// memory, or from the pack file entry by entry (what the game does at run time, so that
// booting costs the table only), and written by the packing tool.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <string>

class FilePacket {
 public:
  static constexpr unsigned kChunkSize = 512;
  static constexpr unsigned kNameField = 260;
  static constexpr unsigned kEntrySize = 4 + kNameField;
  static constexpr unsigned kMaxNameLength = kNameField - 1;

  // What the last table load saw (for verification tools).
  struct LoadReport {
    uint32_t tableOffset = 0;
    uint32_t tableSize = 0;
    size_t entriesInTable = 0;  // table size / 264, rounded up
    size_t entriesRead = 0;     // entry fields that lay inside the data
    size_t badNames = 0;        // name fields without a zero byte
    size_t duplicates = 0;      // later entries of a name already present
    bool headerOk = false;      // the 8-byte header was there
  };

  FilePacket();
  virtual ~FilePacket();
  FilePacket(const FilePacket&) = delete;
  FilePacket& operator=(const FilePacket&) = delete;

  // Run-time reading: takes ownership of data (new[]), reads the whole table.
  void decryptFileHeadFromData(unsigned char* data, unsigned long size);
  // New buffer of *size + 1 bytes (content, then a zero byte); null and *size untouched when absent.
  unsigned char* decryptFileFromData(std::string name, unsigned long* size);

  // File-based reading: only the table is held; each entry is read from the file when
  // asked for, with positioned reads, so several threads may read at once. A file
  // cut short later makes its entries read as missing.
  void decryptFileHead(std::string path);
  unsigned char* decryptFile(std::string name, unsigned long* size);
  // The entry from whichever source was loaded last (file or memory).
  unsigned char* readEntry(const std::string& name, unsigned long* size);

  // Scramble and its inverse; src and dst are distinct buffers of len bytes.
  void cryptoData(unsigned char* src, unsigned char* dst, int len);
  void decryptData(unsigned char* src, unsigned char* dst, int len);

  // Writing (the packing tool).
  void cryptoFile(std::string srcPath, std::string name, FILE* out);
  virtual void cryptoPath(std::string path, FILE* out);  // adds nothing here
  bool cryptoSrc(std::list<std::string> paths, std::string outPath);

  bool isLoaded() const { return m_bLoaded; }
  const std::map<std::string, uint32_t>& entries() const { return m_mapNames; }
  const LoadReport& loadReport() const { return m_report; }

 private:
  void parseTable(const unsigned char* table, uint64_t avail);
  // Whether the record at off (its size field and every chunk) lies inside total bytes.
  static bool recordFits(uint64_t off, uint32_t size, uint64_t total);
  unsigned char* decodeRecord(const unsigned char* content, uint32_t size);

  std::map<std::string, uint32_t> m_mapNames;
  FILE* m_pFile = nullptr;  // the writer's output
  int m_fd = -1;            // the file reader's pack
  unsigned char* m_pData = nullptr;
  bool m_bLoaded = false;
  unsigned long m_nDataSize = 0;
  uint64_t m_nFileSize = 0;
  LoadReport m_report;
};
