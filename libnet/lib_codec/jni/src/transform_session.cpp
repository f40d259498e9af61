// Transform session: the receive and send buffers joined to the codec through the stage.
#include "transform_session.h"

#include <atomic>

#include "base/Buffer.h"
#include "platform/syslog.h"

namespace codec {

namespace {
std::atomic<bool> g_readTrace{true};
}

void CTransformSession::SetReadTrace(bool on) {
  g_readTrace.store(on, std::memory_order_relaxed);
}

bool CTransformSession::ReadTrace() {
  return g_readTrace.load(std::memory_order_relaxed);
}

CTransformSession::CTransformSession() : m_bBroken(false), m_bWriteAtOnce(true), m_nReadLimit(0) {}

CTransformSession::~CTransformSession() {}

size_t CTransformSession::ReadData(service::CBuffer* dst) {
  if (m_bBroken || m_bufIn.GetLength() == 0) return 0;
  size_t avail = m_bufIn.GetLength();
  if (m_nReadLimit != 0 && avail > m_nReadLimit) avail = m_nReadLimit;
  size_t left = avail;
  const size_t before = dst->GetLength();
  size_t r = _UnpackData(m_bufIn.addr(0), left, dst);
  const size_t added = dst->GetLength() - before;
  if (r != added || left > avail) {
    // The stream cannot be resumed after a failed transform; the owner sees the
    // mark and fails the connection.
    m_bBroken = true;
    m_bufIn.Drain(avail);
    return 0;
  }
  m_bufIn.Drain(avail - left);
  if (ReadTrace()) CORE_LOG(" >>>DataCtrller: ReadData:%d", static_cast<int>(added));
  return added;
}

size_t CTransformSession::WriteData(service::CBuffer* src) {
  size_t len = src->GetLength();
  if (len == 0) return 0;
  const size_t taken = len;
  int r = m_bBroken ? -1 : _PackData(src->addr(0), len, &m_bufOut);
  if (r != 0) m_bBroken = true;
  if (m_bWriteAtOnce) do_write();
  if (r != 0) return static_cast<size_t>(static_cast<long>(r));
  return taken;
}

void CTransformSession::ForgetDescriptor() {
  m_fd = 0;
  m_nStatus &= ~service::network::SESSION_OPEN;
}

}  // namespace codec
