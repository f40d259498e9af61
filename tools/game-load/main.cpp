// game-load: opens N client connections (the game's own NetClient) to a game
// server that echoes, spread over T threads, sends M messages on each, checks that
// every echo equals what was sent and comes back in order, and reports the rate
// and round trips.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "NetClient.h"
#include "SmartData.h"
#include "base/Buffer.h"
#include "codecs/tiny_codec.h"
#include "common/cli.h"
#include "platform/syslog.h"

namespace {

// Measures an echo server by keeping a window of unanswered messages open on many connections at
// once. main() deals the connections out to workers, and each worker's thread connects its own and
// then runs drive(), a poll loop that calls step() to process traffic and send() to refill the
// window. Echoes come back through OnMsgIn(), which compares them with the oldest message in
// flight and records the round trip in the worker's own list. Counters and latencies are merged
// only after the threads have joined, so they need no locks.
const char kUsage[] =
    "usage: game-load --port N [options]\n"
    "\n"
    "Opens N connections to a game server that echoes (game-server), sends M messages\n"
    "on each and checks that every echo equals what was sent, in order.\n"
    "\n"
    "options:\n"
    "  --host ADDR      server address (default 127.0.0.1)\n"
    "  --port N         server port (required)\n"
    "  --clients N      connections, 1 to 1000 (default 1)\n"
    "  --messages M     messages per connection (default 1000)\n"
    "  --size BYTES     packed size of each message, 37 or more (default 200): a map of\n"
    "                   the connection number, the sequence number and a byte string\n"
    "  --window W       messages in flight per connection (default 1: ping-pong)\n"
    "  --threads N      threads the connections are spread over, each polling its\n"
    "                   own (default 1)\n"
    "  --timeout S      give up after S seconds (default 60)\n"
    "  --verbose        also print the libraries' diagnostic lines\n"
    "  -h, --help       this text\n"
    "\n"
    "output, one line on stdout:\n"
    "  game-load: clients=N messages=M size=B sent=X echoed=Y lost=L changed=C failed=F\n"
    "             other=O seconds=T rate=R msg/s p50=A us p99=B us\n"
    "  (lost: never echoed; changed: echoed different or out of order; failed: connections\n"
    "  that could not connect or broke; other: messages that are no echo of one of ours,\n"
    "  such as a greeting, which fail nothing)\n"
    "\n"
    "exit codes: 0 every echo came back equal and in order, 1 anything lost, changed or\n"
    "failed, 2 bad command line.\n";

// Packed size of a message with an empty payload: map header 7, three int keys of 5,
// two int values of 5 and a string header of 5.
const long kMessageOverhead = 37;

typedef std::chrono::steady_clock Clock;

struct Options {
  std::string host = "127.0.0.1";
  long port = -1;
  long clients = 1;
  long messages = 1000;
  long size = 200;
  long window = 1;
  long timeout = 60;
  long threads = 1;
  bool verbose = false;
};

// Returns 0 to go on, 1 when the help was printed and 2 for a bad command line; main() turns the 1
// into exit code 0. A port still at -1 after the loop means the option was not given.
int parseArgs(int argc, char** argv, Options& o) {
  tools::ArgReader args("game-load", argc, argv);
  while (args.next()) {
    const std::string& a = args.option();
    if (a == "-h" || a == "--help") {
      fputs(kUsage, stdout);
      return 1;
    } else if (a == "--host") {
      if (!args.text("an address", o.host)) return 2;
    } else if (a == "--port") {
      if (!args.number(1, 65535, o.port)) return 2;
    } else if (a == "--clients") {
      if (!args.number(1, 1000, o.clients)) return 2;
    } else if (a == "--messages") {
      if (!args.number(1, 100000000, o.messages)) return 2;
    } else if (a == "--size") {
      if (!args.number(kMessageOverhead, 1 << 20, o.size)) return 2;
    } else if (a == "--window") {
      if (!args.number(1, 10000, o.window)) return 2;
    } else if (a == "--threads") {
      if (!args.number(1, 256, o.threads)) return 2;
    } else if (a == "--timeout") {
      if (!args.number(1, 86400, o.timeout)) return 2;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      args.unknown(kUsage);
      return 2;
    }
  }
  if (o.port < 0) {
    fprintf(stderr, "game-load: --port is required\n\n%s", kUsage);
    return 2;
  }
  return 0;
}

// Why the calling thread's last connect failed, as the client logged it.
thread_local std::string t_connectFailure;

void noteConnectFailure(const platform::LogLine& l) {
  static const char kMark[] = " failed: ";
  // The line must start with the 11 characters of "connect to ". What follows the mark is kept, so
  // "connect to X failed: refused" leaves "refused"; sizeof counts the terminating zero, hence the
  // minus one.
  if (l.text.compare(0, 11, "connect to ") != 0) return;
  size_t at = l.text.find(kMark);
  if (at != std::string::npos) t_connectFailure = l.text.substr(at + sizeof kMark - 1);
}

std::string lastConnectFailure() {
  std::string why;
  // Swapping empties the stored reason, so a later failure that logs nothing is not reported with
  // this one's text.
  why.swap(t_connectFailure);
  return why;
}

// One connection: sends its messages in order and checks the echoes against them.
class LoadClient : public NetClientDelegate {
 public:
  // The options and the latency list are borrowed and must outlive the client. The client
  // registers its own address as the delegate, so it has to stay where it was built; the workers
  // hold it by pointer for that reason.
  LoadClient(int index, const Options& o, std::vector<uint32_t>* latencies)
      : m_nIndex(index), m_opt(o), m_pLatencies(latencies) {
    m_client.SetDelegate(this);
  }

  // Code 0 announces that the connection is ready, and send() does nothing before that. Any other
  // code marks it failed, and only the first failure is printed.
  void OnConnError(int code) override {
    if (code == 0) {
      m_bReady = true;
    } else if (!m_bFailed) {
      m_bFailed = true;
      // The client's event flags: 4 the other side closed, 8 a socket error.
      const char* what = code == 4 ? "closed by the server" : code == 8 ? "a socket error" : "an event";
      fprintf(stderr, "game-load: connection %d lost: %s (%d)\n", m_nIndex, what, code);
    }
  }

  void OnMsgIn(const codec::SmartData& message) override {
    // A server may say things of its own (a greeting): they take no echo's place.
    if (!_isOurs(message)) {
      ++m_nOther;
      return;
    }
    if (m_inflight.empty()) {
      // A surplus echo still counts as an answer in done(), so it can bring the connection's end
      // forward, but it makes the run fail.
      ++m_nChanged;  // nothing was waiting for it
      return;
    }
    // Echoes are matched by position alone. If the server swaps messages 5 and 6, both compare
    // unequal and both count as changed. The reference points into the queue, so the entry is
    // popped only after its send time has been read.
    const Pending& p = m_inflight.front();
    if (message == p.message)
      ++m_nEchoed;
    else
      ++m_nChanged;
    auto us = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - p.sent).count();
    // Despite its name, the value is in nanoseconds. It is capped to fit 32 bits, so a round trip
    // above about 4.29 s is recorded as 4.29 s.
    m_pLatencies->push_back(static_cast<uint32_t>(std::min<long long>(us, 0xFFFFFFFFLL)));
    m_inflight.pop_front();
  }

  bool connect() {
    // The handshake's nonce comes from lrand48(), whose state every thread shares.
    static std::mutex connectLock;
    int ok;
    {
      // The lock is held for the whole Connect call, so connections are opened one at a time
      // across all threads.
      std::lock_guard<std::mutex> lock(connectLock);
      ok = m_client.Connect(m_opt.host.c_str(), static_cast<int>(m_opt.port), -1, 1);
    }
    if (ok == 0) {
      m_bFailed = true;
      std::string why = lastConnectFailure();
      fprintf(stderr, "game-load: connection %d could not connect%s%s\n", m_nIndex, why.empty() ? "" : ": ",
              why.c_str());
      return false;
    }
    return true;
  }

  // Tops the window up.
  void send() {
    while (m_bReady && !m_bFailed && m_nSent < m_opt.messages &&
           static_cast<long>(m_inflight.size()) < m_opt.window) {
      codec::SmartData msg = _make(m_nSent);
      // The clock is read before Send, so the round trip includes the time spent encoding and
      // queueing. The copy kept here is what the echo is compared with.
      Pending p{msg, Clock::now()};
      if (m_client.Send(msg, 1) < 0) {
        m_bFailed = true;
        fprintf(stderr, "game-load: connection %d refused a message\n", m_nIndex);
        return;
      }
      m_inflight.push_back(p);
      ++m_nSent;
    }
  }

  void step() {
    m_client.process();
    // Failures the client notes itself (handshake, codec) park it without an event.
    if (!m_bFailed && m_client.GetState() <= 0) {
      m_bFailed = true;
      fprintf(stderr, "game-load: connection %d failed: %s\n", m_nIndex,
              m_bReady ? "the server's stream could not be read (or a message of ours not written)"
                       : "the server's handshake packet was refused");
    }
  }

  // Changed echoes count as answers as well, otherwise a connection with one damaged echo would
  // wait for the deadline.
  bool done() const { return m_bFailed || m_nEchoed + m_nChanged >= m_opt.messages; }
  bool active() const { return !done(); }
  int fd() const { return m_client.GetSocket(); }
  bool wantsWrite() const {
    ClientSession* s = m_client.GetSession();
    // Asking for writability with nothing queued would make poll() return at once each time and
    // spin the thread.
    return s != nullptr && s->getOutBuffer()->GetLength() > 0;
  }
  void close() { m_client.close(); }

  long sent() const { return m_nSent; }
  long echoed() const { return m_nEchoed; }
  long changed() const { return m_nChanged; }
  long other() const { return m_nOther; }
  bool failed() const { return m_bFailed; }

 private:
  struct Pending {
    codec::SmartData message;
    Clock::time_point sent;
  };

  // The shape _make gives: a map whose key 1 is this connection's number and key 2 an int.
  bool _isOurs(const codec::SmartData& m) const {
    if (m.GetType() != codec::SmartData::SD_MAP) return false;
    const codec::SDMap& map = m.asMap();
    auto conn = map.find(codec::MapKey(1));
    auto seq = map.find(codec::MapKey(2));
    return map.size() == 3 && conn != map.end() && seq != map.end() &&
           conn->second.GetType() == codec::SmartData::SD_INT && conn->second.Int() == m_nIndex &&
           seq->second.GetType() == codec::SmartData::SD_INT;
  }

  codec::SmartData _make(long seq) const {
    // The payload fills what the overhead leaves: a size of 200 gives 163 bytes, and a size of 37
    // gives none.
    std::string payload(static_cast<size_t>(m_opt.size - kMessageOverhead), '\0');
    uint32_t x =
        static_cast<uint32_t>(seq * 2654435761u) ^ static_cast<uint32_t>(m_nIndex * 40503u) ^ 0x9E3779B9u;
    // The bytes depend only on the connection and sequence numbers through the seed above, so runs
    // are repeatable and messages differ from one another in content as well as in their keys.
    for (char& c : payload) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    codec::SDMap m;
    m[codec::MapKey(1)] = codec::SmartData(m_nIndex);
    m[codec::MapKey(2)] = codec::SmartData(static_cast<int>(seq));
    m[codec::MapKey(3)] = codec::SmartData(std::move(payload));
    return codec::SmartData(std::move(m));
  }

  NetClient m_client;
  int m_nIndex;
  const Options& m_opt;
  std::vector<uint32_t>* m_pLatencies;
  std::deque<Pending> m_inflight;
  long m_nSent = 0, m_nEchoed = 0, m_nChanged = 0, m_nOther = 0;
  bool m_bReady = false, m_bFailed = false;
};

double percentile(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  // Takes the nearest rank: with 1000 samples and q = 0.99, 0.99 * 999 + 0.5 is 989.51, so index
  // 989. nth_element puts that one value in place without a full sort, reordering the caller's
  // vector, and the division turns nanoseconds into microseconds.
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k] / 1000.0;
}

// One thread's share of the connections, polled together until all are done.
struct Worker {
  std::vector<std::unique_ptr<LoadClient>> clients;
  std::vector<uint32_t> latencies;
};

// Returns false when the deadline passed first.
bool drive(Worker& w, Clock::time_point deadline) {
  std::vector<pollfd> fds;
  std::vector<LoadClient*> polled;
  for (;;) {
    // Both lists are rebuilt each round because finished connections drop out and the need for
    // POLLOUT changes. They are filled together, so index i means the same connection in both.
    fds.clear();
    polled.clear();
    for (auto& c : w.clients) {
      if (!c->active()) continue;
      pollfd p;
      p.fd = c->fd();
      p.events = static_cast<short>(POLLIN | (c->wantsWrite() ? POLLOUT : 0));
      p.revents = 0;
      fds.push_back(p);
      polled.push_back(c.get());
    }
    if (fds.empty()) return true;
    if (Clock::now() >= deadline) return false;
    // The 10 ms limit lets the deadline be noticed even when no socket stirs.
    int n = poll(fds.data(), fds.size(), 10);
    if (n < 0 && errno != EINTR) {
      perror("game-load: poll");
      return true;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i].revents == 0) continue;
      polled[i]->step();
      // Sending follows step() because the echoes just taken in have freed places in the window.
      // The first messages leave here too, once step() has seen the connection become ready.
      polled[i]->send();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int r = parseArgs(argc, argv, opt);
  if (r == 1) return 0;
  if (r == 2) return 2;
  // Set up before any connection is tried, so that the reason for a failed connect can be caught.
  tools::showDiagnostics(opt.verbose, noteConnectFailure);

  // No more threads than connections, so each worker has at least one.
  const long nThreads = std::min(opt.threads, opt.clients);
  std::vector<Worker> workers(static_cast<size_t>(nThreads));
  for (Worker& w : workers)
    w.latencies.reserve(static_cast<size_t>(std::min(opt.clients * opt.messages, 50000000L) / nThreads + 1));
  for (long i = 0; i < opt.clients; ++i) {
    // Connections are dealt out in turn: 10 over 4 threads gives 3, 3, 2 and 2. The workers vector
    // is never resized after this, so the pointers to its latency lists stay valid.
    Worker& w = workers[static_cast<size_t>(i % nThreads)];
    w.clients.emplace_back(new LoadClient(static_cast<int>(i), opt, &w.latencies));
  }

  // The clock starts before the connections are opened, so connecting counts towards both the
  // timeout and the reported rate.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(opt.timeout);
  std::atomic<bool> timedOut{false};
  auto body = [&](Worker& w) {
    for (auto& c : w.clients) c->connect();
    if (!drive(w, deadline)) timedOut = true;
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < workers.size(); ++t) threads.emplace_back(body, std::ref(workers[t]));
  // The main thread serves the first worker itself, so T threads need only T - 1 new ones.
  body(workers[0]);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  long sent = 0, echoed = 0, changed = 0, failed = 0, other = 0;
  std::vector<uint32_t> latencies;
  for (Worker& w : workers) {
    for (auto& c : w.clients) {
      sent += c->sent();
      echoed += c->echoed();
      changed += c->changed();
      other += c->other();
      if (c->failed()) ++failed;
      c->close();
    }
    latencies.insert(latencies.end(), w.latencies.begin(), w.latencies.end());
    // Swapping with an empty vector releases the memory, which clear() would keep, before the next
    // worker's samples are copied.
    std::vector<uint32_t>().swap(w.latencies);
  }
  const long expected = opt.clients * opt.messages;
  // With 1000 expected, 990 echoed and 4 changed, 6 are lost. Surplus echoes count as changed and
  // could push the difference below zero, so it stops at 0.
  const long lost = expected - echoed - changed > 0 ? expected - echoed - changed : 0;
  if (timedOut) fprintf(stderr, "game-load: timed out after %ld s\n", opt.timeout);
  double rate = seconds > 0 ? static_cast<double>(echoed) / seconds : 0;
  double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
  printf(
      "game-load: clients=%ld messages=%ld size=%ld sent=%ld echoed=%ld lost=%ld changed=%ld failed=%ld "
      "other=%ld seconds=%.3f rate=%.0f msg/s p50=%.1f us p99=%.1f us\n",
      opt.clients, opt.messages, opt.size, sent, echoed, lost, changed, failed, other, seconds, rate, p50, p99);
  fflush(stdout);
  // A timeout needs no test of its own, since the connections it cut short leave messages lost or
  // the surplus that hides them counts as changed.
  return (lost == 0 && changed == 0 && failed == 0) ? 0 : 1;
}
