// CEncoder: walks SmartData trees into codec events.
#include "encoder.h"

#include <climits>

#include "platform/assert.h"
#include "platform/syslog.h"

namespace codec {

namespace {
// Stops at INT_MAX instead of overflowing: INT_MAX - 5 plus 10 gives INT_MAX. r must not be
// negative, or INT_MAX - r would itself overflow; callers return on r < 0 before they add.
inline int addSum(int sum, int r) {
  return sum > INT_MAX - r ? INT_MAX : sum + r;
}
// The codec takes lengths as int, so a longer string gives -1 and the callers fail the walk.
inline int strLen(const std::string& s) {
  return s.size() > size_t(INT_MAX) ? -1 : static_cast<int>(s.size());
}
}  // namespace

bool CEncoder::Init(CodecBase* pCodec) {
  PLATFORM_ASSERT(pCodec);
  if (m_pCodec) return false;
  m_pCodec = pCodec;
  return true;
}

// A failed end (the codec could not pack the container) fails the walk as well.
int CEncoder::EncodeMessage(const SmartData& message) {
  if (!m_pCodec) return -1;
  switch (message.GetType()) {
    case SmartData::SD_LIST: {
      m_pCodec->beginWithList();
      int r = _EncodeList(message.List());
      // Called even when the walk failed, so the container opened above is closed before -1 is
      // returned. Its result only decides failure and is not added to the sum.
      int e = m_pCodec->endList();
      return (r < 0 || e < 0) ? -1 : r;
    }
    case SmartData::SD_MAP: {
      m_pCodec->beginWithMap();
      int r = _EncodeMap(message.Map());
      int e = m_pCodec->endMap();
      return (r < 0 || e < 0) ? -1 : r;
    }
    case SmartData::SD_STRING: {
      const std::string& s = message.String();
      int n = strLen(s);
      if (n < 0) return -1;
      return m_pCodec->pushRawData(s.data(), n);
    }
    // A lone number or SD_NONE cannot be a message; the root has to be a container or an encoded
    // string.
    default:
      CORE_LOG(" !!!! Unknow message type:%d\n", static_cast<int>(message.GetType()));
      return -1;
  }
}

// Recurses with _EncodeMap, one call level per nesting level, and stops at the first element that
// fails. Events already sent to the codec are not taken back; each enclosing level still sends its
// end and passes -1 up. The result is the sum of what the codec returned for the elements, with a
// nested container adding its own sum.
int CEncoder::_EncodeList(const SDList& list) {
  if (!m_pCodec) return -1;
  int sum = 0;
  for (const SmartData& e : list) {
    int r = 0;
    switch (e.GetType()) {
      case SmartData::SD_INT:
        r = m_pCodec->addIntToList(e.Int());
        break;
      case SmartData::SD_FLOAT:
        r = m_pCodec->addFloatToList(e.Float());
        break;
      case SmartData::SD_STRING: {
        const std::string& s = e.String();
        int n = strLen(s);
        r = n < 0 ? -1 : m_pCodec->addStringToList(s.data(), n);
        break;
      }
      case SmartData::SD_LIST: {
        m_pCodec->addListToList();
        r = _EncodeList(e.List());
        if (m_pCodec->endList() < 0) r = -1;
        break;
      }
      case SmartData::SD_MAP: {
        m_pCodec->addMapToList();
        r = _EncodeMap(e.Map());
        if (m_pCodec->endMap() < 0) r = -1;
        break;
      }
      default:
        // r stays 0 and no event is sent, so later elements move up: a list of 1, SD_NONE, 2 is
        // emitted as 1, 2.
        break;  // SD_NONE is left out
    }
    if (r < 0) return -1;
    sum = addSum(sum, r);
  }
  return sum;
}

// Works as _EncodeList does, but each event carries the key. For a nested container the key goes
// with the opening event, and the contents follow before its end.
int CEncoder::_EncodeMap(const SDMap& map) {
  if (!m_pCodec) return -1;
  int sum = 0;
  for (const auto& kv : map) {
    const MapKey& key = kv.first;
    const SmartData& e = kv.second;
    int r = 0;
    switch (e.GetType()) {
      case SmartData::SD_INT:
        r = m_pCodec->addIntToMap(key, e.Int());
        break;
      case SmartData::SD_FLOAT:
        r = m_pCodec->addFloatToMap(key, e.Float());
        break;
      case SmartData::SD_STRING: {
        const std::string& s = e.String();
        int n = strLen(s);
        r = n < 0 ? -1 : m_pCodec->addStringToMap(key, s.data(), n);
        break;
      }
      case SmartData::SD_LIST: {
        m_pCodec->addListToMap(key);
        r = _EncodeList(e.List());
        if (m_pCodec->endList() < 0) r = -1;
        break;
      }
      case SmartData::SD_MAP: {
        m_pCodec->addMapToMap(key);
        r = _EncodeMap(e.Map());
        if (m_pCodec->endMap() < 0) r = -1;
        break;
      }
      default:
        // The key is dropped along with its SD_NONE value, so the emitted map has no such entry.
        break;
    }
    if (r < 0) return -1;
    sum = addSum(sum, r);
  }
  return sum;
}

}  // namespace codec
