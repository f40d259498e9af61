// CDecoder: builds SmartData trees from codec events.
#include "decoder.h"

namespace codec {

// Room for 12 nested containers up front; deeper nesting only makes the vector grow.
CDecoder::CDecoder(MessageCallback callback, void* context) : m_pfnCallback(callback), m_pContext(context) {
  m_stack.reserve(12);
}

CDecoder::~CDecoder() {
  CDecoder::End();
}

void CDecoder::End() {
  m_stack.clear();
}

void CDecoder::MessageIn(const SmartData&) {}

// The pointer goes into m_stack, so it must not be used after a push or pop. Null means no
// container is open or the innermost one is a map, which the add methods report as -1.
SmartData* CDecoder::_innerList() {
  if (m_stack.empty() || m_stack.back().GetType() != SmartData::SD_LIST) return nullptr;
  return &m_stack.back();
}

SmartData* CDecoder::_innerMap() {
  if (m_stack.empty() || m_stack.back().GetType() != SmartData::SD_MAP) return nullptr;
  return &m_stack.back();
}

// Meant for an empty stack: this entry is stored in no parent, so its content is delivered only if
// it is the outermost one.
int CDecoder::beginWithList() {
  m_stack.emplace_back(SDList());
  return 0;
}

int CDecoder::beginWithMap() {
  m_stack.emplace_back(SDMap());
  return 0;
}

int CDecoder::addIntToList(const int& v) {
  SmartData* top = _innerList();
  if (!top) return -1;
  top->ListRef().emplace_back(v);
  return 0;
}

int CDecoder::addFloatToList(const float& v) {
  SmartData* top = _innerList();
  if (!top) return -1;
  top->ListRef().emplace_back(v);
  return 0;
}

int CDecoder::addStringToList(const char* data, int len) {
  SmartData* top = _innerList();
  if (!top || len < 0) return -1;
  top->ListRef().emplace_back(data, static_cast<unsigned int>(len));
  return 0;
}

// The new list goes into its parent first, then onto the stack as a second handle to the same
// holder. Later adds through the stack therefore appear in the parent, and nothing has to be
// copied back when the list ends. `top` is not used after the push, which may move the stack's
// entries.
int CDecoder::addListToList() {
  SmartData* top = _innerList();
  if (!top) return -1;
  SDList& list = top->ListRef();
  list.emplace_back(SDList());
  m_stack.push_back(list.back());
  return 0;
}

int CDecoder::addMapToList() {
  SmartData* top = _innerList();
  if (!top) return -1;
  SDList& list = top->ListRef();
  list.emplace_back(SDMap());
  m_stack.push_back(list.back());
  return 0;
}

namespace {
// The entry for key, created as SD_NONE if absent. A peer writes its maps in key
// order, so the end is tried first as the place of a new entry. try_emplace copies
// a borrowed key only when it inserts, and the copy owns its text.
inline SmartData& slotOf(SmartData* top, const MapKey& key) {
  SDMap& map = top->MapRef();
  return map.try_emplace(map.end(), key)->second;
}
}  // namespace

// A key sent twice keeps one entry, and the later value replaces the earlier.
int CDecoder::addIntToMap(const MapKey& key, const int& v) {
  SmartData* top = _innerMap();
  if (!top) return -1;
  slotOf(top, key) = v;
  return 0;
}

int CDecoder::addFloatToMap(const MapKey& key, const float& v) {
  SmartData* top = _innerMap();
  if (!top) return -1;
  slotOf(top, key) = v;
  return 0;
}

int CDecoder::addStringToMap(const MapKey& key, const char* data, int len) {
  SmartData* top = _innerMap();
  if (!top || len < 0) return -1;
  slotOf(top, key) = SmartData(data, static_cast<unsigned int>(len));
  return 0;
}

int CDecoder::addListToMap(const MapKey& key) {
  SmartData* top = _innerMap();
  if (!top) return -1;
  SmartData& slot = slotOf(top, key);
  // The fresh list is assigned before the push so that the stack entry shares it. A repeated key
  // thus starts again from an empty list instead of adding to the old one.
  slot = SmartData(SDList());
  m_stack.push_back(slot);
  return 0;
}

int CDecoder::addMapToMap(const MapKey& key) {
  SmartData* top = _innerMap();
  if (!top) return -1;
  SmartData& slot = slotOf(top, key);
  slot = SmartData(SDMap());
  m_stack.push_back(slot);
  return 0;
}

// A mismatched end returns -1 and leaves the stack alone. For a list inside a map, endList takes
// the depth from 2 to 1 and delivers nothing, as the map still holds the list; endMap takes it to
// 0 and delivers the map. The message is moved out and popped first, so the stack is already empty
// when the receiver runs.
int CDecoder::_end(SmartData::SDType t) {
  if (m_stack.empty() || m_stack.back().GetType() != t) return -1;
  SmartData done(std::move(m_stack.back()));
  m_stack.pop_back();
  if (m_stack.empty()) {
    if (m_pfnCallback)
      m_pfnCallback(&done, m_pContext);
    else
      MessageIn(done);
  }
  return 0;
}

int CDecoder::endList() {
  return _end(SmartData::SD_LIST);
}
int CDecoder::endMap() {
  return _end(SmartData::SD_MAP);
}

}  // namespace codec
