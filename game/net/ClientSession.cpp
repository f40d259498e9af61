// Client session: handshake first, then every byte through the transform stage.
#include "ClientSession.h"

#include "base/Buffer.h"
#include "platform/syslog.h"

ClientSession::ClientSession() : m_nHSStatus(HS_NONE), m_bBroken(false) {}

ClientSession::~ClientSession() {}

int ClientSession::ShakeHand() {
  switch (m_nHSStatus) {
    case HS_START: {
      codec::HandShake mine;
      int n = mine.Pack(&m_bufOut);
      if (n > 0) {
        m_nHSStatus = HS_SENT;
        do_write();
      } else {
        m_nHSStatus = HS_NONE;
        m_nStatus &= ~service::network::SESSION_OPEN;
      }
      return n;
    }
    case HS_SENT: {
      if (m_shake.is_valid()) {
        m_nHSStatus = HS_DONE;
        return codec::HandShake::kSize;
      }
      int r = m_shake.Unpack(&m_bufIn);
      CORE_LOG("Hand-shake packet received.  ret:%d\tid:%ld", r, static_cast<long>(m_nId));
      if (r == codec::HandShake::kSize) {
        if (m_shake.is_valid()) {
          m_nHSStatus = HS_DONE;
          m_nStatus |= SESSION_SHAKEN;
        } else {
          m_nHSStatus = HS_FAILED;
          m_nStatus &= ~service::network::SESSION_OPEN;
        }
        m_bufIn.Drain(codec::HandShake::kSize);
        do_write();
        return codec::HandShake::kSize;
      }
      if (r == 0) return 0;
      m_nHSStatus = HS_FAILED;
      m_nStatus &= ~service::network::SESSION_OPEN;
      return -1;
    }
    default:
      return 0;
  }
}

size_t ClientSession::ReadData(service::CBuffer* dst) {
  if (m_bBroken || m_bufIn.GetLength() == 0) return 0;
  size_t avail = m_bufIn.GetLength();
  size_t left = avail;
  const size_t before = dst->GetLength();
  size_t r = _UnpackData(m_bufIn.addr(0), left, dst);
  const size_t added = dst->GetLength() - before;
  if (r != added || left > avail) {
    // The stream cannot be resumed after a failed transform; the client sees
    // the mark and fails the connection.
    m_bBroken = true;
    m_bufIn.Drain(avail);
    return 0;
  }
  m_bufIn.Drain(avail - left);
  CORE_LOG(" >>>DataCtrller: ReadData:%d", static_cast<int>(added));
  return added;
}

size_t ClientSession::WriteData(service::CBuffer* src) {
  size_t len = src->GetLength();
  if (len == 0) return 0;
  const size_t taken = len;
  int r = m_bBroken ? -1 : _PackData(src->addr(0), len, &m_bufOut);
  if (r != 0) m_bBroken = true;
  do_write();
  if (r != 0) return static_cast<size_t>(static_cast<long>(r));
  return taken;
}

void ClientSession::ForgetDescriptor() {
  m_fd = 0;
  m_nStatus &= ~service::network::SESSION_OPEN;
}
