// Counting semaphore.
#include "thread/Semaphore.h"

#include <errno.h>
#include <time.h>

namespace service {

Semaphore::Semaphore(unsigned initial) : m_nCount(initial) {
  pthread_mutex_init(&m_mutex, nullptr);
  // Timed waits count on the monotonic clock: a step of the wall time must neither
  // stall nor end them.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int r = pthread_cond_init(&m_cond, &attr);
  pthread_condattr_destroy(&attr);
  if (r != 0) {
    pthread_mutex_destroy(&m_mutex);
    throw this;
  }
}

Semaphore::~Semaphore() {
  // A thread cancelled inside wait() may have left the mutex held: release it
  // before tearing down. Taking it first keeps a free mutex from being
  // unlocked while nobody holds it.
  pthread_mutex_trylock(&m_mutex);
  pthread_mutex_unlock(&m_mutex);
  pthread_cond_destroy(&m_cond);
  pthread_mutex_destroy(&m_mutex);
}

bool Semaphore::wait(unsigned long ms) {
  pthread_mutex_lock(&m_mutex);
  bool result;
  if (m_nCount > 0) {
    result = true;
  } else if (ms == 0) {
    while (m_nCount == 0) pthread_cond_wait(&m_cond, &m_mutex);
    result = true;
  } else {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_nsec -= 1000000000L;
      deadline.tv_sec += 1;
    }
    pthread_cond_timedwait(&m_cond, &m_mutex, &deadline);
    result = m_nCount > 0;
  }
  if (result) --m_nCount;
  pthread_mutex_unlock(&m_mutex);
  return result;
}

void Semaphore::post() {
  pthread_mutex_lock(&m_mutex);
  pthread_cond_signal(&m_cond);
  ++m_nCount;
  pthread_mutex_unlock(&m_mutex);
}

void Semaphore::force_unlock_after_cancellation() {
  pthread_mutex_unlock(&m_mutex);
}

unsigned Semaphore::count() {
  pthread_mutex_lock(&m_mutex);
  unsigned n = m_nCount;
  pthread_mutex_unlock(&m_mutex);
  return n;
}

}  // namespace service
