// The TCP session: reads into and writes from its buffers, tells its listeners, closes once.
#include "network/TcpSession.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "network/Socket.h"

namespace service {
namespace network {

// Ties a connected descriptor to an input and an output buffer. init() takes the descriptor over
// and opens the session; do_read() then fills the input buffer and tells the listeners, and
// readData() takes bytes out. In the other direction writeData() only queues, and do_write()
// sends. close() tells the listeners, tries to send what is queued and resets the state so init()
// can run again. Nothing here locks, so calls from several threads need outside ordering.
CTcpSession::CTcpSession() : m_fd(0), m_nId(0), m_tmInit(0), m_nStatus(0), m_nError(0) {}

CTcpSession::~CTcpSession() {
  // No flush and no listeners here: the owner is going away. (0 means no descriptor; a
  // valid one is above 0, which rules out -1 too.)
  if (m_fd > 0) ::close(m_fd);
}

// A silent peer is given up after about 60 + 10 * 20 = 260 seconds. Putting ok last in each line
// makes every option get tried even after one failed.
bool CTcpSession::_set_keepalive(int fd) {
  int on = 1, idle = 60, intvl = 20, cnt = 10;
  bool ok = setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) == 0;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl)) == 0 && ok;
  ok = setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof(cnt)) == 0 && ok;
  return ok;
}

int CTcpSession::init(unsigned const& id, int fd) {
  if (m_fd > 0 || (m_nStatus & SESSION_INITED)) return -1;
  m_fd = fd;
  if (fd <= 0) return -1;
  _set_keepalive(fd);
  m_nStatus |= SESSION_OPTIONS;
  m_nId = id;
  m_tmInit = time(nullptr);
  m_nStatus |= SESSION_INITED | SESSION_OPEN;
  return 0;
}

void CTcpSession::close() {
  // Each listener is taken off before it is told, so it may call delListener() or close() without
  // being told twice. Id, descriptor and buffers are still intact at this point.
  while (!m_lstListeners.empty()) {
    ISessionListener* l = m_lstListeners.front();
    m_lstListeners.pop_front();
    l->OnClose(this);
  }
  if (m_fd > 0) {
    if (m_bufOut.GetLength() > 0) m_bufOut.WriteSock(m_fd);
    ::close(m_fd);
  }
  m_nStatus = 0;
  m_nId = 0;
  m_fd = 0;
  m_strHost.clear();
  m_bufIn.Reset(BUFFER_RESET_SIZE, true);
  m_bufOut.Reset(BUFFER_RESET_SIZE, true);
  m_lstListeners.clear();
}

void CTcpSession::addListener(ISessionListener* listener) {
  if (listener == nullptr) return;
  if (std::find(m_lstListeners.begin(), m_lstListeners.end(), listener) != m_lstListeners.end()) return;
  m_lstListeners.push_back(listener);
}

void CTcpSession::delListener(ISessionListener* listener) {
  if (listener == nullptr) return;
  m_lstListeners.remove(listener);
}

// Looked up on first use and cached until close(); a failed lookup leaves it empty and is tried
// again next time.
std::string const& CTcpSession::get_host() {
  if (m_strHost.empty()) CSocket::get_host(m_fd, m_strHost);
  return m_strHost;
}

long CTcpSession::do_read() {
  if (!_is_open()) return -1;
  size_t before = m_bufIn.GetLength();
  long r = m_bufIn.ReadSock(m_fd, READ_CHUNK);
  m_nError = errno;
  if (m_bufIn.GetLength() > before) {
    // Copy: a listener may take itself off the list while being told.
    std::list<ISessionListener*> ls(m_lstListeners);
    for (ISessionListener* l : ls) l->OnDataIn(this);
  }
  // Listeners may have changed errno; the caller gets the value left by the read.
  errno = m_nError;
  return r;
}

long CTcpSession::do_write() {
  if (!_is_open()) return -1;
  long r = m_bufOut.WriteSock(m_fd);
  m_nError = r == 0 ? 0 : errno;
  // Errors are reported through OnDataOut too, so a listener should look at get_error().
  if (r != 0) {
    std::list<ISessionListener*> ls(m_lstListeners);
    for (ISessionListener* l : ls) l->OnDataOut(this);
  }
  errno = m_nError;
  return r;
}

int CTcpSession::readData(void* buf, size_t len) {
  if (!_is_open() || buf == nullptr) return -1;
  return static_cast<int>(m_bufIn.Remove(buf, len));
}

int CTcpSession::writeData(void* src, size_t len) {
  if (!_is_open()) return -1;
  if (len > 0 && src == nullptr) return -1;
  return m_bufOut.Add(src, len);
}

}  // namespace network
}  // namespace service
