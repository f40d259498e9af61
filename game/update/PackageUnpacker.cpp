// The update package unpacker: minizip in, link-free files out, 8 KiB at a time.
#include "update/PackageUnpacker.h"

#include <unistd.h>

#include "update/StorageFiles.h"
#include "update/ZipArchive.h"

namespace {

bool aborted(const std::atomic<bool>* abort) {
  return abort && abort->load();
}

bool unpackFile(ZipArchive& zip, const std::string& storagePath, const std::string& name,
                const std::atomic<bool>* abort) {
  if (!zip.openEntry()) return false;
  int fd = storage::createFile(storagePath, name);
  if (fd < 0) {
    zip.closeEntry();
    return false;
  }
  bool ok = true;
  char buf[8192];
  for (;;) {
    if (aborted(abort)) {
      ok = false;
      break;
    }
    long n = zip.read(buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 || !storage::writeAll(fd, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  ok = ::close(fd) == 0 && ok;
  ok = zip.closeEntry() && ok;  // a checksum mismatch shows here
  return ok;
}

}  // namespace

bool unpackPackage(const std::string& zipPath, const std::string& storagePath,
                   const std::atomic<bool>* abort) {
  ZipArchive zip;
  if (!zip.open(zipPath)) return false;
  unsigned long long count = zip.entryCount();
  for (unsigned long long i = 0; i < count; ++i) {
    if (aborted(abort)) return false;
    if (!(i == 0 ? zip.first() : zip.next())) return false;
    ZipArchive::Entry e;
    if (!zip.entry(&e) || !e.nameOk || !storage::isSafeName(e.name)) return false;
    if (e.name.back() == '/') {
      if (!storage::makeDirectory(storagePath, e.name)) return false;
    } else if (!unpackFile(zip, storagePath, e.name, abort)) {
      return false;
    }
  }
  return true;
}
