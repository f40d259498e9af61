// Helpers of the client connection tests: the reference game server run as a child
// process, a raw socket server driven by the test itself, a recording delegate
// and a pump that drives the client until something happens.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SmartData.h"
#include "net/NetClient.h"
#include "protocol_constants.h"

namespace nettest {

typedef std::chrono::steady_clock Clock;

// The reference server: started on port 0; its first stdout line names the port.
class GameServer {
 public:
  explicit GameServer(const std::vector<std::string>& args = {}) {
    char path[] = "/tmp/game_server_log_XXXXXX";
    int errFd = mkstemp(path);
    m_strLog = path;
    int out[2];
    if (errFd < 0 || pipe(out) != 0) return;
    std::string bin = std::string(GR_BIN_DIR) + "/game-server";
    std::vector<std::string> all = {bin, "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      dup2(errFd, 2);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(errFd);
    std::string line;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && line.find('\n') == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char c;
      if (read(out[0], &c, 1) != 1) break;
      line += c;
    }
    ::close(out[0]);
    m_strFirstLine = line;
    unsigned a, b, c, d, port;
    if (sscanf(line.c_str(), "listening %u.%u.%u.%u:%u", &a, &b, &c, &d, &port) == 5)
      m_nPort = static_cast<int>(port);
  }
  ~GameServer() {
    stop();
    if (!m_strLog.empty()) unlink(m_strLog.c_str());
  }
  int port() const { return m_nPort; }
  const std::string& firstLine() const { return m_strFirstLine; }
  // SIGTERM and wait: the exit status, or -1.
  int stop() {
    if (m_pid <= 0) return m_nExit;
    kill(m_pid, SIGTERM);
    int st = 0;
    waitpid(m_pid, &st, 0);
    m_pid = -1;
    m_nExit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return m_nExit;
  }
  std::string log() const {
    std::ifstream f(m_strLog);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // True once the server's log holds text (it logs from another process).
  bool waitForLog(const std::string& text, int ms = 5000) const {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (log().find(text) == std::string::npos) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  pid_t m_pid = -1;
  int m_nPort = -1;
  int m_nExit = -1;
  std::string m_strLog;
  std::string m_strFirstLine;
};

// A listening socket on 127.0.0.1 and the one connection it accepted; the test
// writes exactly the bytes it wants the client to see.
class RawServer {
 public:
  RawServer() {
    m_lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_lfd, 4);
    socklen_t len = sizeof a;
    getsockname(m_lfd, reinterpret_cast<sockaddr*>(&a), &len);
    m_nPort = ntohs(a.sin_port);
  }
  ~RawServer() {
    closeClient();
    ::close(m_lfd);
  }
  int port() const { return m_nPort; }
  int clientFd() const { return m_cfd; }
  bool accept(int ms = 3000) {
    pollfd p{m_lfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    m_cfd = ::accept(m_lfd, nullptr, nullptr);
    return m_cfd >= 0;
  }
  // Up to n bytes, waiting at most ms for them.
  std::string read(size_t n, int ms = 3000) {
    std::string out;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < n && Clock::now() < end) {
      pollfd p{m_cfd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t r = ::recv(m_cfd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // All of bytes in one send() call.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(m_cfd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
  }
  // Closes with a reset instead of a normal close.
  void resetClient() {
    linger l{1, 0};
    setsockopt(m_cfd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closeClient();
  }
  void closeClient() {
    if (m_cfd >= 0) ::close(m_cfd);
    m_cfd = -1;
  }

 private:
  int m_lfd = -1;
  int m_cfd = -1;
  int m_nPort = 0;
};

inline void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// A server handshake packet written byte by byte from the layout.
inline std::string serverPacket(int compress = 0, int crypt = 0,
                                uint32_t constant = protocol::kHandshakeConst, bool breakCheck = false) {
  std::string p(81, '\0');
  put32(p, 0, constant);
  p[4] = 1;
  p[5] = 0;
  p[6] = static_cast<char>(compress);
  p[7] = static_cast<char>(crypt);
  uint16_t nonce = 0x1234;
  p[9] = static_cast<char>(nonce & 0xFF);
  p[10] = static_cast<char>(nonce >> 8);
  p[75] = p[76] = static_cast<char>(0xFF);
  put32(p, 77, (nonce ^ constant) ^ (breakCheck ? 1u : 0u));
  return p;
}

// Records what the client reports; `step` counts process() calls so a test can
// tell what arrived in the same call.
class Recorder : public NetClientDelegate {
 public:
  void OnConnError(int code) override {
    codes.push_back(code);
    trail.push_back("event " + std::to_string(code) + " @" + std::to_string(step));
  }
  void OnMsgIn(const codec::SmartData& m) override {
    msgs.push_back(m);
    trail.push_back("msg @" + std::to_string(step));
  }
  int step = 0;
  std::vector<int> codes;
  std::vector<codec::SmartData> msgs;
  std::vector<std::string> trail;
};

// Drives the client until done() or ms pass; true when done() held.
inline bool pump(NetClient& c, Recorder* rec, const std::function<bool()>& done, int ms = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() >= end) return false;
    if (rec) ++rec->step;
    c.process();
    if (done()) break;
    int fd = c.GetSocket();
    if (fd > 0) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 2);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

// Drives the client for ms (to show that nothing more happens).
inline void pumpFor(NetClient& c, Recorder* rec, int ms) {
  pump(
      c, rec, [] { return false; }, ms);
}

// A port where nothing listens: bound once, then released.
inline int deadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A message touching every value type: nested containers, both key kinds,
// zero bytes in strings, empty containers, negative and float values.
inline codec::SmartData richMessage(int seq) {
  codec::SDList inner = {codec::SmartData(1), codec::SmartData(-2.5f),
                         codec::SmartData(std::string("a\0b", 3)), codec::SmartData(codec::SDList{}),
                         codec::SmartData(codec::SDMap{})};
  codec::SDMap nested;
  nested[codec::MapKey(7)] = codec::SmartData(inner);
  nested[codec::MapKey("deep")] = codec::SmartData(codec::SDMap{{codec::MapKey(-1), codec::SmartData(seq)}});
  codec::SDMap m;
  m[codec::MapKey(1)] = codec::SmartData(seq);
  m[codec::MapKey("name")] = codec::SmartData("player");
  m[codec::MapKey("pos")] = codec::SmartData(codec::SDList{codec::SmartData(3.25f), codec::SmartData(-7)});
  m[codec::MapKey("nested")] = codec::SmartData(nested);
  return codec::SmartData(m);
}

}  // namespace nettest
