// The client's TCP session: the socket buffers and transform stage of a
// CTransformSession (a CTcpSession and a DataCtrller), and the client side of the handshake.
#pragma once
#include "handshake.h"
#include "transform_session.h"

class ClientSession : public codec::CTransformSession {
 public:
  // Handshake status.
  enum {
    HS_FAILED = -2,  // the server's packet was rejected
    HS_NONE = -1,    // not started, or the client's packet could not be built
    HS_START = 0,    // start requested
    HS_SENT = 1,     // the client's packet is out; waiting for the server's
    HS_DONE = 2
  };
  // Session status bit marking a completed handshake.
  static const short SESSION_SHAKEN = service::network::SESSION_USER;

  ClientSession();
  ~ClientSession() override;

  // Advances the handshake: the packed count when the client's packet was queued,
  // 81 when the server's packet was taken, 0 while waiting, -1 on a failed check.
  int ShakeHand();
  short GetHSStatus() const { return m_nHSStatus; }
  void SetHSStatus(short status) { m_nHSStatus = status; }
  // The server's packet once it has arrived (selectors: codec, compress, crypt).
  const codec::HandShake& GetShake() const { return m_shake; }

 private:
  codec::HandShake m_shake;
  short m_nHSStatus;
};
