// Clocks and timers: the monotonic millisecond stamp, a wall-clock stopwatch,
// a binary min-heap and a dispatcher of one-shot and repeating timers.
#pragma once
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <type_traits>

namespace service {

typedef uint32_t timeout_t;
const timeout_t TIMEOUT_INF = 0xFFFFFFFFu;  // no timer set

// Milliseconds of the monotonic clock, truncated to 32 bits (wraps after ~49.7 days).
uint32_t CURRENT_TS();

int _getTimeOfDay(struct timeval* tv);
// The monotonic clock as seconds and microseconds: TimerPort's clock, so that
// setting the wall time neither stalls nor fires a countdown.
int _getMonotonic(struct timeval* tv);

// Stopwatch and countdown around one point of the monotonic clock.
class TimerPort {
 public:
  TimerPort();
  void setTimer(timeout_t ms = 0);
  void incTimer(timeout_t ms);
  void decTimer(timeout_t ms);
  void sleepTimer();
  void endTimer();
  timeout_t getTimer() const;
  timeout_t getElapsed() const;
  bool isActive() const { return m_bActive; }
  const struct timeval& getPoint() const { return m_tvTimer; }
  void setPoint(const struct timeval& tv) { m_tvTimer = tv; }

 private:
  struct timeval m_tvTimer;
  bool m_bActive;
};

// Growable binary min-heap of plain values (pointers, numbers): the item for
// which Cmp(item, other) holds against all others sits at index 0.
template <typename T, typename Cmp>
class Heap {
  static_assert(std::is_trivially_copyable<T>::value, "Heap stores plain values");

 public:
  Heap() : m_pItems(nullptr), m_nCapacity(0), m_nSize(0) {}
  ~Heap() { std::free(m_pItems); }
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  int push(T const& v) {
    if (reserve(m_nSize + 1) != 0) return -1;
    _shift_up(m_nSize, v);
    ++m_nSize;
    return 0;
  }

  T pop() {
    if (m_nSize == 0) return T();
    T first = m_pItems[0];
    --m_nSize;
    if (m_nSize > 0) _shift_down(0, m_pItems[m_nSize]);
    return first;
  }

  const T& top() const {
    static const T s_zero = T();
    return m_nSize ? m_pItems[0] : s_zero;
  }

  unsigned size() const { return m_nSize; }
  unsigned capacity() const { return m_nCapacity; }
  bool empty() const { return m_nSize == 0; }
  const T& at(unsigned i) const { return m_pItems[i]; }

  int reserve(unsigned n) {
    if (m_nCapacity >= n) return 0;
    uint64_t cap = m_nCapacity ? uint64_t(m_nCapacity) * 2 : 32;
    while (cap < n) cap *= 2;
    if (cap > 0xFFFFFFFFu || cap * sizeof(T) / sizeof(T) != cap) return -1;
    void* p = std::realloc(m_pItems, size_t(cap) * sizeof(T));
    if (!p) return -1;
    m_pItems = static_cast<T*>(p);
    m_nCapacity = static_cast<unsigned>(cap);
    return 0;
  }

  void _shift_up(unsigned index, T const& v) {
    // v may live in the array (pop passes the last item): keep a copy.
    T val = v;
    while (index != 0) {
      unsigned parent = (index - 1) / 2;
      if (!m_cmp(val, m_pItems[parent])) break;
      m_pItems[index] = m_pItems[parent];
      index = parent;
    }
    m_pItems[index] = val;
  }

  void _shift_down(unsigned index, T const& v) {
    T val = v;
    unsigned c = 2 * (index + 1);
    while (c <= m_nSize) {
      if (c == m_nSize || m_cmp(m_pItems[c - 1], m_pItems[c])) --c;
      if (!m_cmp(m_pItems[c], val)) break;
      m_pItems[index] = m_pItems[c];
      index = c;
      c = 2 * (index + 1);
    }
    _shift_up(index, val);
  }

 private:
  Cmp m_cmp;
  T* m_pItems;
  unsigned m_nCapacity;
  unsigned m_nSize;
};

// Receiver of timer events; now is CURRENT_TS() at the start of the pass.
class TimerListener {
 public:
  virtual ~TimerListener() {}
  virtual void OnTimer(unsigned long now, void* argument) = 0;
};

class TimerSystem {
 public:
  enum { TIMER_CANCELLED = 2, TIMER_REPEAT = 4 };

  struct _timerItem {
    uint32_t reserved;
    timeout_t interval;
    uint32_t due;
    int32_t mode;
    void* argument;
    TimerListener* listener;
  };
  struct _tiCmp {
    bool operator()(const _timerItem* a, const _timerItem* b) const { return a->due < b->due; }
  };

  TimerSystem();
  virtual ~TimerSystem();

  bool RegTimer(timeout_t timeout, TimerListener* listener, int mode, void* argument);
  bool UnregTimer(TimerListener* listener);
  // endless: keep dispatching forever; otherwise fire what is due and return.
  void Dispatch(bool endless);

  // The dispatcher's own clock: milliseconds since construction (+1).
  uint32_t clock() const { return m_clock.getElapsed(); }
  unsigned scheduled() const { return m_heap.size(); }
  size_t registered() const { return m_registry.size(); }
  size_t freeEntries() const { return m_free.size(); }

 private:
  bool _dispatchOne(uint32_t now, uint32_t sysClock);

  TimerPort m_clock;
  Heap<_timerItem*, _tiCmp> m_heap;
  std::multimap<TimerListener*, _timerItem*> m_registry;
  std::deque<_timerItem*> m_free;
};

}  // namespace service
