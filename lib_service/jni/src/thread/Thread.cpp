// Thread-specific slots and worker threads.
#include "thread/Thread.h"

#include <sched.h>
#include <signal.h>

#include <cstring>

namespace service {

// ---- ThreadKey ----

ThreadKey::ThreadKey() : m_key(kInvalid) {
  if (pthread_key_create(&m_key, nullptr) != 0) m_key = kInvalid;
}

ThreadKey::ThreadKey(void (*destructor)(void*)) : m_key(kInvalid) {
  if (pthread_key_create(&m_key, destructor) != 0) m_key = kInvalid;
}

ThreadKey::~ThreadKey() {
  if (m_key != kInvalid) pthread_key_delete(m_key);
}

void* ThreadKey::getKey() {
  return m_key == kInvalid ? nullptr : pthread_getspecific(m_key);
}

void ThreadKey::setKey(void* value) {
  if (m_key != kInvalid) pthread_setspecific(m_key, value);
}

// ---- IThread ----

IThread* IThread::m_pMainThread = nullptr;
ThreadKey IThread::m_keySelf;

// ---- CThreadLinux ----

void CThreadLinux::sigHandler(int) {}

int CThreadLinux::sigInstall(int sig, void (*handler)(int), int flags) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  return sigaction(sig, &sa, nullptr);
}

CThreadLinux::CThreadLinux(bool main)
    : m_bRunning(false),
      m_nReserved(0),
      m_nMain(0),
      m_bAttr(false),
      m_semExit(0),
      m_pSemStart(nullptr),
      m_nSuspend(0),
      m_semCancel(0),
      m_semDone(0),
      m_semFinished(0),
      m_bAlive(false),
      m_bDestroyed(false),
      m_bExited(false),
      m_bDetached(false) {
  m_tid = 0;
  std::memset(&m_attr, 0, sizeof m_attr);
  m_keySelf.setKey(this);
  if (main) {
    m_tid = pthread_self();
    m_pMainThread = this;
    m_nMain = 1;
    sigInstall(SIGHUP, sigHandler, 0);
    sigInstall(SIGALRM, sigHandler, 0);
    sigInstall(SIGPIPE, sigHandler, 0);
    sigInstall(SIGABRT, sigHandler, 0);
    sigInstall(SIGIO, sigHandler, SA_RESTART);
    sigInstall(SIGWINCH, sigHandler, SA_RESTART);
  }
}

CThreadLinux::~CThreadLinux() {
  close(0);
  if (m_pMainThread == this) m_pMainThread = nullptr;
  if (m_keySelf.getKey() == this) m_keySelf.setKey(nullptr);
}

void* CThreadLinux::_thread_func(void* arg) {
  if (!arg) return nullptr;
  CThreadLinux* self = static_cast<CThreadLinux*>(arg);
  self->m_startLock.lock();  // the controller has recorded the id once this returns
  self->m_startLock.unlock();
  self->m_bRunning = true;
  for (;;) {
    if (self->is_canceling()) {
      self->m_semDone.post();
      break;
    }
    if (!self->Process()) break;
  }
  if (self->m_bRunning) {
    self->_destroyOnce();
    self->m_bRunning = false;
    self->m_semExit.post();
  }
  self->_finish();  // last touch of *self
  return nullptr;
}

void CThreadLinux::_destroyOnce() {
  if (!m_bDestroyed.exchange(true)) Destroy();
}

void CThreadLinux::_finish() {
  m_bExited = true;
  m_semFinished.post();
}

bool CThreadLinux::start(Semaphore* sem) {
  if (m_tid != 0) {
    if (m_pSemStart) {
      m_pSemStart->post();
      return true;
    }
    return false;
  }
  if (!Init()) return false;
  if (!m_bAttr) {
    pthread_attr_init(&m_attr);
    m_bAttr = true;
  }
  pthread_attr_setdetachstate(&m_attr, PTHREAD_CREATE_DETACHED);
  m_pSemStart = sem;
  m_bDestroyed = false;
  m_bExited = false;
  m_bAlive = true;
  pthread_t tid;
  m_startLock.lock();
  int rc = pthread_create(&tid, &m_attr, _thread_func, this);
  if (rc == 0) {
    m_tid = tid;
    m_bDetached = true;
  }
  m_startLock.unlock();
  if (rc != 0) {
    m_bAlive = false;
    pthread_attr_destroy(&m_attr);
    m_bAttr = false;
    return false;
  }
  return true;
}

int CThreadLinux::detach(Semaphore* sem) {
  if (m_tid != 0) {
    if (!m_bDetached && !isMain()) {
      pthread_detach(m_tid);
      m_bDetached = true;
    }
    if (sem) sem->post();
  }
  return 0;
}

// Only a thread that still exists can take a signal.
bool CThreadLinux::_canSignal() const {
  return m_tid != 0 && (isMain() || (m_bAlive && !m_bExited));
}

void CThreadLinux::suspend() {
  if (_canSignal()) pthread_kill(m_tid, SIGWINCH);
}

bool CThreadLinux::resume() {
  if (--m_nSuspend > 0) return true;
  if (_canSignal()) pthread_kill(m_tid, SIGWINCH);
  return false;
}

void CThreadLinux::join(IThread* other) {
  if (!other) return;
  m_semExit.wait(0);
  CThreadLinux* t = dynamic_cast<CThreadLinux*>(other);
  pthread_t id = other->get_id();
  // A detached (or never started) thread cannot be joined.
  if (id != 0 && !(t && (t->m_bDetached || t->isMain())) && !pthread_equal(id, pthread_self()))
    pthread_join(id, nullptr);
  m_semExit.post();
}

bool CThreadLinux::wait(long ms) {
  if (ms != 0) return true;
  if (m_tid != 0 && !m_bDetached && !isMain() && !is_thread()) pthread_join(m_tid, nullptr);
  return false;
}

bool CThreadLinux::close(long) {
  if (m_tid == 0) return false;
  if (isMain()) {
    // The main thread's object: clean up, but never detach or end the main thread.
    if (m_pSemStart) m_pSemStart->post();
    _destroyOnce();
    m_bRunning = false;
    m_semExit.post();
    return true;
  }
  if (!is_thread()) {
    if (m_pSemStart) m_pSemStart->post();
    if (m_bAlive.exchange(false)) {
      // Asked even when the loop has not begun yet, so a worker that is just
      // starting still sees the request.
      m_semCancel.post();
      // Wait for the worker's very last touch of this object, whether it saw
      // the stop request or had already left its loop.
      m_semFinished.wait(0);
    }
    _destroyOnce();
    m_bRunning = false;
    if (m_bAttr) {
      pthread_attr_destroy(&m_attr);
      m_bAttr = false;
    }
    m_semExit.post();
    return true;
  }
  // Called on the worker itself: clean up, then end this thread.
  _destroyOnce();
  m_bRunning = false;
  m_semExit.post();
  _finish();  // the controller's close() may free *this from here on
  pthread_exit(nullptr);
}

void CThreadLinux::yield() {
  sched_yield();
}

bool CThreadLinux::is_running() {
  return m_tid != 0;
}

bool CThreadLinux::is_thread() {
  return m_tid != 0 && pthread_equal(pthread_self(), m_tid);
}

bool CThreadLinux::is_canceling() {
  return m_semCancel.wait(1);
}

}  // namespace service
