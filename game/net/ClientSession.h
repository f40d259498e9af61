// The client's TCP session: the socket buffers of a CTcpSession, the transform
// stage of the connection, and the client side of the handshake.
#pragma once
#include "datactrl.h"
#include "handshake.h"
#include "network/TcpSession.h"

class ClientSession : public service::network::CTcpSession, public codec::DataCtrller {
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

  // Decoded incoming bytes onto dst; the count appended.
  size_t ReadData(service::CBuffer* dst) override;
  // Transforms src onto the send buffer and starts a write; the count taken, or -1.
  size_t WriteData(service::CBuffer* src) override;

  // A transform failed: the connection's streams cannot be resumed.
  bool IsBroken() const { return m_bBroken; }
  // The client closes the descriptor itself; the session must not close it again.
  void ForgetDescriptor();

 private:
  codec::HandShake m_shake;
  short m_nHSStatus;
  bool m_bBroken;
};
