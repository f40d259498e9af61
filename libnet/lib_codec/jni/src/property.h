// Path access into a SmartData tree without exceptions: a missing element gives a
// placeholder value or a Property over nothing, so lookups chain along a path.
#pragma once
#include "SmartData.h"

namespace codec {

class Property {
 public:
  Property(SmartData* target) : m_pTarget(target) {}  // NOLINT: implicit on purpose
  Property(const Property& o) : m_pTarget(o.m_pTarget) {}
  virtual ~Property() {}
  Property& operator=(const Property& o) {
    m_pTarget = o.m_pTarget;
    return *this;
  }
  Property& operator=(SmartData* target) {
    m_pTarget = target;
    return *this;
  }

  // Reads: the element, or the read placeholder. They unshare the target's payload.
  const SmartData& operator[](const int& index) const;
  const SmartData& operator[](const char* key) const;
  // Writes: the element of the shared payload (a map entry is created as SD_NONE),
  // or the write placeholder when the path cannot be reached.
  SmartData& operator[](const int& index);
  SmartData& operator[](const char* key);
  // A Property over the element, or over nothing.
  Property operator[](const MapKey& key) const;
  bool del(const MapKey& key);

  SmartData* target() const { return m_pTarget; }

  // The shared placeholders (tag SD_NONE until somebody writes into the write one).
  static const SmartData& readPlaceholder();
  static SmartData& writePlaceholder();

 private:
  SmartData* m_pTarget;
};

}  // namespace codec
