// The transform stage: compress(encrypt(x)) out, decrypt(decompress(y)) in.
#include "datactrl.h"

#include "Crypt/ICrypter.h"
#include "base/Buffer.h"
#include "compressor/ICompressor.h"
#include "platform/assert.h"

namespace codec {

namespace {

// Holds the middle of a two-transform step: the output buffer may move while it
// grows, so the intermediate bytes never live in it.
class Scratch {
 public:
  Scratch() : m_buf(buffer()) {}
  // The largest size_t asks for every byte to go, so the next Scratch on this thread starts empty.
  ~Scratch() { m_buf.Drain(static_cast<size_t>(-1)); }
  service::CBuffer& get() { return m_buf; }

 private:
  // One buffer per thread, shared by each Scratch made there. Two alive at once on a thread would
  // mix their bytes, so a step holds one at most.
  static service::CBuffer& buffer() {
    static thread_local service::CBuffer buf;
    return buf;
  }
  service::CBuffer& m_buf;
};

const size_t kFail = static_cast<size_t>(-1);

}  // namespace

DataCtrller::DataCtrller()
    : m_pCrypter(nullptr), m_pCompressor(nullptr), m_bBegun(false), m_nMaxMessage(0), m_bHeldBack(false) {}

DataCtrller::~DataCtrller() {
  DestroyCrypter(m_pCrypter);
  DestroyCompressor(m_pCompressor);
}

// The crypter is made before the compressor. If the compressor step fails, the crypter stays owned
// here, and a further Init is refused until End() has run.
bool DataCtrller::Init(short compressMode, short cryptMode) {
  if (m_pCrypter != nullptr) return false;
  if (cryptMode == kModeOn) {
    // Used with its initial table: both ends start from the same state.
    m_pCrypter = CreateCrypter(nullptr);
    if (m_pCrypter == nullptr) return false;
  }
  if (m_pCompressor != nullptr) return false;
  if (compressMode != kModeOn) return true;
  m_pCompressor = CreateCompressor(nullptr);
  return m_pCompressor != nullptr;
}

bool DataCtrller::Begin() {
  if (m_bBegun) return true;
  // A failed begin leaves m_bBegun false, so a later Begin() tries again.
  if (m_pCompressor != nullptr && m_pCompressor->begin() != 0) return false;
  m_bBegun = true;
  return true;
}

// The streams are ended while the compressor still exists. Nulling both pointers keeps the
// destructor from destroying the transforms again and lets Init() pass its checks.
void DataCtrller::End() {
  if (m_pCompressor != nullptr) m_pCompressor->end();
  DestroyCrypter(m_pCrypter);
  DestroyCompressor(m_pCompressor);
  m_pCrypter = nullptr;
  m_pCompressor = nullptr;
  m_bBegun = false;
}

// Without a crypter an empty input returns -1, because nothing is added;
// CTransformSession::WriteData returns early on an empty buffer and so does not get here with one.
int DataCtrller::_PackData(const void* in, size_t& len, service::CBuffer* out) {
  if (m_pCrypter != nullptr) {
    if (m_pCompressor == nullptr) {
      if (m_pCrypter->encrypt(in, len, out) != 0) return -1;
      len = 0;
      return 0;
    }
    Scratch tmp;
    service::CBuffer& enc = tmp.get();
    if (m_pCrypter->encrypt(in, len, &enc) != 0) return -1;
    size_t n = enc.GetLength();
    if (n > 0 && m_pCompressor->compress(enc.addr(0), n, out) < 0) return -1;
    len = 0;
    return 0;
  }
  if (m_pCompressor != nullptr) {
    int added = len > 0 ? m_pCompressor->compress(in, len, out) : 0;
    len = 0;
    return added > 0 ? 0 : -1;
  }
  int added = len > 0 ? out->Add(in, len) : 0;
  len = 0;
  return added > 0 ? 0 : -1;
}

size_t DataCtrller::_UnpackData(const void* in, size_t& len, service::CBuffer* out) {
  const size_t before = out->GetLength();
  m_bHeldBack = false;
  // Room left under the bound; unbounded without one.
  size_t room = static_cast<size_t>(-1);
  // With a bound of 1000 and 300 bytes waiting, room is 700. At 1000 or more it is 0, which also
  // keeps the unsigned subtraction from wrapping.
  if (m_nMaxMessage > 0) room = before < m_nMaxMessage ? m_nMaxMessage - before : 0;
  // Nothing is consumed here: len keeps its value and the flag tells the codec to parse first,
  // then read again.
  if (len > 0 && room == 0) {
    m_bHeldBack = true;
    return 0;
  }
  if (m_pCompressor != nullptr) {
    if (len == 0) return 0;
    if (m_pCrypter == nullptr) {
      if (m_pCompressor->decompress_bounded(in, len, out, room) < 0) return kFail;
      m_bHeldBack = len > 0;
      return out->GetLength() - before;
    }
    Scratch tmp;
    service::CBuffer& plain = tmp.get();
    if (m_pCompressor->decompress_bounded(in, len, &plain, room) < 0) return kFail;
    m_bHeldBack = len > 0;
    size_t n = plain.GetLength();
    if (n > 0) {
      int ret = m_pCrypter->decrypt(plain.addr(0), n, out);
      // Going through long keeps the sign, so -1 becomes the same value as kFail. ReadData
      // compares the result with the bytes really added and marks the session broken when they
      // differ.
      if (ret != 0) return static_cast<size_t>(static_cast<long>(ret));
    }
    return out->GetLength() - before;
  }
  // Without a compressor the bytes only move; the bound still keeps `out` small.
  const size_t take = len < room ? len : room;
  if (m_pCrypter != nullptr) {
    size_t n = take;
    int ret = m_pCrypter->decrypt(in, n, out);
    PLATFORM_ASSERT(ret == 0);
    len -= take;
    m_bHeldBack = len > 0;
    return out->GetLength() - before;
  }
  if (take > 0 && out->Add(in, take) < 0) return kFail;  // never report lost bytes as delivered
  // With len 500 and room 200, 200 bytes move, len ends as 300 and the rest counts as held back.
  len -= take;
  m_bHeldBack = len > 0;
  return out->GetLength() - before;
}

}  // namespace codec
