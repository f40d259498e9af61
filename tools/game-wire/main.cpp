// game-wire: a proxy between a game client and a game server that prints both directions
// of every conversation decoded (handshakes, transforms, messages, sync records), and a
// decoder of a captured byte stream. The bytes themselves pass through untouched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/listen.h"
#include "wire_print.h"
#include "wire_tap.h"

namespace {

// Runs in one of two modes chosen by parseArgs: decodeFile reads one captured direction, Proxy
// relays live connections. Both feed raw bytes to wire::Tap objects, whose callbacks print events
// through wire::Printer. In the proxy one thread runs a poll loop: _accept builds a Pair, _pump
// moves what one side sent into the other side's buffer and the tap, _flush writes the buffers
// out, and _close prints the last line and destroys the Pair. The transforms are learned from the
// server's handshake and set on both taps, while forwarding never waits for what the taps make of
// the bytes.
const char kUsage[] =
    "usage: game-wire --listen PORT --to HOST:PORT [options]\n"
    "       game-wire --decode FILE [--compress] [--crypt] [--no-handshake] [--json] [--full]\n"
    "\n"
    "Sits between a game client and a game server and prints every conversation\n"
    "decoded, one line per event: both handshake packets, the transforms the server\n"
    "chose, every message in both directions and every sync probe and reply. The bytes\n"
    "are passed on exactly as they came (nothing is re-encoded), so both sides work as\n"
    "they would without it. Point the client at the --listen port.\n"
    "\n"
    "proxy options:\n"
    "  --listen PORT     port to accept clients on (0: a free port is picked)\n"
    "  --host ADDR       IPv4 address to listen on (default 127.0.0.1)\n"
    "  --to HOST:PORT    the game server each client is connected through to\n"
    "  --save DIR        also write each connection's raw bytes to DIR/conn-N.c2s and\n"
    "                    DIR/conn-N.s2c (each starts with its sender's handshake packet;\n"
    "                    DIR is made if missing, and must be a writable directory)\n"
    "\n"
    "decoding a capture:\n"
    "  --decode FILE     decode one direction's raw bytes from FILE (- for stdin), for\n"
    "                    example a file written by --save\n"
    "  --compress        the stream is compressed   } default: as the handshake packet at\n"
    "  --crypt           the stream is encrypted    } the start of FILE says (right for a\n"
    "                                                 server's stream; give both for a client's)\n"
    "  --no-handshake    FILE starts with the stream itself, not a handshake packet\n"
    "\n"
    "output (standard output, one line per event):\n"
    "  --json            one JSON object per line instead of text\n"
    "  --full            text: print long strings whole (default: the first 200 bytes)\n"
    "  --max-message B   show a message larger than B bytes as refused, as a peer with\n"
    "                    that bound refuses it (default 4194304, the peers' default)\n"
    "  -h, --help        this text\n"
    "\n"
    "  text lines:  TIME #CONN DIR EVENT, with TIME the UTC time of day (HH:MM:SS.micro);\n"
    "  DIR c->s, s->c or -- (the connection); EVENT one of: open, handshake, transforms,\n"
    "  list, map, probe, reply, sync, error, closed. Decoding a file, TIME is @N, where\n"
    "  the event ends: for the handshake in the file, for the rest in the decoded stream\n"
    "  (the bytes after the packet with the transforms undone), and DIR is \"in\".\n"
    "  Values: ints as numbers, floats with their exact decimal\n"
    "  value and an f (0.100000001490116119384765625f), strings quoted with \\\" \\\\ \\n \\r\n"
    "  \\t and \\xHH escapes (valid UTF-8 kept), lists [a, b], maps {k: v} in wire order.\n"
    "  stderr, first line:  game-wire: listening ADDR:PORT -> HOST:PORT\n"
    "\n"
    "SIGINT or SIGTERM closes every connection and exits with 0.\n"
    "exit codes: 0 done, 1 cannot listen, save or read the file, 2 bad command line.\n";

struct Options {
  std::string host = "127.0.0.1";
  // -1 means not given, since 0 is a valid request for a free port.
  long listen = -1;
  std::string toHost;
  std::string toPort;
  std::string save;
  std::string decode;
  bool json = false, full = false;
  bool compress = false, crypt = false, noHandshake = false;
  long maxMessage = static_cast<long>(codec::kDefaultMaxMessage);
};

// The handler does nothing but set this flag; Proxy::run tests it at the top of each round and
// does the closing itself.
volatile sig_atomic_t g_stop = 0;
void onSignal(int) {
  g_stop = 1;
}

std::string timeOfDay() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  char b[32];
  snprintf(b, sizeof b, "%02d:%02d:%02d.%06ld", t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec));
  return b;
}

// The steady clock, because the values are only subtracted from each other: a change of the system
// time must not distort a probe's delay.
double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns 0 to go on, 1 when the help was printed and 2 for a bad command line. These are not all
// exit codes: main turns 1 into exit code 0.
int parseArgs(int argc, char** argv, Options& o) {
  tools::ArgReader args("game-wire", argc, argv);
  while (args.next()) {
    const std::string& a = args.option();
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--listen") {
      if (!args.number(0, 65535, o.listen)) return 2;
    } else if (a == "--host") {
      if (!args.text("an address", o.host)) return 2;
    } else if (a == "--to") {
      std::string to;
      if (!args.text("HOST:PORT", to)) return 2;
      // The last colon separates the port, so a host may contain colons itself: "::1:7000" gives
      // host "::1" and port "7000".
      size_t colon = to.rfind(':');
      long port = 0;
      if (colon == std::string::npos || colon == 0 ||
          !tools::parseNumber(to.c_str() + colon + 1, 1, 65535, port)) {
        fprintf(stderr, "game-wire: --to needs HOST:PORT (a port from 1 to 65535), got '%s'\n", to.c_str());
        return 2;
      }
      o.toHost = to.substr(0, colon);
      // The port stays text after its range check, because getaddrinfo takes it as a string.
      o.toPort = to.substr(colon + 1);
    } else if (a == "--save") {
      if (!args.text("a directory", o.save)) return 2;
    } else if (a == "--decode") {
      if (!args.text("a file", o.decode)) return 2;
    } else if (a == "--max-message") {
      if (!args.number(16, INT_MAX - 64, o.maxMessage)) return 2;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--full") {
      o.full = true;
    } else if (a == "--compress") {
      o.compress = true;
    } else if (a == "--crypt") {
      o.crypt = true;
    } else if (a == "--no-handshake") {
      o.noHandshake = true;
    } else {
      args.unknown(kUsage);
      return 2;
    }
  }
  // From here the two modes are kept apart: an option that has no effect in the chosen mode is
  // refused instead of being ignored. --json, --full and --max-message serve both.
  if (!o.decode.empty()) {
    if (o.listen >= 0 || !o.toHost.empty() || !o.save.empty()) {
      fprintf(stderr, "game-wire: --decode reads a file; it takes no proxy options\n");
      return 2;
    }
    return 0;
  }
  if (o.compress || o.crypt || o.noHandshake) {
    fprintf(stderr, "game-wire: --compress, --crypt and --no-handshake go with --decode\n");
    return 2;
  }
  if (o.listen < 0 || o.toHost.empty()) {
    fprintf(stderr, "game-wire: give --listen PORT and --to HOST:PORT, or --decode FILE\n\n%s", kUsage);
    return 2;
  }
  return 0;
}

// Only 255 means on; any other value in the packet's field counts as off, here and in the two
// functions below.
const char* onOff(short mode) {
  return mode == 255 ? "on" : "off";
}

// The nesting gives the sender's order: with both on, messages are encrypted first and the result
// is compressed, so a reader has to decompress before it decrypts.
std::string transformsText(short compress, short crypt) {
  std::string wire = compress == 255 ? (crypt == 255 ? "compress(encrypt(messages))" : "compress(messages)")
                                     : (crypt == 255 ? "encrypt(messages)" : "the messages as they are");
  return std::string("compress=") + onOff(compress) + " crypt=" + onOff(crypt) + ": on the wire " + wire;
}

std::string transformsJson(short compress, short crypt) {
  return std::string("\"compress\":") + (compress == 255 ? "true" : "false") +
         ",\"crypt\":" + (crypt == 255 ? "true" : "false");
}

// ---- decoding a file ----

int decodeFile(const Options& o) {
  FILE* f = o.decode == "-" ? stdin : fopen(o.decode.c_str(), "rb");
  if (!f) {
    fprintf(stderr, "game-wire: cannot read %s: %s\n", o.decode.c_str(), strerror(errno));
    return 1;
  }
  wire::Printer out(o.json, o.full);
  wire::Where w;
  w.conn = 1;
  w.dir = "in";
  // Naming either transform fixes both: with --crypt alone, compression is taken as off, whatever
  // the packet says.
  const bool flags = o.compress || o.crypt;  // the transforms were named
  const char* name = o.decode.c_str();
  // The callback needs the tap, but it is built as an argument of the tap's own constructor. It
  // therefore goes through this pointer, which is set before the first feed.
  wire::Tap* self = nullptr;
  wire::Tap tap(
      [&](const wire::Event& e) {
        // w is shared by the whole function, so the transforms line printed further down in this
        // callback carries the handshake's offset too.
        w.stamp = "@" + std::to_string(e.offset);
        out.event(w, e);
        if (e.kind == wire::Event::ERROR) {
          if (flags)
            fprintf(stderr,
                    "game-wire: decoded with the transforms the command line names; if %s was sent "
                    "otherwise, give --compress and/or --crypt exactly as the server's packet says\n",
                    name);
          else
            fprintf(stderr,
                    "game-wire: if %s is a client's stream, its packet does not say how the stream is "
                    "transformed: give --compress and/or --crypt as the server's packet says\n",
                    name);
        }
        if (e.kind != wire::Event::HANDSHAKE) return;
        short c = e.pack.hsCompress, k = e.pack.hsCrypt;
        if (!e.checkOk || !e.constOk) {
          fprintf(stderr,
                  "game-wire: %s does not start with a handshake packet a peer accepts; for a stream "
                  "without its packet give --no-handshake\n",
                  name);
          // A refused packet names no transforms to rely on, so decoding stops unless the command
          // line gave them; with them given, the stream is decoded in spite of the packet.
          if (!flags) {
            out.line(w, "transforms", "unknown: the packet is refused, nothing after it is decoded",
                     "\"known\":false");
            self->stop();
          }
          return;
        }
        if (flags) {
          // A packet with both fields off gives no warning, because a client's packet does not say
          // how its stream is transformed. With compress=255 and crypt=0 in the packet and only
          // --crypt given, the two disagree and the note is printed.
          if ((c == 255 || k == 255) && ((c == 255) != o.compress || (k == 255) != o.crypt))
            fprintf(stderr,
                    "game-wire: the packet in %s names compress=%s crypt=%s; decoding as the command "
                    "line says instead\n",
                    name, onOff(c), onOff(k));
          return;
        }
        out.line(w, "transforms", transformsText(c, k), transformsJson(c, k));
        // Set inside the callback and not after feed returns: one read of up to 64 KiB can hold
        // the packet and the start of the stream together.
        self->setModes(c, k);
      },
      !o.noHandshake);
  self = &tap;
  tap.setMaxMessage(static_cast<uint64_t>(o.maxMessage));
  // Here the modes are known before any byte is read, hence the stamp @0. --no-handshake without
  // other flags means both transforms are off.
  if (flags || o.noHandshake) {
    short c = o.compress ? 255 : 0, k = o.crypt ? 255 : 0;
    w.stamp = "@0";
    out.line(w, "transforms", transformsText(c, k), transformsJson(c, k));
    tap.setModes(c, k);
  }
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) tap.feed(buf, n);
  // errno is saved before fclose, which may change it.
  int readErr = ferror(f) ? errno : 0;
  if (f != stdin) fclose(f);
  if (readErr) {
    fprintf(stderr, "game-wire: error reading %s: %s\n", name, strerror(readErr));
    return 1;
  }
  if (tap.inHandshake() && tap.rawBytes() == 0)
    fprintf(stderr, "game-wire: %s is empty\n", name);
  else if (tap.inHandshake())
    fprintf(stderr,
            "game-wire: %s ends after %llu bytes, inside the 81-byte handshake packet (if it holds the "
            "stream alone, give --no-handshake)\n",
            name, static_cast<unsigned long long>(tap.rawBytes()));
  // After a decoding error the leftover bytes are a consequence of that error, so they are not
  // reported a second time.
  if (tap.pending() > 0 && !tap.failed())
    fprintf(stderr, "game-wire: %zu bytes at the end are an unfinished item\n", tap.pending());
  if (tap.endsUnflushed() && !tap.failed())
    fprintf(stderr,
            "game-wire: the compressed stream does not end with a sync flush (00 00 ff ff): what was "
            "sent last may not decode yet\n");
  return 0;
}

// ---- the proxy ----

const size_t kHighWater = 1 << 20;  // stop reading a side while this much waits for the other

// eof concerns reading from fd and shutOut concerns writing to it, so one direction can be
// finished while the other still carries data. The bytes in out were received from the opposite
// Side.
struct Side {
  int fd = -1;
  std::string out;       // bytes waiting to be written to this side
  bool eof = false;      // this side ended its stream
  bool shutOut = false;  // the other side's end was passed on
};

// One client and its connection to the server. The destructor closes both sockets and both files,
// so erasing the Pair from m_pairs is what ends the connection. The taps' callbacks hold a plain
// pointer to it, so it must stay at one address for as long as they exist.
struct Pair {
  int id = 0;
  Side client, server;
  std::unique_ptr<wire::Tap> c2s, s2c;
  FILE* saveC = nullptr;
  FILE* saveS = nullptr;
  std::string peer;
  std::map<uint32_t, double> probesFromServer, probesFromClient;  // id -> when seen
  const char* firstEnd = nullptr;                                 // the side that ended its stream first
  ~Pair() {
    if (client.fd >= 0) close(client.fd);
    if (server.fd >= 0) close(server.fd);
    if (saveC) fclose(saveC);
    if (saveS) fclose(saveS);
  }
};

class Proxy {
 public:
  explicit Proxy(const Options& o) : m_opt(o), m_out(o.json, o.full) {}
  int run();

 private:
  bool _listen();
  void _accept();
  int _connectServer(std::string* why);
  void _wire(Pair* p);
  void _onEvent(Pair* p, bool fromClient, const wire::Event& e);
  // false once the pair is finished
  bool _pump(Pair* p, Side& from, Side& to, bool fromClient);
  bool _flush(Side& s);
  void _close(Pair* p, const std::string& reason);
  wire::Where _where(const Pair* p, const char* dir) const {
    wire::Where w;
    w.stamp = timeOfDay();
    w.conn = p->id;
    w.dir = dir;
    return w;
  }

  Options m_opt;
  wire::Printer m_out;
  int m_listen = -1;
  int m_nextId = 1;
  // Sole owner of the pairs. Growing the vector moves the unique_ptrs but not the Pairs, so the
  // plain pointers held elsewhere stay valid until _close erases the entry.
  std::vector<std::unique_ptr<Pair>> m_pairs;
};

bool Proxy::_listen() {
  std::string bound, why;
  m_listen = tools::listenTcp(m_opt.host, m_opt.listen, 64, &bound, &why);
  if (m_listen < 0) {
    fprintf(stderr, "game-wire: %s\n", why.c_str());
    return false;
  }
  // Prints the address actually bound, which is how the user learns the port after --listen 0.
  fprintf(stderr, "game-wire: listening %s -> %s:%s\n", bound.c_str(), m_opt.toHost.c_str(), m_opt.toPort.c_str());
  fflush(stderr);
  return true;
}

// A blocking connect with a time-out, like the client's own (8 s).
int Proxy::_connectServer(std::string* why) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = getaddrinfo(m_opt.toHost.c_str(), m_opt.toPort.c_str(), &hints, &res);
  if (g != 0) {
    *why = gai_strerror(g);
    return -1;
  }
  int fd = -1;
  // Tries the resolved addresses in turn until one connects. The 8 seconds apply to each address,
  // and why keeps the reason of the latest failure.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking serves two purposes: it lets poll bound the connect, and _pump and _flush later
    // rely on EAGAIN instead of waiting.
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      if (poll(&pf, 1, 8000) == 1) {
        // A writable socket only says that the connect has ended, not how; SO_ERROR holds the
        // result, 0 for success.
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
        r = err == 0 ? 0 : -1;
        errno = err ? err : ETIMEDOUT;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (r == 0) break;
    *why = strerror(errno);
    close(fd);
    // Reset so that running out of addresses returns -1 and not the number of a closed descriptor.
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd >= 0) {
    // Small writes go out at once instead of being held back to be merged, so the proxy adds
    // little delay to short messages and probes.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

void Proxy::_wire(Pair* p) {
  // The lambdas capture p itself, not the unique_ptr: the Pair owns the taps, so they cannot
  // outlive what they point to. The final true makes each tap expect a handshake packet first, as
  // both sides send one.
  p->c2s.reset(new wire::Tap([this, p](const wire::Event& e) { _onEvent(p, true, e); }, true));
  p->s2c.reset(new wire::Tap([this, p](const wire::Event& e) { _onEvent(p, false, e); }, true));
  p->c2s->setMaxMessage(static_cast<uint64_t>(m_opt.maxMessage));
  p->s2c->setMaxMessage(static_cast<uint64_t>(m_opt.maxMessage));
}

void Proxy::_onEvent(Pair* p, bool fromClient, const wire::Event& e) {
  wire::Where w = _where(p, fromClient ? "c->s" : "s->c");
  std::string note;
  if (e.kind == wire::Event::SYNC && e.kindByte <= 1) {
    // A reply answers a probe that went the other way; say how long that took here.
    auto& mine = fromClient ? p->probesFromClient : p->probesFromServer;
    // A probe is filed under its sender and a reply is looked up under the opposite side. If the
    // server sends probe 7, it goes into probesFromServer; the client's reply 7 finds it there
    // through theirs.
    auto& theirs = fromClient ? p->probesFromServer : p->probesFromClient;
    if (e.kindByte == 0) {
      // An id used again before its reply overwrites the earlier time, so the delay counts from
      // the latest probe.
      mine[e.id] = nowMs();
    } else {
      auto it = theirs.find(e.id);
      if (it != theirs.end()) {
        char b[96];
        snprintf(b, sizeof b, "answers the probe seen %.3f ms before", nowMs() - it->second);
        note = b;
        // Each probe is answered once: a second reply with the same id gets the "no probe" note.
        theirs.erase(it);
      } else {
        note = "no probe with this id was seen";
      }
    }
  }
  m_out.event(w, e, note);
  // Only the server's packet decides the transforms, and for both directions. The client's packet
  // is printed and changes nothing.
  if (e.kind == wire::Event::HANDSHAKE && !fromClient) {
    wire::Where c = _where(p, "--");
    if (!e.checkOk || !e.constOk) {
      m_out.line(c, "transforms", "unknown: the client refuses this packet, nothing after it is decoded",
                 "\"known\":false");
      // Stops the decoding only; _pump goes on relaying the bytes, so the two peers settle the
      // refusal between themselves.
      p->c2s->stop();
      p->s2c->stop();
      return;
    }
    short comp = e.pack.hsCompress, crypt = e.pack.hsCrypt;
    m_out.line(c, "transforms", transformsText(comp, crypt), "\"known\":true," + transformsJson(comp, crypt));
    p->c2s->setModes(comp, crypt);
    p->s2c->setModes(comp, crypt);
  }
}

void Proxy::_accept() {
  for (;;) {
    sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(m_listen, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        fprintf(stderr, "game-wire: accept failed: %s\n", strerror(errno));
      return;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::unique_ptr<Pair> p(new Pair());
    // The number is used up even if the server cannot be reached, so an id in the output never
    // stands for two clients.
    p->id = m_nextId++;
    p->client.fd = fd;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    p->peer = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    std::string why;
    p->server.fd = _connectServer(&why);
    wire::Where w = _where(p.get(), "--");
    std::string to = m_opt.toHost + ":" + m_opt.toPort;
    // This Pair has no taps and is not in m_pairs, so _close, which needs both, is not used. Its
    // line is printed here, and leaving the iteration destroys the Pair and closes the client's
    // socket.
    if (p->server.fd < 0) {
      m_out.line(w, "closed", "client " + p->peer + ": cannot reach the server " + to + ": " + why,
                 "\"reason\":" + wire::Printer::jsonString("cannot reach the server " + to + ": " + why));
      continue;  // the client sees its connection closed
    }
    m_out.line(
        w, "open", "client " + p->peer + " -> server " + to,
        "\"client\":" + wire::Printer::jsonString(p->peer) + ",\"server\":" + wire::Printer::jsonString(to));
    if (!m_opt.save.empty()) {
      std::string base = m_opt.save + "/conn-" + std::to_string(p->id);
      p->saveC = fopen((base + ".c2s").c_str(), "wb");
      p->saveS = fopen((base + ".s2c").c_str(), "wb");
      // A file that cannot be opened does not end the connection: its pointer stays null and _pump
      // skips the write for that direction.
      if (!p->saveC || !p->saveS)
        fprintf(stderr, "game-wire: cannot write %s.*: %s\n", base.c_str(), strerror(errno));
    }
    _wire(p.get());
    m_pairs.push_back(std::move(p));
  }
}

// Returns false only for a real write error and leaves errno for the caller's message. When the
// socket is full it returns true with bytes still in out, and run then asks poll for POLLOUT.
bool Proxy::_flush(Side& s) {
  while (!s.out.empty()) {
    ssize_t w = send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      return false;
    }
    // send may take only a part: of 100000 bytes with 60000 accepted, 40000 stay at the front, in
    // order.
    s.out.erase(0, static_cast<size_t>(w));
  }
  return true;
}

bool Proxy::_pump(Pair* p, Side& from, Side& to, bool fromClient) {
  unsigned char buf[65536];
  ssize_t n = recv(from.fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    // Saved first, because _flush and setsockopt below may change errno before the message is
    // made.
    int err = errno;
    // A reset is passed on as a reset (after what was still to go), so the other side
    // sees the same end it would see without the proxy.
    if (err == ECONNRESET) {
      // Flushing has to come before the linger setting takes effect: with a linger time of 0, the
      // close in ~Pair drops unsent data and sends a reset instead of a normal end.
      _flush(to);
      linger lg{1, 0};
      setsockopt(to.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    const char* who = fromClient ? "the client" : "the server";
    // _close destroys p and with it from and to, so nothing may touch them afterwards; false tells
    // run so.
    _close(p, err == ECONNRESET ? std::string("by a reset from ") + who
                                : std::string("after a read error from ") + who + ": " + strerror(err));
    return false;
  }
  if (n == 0) {
    // The end is only noted here. run passes it on after the bytes read earlier have been written,
    // and the opposite direction stays open meanwhile.
    from.eof = true;
    if (!p->firstEnd) p->firstEnd = fromClient ? "by the client" : "by the server";
    return true;
  }
  // Queued as received, before the tap sees the bytes, so a stream the tap cannot decode is still
  // relayed unchanged.
  to.out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  FILE* save = fromClient ? p->saveC : p->saveS;
  // Flushed after each chunk, so the file holds the traffic so far even if the process is killed.
  if (save) fwrite(buf, 1, static_cast<size_t>(n), save), fflush(save);
  (fromClient ? p->c2s : p->s2c)->feed(buf, static_cast<size_t>(n));
  return true;
}

void Proxy::_close(Pair* p, const std::string& reason) {
  wire::Where w = _where(p, "--");
  std::string counts = "c->s " + std::to_string(p->c2s->rawBytes()) + " bytes, s->c " +
                       std::to_string(p->s2c->rawBytes()) + " bytes";
  std::string unfinished;
  // A tap that failed has already printed an error line, so what it holds is not called an
  // unfinished message.
  if (p->c2s->pending() && !p->c2s->failed())
    unfinished += ", " + std::to_string(p->c2s->pending()) + " bytes of an unfinished message c->s";
  if (p->s2c->pending() && !p->s2c->failed())
    unfinished += ", " + std::to_string(p->s2c->pending()) + " bytes of an unfinished message s->c";
  std::string unflushed;
  for (const wire::Tap* t : {p->c2s.get(), p->s2c.get()}) {
    if (!t->endsUnflushed()) continue;
    const char* dir = t == p->c2s.get() ? "c->s" : "s->c";
    unfinished += std::string(", ") + dir + " ends without a sync flush (00 00 ff ff): its last bytes may not decode yet";
    unflushed += std::string(unflushed.empty() ? "" : ",") + "\"" + dir + "\"";
  }
  m_out.line(w, "closed", reason + " (" + counts + unfinished + ")",
             "\"reason\":" + wire::Printer::jsonString(reason) + ",\"c2s_bytes\":" +
                 std::to_string(p->c2s->rawBytes()) + ",\"s2c_bytes\":" + std::to_string(p->s2c->rawBytes()) +
                 (unflushed.empty() ? "" : ",\"unflushed\":[" + unflushed + "]"));
  // Erasing must be the last step: it destroys the Pair, its taps and its sockets, and p dangles
  // from here on. For the same reason, the reason passed in must not refer to memory inside the
  // Pair.
  for (auto it = m_pairs.begin(); it != m_pairs.end(); ++it)
    if (it->get() == p) {
      m_pairs.erase(it);
      break;
    }
}

int Proxy::run() {
  if (!_listen()) return 1;
  std::vector<pollfd> fds;
  // Runs parallel to fds: who[i] tells whose socket fds[i] is. Entry 0 is the listening socket and
  // has no pair.
  std::vector<std::pair<Pair*, bool>> who;  // pair, client side?
  while (!g_stop) {
    fds.clear();
    who.clear();
    fds.push_back(pollfd{m_listen, POLLIN, 0});
    who.emplace_back(nullptr, false);
    for (auto& up : m_pairs) {
      Pair* p = up.get();
      for (int c = 0; c < 2; ++c) {
        Side& s = c ? p->client : p->server;
        Side& other = c ? p->server : p->client;
        short ev = 0;
        // Back pressure: reading pauses while the other side has 1048576 bytes or more waiting.
        // One read adds at most 65536, so a buffer peaks at 1048575 + 65536 = 1114111 bytes.
        if (!s.eof && other.out.size() < kHighWater) ev |= POLLIN;
        // Asked for only when there is something to write; an idle socket is nearly always
        // writable, and poll would return at once in each round.
        if (!s.out.empty()) ev |= POLLOUT;
        fds.push_back(pollfd{s.fd, ev, 0});
        who.emplace_back(p, c != 0);
      }
    }
    // A signal normally interrupts poll, but one that lands between the g_stop test and this call
    // does not; the 500 ms limit bounds how long it goes unnoticed.
    int n = poll(fds.data(), fds.size(), 500);
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "game-wire: poll failed: %s\n", strerror(errno));
      return 1;
    }
    // New pairs are only appended to m_pairs and have no entry in fds, so they are first polled in
    // the next round.
    if (fds[0].revents & POLLIN) _accept();
    std::vector<Pair*> touched;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Pair* p = who[i].first;
      bool isClient = who[i].second;
      bool alive = false;
      // An earlier entry may have closed this pair, for example when both of its sockets were
      // ready. The pointer is therefore only compared, never followed, until it is found in
      // m_pairs. No pair is added during this loop, so a match is the same Pair.
      for (auto& up : m_pairs) alive = alive || up.get() == p;
      if (!alive) continue;
      Side& s = isClient ? p->client : p->server;
      Side& other = isClient ? p->server : p->client;
      // Hang-ups and errors are read too: recv delivers remaining bytes first, and then the end or
      // the error code. After eof the side is not read again.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !s.eof) {
        if (!_pump(p, s, other, isClient)) continue;
      }
      if (!_flush(s)) {
        _close(p, std::string("after a write error to the ") + (isClient ? "client: " : "server: ") +
                      strerror(errno));
        continue;
      }
      touched.push_back(p);
    }
    // Pass data on, then ends of stream once everything before them is through.
    for (Pair* p : touched) {
      bool alive = false;
      for (auto& up : m_pairs) alive = alive || up.get() == p;
      if (!alive) continue;
      bool ok = _flush(p->client) && _flush(p->server);
      if (!ok) {
        _close(p, std::string("after a write error: ") + strerror(errno));
        continue;
      }
      // The write half is shut only when out is empty, since whatever is still queued must reach
      // the server before the end of the stream does. The server may go on sending to the client.
      if (p->client.eof && p->server.out.empty() && !p->server.shutOut) {
        shutdown(p->server.fd, SHUT_WR);
        p->server.shutOut = true;
      }
      if (p->server.eof && p->client.out.empty() && !p->client.shutOut) {
        shutdown(p->client.fd, SHUT_WR);
        p->client.shutOut = true;
      }
      // Both ends have been passed on, so nothing more can flow in either direction.
      if (p->client.shutOut && p->server.shutOut) _close(p, p->firstEnd ? p->firstEnd : "by both");
    }
  }
  fprintf(stderr, "game-wire: stopping, closing %zu connection(s)\n", m_pairs.size());
  while (!m_pairs.empty()) _close(m_pairs.front().get(), "by game-wire stopping");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int r = parseArgs(argc, argv, opt);
  if (r == 1) return 0;
  if (r == 2) return 2;
  tools::showDiagnostics(false);
  if (!opt.decode.empty()) return decodeFile(opt);
  // Reached only in proxy mode, so while a file is being decoded SIGINT and SIGTERM keep their
  // default action and end the process.
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // send already uses MSG_NOSIGNAL; this covers the output, so a closed pipe on stdout does not
  // kill the proxy.
  signal(SIGPIPE, SIG_IGN);
  if (!opt.save.empty()) {
    // Said now, not at the first connection.
    std::string why;
    struct stat st;
    // An existing path is accepted here and examined by the tests that follow, which tell a plain
    // file or an unwritable directory apart. mkdir creates only the last component of the path.
    if (mkdir(opt.save.c_str(), 0755) != 0 && errno != EEXIST)
      why = strerror(errno);
    else if (stat(opt.save.c_str(), &st) != 0)
      why = strerror(errno);
    else if (!S_ISDIR(st.st_mode))
      why = "not a directory";
    else if (access(opt.save.c_str(), W_OK | X_OK) != 0)
      why = strerror(errno);
    if (!why.empty()) {
      fprintf(stderr, "game-wire: cannot save into %s: %s\n", opt.save.c_str(), why.c_str());
      return 1;
    }
  }
  Proxy proxy(opt);
  return proxy.run();
}
