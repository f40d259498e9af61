// TinyCodec: event-driven builder and incremental parser of the tiny wire format.
#include "codecs/tiny_codec.h"

#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "base/TimerSys.h"
#include "datactrl.h"
#include "platform/assert.h"
#include "platform/syslog.h"

namespace codec {
namespace tiny {

namespace {
std::atomic<bool> g_itemTrace{true};

// The clock as the wire carries it: 32-bit milliseconds, sign-extended.
inline long long nowTs() {
  return static_cast<long long>(static_cast<int32_t>(service::CURRENT_TS()));
}

// Container bookkeeping wraps like the 32-bit fields it mirrors.
inline int addWrap(int a, long long b) {
  return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Items larger than this cannot be counted in an int; they are refused as malformed.
const uint64_t kMaxItem = static_cast<uint64_t>(INT_MAX) - 64;

inline long written(size_t n) {
  return static_cast<long>(static_cast<ssize_t>(n));
}
}  // namespace

void TinyCodec::SetItemTrace(bool on) {
  g_itemTrace.store(on, std::memory_order_relaxed);
}
bool TinyCodec::ItemTrace() {
  return g_itemTrace.load(std::memory_order_relaxed);
}

TinyCodec::TinyCodec()
    : m_pDataCtrl(nullptr),
      m_pDecoder(nullptr),
      m_nSeq(1),
      m_nSyncWait(0),
      m_llDelay(0),
      m_llLastSync(nowTs()),
      m_bBroken(false),
      m_pDirectOut(nullptr),
      m_pMsgBuf(&m_sendBuff),
      m_nMsgStart(0),
      m_nMaxMessage(kDefaultMaxMessage),
      m_nMsgBytes(0),
      m_bTooLarge(false),
      m_nPollBytes(0),
      m_nPollMessages(0),
      m_nPollDone(0),
      m_bBudgetSpent(false),
      m_bPollPending(false) {
  std::memset(m_syncTank, 0, sizeof(m_syncTank));
  m_syncTank[0] = TT_SYNC;
  tinyPut32(m_syncTank + 1, TINY_SYNC_SIZE);
  m_parseQ.reserve(MAX_LEVEL + 2);
}

TinyCodec::~TinyCodec() {
  _clearStacks();
  for (TinyList* p : m_freeLists) delete p;
  for (TinyMap* p : m_freeMaps) delete p;
  m_freeLists.clear();
  m_freeMaps.clear();
  if (m_pDecoder) m_pDecoder->End();
  if (m_pDataCtrl) m_pDataCtrl->End();
}

bool TinyCodec::Init(Decoder* decoder, DataCtrller* ctrl) {
  if (!decoder || !ctrl || m_pDecoder) return false;
  m_pDecoder = decoder;
  m_pDataCtrl = ctrl;
  ctrl->SetMaxMessage(m_nMaxMessage + kReadAhead);
  if (!decoder->Begin()) return false;
  bool ok = ctrl->Begin();
  _clearStacks();
  m_llLastSync = nowTs();
  return ok;
}

void TinyCodec::SetMaxMessage(size_t n) {
  m_nMaxMessage = n ? n : kDefaultMaxMessage;
  if (m_nMaxMessage > kMaxItem) m_nMaxMessage = kMaxItem;
  if (m_pDataCtrl) m_pDataCtrl->SetMaxMessage(m_nMaxMessage + kReadAhead);
}

// ---- packer pools ----

TinyList* TinyCodec::_takeList() {
  if (m_freeLists.empty()) return new TinyList();
  TinyList* p = m_freeLists.back();
  m_freeLists.pop_back();
  return p;
}

TinyMap* TinyCodec::_takeMap() {
  if (m_freeMaps.empty()) return new TinyMap();
  TinyMap* p = m_freeMaps.back();
  m_freeMaps.pop_back();
  return p;
}

void TinyCodec::_recycle(TinyList* p) {
  p->Reset();
  if (m_freeLists.size() < POOL_MAX)
    m_freeLists.push_back(p);
  else
    delete p;
}

void TinyCodec::_recycle(TinyMap* p) {
  p->Reset();
  if (m_freeMaps.size() < POOL_MAX)
    m_freeMaps.push_back(p);
  else
    delete p;
}

// Nested packers are freed at their end (a child that could not switch to the
// shared buffer is plain and goes back to the pool); top-level ones are recycled.
template <class T>
void TinyCodec::_release(T* p) {
  if (p->_GetRefBuffer())
    delete p;
  else
    _recycle(p);
}

void TinyCodec::_clearStacks() {
  // An abandoned message must not leave its first bytes queued for sending.
  if (!m_stateQ.empty() && m_pMsgBuf->GetLength() > m_nMsgStart)
    m_pMsgBuf->Drain(m_nMsgStart, m_pMsgBuf->GetLength() - m_nMsgStart);
  m_pMsgBuf = &m_sendBuff;
  while (!m_listQ.empty()) {
    _recycle(m_listQ.top());
    m_listQ.pop();
  }
  while (!m_mapQ.empty()) {
    _recycle(m_mapQ.top());
    m_mapQ.pop();
  }
  while (!m_stateQ.empty()) m_stateQ.pop();
  m_parseQ.clear();
  m_bBroken = false;
}

// ---- builder ----

// The root container is written straight into m_sendBuff behind whatever is still
// queued there (or into the direct output), so a message is copied once, from the
// tree into the buffer that is handed on.
void TinyCodec::_beginRoot(TinyPacker* root) {
  m_bBroken = false;
  m_pMsgBuf = (m_pDirectOut && m_sendBuff.GetLength() == 0) ? m_pDirectOut : &m_sendBuff;
  m_nMsgStart = m_pMsgBuf->GetLength();
  root->_InitRefBuffer(m_pMsgBuf);  // on failure it packs from its own buffer at the end
  ++m_nSeq;
}

int TinyCodec::beginWithList() {
  PLATFORM_ASSERT(m_stateQ.empty());
  TinyList* root = _takeList();
  m_stateQ.push(STATE_LIST);
  m_listQ.push(root);
  _beginRoot(root);
  return 0;
}

int TinyCodec::beginWithMap() {
  PLATFORM_ASSERT(m_stateQ.empty());
  TinyMap* root = _takeMap();
  m_stateQ.push(STATE_MAP);
  m_mapQ.push(root);
  _beginRoot(root);
  return 0;
}

// The container the next item goes into; an item of the wrong kind is a caller's fault.
TinyList* TinyCodec::_topList(const char* func) {
  PLATFORM_ASSERT_IN(func, !m_stateQ.empty() && (m_stateQ.top() == STATE_LIST));
  PLATFORM_ASSERT_IN(func, !m_listQ.empty());
  TinyList* pList = m_listQ.top();
  PLATFORM_ASSERT_IN(func, pList);
  return pList;
}

TinyMap* TinyCodec::_topMap(const char* func) {
  PLATFORM_ASSERT_IN(func, !m_stateQ.empty() && (m_stateQ.top() == STATE_MAP));
  PLATFORM_ASSERT_IN(func, !m_mapQ.empty());
  TinyMap* pMap = m_mapQ.top();
  PLATFORM_ASSERT_IN(func, pMap);
  return pMap;
}

int TinyCodec::addIntToList(const int& v) {
  TinyList* pList = _topList(__func__);
  return _note(pList->Append(v));
}

int TinyCodec::addFloatToList(const float& v) {
  TinyList* pList = _topList(__func__);
  return _note(pList->Append(v));
}

int TinyCodec::addStringToList(const char* data, int len) {
  TinyList* pList = _topList(__func__);
  return _note(pList->Append(data, len));
}

int TinyCodec::addIntToMap(const MapKey& key, const int& v) {
  TinyMap* pMap = _topMap(__func__);
  return _note(pMap->Append(key, v));
}

int TinyCodec::addFloatToMap(const MapKey& key, const float& v) {
  TinyMap* pMap = _topMap(__func__);
  return _note(pMap->Append(key, v));
}

int TinyCodec::addStringToMap(const MapKey& key, const char* data, int len) {
  TinyMap* pMap = _topMap(__func__);
  return _note(pMap->Append(key, data, len));
}

int TinyCodec::addListToList() {
  TinyList* pList = _topList(__func__);
  TinyList* child = _takeList();
  _note(child->_InitRefBuffer(_sharedOf(pList)));
  m_stateQ.push(STATE_LIST);
  m_listQ.push(child);
  return 0;
}

int TinyCodec::addMapToList() {
  TinyList* pList = _topList(__func__);
  TinyMap* child = _takeMap();
  _note(child->_InitRefBuffer(_sharedOf(pList)));
  m_stateQ.push(STATE_MAP);
  m_mapQ.push(child);
  return 0;
}

// The key goes into the enclosing map now, the child's placeholder right after it.
int TinyCodec::addListToMap(const MapKey& key) {
  TinyMap* pMap = _topMap(__func__);
  _note(pMap->_PackKey(key));
  TinyList* child = _takeList();
  _note(child->_InitRefBuffer(_sharedOf(pMap)));
  m_stateQ.push(STATE_LIST);
  m_listQ.push(child);
  return m_bBroken ? -1 : 0;
}

int TinyCodec::addMapToMap(const MapKey& key) {
  TinyMap* pMap = _topMap(__func__);
  _note(pMap->_PackKey(key));
  TinyMap* child = _takeMap();
  _note(child->_InitRefBuffer(_sharedOf(pMap)));
  m_stateQ.push(STATE_MAP);
  m_mapQ.push(child);
  return m_bBroken ? -1 : 0;
}

void TinyCodec::_flushSend() {
  while (m_sendBuff.GetLength() > 0) {
    long n = written(m_pDataCtrl ? m_pDataCtrl->WriteData(&m_sendBuff) : 0);
    if (n <= 0) break;
    m_sendBuff.Drain(static_cast<size_t>(n));
  }
}

// The message is complete: a pending sync record rides behind a map message,
// then everything queued goes to the data controller. A message with a failed
// part is dropped rather than sent incomplete.
int TinyCodec::_endTop(TinyPacker* root, bool isMap) {
  service::CBuffer* out = m_pMsgBuf;
  m_pMsgBuf = &m_sendBuff;
  bool inPlace = root->_GetRefBuffer() == out;
  int ret = m_bBroken ? -1 : root->Pack(out);
  if (ret < 0 && inPlace && out->GetLength() > m_nMsgStart)
    out->Drain(m_nMsgStart, out->GetLength() - m_nMsgStart);
  m_bBroken = false;
  // Nothing is queued ahead of a direct message (it began with m_sendBuff empty).
  bool alone = out != &m_sendBuff || m_sendBuff.GetLength() == static_cast<size_t>(ret);
  if (isMap && ret > 0 && alone && static_cast<int32_t>(tinyGet32(m_syncTank + 6)) > 0) {
    CORE_LOG(">>> Write ticktok ...!!!\n");
    if (out->Add(m_syncTank, TINY_SYNC_SIZE) == TINY_SYNC_SIZE) tinyPut32(m_syncTank + 6, 0);
  }
  _flushSend();
  return ret;
}

// A closed root goes out as the message; a nested one is appended to its parent.
template <class T>
int TinyCodec::_endContainer(std::stack<T*, std::vector<T*>>& q, short state, const char* func) {
  if (m_stateQ.empty() || m_stateQ.top() != state) return -1;
  if (q.empty()) return 0;
  m_stateQ.pop();
  T* pcur = q.top();
  PLATFORM_ASSERT_IN(func, pcur);
  q.pop();
  int ret;
  if (m_stateQ.empty()) {
    ret = _endTop(pcur, state == STATE_MAP);
    _recycle(pcur);
    return ret;
  } else if (m_stateQ.top() == STATE_MAP) {
    PLATFORM_ASSERT_IN(func, !m_mapQ.empty());
    TinyMap* pmap = m_mapQ.top();
    PLATFORM_ASSERT_IN(func, pmap);
    ret = _note(pmap->Append(*pcur));
  } else {
    PLATFORM_ASSERT_IN(func, !m_listQ.empty());
    ret = _note(m_listQ.top()->Append(*pcur));
  }
  _release(pcur);
  return ret;
}

int TinyCodec::endList() {
  return _endContainer(m_listQ, STATE_LIST, __func__);
}

int TinyCodec::endMap() {
  return _endContainer(m_mapQ, STATE_MAP, __func__);
}

// A complete message must be what the bytes say: a container header whose
// declared payload is all there.
int TinyCodec::pushRawData(const char* data, int len) {
  if (!m_stateQ.empty() || !data || len <= 0) return -1;
  unsigned char tag = static_cast<unsigned char>(data[0]);
  if (tag != TT_LIST && tag != TT_MAP) return -1;
  if (len < TINY_CONT_HEAD ||
      uint64_t(tinyGet32(reinterpret_cast<const unsigned char*>(data) + 1)) + TINY_CONT_HEAD >
          uint64_t(len)) {
    CORE_LOG(" !!! Invalid length of the raw data!\n");
    return -2;
  }
  if (m_pDirectOut && m_sendBuff.GetLength() == 0)
    return m_pDirectOut->Add(data, static_cast<size_t>(len)) < 0 ? -1 : len;
  if (m_sendBuff.Add(data, static_cast<size_t>(len)) < 0) return -1;
  long n = written(m_pDataCtrl ? m_pDataCtrl->WriteData(&m_sendBuff) : 0);
  if (n > 0) m_sendBuff.Drain(static_cast<size_t>(n));
  return len;
}

// A reply handed over must have gone whole; a probe of ours is not checked.
void TinyCodec::_writeSyncNow(bool reply) {
  long nwrote = written(m_pDataCtrl ? m_pDataCtrl->WriteData(&m_sendBuff) : 0);
  if (nwrote > 0) {
    if (reply) PLATFORM_ASSERT(nwrote >= TINY_SYNC_SIZE);
    m_sendBuff.Drain(static_cast<size_t>(nwrote));
    tinyPut32(m_syncTank + 6, 0);
  }
}

int TinyCodec::ticktock() {
  uint32_t id = static_cast<uint32_t>(m_nSeq);
  m_syncTank[0] = TT_SYNC;
  tinyPut32(m_syncTank + 1, TINY_SYNC_SIZE);
  m_syncTank[5] = TINY_SYNC_PROBE;
  tinyPut32(m_syncTank + 6, id);
  tinyPut64(m_syncTank + 10, static_cast<uint64_t>(nowTs()));
  ++m_nSeq;
  // A reply echoes the probe's id, so that is the id we wait for.
  m_nSyncWait = static_cast<int>(id);
  if (!m_stateQ.empty()) return 0;
  int n = m_sendBuff.Add(m_syncTank, TINY_SYNC_SIZE);
  PLATFORM_ASSERT(n == TINY_SYNC_SIZE);
  _writeSyncNow(false);
  return 0;
}

// ---- parser ----

void TinyCodec::_pushParse(short type, const unsigned char* lenField, short level) {
  stParseArg a;
  a.type = type;
  a.total = static_cast<int>(tinyGet32(lenField));
  a.cur = 0;
  a.level = level;
  m_parseQ.push_back(a);
}

int TinyCodec::Poll() {
  if (!m_pDataCtrl || !m_pDecoder) return ERR_NOT_READY;
  unsigned long long consumed = 0;
  m_nPollDone = 0;
  m_bBudgetSpent = false;
  m_bPollPending = false;
  for (;;) {
    m_pDataCtrl->ReadData(&m_recvBuff);
    int r = _parseBuffered(consumed);
    if (r < 0) return r;
    consumed += static_cast<unsigned long long>(r);
    if (m_bBudgetSpent) {
      m_bPollPending = m_recvBuff.GetLength() > 0 || m_pDataCtrl->_HeldBack();
      break;
    }
    // A controller that stopped at the bound has more: read on once the parser
    // made room (it always can: no item it waits for is larger than the bound).
    if (!m_pDataCtrl->_HeldBack() || r == 0) break;
  }
  return consumed > INT_MAX ? INT_MAX : static_cast<int>(consumed);
}

bool TinyCodec::_budgetSpent(unsigned long long bytes) const {
  return (m_nPollBytes > 0 && bytes >= m_nPollBytes) ||
         (m_nPollMessages > 0 && m_nPollDone >= m_nPollMessages);
}

// Parses the complete items in m_recvBuff and drains them: the count, or an error.
// bytesBefore: what this Poll parsed before (for its budget).
int TinyCodec::_parseBuffered(unsigned long long bytesBefore) {
  size_t total = m_recvBuff.GetLength();
  if (total <= 4) return 0;
  const unsigned char* base = m_recvBuff;
  const bool trace = ItemTrace();
  size_t pos = 0;
  while (pos < total && total - pos >= 5) {
    if (_budgetSpent(bytesBefore + pos)) {
      m_bBudgetSpent = true;
      break;
    }
    const unsigned char* p = base + pos;
    size_t left = total - pos;
    unsigned char tag = p[0];
    if (m_parseQ.empty()) m_nMsgBytes = 0;  // a new message begins here
    m_bTooLarge = false;
    int step;
    switch (tag) {
      case TT_INT:
        step = _parseInt(p, left);
        break;
      case TT_FLOAT:
        step = _parseFloat(p, left);
        break;
      case TT_STRING:
        step = _parseString(p, left);
        break;
      case TT_LIST:
      case TT_MAP:
        step = _parseContainer(p, left);
        break;
      case TT_SYNC:
        step = _parseSync(p, left);
        break;
      default:
        step = -1;
        break;
    }
    if (trace) CORE_LOG("\tpoll --->type:%d\tstep_len:%d", tag, step);
    if (step == 0) {
      CORE_LOG(">>>>>Need more data type:%d   ileft:%d", tag, static_cast<int>(left));
      break;
    }
    if (step > 0 && tag != TT_SYNC) {
      m_nMsgBytes += static_cast<unsigned long long>(step);
      if (m_nMsgBytes > m_nMaxMessage) step = _tooLarge(m_nMsgBytes);
    }
    if (step < 0 && m_bTooLarge) return ERR_TOO_LARGE;
    if (step < 0) {
      if (!m_parseQ.empty()) {
        const stParseArg& top = m_parseQ.back();
        CORE_LOG(
            ">>> (step_len<0) Current type:%ld   top-type:%ld  top-total:%ld top-cur:%ld  parse-size:%ld "
            "!!!!!\n",
            static_cast<long>(tag), static_cast<long>(top.type), static_cast<long>(top.total),
            static_cast<long>(top.cur), static_cast<long>(m_parseQ.size()));
      }
      CORE_LOG(">>>>>> (step_len<0) Total len:%ld  iLen:%ld pNow->type:%d len:%d\n", static_cast<long>(total),
               static_cast<long>(pos), tag, static_cast<int>(tinyGet32(p + 1)));
      return ERR_MALFORMED;
    }
    int check = _checkTop();
    if (check < 0) {
      CORE_LOG(">>>>>>> Error occurs when checking top.\n");
      return check;
    }
    pos += static_cast<size_t>(step);
    if (tag == TT_SYNC || m_parseQ.empty()) ++m_nPollDone;  // a record, or a message's last item
  }
  if (pos) m_recvBuff.Drain(pos);
  return static_cast<int>(pos);
}

// An item that would take the message past the bound: -1, marked as such.
int TinyCodec::_tooLarge(unsigned long long need) {
  CORE_LOG(" !!! Message larger than the limit: %llu bytes, limit %llu\n", need,
           static_cast<unsigned long long>(m_nMaxMessage));
  m_bTooLarge = true;
  return -1;
}

int TinyCodec::_checkTop() {
  while (!m_parseQ.empty()) {
    stParseArg top = m_parseQ.back();
    if (top.level > MAX_LEVEL) return ERR_TOO_DEEP;
    if (top.cur < top.total) return 0;
    if (top.type == TT_LIST) {
      m_pDecoder->endList();
    } else if (top.type == TT_MAP) {
      m_pDecoder->endMap();
    } else {
      CORE_LOG("======> _checkTop type:%d\n", top.type);
      return ERR_INCONSISTENT;
    }
    m_parseQ.pop_back();
    if (!m_parseQ.empty())
      m_parseQ.back().cur = addWrap(m_parseQ.back().cur, int64_t(top.total) + TINY_CONT_HEAD);
  }
  return 0;
}

// The value item of a map entry at p + keyLen; the key item is keyLen bytes.
int TinyCodec::_parseMapValue(const MapKey& key, const unsigned char* p, size_t keyLen, size_t left,
                              bool intKey) {
  if (left < keyLen + TINY_ITEM_HEAD) return 0;
  const unsigned char* v = p + keyLen;
  stParseArg& top = m_parseQ.back();
  unsigned char vt = v[0];
  switch (vt) {
    case TT_INT: {
      int val = static_cast<int>(tinyGet32(v + 1));
      m_pDecoder->addIntToMap(key, val);
      top.cur = addWrap(top.cur, int64_t(keyLen) + TINY_ITEM_HEAD);
      return static_cast<int>(keyLen + TINY_ITEM_HEAD);
    }
    case TT_FLOAT: {
      uint32_t bits = tinyGet32(v + 1);
      float val;
      std::memcpy(&val, &bits, sizeof(val));
      m_pDecoder->addFloatToMap(key, val);
      top.cur = addWrap(top.cur, int64_t(keyLen) + TINY_ITEM_HEAD);
      return static_cast<int>(keyLen + TINY_ITEM_HEAD);
    }
    case TT_STRING: {
      uint64_t need = uint64_t(keyLen) + TINY_ITEM_HEAD + tinyGet32(v + 1);
      if (m_nMsgBytes + need > m_nMaxMessage) return _tooLarge(m_nMsgBytes + need);
      if (need > left) return 0;
      m_pDecoder->addStringToMap(key, reinterpret_cast<const char*>(v + TINY_ITEM_HEAD),
                                 static_cast<int>(tinyGet32(v + 1)));
      top.cur = addWrap(top.cur, int64_t(need));
      return static_cast<int>(need);
    }
    case TT_LIST:
    case TT_MAP: {
      if (left < keyLen + TINY_CONT_HEAD) return 0;
      uint64_t whole = uint64_t(keyLen) + TINY_CONT_HEAD + tinyGet32(v + 1);
      if (m_nMsgBytes + whole > m_nMaxMessage) return _tooLarge(m_nMsgBytes + whole);
      if (vt == TT_LIST)
        m_pDecoder->addListToMap(key);
      else
        m_pDecoder->addMapToMap(key);
      top.cur = addWrap(top.cur, int64_t(keyLen));
      short level = static_cast<short>(top.level + 1);
      _pushParse(vt, v + 1, level);  // may move the stack: top is not used after this
      return static_cast<int>(keyLen + TINY_CONT_HEAD);
    }
    default:
      if (intKey) CORE_LOG("----- invalid value-type in int->map:%d\n", vt);
      return -1;
  }
}

int TinyCodec::_parseInt(const unsigned char* p, size_t left) {
  PLATFORM_ASSERT(m_pDecoder);
  if (m_parseQ.empty()) return -1;
  if (left < TINY_ITEM_HEAD) return 0;
  stParseArg& top = m_parseQ.back();
  int val = static_cast<int>(tinyGet32(p + 1));
  if (top.type == TT_LIST) {
    m_pDecoder->addIntToList(val);
    top.cur = addWrap(top.cur, TINY_ITEM_HEAD);
    return TINY_ITEM_HEAD;
  }
  MapKey key(val);
  return _parseMapValue(key, p, TINY_ITEM_HEAD, left, true);
}

int TinyCodec::_parseFloat(const unsigned char* p, size_t left) {
  PLATFORM_ASSERT(m_pDecoder);
  if (m_parseQ.empty() || m_parseQ.back().type != TT_LIST) return -1;
  if (left < TINY_ITEM_HEAD) return 0;
  uint32_t bits = tinyGet32(p + 1);
  float val;
  std::memcpy(&val, &bits, sizeof(val));
  m_pDecoder->addFloatToList(val);
  m_parseQ.back().cur = addWrap(m_parseQ.back().cur, TINY_ITEM_HEAD);
  return TINY_ITEM_HEAD;
}

int TinyCodec::_parseString(const unsigned char* p, size_t left) {
  PLATFORM_ASSERT(m_pDecoder);
  if (m_parseQ.empty()) return -1;
  uint32_t len = tinyGet32(p + 1);
  uint64_t whole = uint64_t(TINY_ITEM_HEAD) + len;
  if (m_nMsgBytes + whole > m_nMaxMessage) return _tooLarge(m_nMsgBytes + whole);
  if (whole > left) return 0;
  stParseArg& top = m_parseQ.back();
  if (top.type == TT_LIST) {
    m_pDecoder->addStringToList(reinterpret_cast<const char*>(p + TINY_ITEM_HEAD), static_cast<int>(len));
    top.cur = addWrap(top.cur, int64_t(whole));
    return static_cast<int>(whole);
  }
  MapKey key(reinterpret_cast<const char*>(p + TINY_ITEM_HEAD), static_cast<int>(len), true);
  return _parseMapValue(key, p, static_cast<size_t>(whole), left, false);
}

int TinyCodec::_parseContainer(const unsigned char* p, size_t left) {
  PLATFORM_ASSERT(m_pDecoder);
  if (left < TINY_CONT_HEAD) return 0;
  short type = p[0];
  // A container never needs more than its declared bytes in a valid message.
  uint64_t whole = uint64_t(TINY_CONT_HEAD) + tinyGet32(p + 1);
  if (m_nMsgBytes + whole > m_nMaxMessage) return _tooLarge(m_nMsgBytes + whole);
  if (m_parseQ.empty()) {
    if (type == TT_LIST)
      m_pDecoder->beginWithList();
    else
      m_pDecoder->beginWithMap();
    _pushParse(type, p + 1, 1);
    return TINY_CONT_HEAD;
  }
  if (m_parseQ.back().type != TT_LIST) return -1;  // a container cannot be a key
  short level = static_cast<short>(m_parseQ.back().level + 1);
  if (type == TT_LIST)
    m_pDecoder->addListToList();
  else
    m_pDecoder->addMapToList();
  _pushParse(type, p + 1, level);
  return TINY_CONT_HEAD;
}

int TinyCodec::_parseSync(const unsigned char* p, size_t left) {
  if (left < size_t(TINY_SYNC_SIZE)) return 0;
  long long now = nowTs();
  unsigned char kind = p[5];
  if (kind == TINY_SYNC_PROBE) {
    m_syncTank[0] = TT_SYNC;
    tinyPut32(m_syncTank + 1, TINY_SYNC_SIZE);
    m_syncTank[5] = TINY_SYNC_REPLY;
    std::memcpy(m_syncTank + 6, p + 6, TINY_SYNC_SIZE - 6);
    // While a message is being built the reply waits for its end.
    if (m_stateQ.empty() && m_sendBuff.Add(m_syncTank, TINY_SYNC_SIZE) == TINY_SYNC_SIZE) _writeSyncNow(true);
    m_llLastSync = now;
  } else if (kind == TINY_SYNC_REPLY) {
    if (static_cast<int>(tinyGet32(p + 6)) == m_nSyncWait) {
      m_llDelay = static_cast<long long>(static_cast<uint64_t>(now) - tinyGet64(p + 10));
      m_llLastSync = now;
    }
  }
  return TINY_SYNC_SIZE;
}

}  // namespace tiny
}  // namespace codec
