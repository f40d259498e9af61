// The client's per-step budget and read back-pressure against a raw server: what one
// process() hands on is bounded, the rest follows in later steps (also with nothing new
// on the socket), in order and before the connection's end; the socket is left unread
// while enough received input waits.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <thread>

#include "base/Buffer.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "net/ClientSession.h"
#include "platform/syslog.h"
#include "test_netclient_util.h"

using namespace nettest;

namespace {

// The list [n] on the wire.
std::string numbered(int n) {
  std::string s("\x04\x05\x00\x00\x00\x01\x00\x01", 8);
  s += std::string(4, '\0');
  put32(s, 8, static_cast<uint32_t>(n));
  return s;
}

int numberOf(const codec::SmartData& m) {
  return m.asList().at(0).asInt();
}

struct Budget : public ::testing::Test {
  // A client whose steps hand on at most `messages` messages, ready on a raw server.
  void connect(size_t messages, size_t receiveLimit = 0) {
    client.SetPollBudget(0, messages);
    client.SetReceiveLimit(receiveLimit);
    ASSERT_TRUE(client.SetDelegate(&rec));
    ASSERT_EQ(client.Connect("127.0.0.1", server.port(), -1, 1), 1);
    ASSERT_TRUE(server.accept());
    ASSERT_EQ(server.read(81).size(), 81u);
    server.send(serverPacket());
    ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
    ASSERT_EQ(rec.codes, std::vector<int>{0});
  }
  // Steps at which each message arrived.
  std::vector<int> steps() const {
    std::vector<int> out;
    for (const std::string& t : rec.trail)
      if (t.compare(0, 5, "msg @") == 0) out.push_back(std::stoi(t.substr(5)));
    return out;
  }
  void expectInOrder(int n) {
    ASSERT_EQ(rec.msgs.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(numberOf(rec.msgs[i]), i) << i;
  }
  RawServer server;
  Recorder rec;
  NetClient client;
};

}  // namespace

TEST(NetClientBudgetSettings, DefaultsAndSetters) {
  NetClient c;
  EXPECT_EQ(NetClient::kDefaultPollBytes, c.GetPollBytes());
  EXPECT_EQ(NetClient::kDefaultPollMessages, c.GetPollMessages());
  EXPECT_EQ(NetClient::kDefaultReceiveLimit, c.GetReceiveLimit());
  EXPECT_GE(NetClient::kDefaultPollBytes, codec::kDefaultMaxMessage);
  c.SetPollBudget(1000, 5);
  c.SetReceiveLimit(4096);
  EXPECT_EQ(1000u, c.GetPollBytes());
  EXPECT_EQ(5u, c.GetPollMessages());
  EXPECT_EQ(4096u, c.GetReceiveLimit());
  c.SetPollBudget(0, 0);
  c.SetReceiveLimit(0);
  EXPECT_EQ(NetClient::kDefaultPollMessages, c.GetPollMessages());
  EXPECT_EQ(NetClient::kDefaultReceiveLimit, c.GetReceiveLimit());
}

// Ten messages in one send, three a step: 3, 3, 3, 1 in consecutive steps although the
// socket has nothing new after the first.
TEST_F(Budget, MessagesBeyondTheBudgetFollowInTheNextSteps) {
  connect(3);
  std::string w;
  for (int i = 0; i < 10; ++i) w += numbered(i);
  server.send(w);
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.msgs.size() >= 10; }));
  expectInOrder(10);
  std::vector<int> at = steps();
  const int s = at[0];
  EXPECT_EQ((std::vector<int>{s, s, s, s + 1, s + 1, s + 1, s + 2, s + 2, s + 2, s + 3}), at);
  EXPECT_FALSE(client.HasBacklog());
}

// The default budget takes a game's burst in one step.
TEST_F(Budget, ANormalBurstArrivesInOneStep) {
  connect(0);
  std::string w;
  for (int i = 0; i < 500; ++i) w += numbered(i);
  server.send(w);
  pollfd p{client.GetSocket(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.msgs.size() >= 500; }));
  expectInOrder(500);
  EXPECT_EQ(steps().front(), steps().back());
}

// The server closes (or resets) right behind its messages: the end event comes after
// the last of them, once.
TEST_F(Budget, TheEndComesAfterEverythingReceivedBeforeIt) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    RawServer srv;
    Recorder r;
    NetClient c;
    c.SetPollBudget(0, 2);
    ASSERT_TRUE(c.SetDelegate(&r));
    ASSERT_EQ(c.Connect("127.0.0.1", srv.port(), -1, 1), 1);
    ASSERT_TRUE(srv.accept());
    ASSERT_EQ(srv.read(81).size(), 81u);
    srv.send(serverPacket());
    ASSERT_TRUE(pump(c, &r, [&] { return !r.codes.empty(); }));
    std::string w;
    for (int i = 0; i < 9; ++i) w += numbered(i);
    srv.send(w);
    pollfd p{c.GetSocket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    c.process();  // the messages are read before the end is there
    if (reset)
      srv.resetClient();
    else
      srv.closeClient();
    ASSERT_TRUE(pump(c, &r, [&] { return r.codes.size() >= 2; }));
    pumpFor(c, &r, 30);
    ASSERT_EQ(r.msgs.size(), 9u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(numberOf(r.msgs[i]), i);
    ASSERT_EQ(r.codes.size(), 2u);
    EXPECT_EQ(r.trail.back().compare(0, 6, "event "), 0) << r.trail.back();
    EXPECT_EQ(r.codes[1], 4);
  }
}

// A message over the largest-message bound behind messages that wait: they arrive, then 8.
TEST_F(Budget, ATooLargeMessageBehindTheBacklogFailsAfterIt) {
  platform::LogCapture cap;
  connect(2);
  std::string w;
  for (int i = 0; i < 5; ++i) w += numbered(i);
  w += std::string("\x05\xFF\xFF\xFF\x7F\x00\x00", 7);  // a map declaring 2 GiB
  server.send(w);
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.codes.size() >= 2; }));
  pumpFor(client, &rec, 30);
  expectInOrder(5);
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 8}));
  EXPECT_EQ(rec.trail.back().compare(0, 7, "event 8"), 0);
  EXPECT_TRUE(cap.contains(
      "message from the server larger than the limit of 4194304 bytes; connection failed", "engine"));
}

// One message a step and a 2 KiB receive limit against a server that sends 1 MiB: the
// client's receive buffer stays within the limit plus one read, the server is held back
// by TCP, and once the budget is lifted everything arrives, in order.
TEST_F(Budget, TheSocketIsNotReadWhileInputWaits) {
  connect(1, 2048);
  const int kCount = (1 << 20) / 12;
  std::atomic<bool> sent{false};
  std::atomic<long> accepted{0};
  std::string w;
  for (int i = 0; i < kCount; ++i) w += numbered(i);
  int sndbuf = 16384;  // a fixed send buffer: the kernel's autotuning would take megabytes
  ASSERT_EQ(0, setsockopt(server.clientFd(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf));
  std::thread writer([&] {
    size_t at = 0;
    while (at < w.size()) {
      ssize_t r =
          ::send(server.clientFd(), w.data() + at, std::min<size_t>(4096, w.size() - at), MSG_NOSIGNAL);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
      accepted = static_cast<long>(at);
    }
    sent = true;
  });
  ClientSession* s = client.GetSession();
  for (int i = 0; i < 300; ++i) {
    ++rec.step;
    client.process();
    const size_t decoded = dynamic_cast<codec::tiny::TinyCodec*>(client.GetCodec())->pending_recv();
    EXPECT_LE(s->getInBuffer()->GetLength() + decoded, 2048u + service::network::CTcpSession::READ_CHUNK);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(rec.msgs.size(), 290u);  // one a step, from the first that found bytes
  EXPECT_LE(rec.msgs.size(), 300u);
  int queued = 0;
  ioctl(client.GetSocket(), FIONREAD, &queued);
  EXPECT_GT(queued, 0);       // the kernel holds what the client does not read
  EXPECT_FALSE(sent.load());  // and the server cannot get rid of the rest
  EXPECT_LT(accepted.load(), static_cast<long>(w.size()) / 4) << accepted.load();
  dynamic_cast<codec::tiny::TinyCodec*>(client.GetCodec())->SetPollBudget(0, 0);
  ASSERT_TRUE(pump(
      client, &rec, [&] { return rec.msgs.size() >= static_cast<size_t>(kCount); }, 20000));
  writer.join();
  expectInOrder(kCount);
}
