// Property lookups over lists and maps.
#include "property.h"

namespace codec {

namespace {
// One of each for the whole library, alive from load to unload.
const SmartData g_readHolder;
// Shared by all failed writes: a value stored through one bad path stays here and is seen by the
// next lookup that misses.
SmartData g_writeHolder;
}  // namespace

const SmartData& Property::readPlaceholder() {
  return g_readHolder;
}
SmartData& Property::writePlaceholder() {
  return g_writeHolder;
}

// The cast turns a negative index into a huge one, -1 into 4294967295, so a single comparison
// rejects both ends.
static bool inRange(const std::vector<SmartData>& list, int index) {
  return static_cast<unsigned int>(index) < list.size();
}

const SmartData& Property::operator[](const int& index) const {
  if (!m_pTarget) return g_readHolder;
  if (m_pTarget->GetType() == SmartData::SD_LIST) {
    std::vector<SmartData>& list = m_pTarget->asList();
    return inRange(list, index) ? list[index] : g_readHolder;
  }
  if (m_pTarget->GetType() == SmartData::SD_MAP) {
    std::map<MapKey, SmartData>& map = m_pTarget->asMap();
    // find() leaves the map as it is on a miss, unlike the writing overload, which adds an entry.
    auto it = map.find(index);
    return it != map.end() ? it->second : g_readHolder;
  }
  return g_readHolder;
}

const SmartData& Property::operator[](const char* key) const {
  if (!m_pTarget || !key || m_pTarget->GetType() != SmartData::SD_MAP) return g_readHolder;
  std::map<MapKey, SmartData>& map = m_pTarget->asMap();
  auto it = map.find(key);
  return it != map.end() ? it->second : g_readHolder;
}

// A list is never extended: an index past its end gives the write placeholder. A map does grow,
// since its operator[] inserts an SD_NONE entry for a new index.
SmartData& Property::operator[](const int& index) {
  if (!m_pTarget) return g_writeHolder;
  if (m_pTarget->GetType() == SmartData::SD_LIST) {
    std::vector<SmartData>& list = m_pTarget->ListRef();
    return inRange(list, index) ? list[index] : g_writeHolder;
  }
  if (m_pTarget->GetType() == SmartData::SD_MAP) return m_pTarget->MapRef()[index];
  return g_writeHolder;
}

SmartData& Property::operator[](const char* key) {
  if (!m_pTarget || !key || m_pTarget->GetType() != SmartData::SD_MAP) return g_writeHolder;
  std::map<MapKey, SmartData>& map = m_pTarget->MapRef();
  // An existing value is returned untouched; only a miss builds an entry, and emplace then gives
  // back the place of the new one.
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  return map.emplace(MapKey(key), SmartData()).first->second;
}

// Creates nothing, even in a map. A string key on a list or a missing element gives a Property
// over null, on which further lookups miss too, so a whole path can be chained and tested once at
// its end. The result points into the container and must not outlive a change that moves or
// removes the element.
Property Property::operator[](const MapKey& key) const {
  if (!m_pTarget) return Property(nullptr);
  if (m_pTarget->GetType() == SmartData::SD_LIST) {
    std::vector<SmartData>& list = m_pTarget->ListRef();
    if (key.getType() == KEY_INT && inRange(list, key.asInt())) return Property(&list[key.asInt()]);
    return Property(nullptr);
  }
  if (m_pTarget->GetType() == SmartData::SD_MAP) {
    std::map<MapKey, SmartData>& map = m_pTarget->MapRef();
    auto it = map.find(key);
    return Property(it != map.end() ? &it->second : nullptr);
  }
  return Property(nullptr);
}

bool Property::del(const MapKey& key) {
  if (!m_pTarget) return false;
  if (m_pTarget->GetType() == SmartData::SD_LIST) {
    std::vector<SmartData>& list = m_pTarget->ListRef();
    if (key.getType() != KEY_INT || !inRange(list, key.asInt())) return false;
    // Later elements move down by one: after deleting index 1 of three, the former index 2 is
    // found at 1. Any Property over the erased element or one behind it is no longer valid.
    list.erase(list.begin() + key.asInt());
    return true;
  }
  if (m_pTarget->GetType() == SmartData::SD_MAP) return m_pTarget->MapRef().erase(key) > 0;
  return false;
}

}  // namespace codec
