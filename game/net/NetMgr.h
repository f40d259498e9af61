// NetMgr: the scripts' one way to the game server. It owns the client connection and
// the delegate that queues received messages and connection events as packets; each
// update() polls the connection once and hands every queued packet, oldest first, to
// the script function set with setLuaHandle.
#pragma once
#include <string>

#include "app/Singleton.h"
#include "net/GameNetClientDelegate.h"
#include "net/NetClient.h"
#include "net/PacketData.h"

class NetMgr : public Singleton<NetMgr> {
 public:
  // Manager states.
  enum {
    STATE_CLOSED = 0,
    STATE_IDLE = 1,        // created, or the last connect failed
    STATE_CONNECTING = 2,  // only while connect() runs
    STATE_CONNECTED = 3,   // the socket is open; the handshake may still be under way
    STATE_RELEASED = 4     // update() no longer polls
  };
  // Connection events as they reach the script (besides messages).
  enum { EVENT_READY = 0, EVENT_CONNECT_FAILED = 1, EVENT_CLOSED = 4, EVENT_SOCKET_ERROR = 8 };

  NetMgr();
  ~NetMgr() override;
  NetMgr(const NetMgr&) = delete;
  NetMgr& operator=(const NetMgr&) = delete;

  // Hands the delegate to the client, state 1, no handler.
  void init() override;
  // close_connect(), no handler, state 4. Safe to repeat and on a fresh manager.
  void release() override;

  // Tears down any earlier connection and opens a new one. A null host, a port outside
  // 1 to 65535 or a connection that cannot be opened queues the event 1 (state 1).
  void connect(const char* host, int port);
  // Converts the packet and sends it; dropped unless the connection is ready.
  void sendMsg(const PacketData* packet);
  // One poll, then every queued packet to the handler (or discarded without one).
  void update();
  void close_connect();
  void setLuaHandle(int handler) { m_nHandler = handler; }
  // False once released; otherwise one poll of the client.
  bool updateInThread();

  int getState() const { return m_nState; }
  int getHandler() const { return m_nHandler; }
  const std::string& getHost() const { return m_strHost; }
  int getPort() const { return m_nPort; }
  NetClient& getClient() { return m_client; }
  GameNetClientDelegate& getDelegate() { return m_delegate; }

 private:
  void _deliver(PacketData&& packet);

  NetClient m_client;
  GameNetClientDelegate m_delegate;
  std::string m_strHost;
  int m_nPort;
  int m_nState;
  int m_nHandler;
};

NetMgr* getNetMgr();

// How update() hands one packet to the script function with the given handler id. The
// script module installs it when it is opened (it knows the script engine; the manager does
// not). Until then, and with no handler set, packets are discarded.
typedef void (*PacketDelivery)(int handler, PacketData&& packet);
void setPacketDelivery(PacketDelivery deliver);
