// The stream codec of one connection. The builder half packs messages from events
// and hands the bytes to the data controller; the parser half pulls decoded bytes
// from it and turns every complete item into events for the decoder. It also
// answers the peer's sync probes and can send its own.
#pragma once
#include <cstdint>
#include <stack>
#include <vector>

#include "base/Buffer.h"
#include "codec.h"
#include "codecs/tiny_data.h"

namespace codec {
namespace tiny {

// One open container of the incoming stream.
struct stParseArg {
  short type;   // 4 list, 5 map
  int total;    // declared payload length
  int cur;      // payload bytes consumed so far
  short level;  // nesting depth, 1 at top level
};

class TinyCodec : public virtual CodecBase {
 public:
  enum { STATE_MAP = 1, STATE_LIST = 2 };
  static const int MAX_LEVEL = 10;  // deepest nesting the parser accepts
  static const size_t POOL_MAX = 256;
  // Poll's failure results.
  static constexpr int ERR_MALFORMED = -2;       // an item the format does not allow there
  static constexpr int ERR_NOT_READY = -6;       // no data controller or decoder yet
  static constexpr int ERR_INCONSISTENT = -100;  // a parse stack entry that is no container
  static constexpr int ERR_TOO_DEEP = -200;      // nesting deeper than MAX_LEVEL
  static constexpr int ERR_TOO_LARGE = -300;     // a message larger than the bound (SetMaxMessage)
  // Bytes past one largest message the parser may need to see before it can decide (the
  // head of a map value behind its key, a sync record): the data controller's bound is
  // the largest message plus this.
  static constexpr size_t kReadAhead = 64;

  TinyCodec();
  ~TinyCodec() override;

  // Builder: each asserts that the events come in a valid order.
  int addIntToList(const int& v) override;
  int addFloatToList(const float& v) override;
  int addListToList() override;
  int addMapToList() override;
  int addStringToList(const char* data, int len) override;
  int addStringToMap(const MapKey& key, const char* data, int len) override;
  int addIntToMap(const MapKey& key, const int& v) override;
  int addFloatToMap(const MapKey& key, const float& v) override;
  int addListToMap(const MapKey& key) override;
  int addMapToMap(const MapKey& key) override;
  int beginWithList() override;
  int beginWithMap() override;
  int endList() override;
  int endMap() override;

  // Once per codec; false for null arguments, a second call, or a decoder that is not ready.
  bool Init(Decoder* decoder, DataCtrller* ctrl) override;
  // Parses what has arrived: the bytes consumed (>= 0), or one of the ERR_ results.
  int Poll() override;

  // The largest incoming message, header included (0: kDefaultMaxMessage). A
  // message that declares or reaches more fails Poll with ERR_TOO_LARGE as soon
  // as that is known, before its bytes are buffered. The bound (plus kReadAhead) is
  // handed to the data controller (now, or at Init), so that it decodes no more than
  // the parser can need: the bytes held stay within about one largest message.
  void SetMaxMessage(size_t n);
  size_t GetMaxMessage() const { return m_nMaxMessage; }
  // What one Poll may parse: decoded bytes, and messages plus sync records (0: no
  // bound, the default). Poll stops at the first item boundary where either is used
  // up; what is left, decoded or still undecoded in the data controller, is parsed
  // by the next Poll, in order. An item is never split, so each Poll makes progress.
  void SetPollBudget(size_t bytes, size_t messages) {
    m_nPollBytes = bytes;
    m_nPollMessages = messages;
  }
  size_t GetPollBytes() const { return m_nPollBytes; }
  size_t GetPollMessages() const { return m_nPollMessages; }
  // The last Poll stopped on its budget with input left: the next one has work
  // even if nothing new arrives.
  bool PollPending() const { return m_bPollPending; }
  int pushRawData(const char* data, int len) override;
  // Sends a sync probe (after the message being built, if any).
  int ticktock() override;
  long long last_sync() override { return m_llLastSync; }

  // Inspection.
  long long sync_delay() const { return m_llDelay; }
  int sync_wait() const { return m_nSyncWait; }
  int seq() const { return m_nSeq; }
  uint32_t pending_sync_id() const { return tinyGet32(m_syncTank + 6); }
  bool building() const { return !m_stateQ.empty(); }
  size_t parse_depth() const { return m_parseQ.size(); }
  size_t free_lists() const { return m_freeLists.size(); }
  size_t free_maps() const { return m_freeMaps.size(); }
  size_t pending_send() const { return m_sendBuff.GetLength(); }
  size_t pending_recv() const { return m_recvBuff.GetLength(); }

  // While set, the next messages (and a sync record riding behind one) are packed
  // straight into out instead of into the send buffer and then through WriteData.
  // Only for a data controller whose WriteData would append the bytes to out
  // unchanged, and only while nothing waits in the send buffer (else the usual
  // path keeps the order). A message being built keeps the buffer it began in.
  void _setDirectOutput(service::CBuffer* out) { m_pDirectOut = out; }

  // The per-item parse trace line ("\tpoll --->..."); on unless switched off
  // (it costs a log line per item).
  static void SetItemTrace(bool on);
  static bool ItemTrace();

 private:
  TinyList* _takeList();
  TinyMap* _takeMap();
  template <class T>
  void _release(T* p);
  void _recycle(TinyList* p);
  void _recycle(TinyMap* p);
  void _clearStacks();
  void _flushSend();
  void _beginRoot(TinyPacker* root);
  int _endTop(TinyPacker* root, bool isMap);
  template <class T>
  int _endContainer(std::stack<T*, std::vector<T*>>& q, short state, const char* func);
  TinyList* _topList(const char* func);  // func: the event, for assertion reports
  TinyMap* _topMap(const char* func);
  int _note(int ret) {
    if (ret < 0) m_bBroken = true;
    return ret;
  }
  service::CBuffer* _sharedOf(TinyPacker* parent) {
    service::CBuffer* b = parent->_GetRefBuffer();
    return b ? b : parent->_GetBuffer();
  }

  int _parseBuffered(unsigned long long bytesBefore);
  bool _budgetSpent(unsigned long long bytes) const;
  int _tooLarge(unsigned long long need);
  int _checkTop();
  int _parseInt(const unsigned char* p, size_t left);
  int _parseFloat(const unsigned char* p, size_t left);
  int _parseString(const unsigned char* p, size_t left);
  int _parseContainer(const unsigned char* p, size_t left);
  int _parseSync(const unsigned char* p, size_t left);
  int _parseMapValue(const MapKey& key, const unsigned char* p, size_t keyLen, size_t left, bool intKey);
  void _pushParse(short type, const unsigned char* lenField, short level);
  void _writeSyncNow(bool reply);

  DataCtrller* m_pDataCtrl;
  Decoder* m_pDecoder;
  service::CBuffer m_sendBuff;
  std::stack<TinyList*, std::vector<TinyList*>> m_listQ;
  std::stack<TinyMap*, std::vector<TinyMap*>> m_mapQ;
  std::stack<short, std::vector<short>> m_stateQ;
  std::vector<stParseArg> m_parseQ;
  std::vector<TinyList*> m_freeLists;
  std::vector<TinyMap*> m_freeMaps;
  service::CBuffer m_recvBuff;
  int m_nSeq;
  int m_nSyncWait;
  long long m_llDelay;
  long long m_llLastSync;
  unsigned char m_syncTank[TINY_SYNC_SIZE];
  bool m_bBroken;                  // an event of the message being built failed: it is not sent
  service::CBuffer* m_pDirectOut;  // see _setDirectOutput
  service::CBuffer* m_pMsgBuf;     // where the message being built is written
  size_t m_nMsgStart;              // where it starts there
  size_t m_nMaxMessage;            // see SetMaxMessage
  unsigned long long m_nMsgBytes;  // bytes of the incoming message consumed so far
  bool m_bTooLarge;                // the last malformed step was an item over the bound
  size_t m_nPollBytes;             // see SetPollBudget
  size_t m_nPollMessages;
  size_t m_nPollDone;   // messages and sync records the running Poll has parsed
  bool m_bBudgetSpent;  // the running Poll stopped on its budget
  bool m_bPollPending;  // see PollPending
};

}  // namespace tiny
}  // namespace codec
