// Resource pack reader, writer and scramble. Every offset and size read from a pack is
// checked against the data before use: an entry whose record lies outside reads as missing,
// and the table load stops at the first entry field that does not fit.
#include "app/FilePacket.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "protocol_constants.h"

namespace {
// Turns a pack into a map from name to record offset, and reads records through that map. Both
// loaders share parseTable, and each drops the other's source, so either m_fd or m_pData is live
// and readEntry can choose by m_fd. A lookup goes from the map to the record's size field, checks
// the record's extent, then decodes it chunk by chunk. The writer fills the same map while it
// appends records, then writes the map out as the table and the header last; cryptoSrc clears the
// map first, so a table loaded earlier is lost.
constexpr int B = protocol::kPackBlockSize;
constexpr int R = protocol::kPackRotation;
static_assert(B > 0, "block size");
static_assert(R >= 1 && R <= 7, "rotation between 1 and 7 bits");

// The operand widens to int, so bits shifted left past the byte survive until the cast drops them.
// With a rotation of 1, 0x01 becomes 0x80.
inline unsigned char rotr8(unsigned char v) {
  return static_cast<unsigned char>((v >> R) | (v << (8 - R)));
}
inline unsigned char rotl8(unsigned char v) {
  return static_cast<unsigned char>((v << R) | (v >> (8 - R)));
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter. The casts
// keep a high top byte from overflowing int.
inline uint32_t readLE32(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void writeLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}
// Rounds up to whole chunks: 0 stays 0, 1 gives 512, 513 gives 1024. The sum is 64-bit so that a
// size near 4 GiB cannot wrap to a small one.
inline uint64_t paddedSize(uint32_t size) {
  return (uint64_t(size) + FilePacket::kChunkSize - 1) / FilePacket::kChunkSize * FilePacket::kChunkSize;
}
// Reads n bytes at off (retrying short reads); the count read.
size_t preadAll(int fd, unsigned char* buf, size_t n, uint64_t off) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, n - done, static_cast<off_t>(off + done));
    if (r < 0 && errno == EINTR) continue;
    // End of file and a real error both end in a short count, which callers must compare with what
    // they asked for.
    if (r <= 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}
}  // namespace

FilePacket::FilePacket() = default;

FilePacket::~FilePacket() {
  if (m_pFile) std::fclose(m_pFile);
  if (m_fd >= 0) ::close(m_fd);
  delete[] m_pData;
  m_mapNames.clear();
}

// With 8-byte blocks a block is one 64-bit word: a byte swap reverses it and masked shifts
// rotate all eight bytes at once.
inline uint64_t load64(const unsigned char* p) {
  // Copied rather than cast, because a record can start at any offset and p may be unaligned.
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store64(unsigned char* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}
// Multiplying by a one-byte mask repeats that mask in all eight bytes.
constexpr uint64_t kLanes = 0x0101010101010101ull;
inline uint64_t rotrLanes(uint64_t v) {
  // The masks remove bits that the 64-bit shift carries in from the neighbouring byte. With a
  // rotation of 2 they are 0x3F for the right shift and 0xC0 for the left one.
  return ((v >> R) & (kLanes * (0xFFu >> R))) | ((v << (8 - R)) & (kLanes * ((0xFFu << (8 - R)) & 0xFFu)));
}
inline uint64_t rotlLanes(uint64_t v) {
  return ((v << R) & (kLanes * ((0xFFu << R) & 0xFFu))) | ((v >> (8 - R)) & (kLanes * (0xFFu >> (8 - R))));
}

// Reverses the bytes of each full block and rotates each byte right; bytes after the last full
// block are rotated but stay in place. With 8-byte blocks a 260-byte name field has 256 bytes in
// blocks and 4 in the tail, so both directions must be given the same length.
void FilePacket::cryptoData(unsigned char* src, unsigned char* dst, int len) {
  if (!src || !dst || len <= 0) return;
  int whole = len / B * B;
  if constexpr (B == 8) {
    for (int k = 0; k < whole; k += 8) store64(dst + k, rotrLanes(__builtin_bswap64(load64(src + k))));
  } else {
    for (int k = 0; k < whole; k += B)
      for (int i = 0; i < B; ++i) dst[k + (B - 1 - i)] = rotr8(src[k + i]);
  }
  for (int j = whole; j < len; ++j) dst[j] = rotr8(src[j]);
}

// Undoes cryptoData with the same split into blocks and tail. Starting anywhere but on a block
// boundary of the scrambled run would mix up the byte order.
void FilePacket::decryptData(unsigned char* src, unsigned char* dst, int len) {
  if (!src || !dst || len <= 0) return;
  int whole = len / B * B;
  if constexpr (B == 8) {
    for (int k = 0; k < whole; k += 8) store64(dst + k, rotlLanes(__builtin_bswap64(load64(src + k))));
  } else {
    for (int k = 0; k < whole; k += B)
      for (int i = 0; i < B; ++i) dst[k + i] = rotl8(src[k + (B - 1 - i)]);
  }
  for (int j = whole; j < len; ++j) dst[j] = rotl8(src[j]);
}

// The first test keeps the subtraction in the second from going below zero. With total 1000 and
// off 484, 512 bytes remain after the size field: size 512 fits, while 513 needs 1024 and does
// not.
bool FilePacket::recordFits(uint64_t off, uint32_t size, uint64_t total) {
  return off + 4 <= total && paddedSize(size) <= total - off - 4;
}

void FilePacket::parseTable(const unsigned char* table, uint64_t avail) {
  unsigned char name[kNameField];
  uint64_t end = uint64_t(m_report.tableSize);
  // A table size that is no multiple of 264 still gets a pass for its remainder, as entriesInTable
  // counts it: 265 gives two passes.
  for (uint64_t pos = 0; pos < end; pos += kEntrySize) {
    if (pos + kEntrySize > avail) break;  // the entry field is not all there: stop
    ++m_report.entriesRead;
    const unsigned char* e = table + pos;
    decryptData(const_cast<unsigned char*>(e + 4), name, kNameField);
    const void* zero = std::memchr(name, 0, kNameField);
    if (!zero) {
      ++m_report.badNames;
      continue;
    }
    std::string key(reinterpret_cast<const char*>(name), static_cast<const unsigned char*>(zero) - name);
    // The first entry of a name wins and later ones are only counted. The offset is stored
    // unchecked, so each lookup has to test it before reading.
    if (!m_mapNames.emplace(key, readLE32(e)).second) ++m_report.duplicates;
  }
}

void FilePacket::decryptFileHeadFromData(unsigned char* data, unsigned long size) {
  if (!data) return;
  // Passing the buffer already held reloads it without freeing it first.
  if (data != m_pData) delete[] m_pData;
  m_pData = data;
  if (m_fd >= 0) ::close(m_fd);  // the memory copy is the source from now on
  m_fd = -1;
  m_nDataSize = size;
  m_mapNames.clear();
  m_report = LoadReport();
  if (size >= 8) {
    m_report.headerOk = true;
    m_report.tableOffset = readLE32(data);
    m_report.tableSize = readLE32(data + 4);
    m_report.entriesInTable = (uint64_t(m_report.tableSize) + kEntrySize - 1) / kEntrySize;
    uint64_t off = m_report.tableOffset;
    // An offset equal to the size is let through with nothing available, so no entry is read; a
    // larger one would make the subtraction wrap.
    if (off <= size) parseTable(data + off, size - off);
  }
  // Set even when the header is too short: it tells that a source was taken, while headerOk tells
  // whether it had a header.
  m_bLoaded = true;
}

// The caller must have passed the record through recordFits, since the last chunk is read in full.
// A size of 1000 takes one chunk directly and 488 bytes of the second.
unsigned char* FilePacket::decodeRecord(const unsigned char* content, uint32_t size) {
  unsigned char* out = new unsigned char[uint64_t(size) + 1];
  out[size] = 0;
  uint32_t done = 0;
  // Whole chunks decode straight into the result; the last, partial one through scratch.
  for (; size - done >= kChunkSize; done += kChunkSize)
    decryptData(const_cast<unsigned char*>(content + done), out + done, kChunkSize);
  if (done < size) {
    unsigned char scratch[kChunkSize];
    // Decoded at full length because blocks were reversed whole, and into scratch because the
    // result has no room for the padding.
    decryptData(const_cast<unsigned char*>(content + done), scratch, kChunkSize);
    std::memcpy(out + done, scratch, size - done);
  }
  return out;
}

unsigned char* FilePacket::decryptFileFromData(std::string name, unsigned long* size) {
  auto it = m_mapNames.find(name);
  if (it == m_mapNames.end() || !m_pData) return nullptr;
  uint64_t off = it->second;
  if (off + 4 > m_nDataSize) return nullptr;
  uint32_t n = readLE32(m_pData + off);
  if (!recordFits(off, n, m_nDataSize)) return nullptr;
  if (size) *size = n;
  return decodeRecord(m_pData + off + 4, n);
}

void FilePacket::decryptFileHead(std::string path) {
  // Opened before anything is released, so a failed open leaves the earlier source and its table
  // in use.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
  delete[] m_pData;  // the file is the source from now on
  m_pData = nullptr;
  m_nDataSize = 0;
  m_mapNames.clear();
  m_report = LoadReport();
  m_nFileSize = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) m_nFileSize = uint64_t(st.st_size);
  unsigned char header[8];
  if (preadAll(fd, header, 8, 0) == 8) {
    m_report.headerOk = true;
    m_report.tableOffset = readLE32(header);
    m_report.tableSize = readLE32(header + 4);
    m_report.entriesInTable = (uint64_t(m_report.tableSize) + kEntrySize - 1) / kEntrySize;
    uint64_t off = m_report.tableOffset;
    if (off <= m_nFileSize) {
      // Only what the file holds is read, however large the header claims the table is.
      uint64_t want = m_report.entriesInTable * kEntrySize;
      uint64_t avail = m_nFileSize - off < want ? m_nFileSize - off : want;
      std::vector<unsigned char> table(static_cast<size_t>(avail));
      size_t got = avail ? preadAll(fd, table.data(), table.size(), off) : 0;
      // Passes the count really read, so a short read ends the table early instead of parsing the
      // buffer's zero filling as entries.
      parseTable(table.data(), got);
    }
  }
  m_bLoaded = true;
}

unsigned char* FilePacket::decryptFile(std::string name, unsigned long* size) {
  auto it = m_mapNames.find(name);
  if (it == m_mapNames.end() || m_fd < 0) return nullptr;
  uint64_t off = it->second;
  unsigned char field[4];
  if (off + 4 > m_nFileSize || preadAll(m_fd, field, 4, off) != 4) return nullptr;
  uint32_t n = readLE32(field);
  if (!recordFits(off, n, m_nFileSize)) return nullptr;
  // Owned here so that the early return on a short read frees it.
  std::unique_ptr<unsigned char[]> out(new unsigned char[uint64_t(n) + 1]);
  out[n] = 0;
  // Chunks are read in runs of up to 64 KiB and decoded into the result; the last,
  // partial chunk through scratch.
  const uint64_t padded = paddedSize(n);
  const size_t kRun = 128 * kChunkSize;
  std::unique_ptr<unsigned char[]> run(new unsigned char[padded < kRun ? padded + 1 : kRun]);
  uint64_t pos = off + 4;
  uint32_t done = 0;
  // For n = 70000, padded is 70144: the first run brings 65536 bytes, the second 4608, of which
  // eight chunks are copied whole and the ninth gives the last 368 bytes. An empty record skips
  // the loop and yields just the zero byte.
  while (done < n) {
    size_t want = padded - done < kRun ? static_cast<size_t>(padded - done) : kRun;
    if (preadAll(m_fd, run.get(), want, pos) != want) return nullptr;  // cut short since the load
    for (size_t c = 0; c < want; c += kChunkSize, done += kChunkSize) {
      if (n - done >= kChunkSize) {
        decryptData(run.get() + c, out.get() + done, kChunkSize);
      } else {
        unsigned char scratch[kChunkSize];
        decryptData(run.get() + c, scratch, kChunkSize);
        std::memcpy(out.get() + done, scratch, n - done);
        done = n;
        // Leaves before the loop's step, which would push done past n.
        break;
      }
    }
    pos += want;
  }
  if (size) *size = n;
  return out.release();
}

unsigned char* FilePacket::readEntry(const std::string& name, unsigned long* size) {
  return m_fd >= 0 ? decryptFile(name, size) : decryptFileFromData(name, size);
}

void FilePacket::cryptoFile(std::string srcPath, std::string name, FILE* out) {
  // A longer name could not end in a zero byte in its field and would never be found.
  if (!out || name.size() > kMaxNameLength) return;
  FILE* src = std::fopen(srcPath.c_str(), "rb");
  if (!src) return;
  long start = std::ftell(out);
  if (start < 0) {
    std::fclose(src);
    return;
  }
  m_mapNames.emplace(name, static_cast<uint32_t>(start));
  // Holds the place of the size, which is known only once the source has been read to its end.
  unsigned char field[4] = {0, 0, 0, 0};
  std::fwrite(field, 1, 4, out);
  unsigned char plain[kChunkSize];
  unsigned char scrambled[kChunkSize];
  uint64_t total = 0;
  for (;;) {
    // Cleared on each pass so that a short last read is padded with zeros, not with the previous
    // chunk's bytes.
    std::memset(plain, 0, sizeof plain);
    size_t n = std::fread(plain, 1, kChunkSize, src);
    if (n == 0) break;
    cryptoData(plain, scrambled, kChunkSize);
    std::fwrite(scrambled, 1, kChunkSize, out);
    // Counts real bytes, not padding: a 700-byte source writes 1024 bytes of chunks and a size of
    // 700.
    total += n;
  }
  long endPos = std::ftell(out);
  writeLE32(field, static_cast<uint32_t>(total));
  std::fseek(out, start, SEEK_SET);
  std::fwrite(field, 1, 4, out);
  // Back to the end, or the next record would overwrite this one's chunks.
  std::fseek(out, endPos, SEEK_SET);
  std::fclose(src);
}

// The hook cryptoSrc calls for each path. An override adds files by passing out on to cryptoFile,
// which also records their offsets for the table.
void FilePacket::cryptoPath(std::string, FILE*) {}

bool FilePacket::cryptoSrc(std::list<std::string> paths, std::string outPath) {
  FILE* out = std::fopen(outPath.c_str(), "wb");
  if (!out) return false;
  if (m_pFile) std::fclose(m_pFile);
  m_pFile = out;
  unsigned char zero[8] = {0};
  std::fwrite(zero, 1, 8, out);  // the header, filled in last
  m_mapNames.clear();
  for (const std::string& p : paths) cryptoPath(p, out);
  long tableOffset = std::ftell(out);
  uint32_t tableSize = 0;
  unsigned char field[kNameField];
  unsigned char scrambled[kNameField];
  unsigned char raw[4];
  for (const auto& kv : m_mapNames) {
    writeLE32(raw, kv.second);
    std::fwrite(raw, 1, 4, out);
    // The zero padding ends the name; parseTable rejects a field without a zero byte.
    std::memset(field, 0, sizeof field);
    std::memcpy(field, kv.first.data(), kv.first.size() < kNameField ? kv.first.size() : kNameField);
    cryptoData(field, scrambled, kNameField);
    std::fwrite(scrambled, 1, kNameField, out);
    tableSize += kEntrySize;
  }
  unsigned char header[8];
  writeLE32(header, static_cast<uint32_t>(tableOffset));
  writeLE32(header + 4, tableSize);
  std::fseek(out, 0, SEEK_SET);
  std::fwrite(header, 1, 8, out);
  // The stream's error flag stays set after a failed write, so one test covers the writes before
  // it. Closing flushes what is still buffered and can fail too, so it comes first in the next
  // condition and runs whatever ok holds.
  bool ok = !std::ferror(out);
  ok = std::fclose(out) == 0 && ok;
  m_pFile = nullptr;
  return ok;
}
