// Thread-specific slots and the worker-thread skeleton: a worker runs
// Init() once, Process() while it returns true, and Destroy() once.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/UnCopyable.h"
#include "thread/Critical.h"
#include "thread/Semaphore.h"

namespace service {

// One POSIX thread-specific slot; inert (reads null, drops writes) when the
// key could not be created.
class ThreadKey {
 public:
  ThreadKey();
  explicit ThreadKey(void (*destructor)(void*));
  ~ThreadKey();
  ThreadKey(const ThreadKey&) = delete;
  ThreadKey& operator=(const ThreadKey&) = delete;

  void* getKey();
  void setKey(void* value);
  bool isValid() const { return m_key != kInvalid; }

 private:
  static const pthread_key_t kInvalid = static_cast<pthread_key_t>(-1);
  pthread_key_t m_key;
};

class IThread {
 public:
  IThread() : m_tid(0) {}
  virtual ~IThread() {}

  virtual bool start(Semaphore* sem = nullptr) = 0;
  virtual int detach(Semaphore* sem = nullptr) = 0;
  virtual void suspend() = 0;
  virtual bool resume() = 0;
  virtual void join(IThread* other) = 0;
  virtual bool wait(long ms) = 0;
  virtual bool close(long ms = 0) = 0;
  virtual void yield() = 0;
  virtual bool is_running() = 0;
  virtual bool is_thread() = 0;
  virtual bool is_canceling() = 0;
  virtual bool Init() = 0;
  virtual bool Process() = 0;
  virtual void Destroy() = 0;
  virtual pthread_t get_id() const { return m_tid; }

  static IThread* m_pMainThread;
  // Holds, per thread, the thread object last constructed on that thread.
  static ThreadKey m_keySelf;

 protected:
  pthread_t m_tid;
};

// A worker driven by one controlling thread: start(), close() and the
// destructor come from the controller; Process(), Destroy() and
// is_canceling() run on the worker. A subclass must close() in its own
// destructor, before its members go away.
class CThreadLinux : public IThread, public UnCopyable {
 public:
  explicit CThreadLinux(bool main = false);
  ~CThreadLinux() override;

  bool start(Semaphore* sem = nullptr) override;
  int detach(Semaphore* sem = nullptr) override;
  void suspend() override;
  bool resume() override;
  void join(IThread* other) override;
  bool wait(long ms) override;
  bool close(long ms = 0) override;
  void yield() override;
  bool is_running() override;
  bool is_thread() override;
  bool is_canceling() override;
  bool Init() override { return false; }
  bool Process() override { return false; }
  void Destroy() override {}
  pthread_t get_id() const override { return m_tid; }

  bool isMain() const { return m_nMain == 1; }
  // True while the worker loop runs.
  bool running() const { return m_bRunning.load(); }

 private:
  static void* _thread_func(void* arg);
  static void sigHandler(int sig);
  static int sigInstall(int sig, void (*handler)(int), int flags);
  void _destroyOnce();
  bool _canSignal() const;
  void _finish();

  std::atomic<bool> m_bRunning;
  uint32_t m_nReserved;
  uint32_t m_nMain;
  pthread_attr_t m_attr;
  bool m_bAttr;
  Semaphore m_semExit;
  Semaphore* m_pSemStart;
  int32_t m_nSuspend;
  Semaphore m_semCancel;
  Semaphore m_semDone;
  // Lifetime of one run: the worker posts m_semFinished as its very last
  // touch of this object, and close() waits for it.
  Semaphore m_semFinished;
  std::atomic<bool> m_bAlive;
  std::atomic<bool> m_bDestroyed;
  std::atomic<bool> m_bExited;
  bool m_bDetached;
  CCriticalLinux m_startLock;  // orders the recorded id before the worker reads it
};

}  // namespace service
