// The network manager's delegate: every connection event and every received message
// becomes a script packet, queued oldest first until the manager hands it on.
#pragma once
#include <list>

#include "net/NetClientDelegate.h"
#include "net/PacketData.h"

class GameNetClientDelegate : public NetClientDelegate {
 public:
  GameNetClientDelegate() = default;
  ~GameNetClientDelegate() override = default;  // queued packets are discarded
  GameNetClientDelegate(const GameNetClientDelegate&) = delete;
  GameNetClientDelegate& operator=(const GameNetClientDelegate&) = delete;

  // Queues a packet holding the integer code.
  void OnConnError(int code) override;
  // Queues the message converted to a packet.
  void OnMsgIn(const codec::SmartData& message) override;

  bool empty() const { return m_queue.empty(); }
  size_t size() const { return m_queue.size(); }
  // Removes the oldest packet and hands it over (the queue must not be empty).
  PacketData takeFront();
  const std::list<PacketData>& queue() const { return m_queue; }
  void clear() { m_queue.clear(); }

 private:
  std::list<PacketData> m_queue;
};
