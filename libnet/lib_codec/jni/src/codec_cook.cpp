// CodecCook: the codec pieces wired together around a pass-through controller.
#include "codec_cook.h"

#include <climits>
#include <typeinfo>

#include "codecs/byte_copy.h"
#include "codecs/tiny_codec.h"
#include "conn_chain.h"
#include "decoder.h"
#include "encoder.h"
#include "platform/assert.h"
#include "platform/syslog.h"

namespace codec {

// Runs an encoder, a stream codec and a decoder without a connection, with FakeDataCtrl in place
// of the transport. Init must succeed before Encode or Decode can work. Encode lends the output
// buffer to controller and codec for one call; Decode lends the input buffer and polls the codec,
// and MessageIn queues the decoded messages until they are taken.
size_t CodecCook::FakeDataCtrl::ReadData(service::CBuffer* pBufIn) {
  if (!m_pBuffIn) return 0;
  PLATFORM_ASSERT(pBufIn != m_pBuffIn);
  size_t n = m_pBuffIn->GetLength();
  if (n == 0) return 0;
  // On either failure the input stays undrained, and the caller sees the same 0 as for no data.
  if (n > static_cast<size_t>(INT_MAX) || pBufIn->Reserve(n) < 0) return 0;
  copyBytes(pBufIn->addr(pBufIn->GetLength()), static_cast<const unsigned char*>(*m_pBuffIn), n);
  pBufIn->_adjust(n);
  m_pBuffIn->Drain(n);
  return n;
}

size_t CodecCook::FakeDataCtrl::WriteData(service::CBuffer* buf) {
  if (!m_pBuffOut) return 0;
  size_t n = buf->GetLength();
  if (n == 0) return 0;
  // TinyCodec reads the result back as a signed number, so this becomes -1 and ends its send loop
  // with the bytes still queued.
  if (m_pBuffOut->Add(*buf, n) < 0) return static_cast<size_t>(-1);
  return n;
}

CodecCook::CodecCook()
    : m_pEncoder(nullptr),
      m_pDecoder(nullptr),
      m_pCodec(nullptr),
      m_pFakeCtrl(nullptr),
      m_pLastMsg(nullptr),
      m_pTiny(nullptr) {}

CodecCook::~CodecCook() {
  Destroy();
}

bool CodecCook::Init() {
  if (m_pEncoder || m_pDecoder || m_pCodec || m_pFakeCtrl) return false;
  m_pFakeCtrl = new FakeDataCtrl();
  // Plain bytes: no compression, no encryption.
  bool ok = BuildChain(
      m_pFakeCtrl, stChainModes(0, 0, 0), [this] { return new CDecoder(&CodecCook::MessageIn, this); },
      [this](int type) {
        CodecBase* c = CreateStreamCodec(type);
        // Stays null for another kind of codec; Encode then relies on the controller alone.
        m_pTiny = dynamic_cast<tiny::TinyCodec*>(c);
        return c;
      },
      m_pDecoder, m_pCodec, m_pEncoder);
  // Frees whatever was made before the failure, so that Init can be tried again.
  if (!ok) Destroy();
  return ok;
}

void CodecCook::Destroy() {
  if (m_pEncoder) {
    m_pEncoder->End();
    delete m_pEncoder;
    m_pEncoder = nullptr;
  }
  // The codec goes before the decoder and the controller, because TinyCodec's destructor still
  // calls End() on both.
  if (m_pCodec) {
    delete m_pCodec;
    m_pCodec = nullptr;
    m_pTiny = nullptr;
  }
  if (m_pDecoder) {
    m_pDecoder->End();
    delete m_pDecoder;
    m_pDecoder = nullptr;
  }
  if (m_pFakeCtrl) {
    m_pFakeCtrl->End();
    delete m_pFakeCtrl;
    m_pFakeCtrl = nullptr;
  }
}

int CodecCook::Encode(const SmartData& msg) {
  return Encode(msg, &m_buffRaw);
}

int CodecCook::Encode(const SmartData& msg, service::CBuffer* out) {
  if (!out) out = &m_buffRaw;
  if (!m_pEncoder || !m_pCodec) {
    CORE_LOG(" !!!! Invalid Encoder instance\n");
    return -1;
  }
  // An exact match: even a class derived from CEncoder is refused.
  if (typeid(*m_pEncoder) != typeid(CEncoder)) {
    CORE_LOG(" !!!! Invalid type of Encoder instance.\n");
    return ERR_FOREIGN_ENCODER;
  }
  // The pass-through controller would only copy the packed bytes to out: the
  // codec packs them there itself.
  tiny::TinyCodec* tiny = m_pCodec == m_pTiny ? m_pTiny : nullptr;
  // Needed besides the direct output: when TinyCodec still has bytes queued, it packs behind them
  // and sends everything through WriteData.
  if (m_pFakeCtrl) m_pFakeCtrl->SetOutput(out);
  if (tiny) tiny->_setDirectOutput(out);
  int ret = m_pEncoder->EncodeMessage(msg);
  // out is only borrowed, so neither pointer may outlast this call.
  if (tiny) tiny->_setDirectOutput(nullptr);
  if (m_pFakeCtrl) m_pFakeCtrl->SetOutput(nullptr);
  return ret;
}

int CodecCook::GetRAWData(service::CBuffer* out, bool keep) {
  size_t n = m_buffRaw.GetLength();
  if (n == 0 || !out) return 0;
  // The bytes stay here, so the next call delivers them again, along with anything encoded since.
  if (keep) return out->Add(m_buffRaw, n);
  return static_cast<int>(m_buffRaw.Remove(out, n));
}

int CodecCook::Decode(service::CBuffer* in) {
  if (!m_pDecoder || !m_pCodec) return -1;
  if (m_pFakeCtrl) m_pFakeCtrl->SetInput(in);
  // With TinyCodec, 0 means that no item was complete, not that in was left alone: 3 bytes are
  // moved into the codec and still give 0.
  int ret = m_pCodec->Poll();
  if (m_pFakeCtrl) m_pFakeCtrl->SetInput(nullptr);
  return ret;
}

// The message is a temporary of the builder: the cook keeps a copy (a share).
void CodecCook::MessageIn(void* msg, void* cook) {
  CodecCook* self = static_cast<CodecCook*>(cook);
  if (!self || !msg || !self->m_pDecoder) return;
  if (typeid(*self->m_pDecoder) != typeid(CDecoder)) return;
  const SmartData& m = *static_cast<const SmartData*>(msg);
  self->m_msgs.push_back(m);
  self->m_lastMsg = m;
  // Points at the separate copy, so taking messages from the queue does not affect LastMessage().
  self->m_pLastMsg = &self->m_lastMsg;
}

bool CodecCook::TakeMessage(SmartData& out) {
  if (m_msgs.empty()) return false;
  out = std::move(m_msgs.front());
  m_msgs.pop_front();
  return true;
}

std::vector<SmartData> CodecCook::TakeMessages() {
  std::vector<SmartData> out(std::make_move_iterator(m_msgs.begin()), std::make_move_iterator(m_msgs.end()));
  // The moved-from elements are still in the queue and would otherwise count as messages.
  m_msgs.clear();
  return out;
}

}  // namespace codec
