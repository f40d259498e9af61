// Locks, semaphores, thread keys and worker threads.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "thread/Critical.h"
#include "thread/Semaphore.h"
#include "thread/Thread.h"
#include "utils/utils.h"

using namespace service;
using Clock = std::chrono::steady_clock;

namespace {
// Drives the lock, semaphore, thread-key and thread classes from real threads and checks the state
// they leave behind. Lock probes run in a second thread that is joined before its result is read,
// so plain locals are enough there. Thread tests start a Worker, wait on a counter or semaphore,
// close it and compare how often Init(), Process() and Destroy() ran. Signal handlers belong to
// the whole process, so the tests that install them end by restoring SIG_DFL.
long msSince(Clock::time_point t0) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}
}  // namespace

TEST(Critical, TryLockReportsBusy) {
  CCriticalLinux c;
  EXPECT_EQ(0, c.try_lock());
  // Starts at -1, so neither EBUSY nor 0 can be mistaken for a probe that never ran.
  short busy = -1;
  std::thread([&] { busy = c.try_lock(); }).join();
  EXPECT_EQ(EBUSY, busy);
  c.copy();  // no second lock: still held
  std::thread([&] { busy = c.try_lock(); }).join();
  EXPECT_EQ(EBUSY, busy);
  // One unlock() undoes both try_lock() and copy(): the next probe gets 0.
  c.unlock();
  std::thread([&] {
    busy = c.try_lock();
    // The thread that took the lock must release it, or c would be destroyed while held.
    c.unlock();
  }).join();
  EXPECT_EQ(0, busy);
}

TEST(Critical, AutoLockSerialises) {
  CCriticalLinux c;
  ICritical& ic = c;
  // Deliberately not atomic: 4 threads times 20000 steps give 80000 only if both guard forms
  // exclude each other, as a lost update would lower the sum.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        if (t % 2) {
          CAutoLock g(c);
          ++counter;
        } else {
          CAutoLock<> g(ic);
          ++counter;
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(80000, counter);
}

TEST(ThreadLock, TryLocksReturnTrueWhenNotTaken) {
  // The try calls return true for "already held elsewhere" and false for "taken by this call", so
  // every false below needs a matching unlock().
  ThreadLock l;
  EXPECT_FALSE(l.tryReadLock());  // taken now
  bool r = false, w = false;
  std::thread([&] {
    r = l.tryReadLock();
    w = l.tryWriteLock();
  }).join();
  EXPECT_TRUE(r);  // readers exclude each other too
  EXPECT_TRUE(w);
  l.unlock();
  EXPECT_FALSE(l.tryWriteLock());
  l.unlock();
  l.readLock();
  l.unlock();
  l.writeLock();
  l.unlock();
}

TEST(Semaphore, WaitTakesAvailableUnitAtOnce) {
  Semaphore s(2);
  auto t0 = Clock::now();
  // wait(0) means no time limit, so a unit must be available here or the test would hang.
  EXPECT_TRUE(s.wait(0));
  EXPECT_EQ(1u, s.count());
  EXPECT_TRUE(s.wait(5000));
  EXPECT_EQ(0u, s.count());
  EXPECT_LT(msSince(t0), 1000);
}

TEST(Semaphore, TimedWaitTimesOut) {
  Semaphore s(0);
  auto t0 = Clock::now();
  EXPECT_FALSE(s.wait(50));
  long ms = msSince(t0);
  // Allows 5 ms below the requested 50, while the upper bound is wide enough for a loaded machine.
  EXPECT_GE(ms, 45);
  EXPECT_LT(ms, 5000);
  EXPECT_EQ(0u, s.count());
}

TEST(Semaphore, TimedWaitSeesPost) {
  Semaphore s(0);
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.post();
  });
  EXPECT_TRUE(s.wait(3000));
  EXPECT_EQ(0u, s.count());
  // The poster uses s by reference, so it must end before s goes out of scope.
  poster.join();
}

TEST(Semaphore, UnlimitedWaitAndCounting) {
  Semaphore s(0);
  std::atomic<int> taken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      EXPECT_TRUE(s.wait(0));
      ++taken;
    });
  // Posts may come before or after the waits. Units are counted, so no order loses one: 5 posts
  // less 3 waiters leave 2.
  for (int i = 0; i < 5; ++i) s.post();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(3, taken.load());
  EXPECT_EQ(2u, s.count());
  // Milliseconds beyond a second carry into the deadline's seconds.
  auto t0 = Clock::now();
  Semaphore e(0);
  // 1100 ms is one second plus 100 ms. A deadline that lost the whole second would expire after
  // about 100 ms and miss the 1050 bound.
  EXPECT_FALSE(e.wait(1100));
  EXPECT_GE(msSince(t0), 1050);
}

TEST(ThreadKey, ValuesArePerThread) {
  ThreadKey k;
  ASSERT_TRUE(k.isValid());
  int a = 1, b = 2;
  k.setKey(&a);
  // Preset to &b, so the nullptr checked later must come from getKey() in the new thread.
  void* seen = &b;
  std::thread([&] {
    seen = k.getKey();
    k.setKey(&b);
  }).join();
  EXPECT_EQ(nullptr, seen);
  EXPECT_EQ(&a, k.getKey());
}

namespace {
std::atomic<int> g_keyDestructed{0};
void keyDestructor(void*) {
  ++g_keyDestructed;
}
}  // namespace

TEST(ThreadKey, DestructorRunsAtThreadEnd) {
  ThreadKey k(keyDestructor);
  int v = 0;
  g_keyDestructed = 0;
  // Key destructors run in the ending thread before join() returns, so the count can be read
  // straight away.
  std::thread([&] { k.setKey(&v); }).join();
  std::thread([&] {}).join();  // no value: no call
  EXPECT_EQ(1, g_keyDestructed.load());
}

TEST(ThreadKey, FailedCreationIsInert) {
  std::vector<std::unique_ptr<ThreadKey>> keys;
  // Points into an object held by unique_ptr, so it stays valid while the vector grows, but
  // dangles after keys.clear().
  ThreadKey* inert = nullptr;
  for (int i = 0; i < 4096 && !inert; ++i) {
    keys.emplace_back(new ThreadKey());
    if (!keys.back()->isValid()) inert = keys.back().get();
  }
  ASSERT_NE(nullptr, inert) << "the system never ran out of keys";
  int v = 0;
  inert->setKey(&v);
  EXPECT_EQ(nullptr, inert->getKey());
  keys.clear();  // valid ones are deleted, the inert one is left alone
  // Keys had run out, so this creation succeeds only because clear() gave the valid ones back.
  ThreadKey again;
  EXPECT_TRUE(again.isValid());
}

namespace {
// Process() returns false on call `stopAt` (0: never), optionally closing itself first.
class Worker : public CThreadLinux {
 public:
  explicit Worker(int stopAt = 0, bool closeSelf = false, bool init = true)
      : m_stopAt(stopAt), m_closeSelf(closeSelf), m_init(init) {}
  // Stops the thread while Worker's overrides and counters still exist. In a base destructor,
  // virtual calls would no longer reach them.
  ~Worker() override { close(0); }
  bool Init() override {
    ++inits;
    return m_init;
  }
  bool Process() override {
    int n = ++calls;
    if (m_closeSelf && n == m_stopAt) close(0);
    // With stopAt 3, calls 1 and 2 return true and call 3 returns false. Zero skips the test, so
    // only close() ends the loop.
    if (m_stopAt && n >= m_stopAt) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
  }
  void Destroy() override { ++destroys; }

  // Written by the worker thread and read by the test thread, hence atomic.
  std::atomic<int> inits{0}, calls{0}, destroys{0};

 private:
  int m_stopAt;
  bool m_closeSelf;
  bool m_init;
};

// Polls about once a millisecond for up to 5000 rounds and gives up silently, so the caller must
// check the condition's effect itself.
void waitFor(const std::function<bool()>& cond) {
  for (int i = 0; i < 5000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

TEST(Thread, WorkerEndsWhenProcessReturnsFalse) {
  Worker w(3);
  EXPECT_FALSE(w.is_running());
  ASSERT_TRUE(w.start());
  EXPECT_TRUE(w.is_running());
  EXPECT_FALSE(w.is_thread());
  w.join(&w);  // returns once the exit semaphore was posted
  EXPECT_EQ(3, w.calls.load());
  EXPECT_EQ(1, w.destroys.load());
  EXPECT_FALSE(w.running());
  EXPECT_TRUE(w.close(0));
  EXPECT_EQ(1, w.destroys.load());  // once per run
  EXPECT_TRUE(w.is_running());      // the id stays recorded
  EXPECT_FALSE(w.start());          // and no second thread is made
  // The refused second start() did not run Init() again.
  EXPECT_EQ(1, w.inits.load());
}

TEST(Thread, CloseStopsARunningWorker) {
  Worker w;
  ASSERT_TRUE(w.start());
  waitFor([&] { return w.calls.load() >= 5; });
  EXPECT_TRUE(w.close(0));
  // Taken after close(). The 20 ms pause below would fit many 200 microsecond rounds, so a
  // surviving worker would change the count.
  int calls = w.calls.load();
  EXPECT_EQ(1, w.destroys.load());
  EXPECT_FALSE(w.running());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, w.calls.load());  // nobody runs Process() any more
}

TEST(Thread, CloseRightAfterStartAndDestroyOnce) {
  // Stop requests at every moment of a worker's start: no hang, no touch of a
  // freed object (sanitizers watch), Destroy() exactly once.
  for (int i = 0; i < 60; ++i) {
    // Every third worker also ends by itself on its second call, so close() can race with a
    // natural end.
    auto w = std::make_unique<Worker>(i % 3 == 0 ? 2 : 0);
    ASSERT_TRUE(w->start());
    // Odd rounds wait 0 to 300 microseconds, for example 50 * (13 % 7) = 300, which spreads the
    // stop request around Process()'s 200 microsecond pause.
    if (i % 2) std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 7)));
    EXPECT_TRUE(w->close(0));
    EXPECT_EQ(1, w->destroys.load()) << i;
    w.reset();
  }
}

TEST(Thread, CloseFromTheWorkerEndsIt) {
  Worker w(2, true);
  ASSERT_TRUE(w.start());
  w.join(&w);
  waitFor([&] { return !w.running(); });
  // Leaves time for a wrong third call to Process() to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(2, w.calls.load());  // the thread ended inside close()
  EXPECT_EQ(1, w.destroys.load());
  EXPECT_TRUE(w.close(0));
  EXPECT_EQ(1, w.destroys.load());
}

TEST(Thread, StartFailures) {
  Worker refuses(0, false, false);
  EXPECT_FALSE(refuses.start());
  EXPECT_FALSE(refuses.is_running());
  // A start refused by Init() leaves no thread id, so close() fails just as it does on an object
  // that was never started.
  EXPECT_FALSE(refuses.close(0));  // never started

  Worker fresh;
  EXPECT_FALSE(fresh.close(0));
  EXPECT_FALSE(fresh.resume());  // count not above zero
}

TEST(Thread, StartSemaphoreIsPostedByLaterStartAndClose) {
  // Declared before w so that it outlives it: w records its address, and close() posts it.
  Semaphore started(0);
  Worker w;
  ASSERT_TRUE(w.start(&started));
  EXPECT_EQ(0u, started.count());
  EXPECT_TRUE(w.start(&started));  // already running: posts the recorded semaphore
  EXPECT_EQ(1u, started.count());
  EXPECT_TRUE(w.close(0));
  EXPECT_EQ(2u, started.count());
}

TEST(Thread, WaitDetachAndCanceling) {
  Worker w;
  EXPECT_TRUE(w.wait(5));
  ASSERT_TRUE(w.start());
  auto t0 = Clock::now();
  EXPECT_FALSE(w.wait(0));  // created detached: cannot be joined, returns at once
  EXPECT_LT(msSince(t0), 1000);
  Semaphore s(0);
  EXPECT_EQ(0, w.detach(&s));
  EXPECT_EQ(1u, s.count());
  w.yield();
  EXPECT_TRUE(w.close(0));

  Worker idle;  // is_canceling() consumes one pending request
  EXPECT_FALSE(idle.is_canceling());
}

TEST(Thread, SelfKeyHoldsTheLastConstructedObject) {
  Worker a;
  // The key stores a void*, so compare the IThread base address, which need not equal the Worker
  // address.
  EXPECT_EQ(static_cast<IThread*>(&a), IThread::m_keySelf.getKey());
  IThread* other = &a;
  std::thread([&] {
    Worker b;
    other = static_cast<IThread*>(IThread::m_keySelf.getKey());
    EXPECT_EQ(static_cast<IThread*>(&b), other);
  }).join();
  // b's constructor set the key only in its own thread, so this thread still sees a.
  EXPECT_EQ(static_cast<IThread*>(&a), IThread::m_keySelf.getKey());
}

namespace {
std::atomic<int> g_winch{0};
void countWinch(int) {
  ++g_winch;
}
}  // namespace

TEST(Thread, MainThreadObject) {
  {
    // Passing true makes the object stand for the calling thread. The inner block destroys it
    // before the null check on m_pMainThread.
    CThreadLinux main(true);
    EXPECT_EQ(&main, IThread::m_pMainThread);
    EXPECT_TRUE(main.isMain());
    EXPECT_TRUE(main.is_thread());
    EXPECT_TRUE(pthread_equal(pthread_self(), main.get_id()));

    struct sigaction sa;
    // Without SA_RESTART these signals make a blocked system call fail with EINTR; the two in the
    // next loop let it restart.
    for (int sig : {SIGHUP, SIGALRM, SIGPIPE, SIGABRT}) {
      sigaction(sig, nullptr, &sa);
      EXPECT_NE(SIG_DFL, sa.sa_handler) << sig;
      EXPECT_EQ(0, sa.sa_flags & SA_RESTART) << sig;
    }
    for (int sig : {SIGIO, SIGWINCH}) {
      sigaction(sig, nullptr, &sa);
      EXPECT_NE(SIG_DFL, sa.sa_handler) << sig;
      EXPECT_NE(0, sa.sa_flags & SA_RESTART) << sig;
    }
    // Under the default action SIGPIPE would end the process here.
    EXPECT_EQ(0, raise(SIGPIPE));  // caught and ignored

    // Replaces the handler checked above, so that resume() and suspend() add one each, giving 2.
    set_signal_handler(SIGWINCH, countWinch);
    g_winch = 0;
    EXPECT_FALSE(main.resume());  // sends SIGWINCH to the thread
    main.suspend();
    EXPECT_EQ(2, g_winch.load());
  }
  // Destroying the main thread's object does not end this thread.
  EXPECT_EQ(nullptr, IThread::m_pMainThread);
  signal(SIGWINCH, SIG_DFL);
  for (int sig : {SIGHUP, SIGALRM, SIGPIPE, SIGABRT, SIGIO}) signal(sig, SIG_DFL);
}

TEST(Thread, SuspendSignalsTheWorker) {
  set_signal_handler(SIGWINCH, countWinch);
  g_winch = 0;
  Worker w;
  w.suspend();  // no thread yet: nothing to signal
  ASSERT_TRUE(w.start());
  waitFor([&] { return w.calls.load() > 0; });
  w.suspend();
  // The first signal must be handled before the second is sent, or the two could merge and the
  // count would stay at 1.
  waitFor([&] { return g_winch.load() >= 1; });  // signals of one kind do not queue
  EXPECT_FALSE(w.resume());
  waitFor([&] { return g_winch.load() >= 2; });
  EXPECT_EQ(2, g_winch.load());
  EXPECT_TRUE(w.close(0));
  w.suspend();  // stopped: nothing to signal
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(2, g_winch.load());
  signal(SIGWINCH, SIG_DFL);
}
