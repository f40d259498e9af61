// The network manager: connection, polling and delivery of packets to the script.
#include "net/NetMgr.h"

#include "SmartData.h"
#include "app/modules.h"
#include "platform/engine_log.h"

namespace {
PacketDelivery g_deliver = nullptr;
}

void setPacketDelivery(PacketDelivery deliver) {
  g_deliver = deliver;
}

NetMgr::NetMgr() : m_nPort(0), m_nState(STATE_IDLE), m_nHandler(0) {}

NetMgr::~NetMgr() = default;  // the client tears its connection down, the queue goes

void NetMgr::init() {
  m_client.SetDelegate(&m_delegate);  // a second call keeps the first
  m_nState = STATE_IDLE;
  m_nHandler = 0;
}

void NetMgr::release() {
  close_connect();
  m_nHandler = 0;
  m_nState = STATE_RELEASED;
}

void NetMgr::close_connect() {
  m_client.close();
  m_nState = STATE_CLOSED;
}

void NetMgr::connect(const char* host, int port) {
  m_strHost = host ? host : "";
  m_nPort = port;
  m_nState = STATE_CONNECTING;
  m_client.close();
  // A port the socket layer would have to wrap into 16 bits is no port at all.
  const bool portOk = port >= 1 && port <= 65535;
  if (host != nullptr && !portOk) {
    platform::engineLog("tcp connect false");
    platform::engineLog("connect to %s:%d failed: port %d is outside 1-65535", host, port, port);
  }
  bool opened = host != nullptr && portOk && m_client.Connect(host, port, -1, 1) != 0;
  if (opened) {
    m_nState = STATE_CONNECTED;
  } else {
    m_delegate.OnConnError(EVENT_CONNECT_FAILED);
    m_nState = STATE_IDLE;
  }
}

void NetMgr::sendMsg(const PacketData* packet) {
  if (packet == nullptr) return;
  m_client.Send(PacketDataToSmartData(*packet), 1);
}

bool NetMgr::updateInThread() {
  if (m_nState == STATE_RELEASED) return false;
  m_client.process();
  return true;
}

void NetMgr::update() {
  updateInThread();
  // The handler may call back into the manager (send, connect, even update): the queue
  // is read afresh for every packet.
  while (!m_delegate.empty()) _deliver(m_delegate.takeFront());
}

void NetMgr::_deliver(PacketData&& packet) {
  if (m_nHandler == 0 || g_deliver == nullptr) return;  // discarded
  g_deliver(m_nHandler, std::move(packet));
}

NetMgr* getNetMgr() {
  return NetMgr::instance();
}

void teardownNetMgr() {
  Singleton<NetMgr>::teardownReleaseTwice();
}
