// Helpers for the hot-update tests: a real Python HTTP(S) server on 127.0.0.1 port 0,
// Python's zipfile for packages, a scratch tree, a frame pump and a recording delegate.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/director.h"
#include "platform/file_utils.h"
#include "platform/host_settings.h"
#include "platform/user_default.h"
#include "update/AssetsManager.h"
#include "update/UpdateSignature.h"

namespace upd {

// The server: the directory tree as python3's http.server serves it, plus a few paths for
// the failure cases: /__status/CODE/BODY, /__stall (headers and 10 bytes, then silence),
// /__cut/N (promises 2N bytes, sends N, closes), /__slow/N/... (a .zip is N KiB at 64 KiB per
// 50 ms, other names are the files below), /__endless (a body without end), /__drip/MS/...
// (one byte every MS ms). A ".sig" right under one of them is 1/packet.zip.sig.
inline const char* serverScript() {
  return R"PY(
import http.server, socketserver, ssl, sys, time
root = sys.argv[1]
class H(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=root, **kw)
    def log_message(self, *a):
        pass
    def body(self, code, data, length=None):
        self.send_response(code)
        self.send_header("Content-Length", str(len(data) if length is None else length))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
    def do_GET(self):
        p = self.path
        try:
            if p.startswith("/__") and p.endswith(".sig") and p.count("/") <= 3:
                # The failure paths stand for version 1's package: its signature is real.
                self.path = "/1/packet.zip.sig"
                super().do_GET()
            elif p.startswith("/__status/"):
                _, _, code, text = p.split("/", 3)
                self.body(int(code), text.encode())
            elif p.startswith("/__stall"):
                self.body(200, b"0123456789", 1000000)
                time.sleep(120)
            elif p.startswith("/__endless"):
                self.send_response(200)
                self.end_headers()
                while True:
                    self.wfile.write(b"1" * 4096)
                    self.wfile.flush()
            elif p.startswith("/__drip/"):
                ms = int(p.split("/")[2])
                self.send_response(200)
                if not p.endswith(".txt"):  # a text comes without a length, like a generated one
                    self.send_header("Content-Length", "100000")
                self.end_headers()
                for i in range(100000):
                    self.wfile.write(b"7")
                    self.wfile.flush()
                    time.sleep(ms / 1000.0)
            elif p.startswith("/__cut/"):
                n = int(p.split("/")[2].split(".")[0])
                self.body(200, b"x" * n, 2 * n)
            elif p.startswith("/__slow/") and not p.endswith(".zip"):
                self.path = "/" + p.split("/", 3)[3]
                super().do_GET()
            elif p.startswith("/__slow/"):
                n = int(p.split("/")[2].split(".")[0])
                self.send_response(200)
                self.send_header("Content-Length", str(n * 1024))
                self.end_headers()
                for i in range(0, n, 64):
                    self.wfile.write(b"s" * 1024 * min(64, n - i))
                    self.wfile.flush()
                    time.sleep(0.05)
            else:
                super().do_GET()
        except (BrokenPipeError, ConnectionResetError):
            pass
class S(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
srv = S(("127.0.0.1", 0), H)
if len(sys.argv) > 3:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";
}

inline bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

inline int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a Python snippet with the given arguments (sys.argv[1:]); true on exit code 0.
inline bool python(const std::string& dir, const std::string& code,
                   const std::vector<std::string>& args = {}) {
  std::string file = dir + "/snippet.py";
  writeFile(file, code);
  std::string cmd = "python3 " + quote(file);
  for (const std::string& a : args) cmd += " " + quote(a);
  return sh(cmd) == 0;
}

// A zip made by Python's zipfile: entries as (name, data); a name ending in '/' is a directory.
// A data of "->TARGET" makes a symbolic-link entry (Unix mode 0120777) pointing at TARGET.
inline bool makeZip(const std::string& dir, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string list = dir + "/entries.txt";
  std::string spec;
  for (const auto& e : entries) {
    std::string hex;
    static const char d[] = "0123456789abcdef";
    for (unsigned char c : e.second) hex += std::string(1, d[c >> 4]) + d[c & 15];
    spec += e.first + "\t" + hex + "\n";
  }
  writeFile(list, spec);
  return python(dir, R"PY(
import sys, zipfile
out, spec = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for line in open(spec, encoding="utf-8").read().splitlines():
        name, hexdata = line.split("\t")
        data = bytes.fromhex(hexdata)
        info = zipfile.ZipInfo(name)
        if data.startswith(b"->"):
            info.create_system = 3
            info.external_attr = 0o120777 << 16
            z.writestr(info, data[2:])
        elif name.endswith("/"):
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
)PY",
                {path, list});
}

class Server {
 public:
  Server(const std::string& root, const std::string& scratch, const std::string& cert = "",
         const std::string& key = "") {
    std::string script = scratch + "/server.py";
    writeFile(script, serverScript());
    int out[2];
    if (::pipe(out) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (cert.empty())
        ::execlp("python3", "python3", script.c_str(), root.c_str(), (char*)nullptr);
      else
        ::execlp("python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(),
                 (char*)nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    m_port = std::atoi(line.c_str());
  }
  ~Server() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  int port() const { return m_port; }
  std::string url(const std::string& path = "", const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port) + "/" + path;
  }

 private:
  pid_t m_pid = -1;
  int m_port = 0;
};

// A fresh tree: assets/ (the packaged assets), writable/ (storage), server/ (served root).
class Scratch {
 public:
  Scratch() {
    char templ[] = "/tmp/update-test-XXXXXX";
    m_root = ::mkdtemp(templ);
    ::mkdir(assets().c_str(), 0755);
    ::mkdir(writable().c_str(), 0755);
    ::mkdir(server().c_str(), 0755);
  }
  ~Scratch() { sh("rm -rf " + quote(m_root)); }
  std::string root() const { return m_root; }
  std::string assets() const { return m_root + "/assets"; }
  std::string writable() const { return m_root + "/writable/"; }
  std::string server() const { return m_root + "/server"; }

 private:
  std::string m_root;
};

// A publisher key pair.
struct Keys {
  std::string pub, sec;  // raw
  Keys() {
    unsigned char pk[32], sk[64];
    if (sodium_init() < 0) return;
    crypto_sign_keypair(pk, sk);
    pub.assign(reinterpret_cast<char*>(pk), 32);
    sec.assign(reinterpret_cast<char*>(sk), 64);
  }
  std::string pubHex() const {
    return update_sig::toHex(reinterpret_cast<const unsigned char*>(pub.data()), 32);
  }
  std::string signPackage(const std::string& from, const std::string& to, const std::string& bytes) const {
    return update_sig::sign(sec, update_sig::packagePrefix(from, to) + bytes);
  }
  std::string signList(const std::string& bytes) const {
    return update_sig::sign(sec, update_sig::serverListPrefix() + bytes);
  }
};

// Points the engine's file utilities and user defaults at a scratch tree.
inline void useTree(const Scratch& s) {
  platform::FileUtils* fu = platform::FileUtils::getInstance();
  fu->setAssetsRoot(s.assets());
  fu->setWritablePath(s.writable());
  fu->setSearchPaths({""});
  platform::UserDefault::destroyInstance();
  platform::setCaFile("");
}

// A scratch tree served by the test server on a free port, the engine pointed at it, and a
// publisher key pair.
class ServedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    useTree(s);
    server.reset(new Server(s.server(), s.root()));
    ASSERT_GT(server->port(), 0);
  }
  void TearDown() override {
    server.reset();
    platform::UserDefault::destroyInstance();
  }
  // Serves version v's directory: version.txt holding `next`, and a package of `entries`
  // signed for v -> next (or the given signature text). Returns the package's bytes.
  std::string publish(const std::string& v, const std::string& next,
                      const std::vector<std::pair<std::string, std::string>>& entries,
                      const char* sig = nullptr) {
    std::string dir = s.server() + "/" + v;
    ::mkdir(dir.c_str(), 0755);
    writeFile(dir + "/version.txt", next + "\n");
    EXPECT_TRUE(makeZip(s.root(), dir + "/packet.zip", entries));
    std::string bytes = readFile(dir + "/packet.zip");
    writeFile(dir + "/packet.zip.sig", sig ? std::string(sig) : keys.signPackage(v, next, bytes));
    return bytes;
  }

  Scratch s;
  Keys keys;
  std::unique_ptr<Server> server;
};

inline void frame() {
  platform::Director::getInstance()->mainLoop(1.0f / 60);
}

// Runs frames until done() or the time limit; true when done() became true.
inline bool pumpUntil(const std::function<bool()>& done, double seconds = 30) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Records every delegate call with the frame it came in.
struct Recorder : AssetsManagerDelegateProtocol {
  struct Call {
    std::string what;  // "error", "progress", "success", "serverlist"
    int value;
    unsigned frame;
  };
  std::vector<Call> calls;
  unsigned now() const { return platform::Director::getInstance()->getTotalFrames(); }
  void onError(ErrorCode code) override { calls.push_back({"error", code, now()}); }
  void onProgress(int percent) override { calls.push_back({"progress", percent, now()}); }
  void onSuccess() override { calls.push_back({"success", 0, now()}); }
  void onServerList() override { calls.push_back({"serverlist", 0, now()}); }

  std::vector<int> errors() const {
    std::vector<int> v;
    for (const Call& c : calls)
      if (c.what == "error") v.push_back(c.value);
    return v;
  }
  std::vector<int> progress() const {
    std::vector<int> v;
    for (const Call& c : calls)
      if (c.what == "progress") v.push_back(c.value);
    return v;
  }
  bool has(const std::string& what, int value = 0) const {
    for (const Call& c : calls)
      if (c.what == what && c.value == value) return true;
    return false;
  }
  bool oneCallPerFrame() const {
    for (size_t i = 1; i < calls.size(); ++i)
      if (calls[i].frame == calls[i - 1].frame) return false;
    return true;
  }
};

}  // namespace upd
