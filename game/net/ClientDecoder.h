// The client's message builder: hands every finished message to the client's delegate.
// Its two members are defined in NetClient.cpp, beside the client.
#pragma once
#include "decoder.h"

class NetClient;

class ClientDecoder : public codec::CDecoder {
 public:
  explicit ClientDecoder(NetClient* client);
  ~ClientDecoder() override {}

  void MessageIn(const codec::SmartData& message) override;

 private:
  NetClient* m_pClient;  // not owned
};
