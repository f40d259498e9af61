// The runtime's one lock type: a plain, non-recursive mutex behind a small interface.
#pragma once
#include <pthread.h>

#include "base/UnCopyable.h"

namespace service {

class ICritical : public UnCopyable {
 public:
  virtual ~ICritical() {}
  virtual void lock() = 0;
  // 0 when the lock was taken, the system's busy code otherwise.
  virtual short try_lock() = 0;
  virtual void unlock() = 0;
  // Kept for interface compatibility; a critical section is never duplicated.
  virtual void copy() = 0;
};

// Not recursive: locking twice from one thread deadlocks, by design.
class CCriticalLinux final : public ICritical {
 public:
  CCriticalLinux() { pthread_mutex_init(&m_mutex, nullptr); }
  ~CCriticalLinux() override { pthread_mutex_destroy(&m_mutex); }
  void lock() override { pthread_mutex_lock(&m_mutex); }
  short try_lock() override { return static_cast<short>(pthread_mutex_trylock(&m_mutex)); }
  void unlock() override { pthread_mutex_unlock(&m_mutex); }
  void copy() override {}

 private:
  pthread_mutex_t m_mutex;
};

// Holds a lock for the lifetime of a scope. The lock type is deduced, so a
// CCriticalLinux member is locked without a virtual call: CAutoLock g(m_lock);
template <typename L = ICritical>
class CAutoLock : public UnCopyable {
 public:
  explicit CAutoLock(L& lock) : m_lock(lock) { m_lock.lock(); }
  ~CAutoLock() { m_lock.unlock(); }

 private:
  L& m_lock;
};

// Read/write lock over one mutex: readers exclude each other as well as writers.
class ThreadLock : public UnCopyable {
 public:
  ThreadLock() = default;
  virtual ~ThreadLock() {}
  virtual void readLock() { m_lock.lock(); }
  virtual void writeLock() { m_lock.lock(); }
  // True when the lock was NOT taken.
  virtual bool tryReadLock() { return m_lock.try_lock() != 0; }
  virtual bool tryWriteLock() { return m_lock.try_lock() != 0; }
  virtual void unlock() { m_lock.unlock(); }

 private:
  CCriticalLinux m_lock;
};

}  // namespace service
