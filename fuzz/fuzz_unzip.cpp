// The update package unpacker over arbitrary package bytes: it must never crash, and
// never leave anything outside the storage directory.
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "update/PackageUnpacker.h"

namespace {

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
  return ::remove(path);
}

void removeTree(const std::string& path) {
  ::nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string g_root;

void cleanup() {
  if (!g_root.empty()) removeTree(g_root);
}

const std::string& root() {
  if (g_root.empty()) {
    char templ[] = "/tmp/fuzz-unzip-XXXXXX";
    if (!::mkdtemp(templ)) std::abort();
    g_root = templ;
    std::atexit(cleanup);
  }
  return g_root;
}

// Only the package and the storage directory may exist beside each other.
void checkNothingOutside(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) std::abort();
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "pkg.zip" && n != "store") {
      std::fprintf(stderr, "unpacking wrote outside storage: %s\n", n.c_str());
      std::abort();
    }
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = root();
  const std::string pkg = dir + "/pkg.zip", store = dir + "/store/";
  FILE* f = std::fopen(pkg.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  ::mkdir(store.c_str(), 0755);
  unpackPackage(pkg, store);
  checkNothingOutside(dir);
  removeTree(store);
  return 0;
}
