// Finished messages go straight to the client's delegate, inside the codec's poll.
#include "ClientDecoder.h"

#include "NetClient.h"
#include "platform/engine_log.h"

ClientDecoder::ClientDecoder(NetClient* client) : codec::CDecoder(nullptr, nullptr), m_pClient(client) {}

void ClientDecoder::MessageIn(const codec::SmartData& message) {
  if (m_pClient == nullptr) return;
  NetClientDelegate* d = m_pClient->GetDelegate();
  if (d != nullptr) {
    d->OnMsgIn(message);
    return;
  }
  platform::engineLog(" @@@@@@@ Message received,but no NetClientDelegate found.");
}
