// Clocks, stopwatch and timer dispatcher.
#include "base/TimerSys.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

namespace service {

// Measures time on the monotonic clock and runs timers from it. TimerPort keeps one point in time
// and reports the distance to or from it. TimerSystem uses such a point as its own clock, orders
// entries by due time in a heap and maps listeners to them in a registry. Dispatching pops due
// entries, calls their listeners, then re-arms or recycles the entries. Nothing here locks, so one
// TimerSystem needs its calls serialised.
uint32_t CURRENT_TS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

int _getTimeOfDay(struct timeval* tv) {
  return gettimeofday(tv, nullptr);
}

int _getMonotonic(struct timeval* tv) {
  struct timespec ts;
  int r = clock_gettime(CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return r;
}

namespace {
// Whole milliseconds from a to b; the microsecond part truncates toward zero.
long msBetween(const struct timeval& a, const struct timeval& b) {
  // From 1.9 s to 3.1 s this is 2000 + (-800) = 1200.
  return static_cast<long>(b.tv_sec - a.tv_sec) * 1000 + static_cast<long>(b.tv_usec - a.tv_usec) / 1000;
}

// A passed point yields 0, and TIMEOUT_INF is never returned, as it is reserved for inactive
// timers.
timeout_t clampMs(long ms) {
  if (ms < 0) return 0;
  if (ms >= static_cast<long>(TIMEOUT_INF)) return TIMEOUT_INF - 1;
  return static_cast<timeout_t>(ms);
}
}  // namespace

TimerPort::TimerPort() : m_bActive(false) {
  _getMonotonic(&m_tvTimer);
}

// With 0 the point is set but the timer stays inactive, so getTimer and getElapsed report
// TIMEOUT_INF.
void TimerPort::setTimer(timeout_t ms) {
  _getMonotonic(&m_tvTimer);
  m_bActive = false;
  if (ms) incTimer(ms);
}

void TimerPort::incTimer(timeout_t ms) {
  m_tvTimer.tv_usec += static_cast<suseconds_t>((ms % 1000) * 1000);
  if (m_tvTimer.tv_usec > 1000000) {
    m_tvTimer.tv_usec -= 1000000;
    m_tvTimer.tv_sec += 1;
  }
  m_tvTimer.tv_sec += ms / 1000;
  m_bActive = true;
}

// Borrows a second when needed: 5.2 s less 1500 ms becomes 4 s + 1200000 us, then 3.7 s.
void TimerPort::decTimer(timeout_t ms) {
  suseconds_t us = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (m_tvTimer.tv_usec < us) {
    m_tvTimer.tv_usec += 1000000;
    m_tvTimer.tv_sec -= 1;
  }
  m_tvTimer.tv_usec -= us;
  m_tvTimer.tv_sec -= ms / 1000;
  m_bActive = true;
}

void TimerPort::sleepTimer() {
  timeout_t left = getTimer();
  if (left == 0 || left == TIMEOUT_INF) return;
  struct timespec ts;
  ts.tv_sec = left / 1000;
  ts.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
  // nanosleep stores the unslept rest in ts, so a signal does not shorten the wait.
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void TimerPort::endTimer() {
  m_bActive = false;
}

timeout_t TimerPort::getTimer() const {
  if (!m_bActive) return TIMEOUT_INF;
  struct timeval now;
  _getMonotonic(&now);
  return clampMs(msBetween(now, m_tvTimer));
}

timeout_t TimerPort::getElapsed() const {
  if (!m_bActive) return TIMEOUT_INF;
  struct timeval now;
  _getMonotonic(&now);
  return clampMs(msBetween(m_tvTimer, now));
}

TimerSystem::TimerSystem() {
  // The delay must not be 0, or the clock would stay inactive.
  m_clock.setTimer(1);
}

TimerSystem::~TimerSystem() {
  for (_timerItem* e : m_free) std::free(e);
  m_free.clear();
  while (m_heap.size()) std::free(m_heap.pop());
}

bool TimerSystem::RegTimer(timeout_t timeout, TimerListener* listener, int mode, void* argument) {
  if (!listener) return false;
  if (timeout < 10) timeout = 10;
  _timerItem* e;
  if (!m_free.empty()) {
    e = m_free.front();
    m_free.pop_front();
  } else {
    e = static_cast<_timerItem*>(std::calloc(1, sizeof(_timerItem)));
    if (!e) return false;
  }
  e->due = clock() + timeout;
  e->interval = timeout;
  e->listener = listener;
  e->argument = argument;
  e->mode = mode;
  if (m_heap.push(e) != 0) {
    // Unscheduled: keep the entry for reuse rather than registering a timer that never fires.
    std::memset(e, 0, sizeof *e);
    m_free.push_back(e);
    return false;
  }
  m_registry.insert(std::make_pair(listener, e));
  return true;
}

// The heap cannot drop an entry from its middle, so entries are only marked here and recycled by
// _dispatchOne once due. This also works from inside OnTimer.
bool TimerSystem::UnregTimer(TimerListener* listener) {
  auto range = m_registry.equal_range(listener);
  for (auto it = range.first; it != range.second; ++it) {
    it->second->mode = TIMER_CANCELLED;
    it->second->listener = nullptr;
  }
  m_registry.erase(range.first, range.second);
  return true;
}

// Fires the first entry if it is due; false when nothing was due.
bool TimerSystem::_dispatchOne(uint32_t now, uint32_t sysClock) {
  if (m_heap.size() == 0 || m_heap.top()->due > sysClock) return false;
  _timerItem* e = m_heap.pop();
  if (e->mode != TIMER_CANCELLED && e->listener) {
    e->listener->OnTimer(now, e->argument);
    // Read after the callback, which may have cancelled the entry. Re-arming counts from this
    // pass: interval 100 dispatched at 230 is next due at 330, and missed periods are not made up.
    if (e->mode == TIMER_REPEAT) {
      e->due = e->interval + sysClock;
      if (m_heap.push(e) == 0) return true;
    }
  }
  if (e->listener) {
    auto range = m_registry.equal_range(e->listener);
    for (auto it = range.first; it != range.second; ++it) {
      // A listener may own several entries, so only the finished one is removed.
      if (it->second == e) {
        m_registry.erase(it);
        break;
      }
    }
  }
  std::memset(e, 0, sizeof *e);
  m_free.push_back(e);
  return true;
}

void TimerSystem::Dispatch(bool endless) {
  if (!endless) {
    uint32_t now = CURRENT_TS();
    // Fixed for the whole pass: re-armed entries fall due at least 10 ms later, so the loop ends.
    uint32_t sysClock = clock();
    while (_dispatchOne(now, sysClock)) {
    }
    return;
  }
  for (;;) {
    _dispatchOne(CURRENT_TS(), clock());
    usleep(100);
  }
}

}  // namespace service
