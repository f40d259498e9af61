// A TCP session whose bytes pass through the connection's transform stage: the
// codec reads decoded bytes out of the receive buffer and writes packed ones onto
// the send buffer through it. The game client's session and the reference server's
// connections are both made of this.
#pragma once
#include "datactrl.h"
#include "network/TcpSession.h"

namespace codec {

class CTransformSession : public service::network::CTcpSession, public DataCtrller {
 public:
  CTransformSession();
  ~CTransformSession() override;

  // All unread bytes of the receive buffer through the stage onto dst; drains what
  // the stage consumed and logs " >>>DataCtrller: ReadData:%d". The count appended.
  size_t ReadData(service::CBuffer* dst) override;
  // src through the stage onto the send buffer, then a socket write (unless writes
  // are deferred): the count taken, or the stage's failure as (size_t)-1.
  size_t WriteData(service::CBuffer* src) override;

  // A transform failed: the connection's streams cannot be resumed.
  bool IsBroken() const { return m_bBroken; }
  // The owner closes the descriptor itself; the session must not close it again.
  void ForgetDescriptor();
  // Off: WriteData only queues; the owner writes after its event, so several
  // messages of one event leave in one write.
  void SetWriteAtOnce(bool on) { m_bWriteAtOnce = on; }
  // At most n received bytes go through the stage per ReadData (0: all of them),
  // so that what one poll decodes stays bounded even for input that expands a lot.
  void SetReadLimit(size_t n) { m_nReadLimit = n; }

  // The per-read diagnostic line for every session of the process (on by default;
  // set before connections run).
  static void SetReadTrace(bool on);
  static bool ReadTrace();

 protected:
  bool m_bBroken;
  bool m_bWriteAtOnce;
  size_t m_nReadLimit;
};

}  // namespace codec
