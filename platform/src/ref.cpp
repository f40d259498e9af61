// Reference counting and the per-frame autorelease pool.
#include "platform/ref.h"

#include <vector>

#include "platform/assert.h"

namespace platform {
namespace {
// Engine thread only, as on the device.
std::vector<Ref*>& pool() {
  static std::vector<Ref*>* p = new std::vector<Ref*>();
  return *p;
}
}  // namespace

Ref::Ref() : m_uRef(1) {}
Ref::~Ref() = default;

void Ref::retain() {
  PLATFORM_ASSERT(m_uRef > 0);
  ++m_uRef;
}

void Ref::release() {
  PLATFORM_ASSERT(m_uRef > 0);
  if (--m_uRef == 0) delete this;
}

Ref* Ref::autorelease() {
  pool().push_back(this);
  return this;
}

void drainAutoreleasePool() {
  // Releasing may autorelease more objects; those wait for the next frame.
  std::vector<Ref*> batch;
  batch.swap(pool());
  for (Ref* r : batch) r->release();
}

}  // namespace platform
