// Connection events and messages into the packet queue.
#include "net/GameNetClientDelegate.h"

#include <utility>

#include "SmartData.h"

void GameNetClientDelegate::OnConnError(int code) {
  m_queue.emplace_back(code);
}

void GameNetClientDelegate::OnMsgIn(const codec::SmartData& message) {
  // Converted in place: the queue holds the only copy.
  m_queue.emplace_back();
  SmartDataToPacketData(message, m_queue.back());
}

PacketData GameNetClientDelegate::takeFront() {
  PacketData p(std::move(m_queue.front()));
  m_queue.pop_front();
  return p;
}
