// Reference-counted holder of one payload, with copy-on-write support.
// The count is guarded by the holder's own lock; the payload is not.
#pragma once
#include <cstdint>
#include <utility>

#include "thread/Critical.h"

namespace service {

template <typename T>
class RefObj {
 public:
  explicit RefObj(const T& v) : m_nCount(1), m_value(v) {}
  explicit RefObj(T&& v) : m_nCount(1), m_value(std::move(v)) {}
  RefObj(const RefObj&) = delete;
  RefObj& operator=(const RefObj&) = delete;

  void incRef() {
    m_lock.lock();
    ++m_nCount;
    m_lock.unlock();
  }

  // The last share runs destroy() under the lock, then frees the holder.
  void decRef() {
    m_lock.lock();
    if (--m_nCount != 0) {
      m_lock.unlock();
      return;
    }
    destroy();
    m_lock.unlock();
    delete this;
  }

  bool isUnique() const { return m_nCount == 1; }
  int32_t count() const { return m_nCount; }

  // A holder the caller owns alone: this one when unshared, else a copy
  // (made before the caller's share of this one is released).
  RefObj<T>* makeUnique() {
    if (m_nCount == 1) return this;
    RefObj<T>* fresh = new RefObj<T>(m_value);
    decRef();
    return fresh;
  }

  operator T&() { return m_value; }
  operator const T&() const { return m_value; }
  T& value() { return m_value; }
  const T& value() const { return m_value; }
  RefObj& operator=(const T& v) {
    m_value = v;
    return *this;
  }
  bool operator==(const T& v) const { return m_value == v; }

  // Called with the lock held when the count reaches zero; must not lock it.
  virtual void destroy() {}

 protected:
  // Holders are freed only through decRef(); virtual so that derived
  // holders (the logger's smart pointer) are freed as what they are.
  virtual ~RefObj() {}

 private:
  int32_t m_nCount;
  T m_value;
  CCriticalLinux m_lock;
};

}  // namespace service
