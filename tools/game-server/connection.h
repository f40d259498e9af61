// One client of game-server: the client's own session and transform glue
// (CTransformSession), the server side of the handshake, and the message chain
// built by the codec library's BuildChain once the handshake is done.
#pragma once
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "SmartData.h"
#include "decoder.h"
#include "stats.h"
#include "transform_session.h"

namespace codec {
class CodecBase;
class CEncoder;
namespace tiny {
class TinyCodec;
}
}  // namespace codec

namespace gs {

struct Options;

// Collects finished messages; they are answered after the poll that built them.
class Inbox : public codec::CDecoder {
 public:
  explicit Inbox(std::vector<codec::SmartData>* inbox) : m_pInbox(inbox) {}
  void MessageIn(const codec::SmartData& message) override { m_pInbox->push_back(message); }

 private:
  std::vector<codec::SmartData>* m_pInbox;
};

class Connection : public codec::CTransformSession {
 public:
  enum State { WAIT_HANDSHAKE, READY, CLOSING };
  // Received bytes decoded per poll: with compression a few KiB can expand a
  // thousandfold, and the echoes of one poll are queued before the limit is looked at.
  static const size_t kPollInput = 4096;
  // Bytes taken from the socket per read.
  static const size_t kReadChunk = 16384;

  Connection(unsigned id, const std::string& peer);
  ~Connection() override;

  // Appends what the socket has (one read, no size query first): the count,
  // 0 at end of stream, -1 with errno.
  long readSock();

  // The client's handshake packet, once all 81 bytes are there: queues the
  // server's packet (with `nonce`) and builds the chain. True while the connection
  // may go on (also while bytes are missing); false with the reason set.
  bool takeHandshake(const Options& o, uint16_t nonce, CloseReason& why);
  // One poll of the codec: decoded messages land in inbox(). False with the reason set.
  bool poll(CloseReason& why);
  // Walks a message into the chain (queued on the send buffer); false on failure.
  bool send(const codec::SmartData& m);
  // Asks the codec for a sync probe.
  void probe();
  // A probe's answer since the last look: its delay in ms, else -1.
  long long probeAnswered();

  std::vector<codec::SmartData>& inbox() { return m_inbox; }
  size_t queuedBytes() const { return m_bufOut.GetLength(); }
  size_t pendingBytes() const { return m_bufIn.GetLength(); }

  const std::string m_strPeer;
  State m_nState;
  unsigned long long m_nIn, m_nOut;
  // The loop's bookkeeping.
  uint32_t m_nEvents;                          // epoll interest registered now
  bool m_bPaused;                              // reading stopped until the output drains
  size_t m_nQueuedSeen;                        // queued bytes last counted in the loop's stats
  int64_t m_llDeadline;                        // ms: handshake deadline, then last activity
  std::list<Connection*>* m_pTimers;           // the loop's timer list it is in, or null
  std::list<Connection*>::iterator m_itTimer;  // its place there

 private:
  void applyMaxMessage(size_t n);
  bool isTooLarge(int pollResult) const;

  codec::CodecBase* m_pCodec;
  codec::tiny::TinyCodec* m_pTiny;  // m_pCodec as made (for the probe's delay)
  Inbox* m_pBuilder;
  codec::CEncoder* m_pEncoder;
  std::vector<codec::SmartData> m_inbox;
  bool m_bProbeOut;
  long long m_llLastSync;
};

}  // namespace gs
