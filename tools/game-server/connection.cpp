// game-server's connection: server side of the handshake, the chain, reads and polls.
#include "connection.h"

#include <unistd.h>

#include <cerrno>

#include "base/Buffer.h"
#include "codecs/tiny_codec.h"
#include "conn_chain.h"
#include "encoder.h"
#include "handshake.h"
#include "options.h"

namespace gs {

// The codec library's largest-message bound: the parser refuses the message as soon
// as it is known to pass it, and the stage decodes no more than it can need.
void Connection::applyMaxMessage(size_t n) {
  if (m_pTiny != nullptr) m_pTiny->SetMaxMessage(n);
}

bool Connection::isTooLarge(int pollResult) const {
  return pollResult == codec::tiny::TinyCodec::ERR_TOO_LARGE;
}

Connection::Connection(unsigned id, const std::string& peer)
    : m_strPeer(peer),
      m_nState(WAIT_HANDSHAKE),
      m_nIn(0),
      m_nOut(0),
      m_nEvents(0),
      m_bPaused(false),
      m_nQueuedSeen(0),
      m_llDeadline(0),
      m_pTimers(nullptr),
      m_pCodec(nullptr),
      m_pTiny(nullptr),
      m_pBuilder(nullptr),
      m_pEncoder(nullptr),
      m_bProbeOut(false),
      m_llLastSync(0) {
  m_nId = id;
  // The loop writes once per event, after every echo of it is queued.
  SetWriteAtOnce(false);
  SetReadLimit(kPollInput);
}

Connection::~Connection() {
  delete m_pEncoder;
  delete m_pCodec;  // ends the builder and this stage
  delete m_pBuilder;
}

long Connection::readSock() {
  // Below the buffer's shrink threshold, so draining never reallocates it.
  if (m_bufIn.Reserve(kReadChunk) < 0) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t r = ::read(m_fd, m_bufIn.addr(m_bufIn.GetLength()), kReadChunk);
  if (r > 0) m_bufIn._adjust(static_cast<size_t>(r));
  return static_cast<long>(r);
}

bool Connection::takeHandshake(const Options& o, uint16_t nonce, CloseReason& why) {
  codec::HandShake theirs;
  int r = theirs.Unpack(&m_bufIn);
  if (r == 0) return true;
  if (r < 0) {
    why = CLOSE_BAD_CHECK;
    return false;
  }
  if (!theirs.is_valid()) {
    why = CLOSE_BAD_CONST;
    return false;
  }
  m_bufIn.Drain(codec::HandShake::kSize);
  codec::HandShake mine;
  codec::HandShake::stHSPack& p = mine.GetPack();
  p.hsCodec = 0;
  p.hsCompress = o.compress ? codec::DataCtrller::kModeOn : 0;
  p.hsCrypt = o.crypt ? codec::DataCtrller::kModeOn : 0;
  if (mine.PackNonce(&m_bufOut, nonce) != codec::HandShake::kSize ||
      !codec::BuildChain(
          this, codec::stChainModes::FromHandShake(p), [this] { return new Inbox(&m_inbox); },
          [this](int type) {
            codec::CodecBase* c = codec::CreateStreamCodec(type);
            m_pTiny = dynamic_cast<codec::tiny::TinyCodec*>(c);
            return c;
          },
          m_pBuilder, m_pCodec, m_pEncoder) ||
      !m_bBegun) {
    why = CLOSE_CANNOT_START;
    return false;
  }
  applyMaxMessage(o.maxMessage);
  m_llLastSync = m_pCodec->last_sync();
  m_nState = READY;
  return true;
}

bool Connection::poll(CloseReason& why) {
  int r = m_pCodec->Poll();
  if (isTooLarge(r)) {
    why = CLOSE_TOO_LARGE;
    return false;
  }
  if (r < 0 || m_bBroken) {
    why = r < 0 ? CLOSE_MALFORMED : CLOSE_TRANSFORM;
    return false;
  }
  return true;
}

bool Connection::send(const codec::SmartData& m) {
  if (m_pEncoder == nullptr || m_pEncoder->EncodeMessage(m) < 0 || m_bBroken) return false;
  ++m_nOut;
  return true;
}

void Connection::probe() {
  if (m_pCodec == nullptr) return;
  m_pCodec->ticktock();
  m_bProbeOut = true;
}

long long Connection::probeAnswered() {
  if (m_pCodec == nullptr) return -1;
  long long delay = -1;
  if (m_bProbeOut && m_pCodec->last_sync() != m_llLastSync) {
    m_bProbeOut = false;
    delay = m_pTiny != nullptr ? m_pTiny->sync_delay() : 0;
  }
  m_llLastSync = m_pCodec->last_sync();
  return delay;
}

}  // namespace gs
