// Reference-counted engine object with autorelease; the pool drains once per frame.
#pragma once

namespace platform {

class Ref {
 public:
  Ref();
  virtual ~Ref();
  void retain();
  void release();          // deletes the object when the count reaches zero
  Ref* autorelease();      // one release at the end of the current frame
  unsigned getReferenceCount() const { return m_uRef; }

 private:
  unsigned m_uRef;
};

// Drains the autoreleased objects (the director calls it after each frame).
void drainAutoreleasePool();

}  // namespace platform
