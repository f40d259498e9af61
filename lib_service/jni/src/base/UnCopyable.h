// Base of every class that owns a resource and must not be copied.
#pragma once

class UnCopyable {
 protected:
  UnCopyable() = default;
  ~UnCopyable() = default;

 public:
  UnCopyable(const UnCopyable&) = delete;
  UnCopyable& operator=(const UnCopyable&) = delete;
};
