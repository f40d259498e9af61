// What the client connection tells its owner: connection events and each
// message received. Called on the thread that drives NetClient::process().
#pragma once

namespace codec {
class SmartData;
}

class NetClientDelegate {
 public:
  virtual ~NetClientDelegate() {}
  // 0: the handshake is done and messages can be sent; 4: the server closed the
  // connection; 8: a socket error (the dispatcher's error flags).
  virtual void OnConnError(int code) = 0;
  // One complete message; it lives until this returns (copies share its payload).
  virtual void OnMsgIn(const codec::SmartData& message) = 0;
};
