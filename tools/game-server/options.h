// game-server's command line: the options and their defaults.
#pragma once
#include <cstddef>
#include <string>

#include "codec.h"

namespace gs {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  bool compress = false;
  bool crypt = false;
  bool greet = false;
  bool echo = true;
  bool verbose = false;
  long probeMs = 0;
  long closeAfter = 0;
  int threads = 0;                     // 0: one per core
  size_t maxQueued = size_t(1) << 20;  // output bytes a connection may queue before it stops being read
  size_t maxMessage = codec::kDefaultMaxMessage;  // the largest message a client may send
  double handshakeTimeout = 10;        // seconds; 0: none
  double idleTimeout = 0;              // seconds; 0: none
  double statsEvery = 0;               // seconds; 0: only on SIGUSR1
};

extern const char kUsage[];

// 0 ok, 1 help shown, 2 bad usage (said why on stderr).
int parseArgs(int argc, char** argv, Options& o);

// The number of cores this process may run on.
int coreCount();

}  // namespace gs
