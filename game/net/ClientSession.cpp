// Client session: the client side of the handshake; the transform glue is its base's.
#include "ClientSession.h"

#include "base/Buffer.h"
#include "platform/syslog.h"

// The handshake starts at HS_NONE, where ShakeHand() does nothing and returns 0;
// NetClient::Connect sets HS_START before its first call.
ClientSession::ClientSession() : m_nHSStatus(HS_NONE) {}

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
      // Runs again on each read during the handshake; 0 keeps HS_SENT, so the next read retries.
      int r = m_shake.Unpack(&m_bufIn);
      CORE_LOG("Hand-shake packet received.  ret:%d\tid:%ld", r, static_cast<long>(m_nId));
      if (r == codec::HandShake::kSize) {
        if (m_shake.is_valid()) {
          m_nHSStatus = HS_DONE;
          m_nStatus |= SESSION_SHAKEN;
        } else {
          // A rejected packet still returns 81 below, so callers must check GetHSStatus() to tell
          // it from success.
          m_nHSStatus = HS_FAILED;
          m_nStatus &= ~service::network::SESSION_OPEN;
        }
        // Removes just the 81 handshake bytes: if 100 arrived together, the other 19 stay for the
        // codec's first poll.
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
