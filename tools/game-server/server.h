// game-server's main thread: listens, accepts and hands each connection to the
// least loaded event loop; signals, the stats line and returning freed memory.
#pragma once
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "options.h"

namespace gs {

class Server {
 public:
  explicit Server(const Options& o);
  ~Server();
  // 0 after SIGINT/SIGTERM, 1 when it cannot listen or start its loops.
  int run();

 private:
  bool _listen();
  bool _startLoops();
  void _stopLoops();
  void _accept();
  void _pauseAccepting(int err);
  void _printStats();
  void _trim();
  uint64_t _connections() const;

  const Options& m_opt;
  int m_ep = -1;
  int m_listen = -1;
  int m_sig = -1;
  int m_statsTimer = -1;
  int m_trimTimer = -1;
  int m_acceptTimer = -1;
  std::string m_strAddr;
  unsigned m_nextId = 1;
  size_t m_nNext = 0;
  bool m_bAcceptPaused = false;  // listening socket out of the epoll set for a while
  bool m_bOutOfFds = false;      // an episode is going on (logged once)
  unsigned m_nPauses = 0;
  uint64_t m_nLastCloses = 0, m_nPeak = 0;
  std::vector<std::unique_ptr<EventLoop>> m_loops;
  std::vector<std::thread> m_threads;
};

}  // namespace gs
