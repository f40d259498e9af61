// Clocks, TimerPort, Heap and TimerSystem.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/TimerSys.h"

using namespace service;

namespace {
// Runs the clocks, TimerPort, Heap and TimerSystem and compares them with a second clock, fixed
// values, sorted data or recorded callbacks. Timer tests register a listener, sleep past the due
// time, call Dispatch(false) and inspect the firings, which have been delivered by the time it
// returns. The scheduled, registered and free counts follow an entry from registration through
// firing or cancelling to reuse. Sleeps can overrun, so upper bounds are wide or widened by the
// measured delay, and most "not due yet" checks apply only if little time has passed.
void sleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct IntLess {
  bool operator()(int a, int b) const { return a < b; }
};

struct Recorder : TimerListener {
  struct Fire {
    unsigned long now;
    void* arg;
  };
  std::vector<Fire> fires;
  // Only stores the call, so that a test can check count, order and stamps after Dispatch()
  // returns.
  void OnTimer(unsigned long now, void* arg) override { fires.push_back({now, arg}); }
};
}  // namespace

TEST(Clock, CurrentTsFollowsTheMonotonicClock) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Cut to 32 bits, milliseconds wrap after about 49.7 days. Unsigned subtraction still gives the
  // right distance: 5 - 4294967290 is 11.
  uint32_t expect = uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
  uint32_t got = CURRENT_TS();
  EXPECT_LE(uint32_t(got - expect), 2000u);  // the same clock, read twice
  sleepMs(20);
  uint32_t later = CURRENT_TS();
  EXPECT_GE(uint32_t(later - got), 19u);
  EXPECT_LT(uint32_t(later - got), 5000u);

  struct timeval tv;
  EXPECT_EQ(0, _getTimeOfDay(&tv));
  // Tells wall-clock time, counted from 1970, from the far smaller time since boot.
  EXPECT_GT(tv.tv_sec, 1600000000);
}

TEST(TimerPort, InactiveReportsNoTimer) {
  TimerPort p;
  EXPECT_FALSE(p.isActive());
  EXPECT_EQ(TIMEOUT_INF, p.getTimer());
  EXPECT_EQ(TIMEOUT_INF, p.getElapsed());
  // A zero timeout does not start the timer, so it goes on reporting the infinite value,
  // 0xFFFFFFFF.
  p.setTimer(0);
  EXPECT_FALSE(p.isActive());
  EXPECT_EQ(0xFFFFFFFFu, p.getTimer());
  p.setTimer(5000);
  p.endTimer();
  EXPECT_EQ(TIMEOUT_INF, p.getTimer());
  auto t0 = std::chrono::steady_clock::now();
  p.sleepTimer();  // inactive: at once
  // The bound lies below the 5000 ms set earlier, so sleeping out the ended timer would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4000));
}

TEST(TimerPort, CountdownAndStopwatch) {
  // Bounds widened by however long this thread was held up between the calls.
  auto stalled = [](std::chrono::steady_clock::time_point since) {
    return unsigned(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
  };
  TimerPort p;
  auto t0 = std::chrono::steady_clock::now();
  p.setTimer(1500);
  timeout_t left = p.getTimer();
  EXPECT_LE(left, 1500u);
  // If the thread is held up for 20 ms, left may be 1480, and 1480 + 20 + 1 still passes. The
  // extra 1 covers rounding down to whole milliseconds.
  EXPECT_GE(left + stalled(t0) + 1, 1499u);  // 1499 or 1500 unless the machine stalls
  EXPECT_EQ(0u, p.getElapsed());             // the point is still ahead

  TimerPort q;
  t0 = std::chrono::steady_clock::now();
  q.setTimer(0);
  // setTimer(0) leaves the timer inactive; decTimer() is what activates it, with a point 1000 ms
  // in the past.
  q.decTimer(1000);  // a point one second ago
  EXPECT_TRUE(q.isActive());
  timeout_t elapsed = q.getElapsed();
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LE(elapsed, 1000u + stalled(t0) + 1);
  EXPECT_EQ(0u, q.getTimer());  // passed

  TimerPort s;
  s.setTimer(30);
  t0 = std::chrono::steady_clock::now();
  s.sleepTimer();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(25));
  EXPECT_EQ(0u, s.getTimer());
}

TEST(TimerPort, CarryAndBorrow) {
  // First row: 100000 - 300000 is -200000 microseconds, so one second is borrowed, giving 99 s and
  // 800000. In the fourth, 900000 + 200000 is 1100000, which carries to 101 s and 100000.
  struct Case {
    long sec, usec;
    bool inc;
    timeout_t ms;
    long wantSec, wantUsec;
  } cases[] = {
      {100, 100000, false, 300, 99, 800000},   // borrows a second
      {100, 500000, false, 300, 100, 200000},  // no borrow
      {100, 100000, false, 2300, 97, 800000},  // seconds after the borrow
      {100, 900000, true, 200, 101, 100000},   // carries a second
      {100, 100000, true, 1250, 101, 350000}, {100, 0, true, 0, 100, 0},
  };
  for (const auto& c : cases) {
    TimerPort p;
    struct timeval tv;
    tv.tv_sec = c.sec;
    tv.tv_usec = c.usec;
    // Setting the point directly keeps the clock out of it, so the results can be compared
    // exactly.
    p.setPoint(tv);
    if (c.inc)
      p.incTimer(c.ms);
    else
      p.decTimer(c.ms);
    EXPECT_TRUE(p.isActive());
    EXPECT_EQ(c.wantSec, long(p.getPoint().tv_sec)) << c.sec << "." << c.usec << " " << c.ms;
    EXPECT_EQ(c.wantUsec, long(p.getPoint().tv_usec)) << c.sec << "." << c.usec << " " << c.ms;
  }
}

TEST(Heap, PopsInOrder) {
  Heap<int, IntLess> h;
  // The fixed seed repeats the same sequence on each run.
  std::mt19937 rng(7);
  std::vector<int> vals;
  for (int i = 0; i < 500; ++i) vals.push_back(int(rng() % 100));  // many equal keys
  for (int v : vals) ASSERT_EQ(0, h.push(v));
  EXPECT_EQ(500u, h.size());
  std::sort(vals.begin(), vals.end());
  for (int v : vals) {
    // top() leaves the element in place, so pop() must return the same value.
    EXPECT_EQ(v, h.top());
    EXPECT_EQ(v, h.pop());
  }
  EXPECT_EQ(0u, h.size());
  // An empty heap of int yields 0, which looks like a stored 0; only size() tells them apart.
  EXPECT_EQ(0, h.pop());
  EXPECT_EQ(0, h.top());
}

TEST(Heap, EmptyPointerHeapYieldsNull) {
  struct PtrLess {
    // Orders by the pointed-to values, so 1, 2, 3 come out as b, c, a. It dereferences both sides,
    // so a null element must not be pushed.
    bool operator()(const int* a, const int* b) const { return *a < *b; }
  };
  Heap<int*, PtrLess> h;
  EXPECT_EQ(nullptr, h.pop());
  EXPECT_EQ(nullptr, h.top());
  int a = 3, b = 1, c = 2;
  h.push(&a);
  h.push(&b);
  h.push(&c);
  EXPECT_EQ(&b, h.pop());
  EXPECT_EQ(&c, h.pop());
  EXPECT_EQ(&a, h.pop());
  EXPECT_EQ(nullptr, h.pop());
}

TEST(Heap, GrowsByDoublingFrom32) {
  Heap<int, IntLess> h;
  EXPECT_EQ(0u, h.capacity());
  h.push(1);
  EXPECT_EQ(32u, h.capacity());
  // Together with the first push this makes 32 elements, which fills the capacity exactly.
  for (int i = 0; i < 31; ++i) h.push(i);
  EXPECT_EQ(32u, h.capacity());
  h.push(99);  // the 33rd
  EXPECT_EQ(64u, h.capacity());
  // A request below the current capacity neither shrinks nor grows it.
  EXPECT_EQ(0, h.reserve(10));
  EXPECT_EQ(64u, h.capacity());
  // Doubling goes 64, 128, 256, 512 and stops at the first size that holds 300.
  EXPECT_EQ(0, h.reserve(300));
  EXPECT_EQ(512u, h.capacity());
  Heap<int, IntLess> g;
  EXPECT_EQ(0, g.reserve(100));
  EXPECT_EQ(128u, g.capacity());
}

TEST(TimerSystem, OneShotFiresOnceWhenDue) {
  TimerSystem ts;
  Recorder l;
  int arg = 0;
  // A null listener is refused and leaves no entry, as the counts of 1 after the next call show.
  EXPECT_FALSE(ts.RegTimer(100, nullptr, 0, &arg));
  uint32_t t0 = CURRENT_TS();
  ASSERT_TRUE(ts.RegTimer(0, &l, 0, &arg));  // raised to 10 ms
  EXPECT_EQ(1u, ts.scheduled());
  EXPECT_EQ(1u, ts.registered());
  ts.Dispatch(false);
  // On a slow machine the 10 ms may already be over, so the check runs only when under 8 ms have
  // passed.
  if (CURRENT_TS() - t0 < 8) {
    EXPECT_TRUE(l.fires.empty());  // not due yet
  }
  sleepMs(15);
  // The two readings bracket the stamp given to the listener, which must be taken during
  // Dispatch().
  uint32_t before = CURRENT_TS();
  ts.Dispatch(false);
  uint32_t after = CURRENT_TS();
  ASSERT_EQ(1u, l.fires.size());
  EXPECT_EQ(&arg, l.fires[0].arg);
  EXPECT_GE(uint32_t(l.fires[0].now), before);
  EXPECT_LE(uint32_t(l.fires[0].now), after);
  EXPECT_EQ(0u, ts.scheduled());
  EXPECT_EQ(0u, ts.registered());
  EXPECT_EQ(1u, ts.freeEntries());
  sleepMs(15);
  ts.Dispatch(false);
  EXPECT_EQ(1u, l.fires.size());
  // A new timer takes the recycled entry.
  ASSERT_TRUE(ts.RegTimer(10, &l, 0, nullptr));
  EXPECT_EQ(0u, ts.freeEntries());
}

TEST(TimerSystem, RepeatingFiresAtMostOncePerCall) {
  TimerSystem ts;
  Recorder l;
  uint32_t t0 = CURRENT_TS();
  ASSERT_TRUE(ts.RegTimer(50, &l, TimerSystem::TIMER_REPEAT, nullptr));
  ts.Dispatch(false);
  if (CURRENT_TS() - t0 < 40) {
    EXPECT_EQ(0u, l.fires.size());  // not due yet
  }
  // Drops a firing that a stalled machine may have caused in the first Dispatch(), so the next
  // count starts from zero.
  l.fires.clear();
  sleepMs(60);
  uint32_t t1 = CURRENT_TS();
  ts.Dispatch(false);
  EXPECT_EQ(1u, l.fires.size());
  ts.Dispatch(false);  // its next due time is 50 ms on
  if (CURRENT_TS() - t1 < 40) {
    EXPECT_EQ(1u, l.fires.size());
  }
  // May be 1, or 2 if the machine stalled, so the last check counts from here.
  size_t fired = l.fires.size();
  sleepMs(60);
  ts.Dispatch(false);
  EXPECT_EQ(fired + 1, l.fires.size());  // once, however late the call
  EXPECT_EQ(1u, ts.scheduled());
  EXPECT_EQ(1u, ts.registered());
}

TEST(TimerSystem, FiresInDueOrder) {
  TimerSystem ts;
  Recorder l;
  int a = 0, b = 0, c = 0;
  // Registered as 30, 10, 20 ms, so firing in due order means b, c, a and not the order of
  // registration.
  ts.RegTimer(30, &l, 0, &a);
  ts.RegTimer(10, &l, 0, &b);
  ts.RegTimer(20, &l, 0, &c);
  sleepMs(40);
  ts.Dispatch(false);
  ASSERT_EQ(3u, l.fires.size());
  EXPECT_EQ(&b, l.fires[0].arg);
  EXPECT_EQ(&c, l.fires[1].arg);
  EXPECT_EQ(&a, l.fires[2].arg);
  EXPECT_EQ(l.fires[0].now, l.fires[2].now);  // one pass, one stamp
  EXPECT_EQ(3u, ts.freeEntries());
}

TEST(TimerSystem, UnregCancelsEveryTimerOfAListener) {
  TimerSystem ts;
  Recorder l, other;
  for (int i = 0; i < 3; ++i) ts.RegTimer(10, &l, i == 0 ? TimerSystem::TIMER_REPEAT : 0, nullptr);
  ts.RegTimer(10, &other, 0, nullptr);
  EXPECT_EQ(4u, ts.registered());
  EXPECT_TRUE(ts.UnregTimer(&l));
  EXPECT_TRUE(ts.UnregTimer(&l));  // nothing left: still true
  // Cancelling lowers this count at once, from 4 to 1, while the heap keeps its entries.
  EXPECT_EQ(1u, ts.registered());
  EXPECT_EQ(4u, ts.scheduled());  // cancelled entries stay until due
  sleepMs(15);
  ts.Dispatch(false);
  EXPECT_TRUE(l.fires.empty());
  EXPECT_EQ(1u, other.fires.size());
  EXPECT_EQ(0u, ts.scheduled());
  // Dispatch() recycles the three cancelled entries as well as the one that fired.
  EXPECT_EQ(4u, ts.freeEntries());
}

namespace {
// Cancels itself on its second firing; registers a one-shot follower on its first.
struct SelfCancelling : TimerListener {
  TimerSystem* ts = nullptr;
  Recorder* follower = nullptr;
  int fires = 0;
  void OnTimer(unsigned long, void*) override {
    ++fires;
    // Passes itself as the argument, so the test can tell that the follower's firing came from
    // this registration.
    if (fires == 1) ts->RegTimer(10, follower, 0, this);
    if (fires == 2) ts->UnregTimer(this);
  }
};
}  // namespace

TEST(TimerSystem, ListenerMayRegisterAndCancelInsideOnTimer) {
  TimerSystem ts;
  Recorder follower;
  SelfCancelling l;
  l.ts = &ts;
  l.follower = &follower;
  ts.RegTimer(10, &l, TimerSystem::TIMER_REPEAT, nullptr);
  // Each 15 ms round outlasts the 10 ms period. Round 1 registers the follower, round 2 fires it
  // and cancels this listener, and rounds 3 and 4 must add nothing.
  for (int i = 0; i < 4; ++i) {
    sleepMs(15);
    ts.Dispatch(false);
  }
  EXPECT_EQ(2, l.fires);  // the running entry ended after the cancelling call
  ASSERT_EQ(1u, follower.fires.size());
  EXPECT_EQ(&l, follower.fires[0].arg);
  EXPECT_EQ(0u, ts.scheduled());
  EXPECT_EQ(0u, ts.registered());
}

namespace {
struct ExitAfterThree : TimerListener {
  int fires = 0;
  void OnTimer(unsigned long, void*) override {
    // Ends the process from inside Dispatch(), as endless mode offers no other way out here.
    if (++fires == 3) _exit(0);
  }
};
void runEndless() {
  TimerSystem ts;
  ExitAfterThree l;
  ts.RegTimer(10, &l, TimerSystem::TIMER_REPEAT, nullptr);
  ts.Dispatch(true);
  // A code other than 0, so that a Dispatch(true) that returned would fail the death test.
  _exit(3);  // endless mode never returns
}
}  // namespace

TEST(TimerSystemDeathTest, EndlessModeKeepsDispatching) {
  // The threadsafe style runs the test binary afresh for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runEndless(), ::testing::ExitedWithCode(0), "");
}
