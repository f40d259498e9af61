// game-server's acceptor and supervisor.
#include "server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/listen.h"

namespace gs {

namespace {
// How long accepting stops when descriptors run out.
const long kAcceptPauseMs = 100;

// everyMs 0 makes the timer fire once, and firstMs 0 would disarm it. 1500 ms is split into 1 s
// and 500000000 ns.
void armTimer(int fd, long firstMs, long everyMs) {
  itimerspec its;
  memset(&its, 0, sizeof its);
  its.it_value.tv_sec = firstMs / 1000;
  its.it_value.tv_nsec = (firstMs % 1000) * 1000000L;
  its.it_interval.tv_sec = everyMs / 1000;
  its.it_interval.tv_nsec = (everyMs % 1000) * 1000000L;
  timerfd_settime(fd, 0, &its, nullptr);
}

// Stores the descriptor itself as event data; Server::run() finds the source by comparing it with
// its members.
void watch(int ep, int fd, uint32_t events) {
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// The process's own seed: each run hands out its own nonce sequence.
uint64_t processSeed() {
  uint64_t seed = 0;
  // GRND_NONBLOCK avoids waiting at early boot for the system's random pool. The fallback mixes
  // the clock with the process id in the upper half, so processes started together still differ.
  if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(getpid()) << 32);
  }
  return seed;
}
}  // namespace

Server::Server(const Options& o) : m_opt(o) {}

Server::~Server() {
  // Threads have to be joined before their std::thread objects go, or the program is terminated.
  // This also covers the early returns of run().
  _stopLoops();
  for (int fd : {m_ep, m_listen, m_sig, m_statsTimer, m_trimTimer, m_acceptTimer})
    if (fd >= 0) ::close(fd);
}

bool Server::_listen() {
  std::string why;
  m_listen = tools::listenTcp(m_opt.host, m_opt.port, 1024, &m_strAddr, &why);
  if (m_listen < 0) say("%s", why.c_str());
  return m_listen >= 0;
}

bool Server::_startLoops() {
  const uint64_t seed = processSeed();
  for (int i = 0; i < m_opt.threads; ++i) {
    // The loop keeps a reference to m_opt, not a copy, so m_opt must outlive it and stay unchanged
    // while threads run.
    m_loops.emplace_back(new EventLoop(i, m_opt, seed));
    if (!m_loops.back()->open()) {
      say("cannot start event loop %d: %s", i, strerror(errno));
      return false;
    }
  }
  // Threads start only after every loop has opened, so a failure above leaves none running.
  for (auto& l : m_loops) {
    EventLoop* loop = l.get();
    m_threads.emplace_back([loop] { loop->run(); });
  }
  return true;
}

void Server::_stopLoops() {
  // All loops are told to stop before the first join, so they shut down side by side. Clearing
  // m_threads makes the destructor's second call harmless.
  for (auto& l : m_loops) l->stop();
  for (std::thread& t : m_threads) t.join();
  m_threads.clear();
}

// Each loop's count is read at its own moment, so the sum is approximate while connections come
// and go.
uint64_t Server::_connections() const {
  uint64_t n = 0;
  for (const auto& l : m_loops) n += l->load();
  return n;
}

void Server::_pauseAccepting(int err) {
  // One message per episode: later pauses only add to m_nPauses until an accept succeeds.
  if (!m_bOutOfFds) {
    m_bOutOfFds = true;
    m_nPauses = 0;
    say("out of descriptors (accept: %s): not accepting for %ld ms at a time, serving %llu connection(s)",
        strerror(err), kAcceptPauseMs, static_cast<unsigned long long>(_connections()));
  }
  ++m_nPauses;
  m_bAcceptPaused = true;
  // The waiting client keeps the listener readable, so leaving it in the set would make epoll_wait
  // return again and again. The one-shot timer brings it back in run().
  epoll_ctl(m_ep, EPOLL_CTL_DEL, m_listen, nullptr);
  armTimer(m_acceptTimer, kAcceptPauseMs, 0);
}

void Server::_accept() {
  for (;;) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // ECONNABORTED concerns only a client that gave up while queued; the next one may be fine.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        _pauseAccepting(err);
        return;
      }
      say("accept failed: %s", strerror(err));
      return;
    }
    if (m_bOutOfFds) {
      m_bOutOfFds = false;
      say("accepting again after %u pause(s)", m_nPauses);
    }
    int on = 1;
    // Small answers go out at once instead of waiting to be merged with later ones.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    // The least loaded loop, looked at from the one after the last choice.
    size_t best = m_nNext % m_loops.size();
    // Only a strictly smaller load wins, so equal loops take turns. With loads 5, 3, 4, 3 and
    // m_nNext 6, the search starts at loop 2, moves to loop 3, and keeps it against loops 0 and 1;
    // m_nNext becomes 4.
    for (size_t k = 1; k < m_loops.size(); ++k) {
      size_t i = (m_nNext + k) % m_loops.size();
      if (m_loops[i]->load() < m_loops[best]->load()) best = i;
    }
    m_nNext = best + 1;
    // From here on the descriptor belongs to the loop and must not be used by this thread.
    m_loops[best]->adopt(fd, m_nextId++, std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port)));
  }
}

void Server::_printStats() {
  std::vector<const LoopStats*> all;
  for (const auto& l : m_loops) all.push_back(&l->stats());
  say("%s", statsLine(all).c_str());
}

// Memory the closed connections freed goes back to the system once a burst is
// over (the allocator would keep it for the next one otherwise).
void Server::_trim() {
  uint64_t t = 0;
  // Reading clears the expiry; unread, the timer would stay readable and keep waking the loop.
  if (read(m_trimTimer, &t, sizeof t) < 0) return;
  uint64_t closes = 0;
  for (const auto& l : m_loops)
    for (int r = 0; r < CLOSE_REASONS; ++r) closes += l->stats().closes[r].load(std::memory_order_relaxed);
  const uint64_t conns = _connections();
  // Trims only if something closed since the last tick and at most half the peak is left. From a
  // peak of 1000, 400 connections qualify; the peak then becomes 400, so the next trim waits for
  // 200 or fewer unless the number rises again.
  if (closes != m_nLastCloses && (conns == 0 || conns * 2 <= m_nPeak)) {
    malloc_trim(0);
    m_nPeak = conns;
  }
  m_nLastCloses = closes;
  if (conns > m_nPeak) m_nPeak = conns;
}

int Server::run() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  // Before any thread starts, so that every thread leaves these to the signalfd.
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // Writing to a connection the peer has closed then fails with an error, which the loop handles
  // as a write error, instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  m_sig = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  m_ep = epoll_create1(EPOLL_CLOEXEC);
  m_trimTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  m_acceptTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (m_sig < 0 || m_ep < 0 || m_trimTimer < 0 || m_acceptTimer < 0) {
    say("cannot start: %s", strerror(errno));
    return 1;
  }
  if (!_listen() || !_startLoops()) return 1;
  watch(m_ep, m_listen, EPOLLIN);
  watch(m_ep, m_sig, EPOLLIN);
  watch(m_ep, m_trimTimer, EPOLLIN);
  watch(m_ep, m_acceptTimer, EPOLLIN);
  armTimer(m_trimTimer, 1000, 1000);
  if (m_opt.statsEvery > 0) {
    m_statsTimer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    long ms = static_cast<long>(m_opt.statsEvery * 1000);
    // A very small interval such as 0.0004 s is cut to 0 ms, which would disarm the timer.
    if (ms < 1) ms = 1;
    armTimer(m_statsTimer, ms, ms);
    watch(m_ep, m_statsTimer, EPOLLIN);
  }
  // Printed once the port is bound and the loops are running, so whoever reads the line can
  // connect. The flush matters when stdout is a pipe, where the line would stay in the buffer.
  printf("listening %s\n", m_strAddr.c_str());
  fflush(stdout);

  epoll_event events[16];
  for (;;) {
    int n = epoll_wait(m_ep, events, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      say("epoll_wait failed: %s", strerror(errno));
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == m_listen) {
        _accept();
      } else if (fd == m_acceptTimer) {
        uint64_t t = 0;
        // The flag makes sure the listener is added back only after a pause has removed it.
        if (read(m_acceptTimer, &t, sizeof t) > 0 && m_bAcceptPaused) {
          m_bAcceptPaused = false;
          watch(m_ep, m_listen, EPOLLIN);
        }
      } else if (fd == m_statsTimer) {
        uint64_t t = 0;
        if (read(m_statsTimer, &t, sizeof t) > 0) _printStats();
      } else if (fd == m_trimTimer) {
        _trim();
      } else if (fd == m_sig) {
        signalfd_siginfo si;
        if (read(m_sig, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
        int signo = static_cast<int>(si.ssi_signo);
        if (signo == SIGUSR1) {
          _printStats();
          continue;
        }
        say("signal %d: closing %llu connection(s)", signo, static_cast<unsigned long long>(_connections()));
        // Returns only after every loop has closed its connections and its thread has ended.
        _stopLoops();
        ::close(m_listen);
        // Keeps the destructor from closing the same number again.
        m_listen = -1;
        say("stopped");
        return 0;
      }
    }
  }
}

}  // namespace gs
