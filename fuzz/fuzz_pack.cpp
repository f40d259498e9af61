// Fuzz target: a resource pack as it could arrive in the assets or an update, read whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/FilePacket.h"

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
