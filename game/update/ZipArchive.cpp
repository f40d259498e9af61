// minizip reader for update packages.
#include "update/ZipArchive.h"

#include <minizip/unzip.h>

ZipArchive::~ZipArchive() { close(); }

bool ZipArchive::open(const std::string& path) {
  close();
  unzFile z = unzOpen64(path.c_str());
  if (!z) return false;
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
  if (unzGetCurrentFileInfo64(static_cast<unzFile>(m_zip), &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  name[kMaxName] = '\0';
  out->name = name;
  // A longer name was cut short, and a NUL inside would cut it too: either names another file.
  out->nameOk = info.size_filename <= kMaxName && out->name.size() == info.size_filename;
  return true;
}

bool ZipArchive::openEntry() { return m_zip && unzOpenCurrentFile(static_cast<unzFile>(m_zip)) == UNZ_OK; }

long ZipArchive::read(char* buf, unsigned size) {
  if (!m_zip) return -1;
  int n = unzReadCurrentFile(static_cast<unzFile>(m_zip), buf, size);
  return n < 0 ? -1 : n;
}

bool ZipArchive::closeEntry() { return m_zip && unzCloseCurrentFile(static_cast<unzFile>(m_zip)) == UNZ_OK; }
