// Counting semaphore over a mutex and a condition variable.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "base/UnCopyable.h"

namespace service {

class Semaphore : public UnCopyable {
 public:
  // Throws this Semaphore* when the condition variable cannot be set up.
  explicit Semaphore(unsigned initial = 0);
  virtual ~Semaphore();

  // Takes one unit. ms == 0 waits without limit; otherwise one timed wait of
  // ms milliseconds: false on time-out (or when another waiter won the unit).
  bool wait(unsigned long ms = 0);
  void post();
  // For a thread cancelled inside wait(), which left the mutex held.
  void force_unlock_after_cancellation();
  // Units available now (read under the mutex).
  unsigned count();

 private:
  uint32_t m_nCount;
  pthread_mutex_t m_mutex;
  pthread_cond_t m_cond;
};

}  // namespace service
