// game-server as a child process of a benchmark: started from the build's bin
// directory with --port 0, its port read from its first line, stopped with SIGTERM.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

struct Child {
  pid_t pid = -1;
  int port = -1;
  ~Child() { stop(); }
  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // User and system CPU seconds the child has used so far (Linux /proc).
  double cpuSeconds() const {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char buf[1024] = {0};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    unsigned long ut = 0, st = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2) return 0;
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
};

// quiet: its connection lines go to /dev/null instead of the benchmark's stderr.
inline bool startServer(Child& child, const std::vector<std::string>& args, bool quiet = false) {
  int out[2];
  if (pipe(out) != 0) return false;
  std::string bin = std::string(GR_BIN_DIR) + "/game-server";
  std::vector<std::string> all = {bin, "--port", "0"};
  all.insert(all.end(), args.begin(), args.end());
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], 1);
    if (quiet) {
      FILE* null = freopen("/dev/null", "w", stderr);
      (void)null;
    }
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  unsigned a, b, d, e, port;
  if (sscanf(line.c_str(), "listening %u.%u.%u.%u:%u", &a, &b, &d, &e, &port) != 5) return false;
  child.port = static_cast<int>(port);
  return true;
}

}  // namespace bench
