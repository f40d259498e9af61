// Fuzz target: a resource pack as it could arrive in the assets or an update, read whole
// and through the file reader, which must agree.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/FilePacket.h"

namespace {
// The same bytes as a file, read through the file reader the game boots with: it
// must give exactly what the memory reader gives.
void compareFileReader(const uint8_t* data, size_t size, FilePacket& mem) {
  int fd = memfd_create("pack", MFD_CLOEXEC);
  if (fd < 0) return;
  size_t done = 0;
  while (done < size) {
    ssize_t w = write(fd, data + done, size - done);
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  FilePacket file;
  file.decryptFileHead("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  if (done < size) return;
  if (file.entries() != mem.entries()) std::abort();
  const FilePacket::LoadReport &a = mem.loadReport(), &b = file.loadReport();
  if (a.entriesRead != b.entriesRead || a.badNames != b.badNames || a.duplicates != b.duplicates ||
      a.headerOk != b.headerOk)
    std::abort();
  for (const auto& kv : mem.entries()) {
    unsigned long n1 = 7, n2 = 7;
    unsigned char* x = mem.decryptFileFromData(kv.first, &n1);
    unsigned char* y = file.readEntry(kv.first, &n2);
    if (!x != !y || n1 != n2 || (x && std::memcmp(x, y, n1 + 1) != 0)) std::abort();
    delete[] x;
    delete[] y;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FilePacket pack;
  unsigned char* copy = new unsigned char[size ? size : 1];
  if (size) std::memcpy(copy, data, size);
  pack.decryptFileHeadFromData(copy, size);  // takes the copy
  const FilePacket::LoadReport& r = pack.loadReport();
  if (r.entriesRead > r.entriesInTable || pack.entries().size() > r.entriesRead) std::abort();
  for (const auto& kv : pack.entries()) {
    if (kv.first.size() > FilePacket::kMaxNameLength || kv.first.find('\0') != std::string::npos)
      std::abort();
    unsigned long n = 0xABCDEF;
    unsigned char* content = pack.decryptFileFromData(kv.first, &n);
    if (content) {
      // What decodes lies inside the data and ends in its zero byte.
      if (n > size || content[n] != 0) std::abort();
      delete[] content;
    } else if (n != 0xABCDEF) {
      std::abort();
    }
  }
  unsigned long n = 0;
  delete[] pack.decryptFileFromData("script/main.lua", &n);
  compareFileReader(data, size, pack);
  // The scramble undoes itself over the same bytes.
  if (size <= 4096) {
    unsigned char* a = new unsigned char[size + 1];
    unsigned char* b = new unsigned char[size + 1];
    pack.cryptoData(const_cast<uint8_t*>(data), a, static_cast<int>(size));
    pack.decryptData(a, b, static_cast<int>(size));
    if (size && std::memcmp(b, data, size) != 0) std::abort();
    delete[] a;
    delete[] b;
  }
  return 0;
}
