// Sockets: creation, options, connect with a time-out, name resolution and descriptor passing.
#include "network/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "log/Logger.h"

namespace service {
namespace network {

namespace {

// Wraps one descriptor of four kinds, TCP, UDP and local stream or datagram, plus free helpers
// that build TCP sockets and pass descriptors between processes. The kind chosen in the
// constructor or set_up() steers the later calls: it picks the address family, decides which I/O
// methods work, and makes close() remove the path of a local socket. Connect(), Bind() and
// startup() create the descriptor and store it in m_fd, which close() and the destructor release.
// Failures come back partly as return values and partly as exceptions derived from CException, so
// callers must handle both.
const socklen_t kLocalAddrLen = sizeof(sockaddr_un);

// A local datagram socket is refused for connecting, since such sockets name the destination on
// each send instead.
int _new_socket(short kind, bool forConnect) {
  switch (kind) {
    case CSocket::ST_TCP: return ::socket(AF_INET, SOCK_STREAM, 0);
    case CSocket::ST_UDP: return ::socket(AF_INET, SOCK_DGRAM, 17);
    case CSocket::ST_LOCAL_STREAM: return ::socket(AF_UNIX, SOCK_STREAM, 0);
    case CSocket::ST_LOCAL_DGRAM: return forConnect ? -1 : ::socket(AF_UNIX, SOCK_DGRAM, 0);
    default: return -1;
  }
}

// Reads the flags first so that other descriptor flags survive. A failure is ignored: the socket
// still works, it is merely inherited across exec.
void _set_cloexec(int fd) {
  int fl = fcntl(fd, F_GETFD);
  if (fl >= 0) fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
}

// The path of a local address of the given length ("" for an unnamed peer).
std::string _local_path(const sockaddr_un& addr, socklen_t len) {
  size_t off = offsetof(sockaddr_un, sun_path);
  // An unnamed socket reports only the family, so its length does not reach past the offset of
  // sun_path.
  if (len <= off) return std::string();
  size_t max = len - off;
  // Linux may count a terminator that did not fit: a 108-byte path can report 111, which leaves
  // 109 after the 2-byte family and is cut back to 108. The strnlen below then copes with a path
  // that has no terminator.
  if (max > sizeof(addr.sun_path)) max = sizeof(addr.sun_path);
  return std::string(addr.sun_path, strnlen(addr.sun_path, max));
}

}  // namespace

// Takes over fd: the destructor closes it. The kind must match the descriptor, because it is not
// checked against it.
CSocket::CSocket(int fd, short kind, _sock_ver ver) : m_fd(fd), m_ver(ver), m_nType(kind) {
  std::memset(&m_addr, 0, sizeof(m_addr));
}

CSocket::~CSocket() { close(); }

bool CSocket::InitEnv() {
  // The stream write() uses plain ::write without MSG_NOSIGNAL, so without this a peer that has
  // closed could end the process with a signal instead of an EPIPE error.
  signal(SIGPIPE, SIG_IGN);
  return true;
}

void CSocket::Cleanup() {}

// Works only while no descriptor is held, so the kind cannot change under an open socket.
bool CSocket::set_up(short kind, _sock_ver ver) {
  if (is_valid()) return false;
  m_nType = kind;
  m_ver = ver;
  return true;
}

// On success the object owns fd and will close it. Zero and negative values are refused and leave
// the held descriptor as it was.
int CSocket::set_socket(int fd) {
  if (fd <= 0) return -1;
  m_fd = fd;
  return 0;
}

int CSocket::close() {
  if (!is_valid()) return 0;
  // Binding a local socket creates a file that outlives the descriptor and would make the next
  // bind to that path fail with EADDRINUSE. The name must be asked for before the descriptor is
  // closed. A socket that was never bound has an empty path, so nothing is unlinked.
  if (m_nType == ST_LOCAL_STREAM || m_nType == ST_LOCAL_DGRAM) {
    sockaddr_un addr;
    socklen_t len = sizeof(addr);
    std::memset(&addr, 0, sizeof(addr));
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      std::string path = _local_path(addr, len);
      if (!path.empty()) ::unlink(path.c_str());
    }
  }
  int r = ::close(m_fd);
  // Marks the object empty even if ::close failed, so a second close() returns 0 and cannot hit a
  // descriptor number that has been reused.
  m_fd = -1;
  return r;
}

// ---- options ----

int CSocket::set_keepalive() { return set_keepalive(m_fd); }
int CSocket::set_keepalive(int fd) {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
}

void CSocket::set_reuseaddr() { set_reuseaddr(m_fd); }
void CSocket::set_reuseaddr(int fd) {
  if (!_valid(fd)) return;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

void CSocket::set_linger() { set_linger(m_fd); }
// With l_linger at 1, closing a blocking socket that has unsent data can wait up to one second for
// it to drain.
void CSocket::set_linger(int fd) {
  if (!_valid(fd)) return;
  linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 1;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

bool CSocket::set_nonblock() { return set_nonblock(m_fd); }
bool CSocket::set_nonblock(int fd) {
  if (!_valid(fd)) return false;
  return fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

int CSocket::set_rcvbuf(long size) { return set_rcvbuf(m_fd, size); }
int CSocket::set_rcvbuf(int fd, long size) {
  int v = static_cast<int>(size);
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof(v));
}

int CSocket::set_sndbuf(long size) { return set_sndbuf(m_fd, size); }
int CSocket::set_sndbuf(int fd, long size) {
  int v = static_cast<int>(size);
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof(v));
}

void CSocket::set_nodelay() { set_nodelay(m_fd); }
// Turns off Nagle's algorithm so small writes leave at once. It only makes sense for TCP, and the
// result is not reported.
void CSocket::set_nodelay(int fd) {
  if (!_valid(fd)) return;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// ---- stream I/O ----

int CSocket::read(int fd, void* buf, size_t len) {
  // A null buffer with length 0 is a query, not a read: it consumes nothing, and both "no bytes
  // waiting" and a failed ioctl give -1.
  if (buf == nullptr && len == 0) {
    int waiting = 0;
    if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) return -1;
    return waiting;
  }
  return static_cast<int>(::read(fd, buf, len));
}

int CSocket::write(int fd, void* buf, size_t len) { return static_cast<int>(::write(fd, buf, len)); }

// The member forms serve TCP only; for a local stream, pass its descriptor to the static forms.
int CSocket::read(void* buf, size_t len) {
  if (m_nType != ST_TCP) return -1;
  return read(m_fd, buf, len);
}

int CSocket::write(void* buf, size_t len) {
  if (m_nType != ST_TCP) return -1;
  return write(m_fd, buf, len);
}

// ---- datagram I/O ----

bool CSocket::_make_local(const char* path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path == nullptr) return false;
  size_t n = std::strlen(path);
  // A full-length path goes without its terminator; a longer one would run past
  // the record, and a cut one would name another file: refuse it.
  if (n > sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path, n);
  return true;
}

// Shared by write_to() and write_to2(). A datagram normally goes out whole, so the loop usually
// runs once. If nothing was sent the failing result is returned with errno intact; after some
// progress the byte count wins over the error. With len 0 no datagram is sent and the result is 0.
int CSocket::_send_local(const sockaddr_un& addr, const void* data, size_t len, bool dontwait) {
  int flags = MSG_NOSIGNAL | MSG_DONTROUTE | (dontwait ? MSG_DONTWAIT : 0);
  const char* p = static_cast<const char*>(data);
  size_t sent = 0;
  ssize_t r = 0;
  while (sent < len) {
    r = sendto(m_fd, p + sent, len - sent, flags, reinterpret_cast<const sockaddr*>(&addr),
               kLocalAddrLen);
    if (r <= 0) break;
    sent += static_cast<size_t>(r);
  }
  if (sent == 0 && len > 0) return static_cast<int>(r);
  return static_cast<int>(sent);
}

int CSocket::write_to(const char* host, int port, const void* data, size_t len, bool dontwait) {
  if (m_nType == ST_UDP) {
    // Resolved on every call, before the descriptor is checked, so a bad name throws HostnameError
    // even when there is no socket. A host name may block here on a lookup.
    sockaddr_in to = _get_addr(host, port);
    if (m_fd < 0) throw NoConnection("No Socket", __FILE__, __LINE__);
    const char* p = static_cast<const char*>(data);
    size_t sent = 0;
    while (sent < len) {
      ssize_t r = sendto(m_fd, p + sent, len - sent, MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      // For UDP a failed send ends the loop and the bytes sent so far are returned, so a first
      // failure gives 0, not -1. The dontwait argument plays no part in this branch.
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    return static_cast<int>(sent);
  }
  if (m_nType == ST_LOCAL_DGRAM) {
    sockaddr_un to;
    if (!_make_local(host, to)) {
      // _make_local() makes no system call, so errno has to be set by hand for the caller.
      errno = ENAMETOOLONG;
      return -1;
    }
    return _send_local(to, data, len, dontwait);
  }
  return 0;
}

// Sends to a ready-made address, which spares building it from a path each time. It is used as
// given, with the full record length.
int CSocket::write_to2(sockaddr_un* addr, const void* data, size_t len, bool dontwait) {
  if (m_nType != ST_LOCAL_DGRAM || addr == nullptr) return -1;
  return _send_local(*addr, data, len, dontwait);
}

// Never waits: with nothing queued it returns -1 with errno EAGAIN, and host and port keep their
// old values. An empty datagram returns 0 but still fills in the sender.
int CSocket::read_from(void* buf, size_t len, std::string& host, int& port) {
  if (m_nType == ST_UDP && m_fd < 0) throw NoConnection("No Socket", __FILE__, __LINE__);
  sockaddr_storage from;
  socklen_t flen = sizeof(from);
  std::memset(&from, 0, sizeof(from));
  ssize_t r = recvfrom(m_fd, buf, len, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
  if (r < 0) return static_cast<int>(r);
  if (m_nType == ST_UDP && from.ss_family == AF_INET) {
    const sockaddr_in& in = reinterpret_cast<const sockaddr_in&>(from);
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text));
    host = text;
    port = ntohs(in.sin_port);
  } else if (m_nType == ST_LOCAL_DGRAM) {
    host = _local_path(reinterpret_cast<const sockaddr_un&>(from), flen);
    port = 0;
  }
  return static_cast<int>(r);
}

// Tells who sent the next datagram and how many bytes wait, without consuming it. Returns -4 for
// any kind but local datagram, and leaves host untouched when the peek fails.
int CSocket::ready_host(std::string& host) {
  if (m_nType != ST_LOCAL_DGRAM) return -4;
  sockaddr_un from;
  socklen_t flen = sizeof(from);
  std::memset(&from, 0, sizeof(from));
  char probe;
  // MSG_PEEK keeps the datagram queued whole although the probe has room for a single byte, so a
  // later read_from() still gets all of it.
  ssize_t r = recvfrom(m_fd, &probe, sizeof(probe), MSG_PEEK | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from), &flen);
  if (r >= 0) host = _local_path(from, flen);
  int waiting = 0;
  if (ioctl(m_fd, FIONREAD, &waiting) == 0) return waiting;
  return static_cast<int>(r);
}

// ---- connect and bind ----

bool CSocket::Connect(int port, const char* host, int timeout) {
  if (m_nType == ST_LOCAL_DGRAM) throw SockExcept("Can't connect to UNIX UDP", __FILE__, __LINE__);
  if (m_nType < ST_TCP || m_nType > ST_LOCAL_STREAM) return false;
  m_fd = _new_socket(m_nType, true);
  if (m_nType == ST_LOCAL_STREAM) {
    sockaddr_un addr;
    if (m_fd < 0 || !_make_local(host, addr)) return false;
    // Two bytes of family plus the path without its terminator: "/tmp/s" gives 6 + 2 = 8. The
    // longest accepted path, 108 bytes, gives 110, the size of the whole record.
    socklen_t len = static_cast<socklen_t>(std::strlen(host) + 2);
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  if (m_fd < 0) return false;
  return _connect(m_fd, port, host, timeout) == 0;
}

int CSocket::_connect(int fd, int port, const char* host, int timeout) const {
  sockaddr_in addr = _get_addr(host, port);
  const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr);
  if (timeout <= 0) return ::connect(fd, sa, sizeof(addr)) == 0 ? 0 : -1;
  // The wait below needs the descriptor in an fd_set.
  // errno tells the caller why a -1 came back (ETIMEDOUT for the time-out).
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = fd < 0 ? EBADF : EMFILE;
    return -1;
  }
  // Needed so that connect returns at once and select can bound the wait. The descriptor stays
  // non-blocking afterwards, also on success.
  set_nonblock(fd);
  if (::connect(fd, sa, sizeof(addr)) == 0) return 0;
  // Only an attempt in progress is worth waiting for; a definite failure has
  // already consumed the socket's pending error.
  if (errno != EINPROGRESS && errno != EINTR) return -1;
  fd_set wr;
  FD_ZERO(&wr);
  FD_SET(fd, &wr);
  timeval tv;
  tv.tv_sec = timeout;
  tv.tv_usec = 0;
  // The first argument is one above the highest descriptor in the set, not a count: descriptor 7
  // needs 8.
  int ready = select(fd + 1, nullptr, &wr, nullptr, &tv);
  if (ready <= 0 || !FD_ISSET(fd, &wr)) {
    if (ready == 0) errno = ETIMEDOUT;
    return -1;
  }
  // A socket becomes writable when the attempt ends, whether it succeeded or not, so SO_ERROR has
  // to tell the two apart. It holds an errno value, for example ECONNREFUSED, which is passed on.
  int err = 0;
  socklen_t elen = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return -1;
  if (err != 0) errno = err;
  return err == 0 ? 0 : -1;
}

// Returns false only when a descriptor is already held; the other failures throw. An empty host
// means every local interface for TCP and UDP, but local kinds need a path.
bool CSocket::Bind(int port, const char* host) {
  if (is_valid()) return false;
  if (host != nullptr && *host != '\0') {
    m_fd = _bind(port, host);
  } else {
    if (m_nType == ST_LOCAL_STREAM || m_nType == ST_LOCAL_DGRAM)
      throw BindError("Unix socket need param [host] to be a valid string", __FILE__, __LINE__);
    m_fd = _bind(port);
  }
  if (!is_valid()) throw BindError("Invalid socket", __FILE__, __LINE__);
  _set_cloexec(m_fd);
  return true;
}

int CSocket::_bind(int port, const char* host) {
  if (m_nType < ST_TCP || m_nType > ST_LOCAL_DGRAM) throw SockExcept("Unknown Protocol", __FILE__, __LINE__);
  bool local = m_nType == ST_LOCAL_STREAM || m_nType == ST_LOCAL_DGRAM;
  if (local && host == nullptr)
    throw BindError("Unix socket need param [host] to be a valid string", __FILE__, __LINE__);
  int fd = _new_socket(m_nType, false);
  if (fd < 0) return fd;
  if (local) {
    sockaddr_un addr;
    // Preset for a path that does not fit, where bind is never reached and errno says nothing.
    int err = ENAMETOOLONG;
    if (_make_local(host, addr)) {
      int r;
      do {
        r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), kLocalAddrLen);
      } while (r != 0 && errno == EAGAIN);
      if (r == 0) return fd;
      // Saved before the descriptor is closed, since that call may overwrite errno.
      err = errno;
    }
    ::close(fd);
    char text[64];
    snprintf(text, sizeof(text), "Bind error,errno:%d", err);
    throw BindError(text, __FILE__, __LINE__);
  }
  // _get_addr() throws on an unknown host while fd is still held only by this local variable, so
  // it must be closed before the exception goes on.
  try {
    m_addr = host ? _get_addr(host, port) : _get_addr(port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&m_addr), sizeof(m_addr)) == 0) return fd;
  ::close(fd);
  throw BindError("Bind error", __FILE__, __LINE__);
}

int CSocket::_bind(int port) {
  int fd;
  if (m_nType == ST_TCP)
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
  else if (m_nType == ST_UDP)
    fd = ::socket(AF_INET, SOCK_DGRAM, 17);
  else
    throw CException("Unknown Protocole", __FILE__, __LINE__);
  if (fd < 0) throw SockExcept("Socket error", __FILE__, __LINE__);
  // SO_REUSEADDR has to be set before bind to matter: it lets a restarted server take its port
  // while old connections are still in TIME_WAIT.
  if (m_nType == ST_TCP) {
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
      ::close(fd);
      throw SetsockoptError("setsockopt error", __FILE__, __LINE__);
    }
  }
  sockaddr_in addr = _get_addr(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  throw BindError("Bind error", __FILE__, __LINE__);
}

// Resolves to IPv4 only and takes the first result. The port is narrowed to 16 bits without a
// check, so 70000 would become 4464.
sockaddr_in CSocket::_get_addr(const char* host, int port) const {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (host == nullptr || getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
    throw HostnameError("Unknown Hostname", __FILE__, __LINE__);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
  // The address was copied out above, because the list it came from is gone after this call.
  freeaddrinfo(res);
  return addr;
}

sockaddr_in CSocket::_get_addr(int port) const {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  return addr;
}

int CSocket::get_host(int fd, std::string& host) {
  sockaddr_in peer;
  socklen_t len = sizeof(peer);
  std::memset(&peer, 0, sizeof(peer));
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET)
    return -1;
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
  char text[INET_ADDRSTRLEN + 8];
  snprintf(text, sizeof(text), "%s:%d", ip, ntohs(peer.sin_port));
  host = text;
  return 0;
}

// ---- server socket ----

CServerSocket::CServerSocket(int fd, short kind) : CSocket(fd, kind, 0) {}

// May be called again to restart: the old socket is closed first, which also removes a local path
// so it can be bound anew. Only BindError is logged and turned into false; other exceptions, such
// as HostnameError, reach the caller.
bool CServerSocket::startup(const char* host, int port, int backlog) {
  if (is_valid()) close();
  try {
    m_fd = _bind(port, host);
  } catch (const BindError& e) {
    log::CLog::GetInstance()->getLogger("LOG").Logf(8, "%s:%s", "Exception when create server socket",
                                                    e.what());
    return false;
  }
  if (!is_valid()) return false;
  return ::listen(m_fd, backlog) == 0;
}

// The result 0 needs a listening socket set to non-blocking; otherwise accept waits for a client.
// On 1 the caller owns fd, and in the other cases fd is unchanged.
int CServerSocket::try_accept(int& fd) {
  int r = ::accept(m_fd, nullptr, nullptr);
  if (r >= 0) {
    fd = r;
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return -1;
}

// ---- free helpers ----

int make_socket(sock_fn_t fn, const char* host, short port) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // AI_PASSIVE matters when host is null: the result is then the wildcard address, as binding
  // wants, while connecting gets the loopback address.
  if (fn != ::connect) hints.ai_flags = AI_PASSIVE;
  char service[16];
  // The port is a 16-bit number: do not let the sign of short cut the upper half off.
  snprintf(service, sizeof(service), "%d", static_cast<int>(static_cast<unsigned short>(port)));
  addrinfo* res = nullptr;
  if (fn == nullptr || getaddrinfo(host, service, &hints, &res) != 0 || res == nullptr) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return -1;
  }
  int fl = fcntl(fd, F_GETFD);
  if (fl < 0 || fcntl(fd, F_SETFD, fl | FD_CLOEXEC) != 0) {
    ::close(fd);
    freeaddrinfo(res);
    return -1;
  }
  int on = 1;
  // These options must be in place before fn runs, since SO_REUSEADDR only helps a bind that comes
  // later. Their failures are not fatal, unlike the close-on-exec step above.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  linger lg;
  lg.l_onoff = 1;
  lg.l_linger = 5;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  int r = fn(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (r == 0) return fd;
  ::close(fd);
  return -1;
}

namespace {

// Control buffer in the kernel's layout, aligned for cmsghdr.
struct CtrlBuf {
  // CMSG_SPACE counts header and padding, and the division rounds up to whole 8-byte words. On a
  // 64-bit system three descriptors need 16 + 16 = 32 bytes, so 4 words. The trailing parentheses
  // zero the memory.
  explicit CtrlBuf(unsigned count)
      : size(CMSG_SPACE(sizeof(int) * count)), data(new uint64_t[(size + 7) / 8]()) {}
  // Must stay declared before data: members are initialised in declaration order, and data's
  // initialiser reads size.
  size_t size;
  std::unique_ptr<uint64_t[]> data;
};

// The caller's view of the control part: length (12 + 4 per descriptor carried),
// level, type, then `slots` descriptor slots.
void _export_ctrl(void* ctrl, const int* fds, unsigned carried, unsigned slots) {
  if (ctrl == nullptr) return;
  // This layout is fixed at 32-bit words whatever the platform's cmsghdr looks like: two
  // descriptors give a length of 12 + 8 = 20.
  uint32_t hdr[3] = {static_cast<uint32_t>(12 + 4 * carried), SOL_SOCKET, SCM_RIGHTS};
  std::memcpy(ctrl, hdr, sizeof(hdr));
  if (slots) std::memcpy(static_cast<char*>(ctrl) + sizeof(hdr), fds, 4 * size_t(slots));
}

const unsigned kMaxFds = 253;  // the kernel's limit per message

}  // namespace

int send_fds(int sock, const int* fds, unsigned count, void* ctrl) {
  if (fds == nullptr || count == 0 || count > kMaxFds) return -1;
  CtrlBuf cb(count);
  // Descriptors travel only alongside real data on a stream socket, so one byte is sent;
  // recv_fds() reads it and drops it.
  char byte = '!';
  iovec iov;
  iov.iov_base = &byte;
  iov.iov_len = 1;
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cb.data.get();
  // Set before CMSG_FIRSTHDR, which returns null when the control length is too small for a
  // header.
  msg.msg_controllen = CMSG_LEN(sizeof(int) * count);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_len = CMSG_LEN(sizeof(int) * count);
  cm->cmsg_level = SOL_SOCKET;
  cm->cmsg_type = SCM_RIGHTS;
  std::memcpy(CMSG_DATA(cm), fds, sizeof(int) * count);
  _export_ctrl(ctrl, fds, count, count);
  // Success means the one byte went out. The caller's own descriptors stay open either way, as the
  // receiver gets duplicates.
  return sendmsg(sock, &msg, MSG_NOSIGNAL) == 1 ? 0 : -1;
}

int recv_fds(int sock, int* fds, unsigned count, void* ctrl) {
  if (fds == nullptr || count == 0 || count > kMaxFds) return -1;
  // Unfilled slots keep -1, so the caller can tell them from received descriptors, also after an
  // error or end of stream.
  for (unsigned i = 0; i < count; ++i) fds[i] = -1;
  _export_ctrl(ctrl, fds, count, count);
  CtrlBuf cb(count);
  char byte = 0;
  iovec iov;
  iov.iov_base = &byte;
  iov.iov_len = 1;
  msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = cb.data.get();
  msg.msg_controllen = cb.size;
  ssize_t r = recvmsg(sock, &msg, 0);
  if (r <= 0) return static_cast<int>(r);
  unsigned got = 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    // The bytes after the header divided by 4: on a 64-bit system a length of 24 less 16 leaves 8,
    // so two descriptors.
    unsigned n = static_cast<unsigned>((cm->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    const unsigned char* data = CMSG_DATA(cm);
    for (unsigned i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, data + i * sizeof(int), sizeof(int));
      // More can arrive than asked for, because padding leaves room: on a 64-bit system a buffer
      // for one descriptor has 24 bytes, enough for two.
      if (got < count)
        fds[got++] = fd;
      else
        ::close(fd);  // more than asked for: do not leak them
    }
  }
  // Written again with the real number, so the length reflects got while all count slots are
  // copied, the unused ones as -1.
  _export_ctrl(ctrl, fds, got, count);
  return static_cast<int>(got);
}

}  // namespace network
}  // namespace service
