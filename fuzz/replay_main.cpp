// Replays a fuzz corpus (files or directories given as arguments) through the target once.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

// Gives a fuzz target a plain main: each argument is walked down to its files, each file's bytes
// go to the target linked in, and the number of runs is printed. The targets report a failure by
// aborting, so status 0 means that no run aborted.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static int runPath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        // Following these two entries would re-enter this directory or climb to its parent without
        // end.
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        n += runPath(path + "/" + name);
      }
      closedir(d);
    }
    return n;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  int n = 0;
  for (int i = 1; i < argc; ++i) n += runPath(argv[i]);
  std::printf("replayed %d inputs\n", n);
  return 0;
}
