// One of game-server's event loops: an epoll set of the connections it was handed,
// on a thread of its own. Nothing on its message path is shared with the others:
// its connections, their chains, its counters and its nonce generator are its own;
// only the hand-over of a new connection takes a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "SmartData.h"
#include "options.h"
#include "stats.h"

namespace gs {

class Connection;

class EventLoop {
 public:
  EventLoop(int index, const Options& o, uint64_t seed);
  ~EventLoop();

  // The epoll set, the wake-up descriptor and the probe timer; false (errno set) on failure.
  bool open();
  // The thread's body: serves until stop(), then closes every connection.
  void run();
  // From the accepting thread: the loop owns fd from now on.
  void adopt(int fd, unsigned id, const std::string& peer);
  // From any thread: run() closes everything and returns.
  void stop();

  // Connections handed over and not closed yet (how the acceptor balances).
  uint64_t load() const { return m_nLoad.load(std::memory_order_relaxed); }
  const LoopStats& stats() const { return m_stats; }

 private:
  struct Handed {
    int fd;
    unsigned id;
    std::string peer;
  };

  void _wake();
  void _takeNew();
  void _onEvent(Connection* c, uint32_t events);
  bool _read(Connection* c);
  bool _drain(Connection* c);
  bool _answer(Connection* c);
  bool _write(Connection* c);
  bool _flush(Connection* c);
  void _setEvents(Connection* c);
  void _close(Connection* c, CloseReason why);
  void _probeAll();
  void _expire();
  int _waitMs() const;
  void _timerAdd(Connection* c, std::list<Connection*>& list, int64_t deadline);
  void _timerDrop(Connection* c);
  void _touch(Connection* c);
  uint16_t _nonce();
  static int64_t _nowMs();

  const int m_nIndex;
  const Options& m_opt;
  int m_ep = -1;
  int m_wake = -1;
  int m_probe = -1;
  int64_t m_llNow = 0;
  int64_t m_llHandshakeMs, m_llIdleMs;
  uint64_t m_uRand;
  std::unordered_set<Connection*> m_conns;
  std::vector<Connection*> m_closed;  // deleted after the event batch that closed them
  std::list<Connection*> m_shaking;   // by handshake deadline (the order they came in)
  std::list<Connection*> m_idle;      // by last activity
  codec::SmartData m_greeting;

  std::mutex m_handLock;
  std::vector<Handed> m_handed;
  std::atomic<bool> m_bStop{false};
  std::atomic<uint64_t> m_nLoad{0};
  LoopStats m_stats;
};

}  // namespace gs
