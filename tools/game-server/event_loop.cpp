// game-server's event loop: reads, polls, echoes and writes for its own connections.
#include "event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/Buffer.h"
#include "connection.h"

namespace gs {

namespace {
// EINTR counts as "try later" too: the interrupted call moved nothing, and the sockets are
// registered level-triggered, so epoll reports them again.
bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// Steps x by a fixed odd constant and scrambles the result, so that close seeds still give
// unrelated outputs.
uint64_t splitmix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
}  // namespace

EventLoop::EventLoop(int index, const Options& o, uint64_t seed)
    : m_nIndex(index),
      m_opt(o),
      m_llHandshakeMs(static_cast<int64_t>(o.handshakeTimeout * 1000)),
      m_llIdleMs(static_cast<int64_t>(o.idleTimeout * 1000)) {
  // Multiplying by an odd constant maps different indexes to different values, so no two loops
  // start from the same s although they share one seed.
  uint64_t s = seed ^ (static_cast<uint64_t>(index) * 0xD1B54A32D192ED03ull);
  // An xorshift state of zero would stay zero for good; setting the lowest bit rules that out.
  m_uRand = splitmix(s) | 1;
  codec::SDMap m;
  m[codec::MapKey("type")] = codec::SmartData("greet");
  m[codec::MapKey("text")] = codec::SmartData("welcome");
  m_greeting = codec::SmartData(m);
}

EventLoop::~EventLoop() {
  // After run() these three containers are already empty. They hold something only when the loop's
  // thread never ran, for example because a later loop failed to open.
  for (Connection* c : m_conns) delete c;
  for (Connection* c : m_closed) delete c;
  for (const Handed& h : m_handed) ::close(h.fd);
  if (m_probe >= 0) ::close(m_probe);
  if (m_wake >= 0) ::close(m_wake);
  if (m_ep >= 0) ::close(m_ep);
}

// On failure the descriptors made so far stay in their members, and the destructor closes them.
bool EventLoop::open() {
  m_ep = epoll_create1(EPOLL_CLOEXEC);
  m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_ep < 0 || m_wake < 0) return false;
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = EPOLLIN;
  // The data pointer tells the event sources apart: this for the wake-up descriptor, &m_probe for
  // the timer, otherwise a Connection*. run() tests for the first two before it casts.
  ev.data.ptr = this;
  if (epoll_ctl(m_ep, EPOLL_CTL_ADD, m_wake, &ev) != 0) return false;
  if (m_opt.probeMs > 0) {
    m_probe = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_probe < 0) return false;
    itimerspec its;
    memset(&its, 0, sizeof its);
    its.it_interval.tv_sec = m_opt.probeMs / 1000;
    // tv_nsec has to stay below one second, hence the split: 2500 ms becomes 2 s and 500000000 ns.
    its.it_interval.tv_nsec = (m_opt.probeMs % 1000) * 1000000L;
    // The first expiry must be set as well, since a zero it_value leaves the timer disarmed.
    its.it_value = its.it_interval;
    timerfd_settime(m_probe, 0, &its, nullptr);
    ev.data.ptr = &m_probe;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, m_probe, &ev) != 0) return false;
  }
  return true;
}

// Uses the monotonic clock, so setting the system time neither fires nor delays a deadline.
int64_t EventLoop::_nowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint16_t EventLoop::_nonce() {
  // xorshift64*: the high bits are the good ones.
  m_uRand ^= m_uRand >> 12;
  m_uRand ^= m_uRand << 25;
  m_uRand ^= m_uRand >> 27;
  return static_cast<uint16_t>((m_uRand * 0x2545F4914F6CDD1Dull) >> 48);
}

void EventLoop::adopt(int fd, unsigned id, const std::string& peer) {
  // Counted before the hand-over, so the acceptor's next choice already sees it and the loop's
  // matching fetch_sub cannot come first and wrap the unsigned counter.
  m_nLoad.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(m_handLock);
    m_handed.push_back(Handed{fd, id, peer});
  }
  _wake();
}

void EventLoop::stop() {
  // The flag is set before the wake-up, so a loop woken by it finds the flag. If the loop is busy,
  // the eventfd stays readable and its next epoll_wait returns at once.
  m_bStop.store(true);
  _wake();
}

void EventLoop::_wake() {
  uint64_t one = 1;
  ssize_t r = write(m_wake, &one, sizeof one);
  (void)r;  // a full counter already wakes the loop
}

void EventLoop::_takeNew() {
  uint64_t n = 0;
  // The counter is reset before the queue is taken. The other way round, an adopt() between the
  // two steps would lose its wake-up and its connection would sit in m_handed until the next one.
  ssize_t r = read(m_wake, &n, sizeof n);
  (void)r;
  std::vector<Handed> handed;
  {
    std::lock_guard<std::mutex> lock(m_handLock);
    // Swapping keeps the lock short: connections are set up outside it, without holding up the
    // acceptor.
    handed.swap(m_handed);
  }
  for (const Handed& h : handed) {
    Connection* c = new Connection(h.id, h.peer);
    // When init() fails the loop closes the descriptor itself; once it has succeeded, that is the
    // session's job.
    if (c->init(h.id, h.fd) != 0) {
      ::close(h.fd);
      delete c;
      m_nLoad.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (epoll_ctl(m_ep, EPOLL_CTL_ADD, h.fd, &ev) != 0) {
      say("conn %u refused: %s", h.id, strerror(errno));
      delete c;  // the session closes the descriptor
      m_nLoad.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    // Has to match what was just registered, because _setEvents() skips the system call when the
    // wanted events equal this field.
    c->m_nEvents = EPOLLIN;
    m_conns.insert(c);
    LoopStats::add(m_stats.connections, 1);
    say("conn %u open %s", h.id, h.peer.c_str());
    if (m_llHandshakeMs > 0) _timerAdd(c, m_shaking, m_llNow + m_llHandshakeMs);
  }
}

// Appends without sorting. Each list has one fixed timeout and m_llNow does not go backwards, so
// the front is the earliest deadline, which _waitMs() and _expire() rely on. Dropping first keeps
// a connection in one list at most.
void EventLoop::_timerAdd(Connection* c, std::list<Connection*>& list, int64_t deadline) {
  _timerDrop(c);
  c->m_llDeadline = deadline;
  c->m_itTimer = list.insert(list.end(), c);
  c->m_pTimers = &list;
}

void EventLoop::_timerDrop(Connection* c) {
  // A null m_pTimers means "in no list", so dropping twice does no harm; _close() drops whatever
  // the state.
  if (c->m_pTimers == nullptr) return;
  c->m_pTimers->erase(c->m_itTimer);
  c->m_pTimers = nullptr;
}

// Something moved: the idle clock starts again.
void EventLoop::_touch(Connection* c) {
  // A handshake deadline is not moved, so a client sending its packet byte by byte gains no time.
  if (c->m_pTimers != &m_idle) return;
  c->m_llDeadline = m_llNow + m_llIdleMs;
  // splice moves the node to the end without invalidating c->m_itTimer, and keeps the list ordered
  // by deadline.
  m_idle.splice(m_idle.end(), m_idle, c->m_itTimer);
}

int EventLoop::_waitMs() const {
  int64_t next = -1;
  if (!m_shaking.empty()) next = m_shaking.front()->m_llDeadline;
  if (!m_idle.empty() && (next < 0 || m_idle.front()->m_llDeadline < next))
    next = m_idle.front()->m_llDeadline;
  // With no deadline pending, epoll_wait may sleep until an event comes.
  if (next < 0) return -1;
  int64_t wait = next - _nowMs();
  if (wait < 0) return 0;
  // _nowMs() cuts off fractions, so one extra millisecond avoids waking just before the deadline:
  // 250 ms left waits 251. Longer waits are capped at 60000, which costs only a wake-up that finds
  // nothing to expire.
  return wait > 60000 ? 60000 : static_cast<int>(wait) + 1;
}

// Each _close() takes the connection off the front of its list, which is what moves these loops
// on. It runs after the event batch, so a connection that was just active has its new deadline by
// then.
void EventLoop::_expire() {
  while (!m_shaking.empty() && m_shaking.front()->m_llDeadline <= m_llNow)
    _close(m_shaking.front(), CLOSE_HANDSHAKE_TIMEOUT);
  while (!m_idle.empty() && m_idle.front()->m_llDeadline <= m_llNow)
    _close(m_idle.front(), CLOSE_IDLE_TIMEOUT);
}

// Ends a connection but only parks the object in m_closed. Later events of the same batch may
// still carry its pointer, and while the memory is held no new Connection can get that address and
// be taken for it.
void EventLoop::_close(Connection* c, CloseReason why) {
  if (why == CLOSE_TOO_LARGE)
    say("conn %u closed (%s: over %zu bytes) in=%llu out=%llu", c->get_id(), reasonText(why),
        m_opt.maxMessage, c->m_nIn, c->m_nOut);
  else
    say("conn %u closed (%s) in=%llu out=%llu", c->get_id(), reasonText(why), c->m_nIn, c->m_nOut);
  // Done while the descriptor is still open, as c->close() below gives it up.
  epoll_ctl(m_ep, EPOLL_CTL_DEL, c->socket(), nullptr);
  _timerDrop(c);
  LoopStats::add(m_stats.closes[why], 1);
  LoopStats::sub(m_stats.connections, 1);
  // Takes back exactly what this connection had added to the queued total.
  LoopStats::sub(m_stats.queued, c->m_nQueuedSeen);
  c->m_nQueuedSeen = 0;
  c->close();  // one last flush attempt, then the descriptor goes
  m_conns.erase(c);
  m_closed.push_back(c);
  m_nLoad.fetch_sub(1, std::memory_order_relaxed);
}

// Reads once; false once the connection is closed.
bool EventLoop::_read(Connection* c) {
  long n = c->readSock();
  if (n == 0) {
    _close(c, CLOSE_PEER);
    return false;
  }
  if (n < 0) {
    if (wouldBlock(errno)) return true;
    _close(c, CLOSE_READ_ERROR);
    return false;
  }
  LoopStats::add(m_stats.bytesIn, static_cast<uint64_t>(n));
  if (c->m_nState == Connection::CLOSING) {
    // Only the rest of the last answer is still to go out; what the client
    // sends meanwhile is dropped.
    c->getInBuffer()->Drain(c->pendingBytes());
    return true;
  }
  _touch(c);
  if (c->m_nState == Connection::WAIT_HANDSHAKE) {
    CloseReason why = CLOSE_CANNOT_START;
    if (!c->takeHandshake(m_opt, _nonce(), why)) {
      _close(c, why);
      return false;
    }
    // The handshake packet is not complete yet; the handshake timer keeps running while more bytes
    // are awaited.
    if (c->m_nState != Connection::READY) return true;
    // Needed on its own: with no idle timeout nothing replaces the handshake timer, and it would
    // later close a working connection.
    _timerDrop(c);
    if (m_llIdleMs > 0) _timerAdd(c, m_idle, m_llNow + m_llIdleMs);
    // The greeting goes out in the same write as the handshake packet.
    if (m_opt.greet && c->send(m_greeting)) LoopStats::add(m_stats.messagesOut, 1);
  }
  // Also the bytes that came right behind the handshake packet.
  return _drain(c);
}

// Polls what was received while the output is under its limit; false once closed.
bool EventLoop::_drain(Connection* c) {
  while (c->m_nState == Connection::READY && !c->m_bPaused && c->pendingBytes() > 0) {
    const size_t before = c->pendingBytes();
    CloseReason why = CLOSE_MALFORMED;
    if (!c->poll(why)) {
      _close(c, why);
      return false;
    }
    long long delay = c->probeAnswered();
    if (delay >= 0) say("conn %u probe delay %lld ms", c->get_id(), delay);
    if (!_answer(c)) return false;
    // Over the limit, one write is tried first, and reading pauses only if that did not help. With
    // the default limit of 1048576 bytes it resumes in _flush() below 524288.
    if (c->queuedBytes() > m_opt.maxQueued) {
      if (!_write(c)) return false;
      if (c->queuedBytes() > m_opt.maxQueued) c->m_bPaused = true;
    }
    if (c->pendingBytes() == before) break;  // an incomplete item waits for more bytes
  }
  return true;
}

// Echoes what the last poll decoded; false once closed.
bool EventLoop::_answer(Connection* c) {
  std::vector<codec::SmartData> inbox;
  inbox.swap(c->inbox());
  for (const codec::SmartData& m : inbox) {
    ++c->m_nIn;
    LoopStats::add(m_stats.messagesIn, 1);
    if (m_opt.echo) {
      if (!c->send(m)) {
        _close(c, CLOSE_ENCODE);
        return false;
      }
      LoopStats::add(m_stats.messagesOut, 1);
    }
    // With closeAfter 3 the third message is still echoed, then the rest of the inbox is dropped.
    // CLOSING also ends the loop in _drain(), and _flush() closes once the output is gone.
    if (m_opt.closeAfter > 0 && c->m_nIn >= static_cast<unsigned long long>(m_opt.closeAfter)) {
      _timerDrop(c);
      c->m_nState = Connection::CLOSING;
      break;
    }
  }
  return true;
}

// One write of what is queued; false once closed.
bool EventLoop::_write(Connection* c) {
  if (c->queuedBytes() == 0) return true;
  long w = c->do_write();
  if (w < 0) {
    if (wouldBlock(errno)) return true;
    _close(c, CLOSE_WRITE_ERROR);
    return false;
  }
  LoopStats::add(m_stats.bytesOut, static_cast<uint64_t>(w));
  // A connection that is not being read is alive while its output moves.
  if (w > 0 && c->m_bPaused) _touch(c);
  return true;
}

// After an event: writes, resumes reading below half the limit, sets the interest.
bool EventLoop::_flush(Connection* c) {
  if (!_write(c)) return false;
  if (c->m_bPaused && c->queuedBytes() < m_opt.maxQueued / 2) {
    c->m_bPaused = false;
    // Input already received must be polled here: epoll reports only what is still in the socket,
    // so these bytes would bring no event of their own.
    if (!_drain(c) || !_write(c)) return false;
  }
  size_t q = c->queuedBytes();
  // Only the difference goes into the shared total, so the statistics need not walk the
  // connections.
  if (q != c->m_nQueuedSeen) {
    if (q > c->m_nQueuedSeen)
      LoopStats::add(m_stats.queued, q - c->m_nQueuedSeen);
    else
      LoopStats::sub(m_stats.queued, c->m_nQueuedSeen - q);
    c->m_nQueuedSeen = q;
  }
  if (q == 0 && c->m_nState == Connection::CLOSING) {
    _close(c, CLOSE_AFTER);
    return false;
  }
  _setEvents(c);
  return true;
}

// Reading only while not paused; writability only while bytes wait.
void EventLoop::_setEvents(Connection* c) {
  // Asking for EPOLLOUT with nothing to send would make epoll_wait return at once, over and over,
  // since an idle socket is nearly always writable. Leaving out EPOLLIN lets the socket's receive
  // buffer fill, which slows the sender down.
  uint32_t want = (c->m_bPaused ? 0u : uint32_t(EPOLLIN)) | (c->queuedBytes() > 0 ? uint32_t(EPOLLOUT) : 0u);
  if (want == c->m_nEvents) return;
  epoll_event ev;
  memset(&ev, 0, sizeof ev);
  ev.events = want;
  ev.data.ptr = c;
  epoll_ctl(m_ep, EPOLL_CTL_MOD, c->socket(), &ev);
  c->m_nEvents = want;
}

void EventLoop::_onEvent(Connection* c, uint32_t events) {
  // Hang-ups and errors also go through _read(), where the read itself tells a peer's close from
  // an error.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c->m_bPaused) {
    if (!_read(c)) return;
  }
  _flush(c);
}

void EventLoop::_probeAll() {
  uint64_t ticks = 0;
  // Reading re-arms the readiness of the timer. The tick count is not used, so several missed
  // ticks give one probe.
  if (read(m_probe, &ticks, sizeof ticks) < 0) return;
  // Works on a copy, because _flush() may erase from m_conns, which would break an iteration over
  // it.
  std::vector<Connection*> ready;
  for (Connection* c : m_conns)
    if (c->m_nState == Connection::READY) ready.push_back(c);
  for (Connection* c : ready) {
    c->probe();
    _flush(c);  // may close c; the others are unaffected
  }
}

void EventLoop::run() {
  std::vector<epoll_event> events(256);
  m_llNow = _nowMs();
  while (!m_bStop.load()) {
    int n = epoll_wait(m_ep, events.data(), static_cast<int>(events.size()), _waitMs());
    m_llNow = _nowMs();
    if (n < 0) {
      if (errno == EINTR) continue;
      say("loop %d: epoll_wait failed: %s", m_nIndex, strerror(errno));
      break;
    }
    for (int i = 0; i < n && !m_bStop.load(std::memory_order_relaxed); ++i) {
      void* p = events[i].data.ptr;
      if (p == this) {
        _takeNew();
      } else if (p == &m_probe) {
        _probeAll();
      } else {
        Connection* c = static_cast<Connection*>(p);
        // An earlier event of this batch may have closed c; the lookup compares the pointer
        // without following it.
        if (m_conns.count(c)) _onEvent(c, events[i].events);
      }
    }
    _expire();
    // No event of the batch is left to refer to these objects.
    for (Connection* c : m_closed) delete c;
    m_closed.clear();
  }
  while (!m_conns.empty()) _close(*m_conns.begin(), CLOSE_SHUTDOWN);
  for (Connection* c : m_closed) delete c;
  m_closed.clear();
  // Connections handed over but never taken up have no Connection object, so only their
  // descriptors are closed.
  std::lock_guard<std::mutex> lock(m_handLock);
  for (const Handed& h : m_handed) ::close(h.fd);
  m_handed.clear();
}

}  // namespace gs
