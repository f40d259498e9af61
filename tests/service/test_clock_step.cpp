// A step of the wall time neither stalls nor fires Semaphore::wait(ms) and TimerPort.
// This test program carries its own clock_gettime and gettimeofday, which every part
// linked into it calls instead of the C library's: they report the real clocks, the
// wall clock shifted by a step the test sets (the system clock itself is never set).
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/TimerSys.h"
#include "thread/Semaphore.h"

namespace {
std::atomic<long long> g_stepSec{0};  // added to the wall clock

struct Step {
  explicit Step(long long sec) { g_stepSec = sec; }
  ~Step() { g_stepSec = 0; }
};

long long msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

extern "C" int clock_gettime(clockid_t clk, struct timespec* ts) noexcept {
  int r = static_cast<int>(syscall(SYS_clock_gettime, clk, ts));
  if (r == 0 && (clk == CLOCK_REALTIME || clk == CLOCK_REALTIME_COARSE)) ts->tv_sec += g_stepSec.load();
  return r;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
  struct timespec ts;
  int r = clock_gettime(CLOCK_REALTIME, &ts);
  if (r == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return r;
}

TEST(ClockStep, TheStepIsSeenByTheWallClockOnly) {
  struct timeval before, after;
  service::_getTimeOfDay(&before);
  uint32_t mono = service::CURRENT_TS();
  {
    Step s(3600);
    service::_getTimeOfDay(&after);
    EXPECT_GE(after.tv_sec - before.tv_sec, 3599);
    EXPECT_LT(uint32_t(service::CURRENT_TS() - mono), 60000u);
  }
}

// One hour ahead, and one hour back, at the moment of the call.
TEST(ClockStep, SemaphoreTimedWaitKeepsItsLength) {
  for (long long step : {3600LL, -3600LL}) {
    SCOPED_TRACE(step);
    service::Semaphore sem;
    Step s(step);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(sem.wait(300));
    long long took = msSince(t0);
    EXPECT_GE(took, 250);    // a step back made the wall-clock deadline lie in the past
    EXPECT_LT(took, 20000);  // a step ahead made it lie an hour away
  }
  // A post during a stepped wait still ends it.
  service::Semaphore sem;
  Step s(3600);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sem.post();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sem.wait(10000));
  EXPECT_LT(msSince(t0), 9000);
  poster.join();
}

TEST(ClockStep, TimerPortIgnoresTheStep) {
  service::TimerPort countdown, stopwatch;
  countdown.setTimer(5000);
  stopwatch.setTimer(0);
  stopwatch.decTimer(0);  // active, point now
  for (long long step : {3600LL, -3600LL}) {
    SCOPED_TRACE(step);
    Step s(step);
    EXPECT_GT(countdown.getTimer(), 3000u);  // neither fired nor an hour longer
    EXPECT_LE(countdown.getTimer(), 5000u);
    EXPECT_LT(stopwatch.getElapsed(), 2000u);
  }
  service::TimerPort nap;
  Step s(-3600);
  nap.setTimer(50);
  auto t0 = std::chrono::steady_clock::now();
  nap.sleepTimer();
  EXPECT_GE(msSince(t0), 40);
  EXPECT_LT(msSince(t0), 10000);
}
