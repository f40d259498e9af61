// minizip reader for update packages.
#include "update/ZipArchive.h"

#include <minizip/unzip.h>

#include <cstdio>
#include <cstring>

namespace {
// An archive with no entries is its end record alone, at offset 0, where minizip's search
// for that record never looks. Recognised here: signature, no disks, no entries, and the
// comment length accounting for the rest of the file.
bool isEmptyArchive(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char b[22];
  bool ok = std::fread(b, 1, sizeof b, f) == sizeof b;
  long size = ok && std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::fclose(f);
  if (!ok || std::memcmp(b, "PK\x05\x06", 4) != 0) return false;
  for (int i = 4; i < 20; ++i)
    if (b[i] != 0) return false;
  return size == 22 + (b[20] | b[21] << 8);
}
}  // namespace

ZipArchive::~ZipArchive() {
  close();
}

bool ZipArchive::open(const std::string& path) {
  close();
  unzFile z = unzOpen64(path.c_str());
  if (!z) {
    m_empty = isEmptyArchive(path);
    return m_empty;
  }
  unz_global_info64 info;
  if (unzGetGlobalInfo64(z, &info) != UNZ_OK) {
    unzClose(z);
    return false;
  }
  m_zip = z;
  m_entries = info.number_entry;
  return true;
}

void ZipArchive::close() {
  if (m_zip) unzClose(static_cast<unzFile>(m_zip));
  m_zip = nullptr;
  m_entries = 0;
  m_empty = false;
}

bool ZipArchive::first() {
  if (!m_zip) return false;
  int rc = unzGoToFirstFile(static_cast<unzFile>(m_zip));
  m_atEnd = rc == UNZ_END_OF_LIST_OF_FILE;
  return rc == UNZ_OK;
}

bool ZipArchive::next() {
  if (!m_zip) return false;
  int rc = unzGoToNextFile(static_cast<unzFile>(m_zip));
  m_atEnd = rc == UNZ_END_OF_LIST_OF_FILE;
  return rc == UNZ_OK;
}

bool ZipArchive::entry(Entry* out) {
  if (!m_zip) return false;
  unz_file_info64 info;
  char name[kMaxName + 1];
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(m_zip), &info, name, sizeof name, nullptr, 0, nullptr,
                              0) != UNZ_OK)
    return false;
  name[kMaxName] = '\0';
  out->name = name;
  // A longer name was cut short, and a NUL inside would cut it too: either names another file.
  out->nameOk = info.size_filename <= kMaxName && out->name.size() == info.size_filename;
  return true;
}

bool ZipArchive::openEntry() {
  return m_zip && unzOpenCurrentFile(static_cast<unzFile>(m_zip)) == UNZ_OK;
}

long ZipArchive::read(char* buf, unsigned size) {
  if (!m_zip) return -1;
  int n = unzReadCurrentFile(static_cast<unzFile>(m_zip), buf, size);
  return n < 0 ? -1 : n;
}

bool ZipArchive::closeEntry() {
  return m_zip && unzCloseCurrentFile(static_cast<unzFile>(m_zip)) == UNZ_OK;
}
