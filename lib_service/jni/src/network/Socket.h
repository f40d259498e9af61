// Socket wrapper (TCP, UDP, AF_UNIX stream and datagram), its exceptions,
// and the free helpers for creating sockets and passing descriptors.
#pragma once
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "base/Exception.h"
#include "base/UnCopyable.h"

namespace service {
namespace network {

// Socket errors add nothing to the base exception; the class tells them apart.
class BindError : public CException {
 public:
  using CException::CException;
};
class SockExcept : public CException {
 public:
  using CException::CException;
};
class NoConnection : public CException {
 public:
  using CException::CException;
};
class HostnameError : public CException {
 public:
  using CException::CException;
};
class SetsockoptError : public CException {
 public:
  using CException::CException;
};

class CSocket : public UnCopyable {
 public:
  // Address family version; stored, no effect. Callers pass 0.
  typedef int _sock_ver;

  // Socket kinds.
  enum { ST_TCP = 0, ST_UDP = 1, ST_LOCAL_STREAM = 2, ST_LOCAL_DGRAM = 3 };

  CSocket(int fd = -1, short kind = ST_TCP, _sock_ver ver = 0);
  virtual ~CSocket();

  // Ignores SIGPIPE for the whole process; always true.
  static bool InitEnv();
  static void Cleanup();

  bool set_up(short kind, _sock_ver ver);
  int set_socket(int fd);
  int socket() const { return m_fd; }
  bool is_valid() const { return _valid(m_fd); }
  short kind() const { return m_nType; }
  int close();

  // Options, on the own descriptor and on a given one.
  int set_keepalive();
  static int set_keepalive(int fd);
  void set_reuseaddr();
  static void set_reuseaddr(int fd);
  void set_linger();
  static void set_linger(int fd);
  bool set_nonblock();
  static bool set_nonblock(int fd);
  int set_rcvbuf(long size);
  static int set_rcvbuf(int fd, long size);
  int set_sndbuf(long size);
  static int set_sndbuf(int fd, long size);
  void set_nodelay();
  static void set_nodelay(int fd);

  // Stream I/O. read(fd, nullptr, 0) gives the bytes waiting (-1 for none).
  static int read(int fd, void* buf, size_t len);
  static int write(int fd, void* buf, size_t len);
  int read(void* buf, size_t len);
  int write(void* buf, size_t len);

  // Datagram I/O.
  int write_to(const char* host, int port, const void* data, size_t len, bool dontwait);
  int write_to2(sockaddr_un* addr, const void* data, size_t len, bool dontwait);
  int read_from(void* buf, size_t len, std::string& host, int& port);
  int ready_host(std::string& host);

  // Connect with a time-out in whole seconds (0: blocking).
  bool Connect(int port, const char* host, int timeout);
  bool Bind(int port, const char* host);

  int _bind(int port, const char* host);
  int _bind(int port);
  sockaddr_in _get_addr(const char* host, int port) const;
  sockaddr_in _get_addr(int port) const;
  int _connect(int fd, int port, const char* host, int timeout) const;

  // The peer of a connected descriptor as "a.b.c.d:port"; 0, or -1 on failure.
  static int get_host(int fd, std::string& host);

 protected:
  static bool _valid(int fd) { return fd > 0 && fd != -1; }
  // Fills a local address from a path; false when the path does not fit.
  static bool _make_local(const char* path, sockaddr_un& addr);
  int _send_local(const sockaddr_un& addr, const void* data, size_t len, bool dontwait);

  int m_fd;
  _sock_ver m_ver;
  short m_nType;
  sockaddr_in m_addr;
};

class CServerSocket : public CSocket {
 public:
  CServerSocket(int fd = -1, short kind = ST_TCP);

  bool startup(const char* host, int port, int backlog);
  // 1 accepted (fd set), 0 nothing pending, -1 error.
  int try_accept(int& fd);
};

// Connect or bind function, as the system's connect() and bind().
typedef int (*sock_fn_t)(int, const sockaddr*, socklen_t);

// An IPv4 stream socket connected (fn == ::connect) or bound to host:port; -1 on failure.
int make_socket(sock_fn_t fn, const char* host, short port);

// Bytes the caller's control buffer of send_fds/recv_fds must hold.
inline size_t fds_ctrl_size(unsigned count) { return 12 + 4 * size_t(count); }

// Pass descriptors over an AF_UNIX socket. ctrl (may be null) receives the
// control header as three 32-bit words (length, level, type) and the descriptors.
int send_fds(int sock, const int* fds, unsigned count, void* ctrl);
// Number of descriptors received, 0 at end of stream, -1 on error.
int recv_fds(int sock, int* fds, unsigned count, void* ctrl);

}  // namespace network
}  // namespace service
