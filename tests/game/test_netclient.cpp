// Client connection against a raw socket server that the test drives byte by byte:
// connect failures, the handshake (split, damaged, foreign), what arrives with it,
// stream errors, the builder's hand-over and the delegate rules.
#include <gtest/gtest.h>

#include "base/Buffer.h"
#include "codec_cook.h"
#include "net/ClientDecoder.h"
#include "net/ClientSession.h"
#include "platform/syslog.h"
#include "test_netclient_util.h"

using namespace nettest;

namespace {

// Wire bytes of a message, through the codec facade (no transforms).
std::string wire(const codec::SmartData& m) {
  codec::CodecCook cook;
  EXPECT_TRUE(cook.Init());
  service::CBuffer out;
  EXPECT_GE(cook.Encode(m, &out), 0);
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
}

// A client connected to a raw server whose handshake packet has not been sent yet.
struct RawFixture : public ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(client.SetDelegate(&rec));
    ASSERT_EQ(client.Connect("127.0.0.1", server.port(), -1, 1), 1);
    ASSERT_TRUE(server.accept());
    clientPacket = server.read(81);
    ASSERT_EQ(clientPacket.size(), 81u);
  }
  // Sends the server's packet (and anything after it, in the same send) and
  // drives the client until it is ready.
  void becomeReady(const std::string& after = std::string()) {
    server.send(serverPacket() + after);
    ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
    ASSERT_EQ(rec.codes[0], 0);
    ASSERT_EQ(client.GetState(), NetClient::STATE_READY);
  }
  RawServer server;
  Recorder rec;
  NetClient client;
  std::string clientPacket;
};

}  // namespace

TEST(NetClientBasics, DelegateIsSetOnce) {
  NetClient c;
  Recorder a, b;
  EXPECT_FALSE(c.SetDelegate(nullptr));
  EXPECT_TRUE(c.SetDelegate(&a));
  EXPECT_FALSE(c.SetDelegate(&b));
  EXPECT_EQ(c.GetDelegate(), &a);
}

TEST(NetClientBasics, FreshClientIsIdleAndCloseChangesNothing) {
  NetClient c;
  EXPECT_EQ(c.GetState(), NetClient::STATE_IDLE);
  c.close();
  EXPECT_EQ(c.GetState(), NetClient::STATE_IDLE);
  EXPECT_EQ(c.GetSession(), nullptr);
  EXPECT_EQ(c.GetDispatcher(), nullptr);
  EXPECT_EQ(c.process(), 0);
  EXPECT_TRUE(c.start());
  c.processMsg();
  c.ticktok();  // no codec: nothing
  EXPECT_EQ(c.Send(codec::SmartData(codec::SDList{}), 1), -1);
}

// Refused, unresolvable and missing hosts and ports out of range all end the same way,
// without an exception, and a second line says why.
TEST(NetClientBasics, ConnectFailuresReturnZeroAndLog) {
  struct Case {
    std::string host;
    int port;
    std::string why;
  } cases[] = {
      {"127.0.0.1", deadPort(), "connection refused (nothing listens on that port)"},
      {"no-such-host.invalid", 80, "cannot resolve host 'no-such-host.invalid'"},
      {"", 80, "cannot resolve host ''"},
      {"127.0.0.1", 0, "port 0 is outside 1-65535"},
      {"127.0.0.1", 70000, "port 70000 is outside 1-65535"},
      {"127.0.0.1", -5, "port -5 is outside 1-65535"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    NetClient c;
    Recorder rec;
    c.SetDelegate(&rec);
    platform::LogCapture cap;
    int r = -1;
    EXPECT_NO_THROW(r = c.Connect(k.host.c_str(), k.port, -1, 1));
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(cap.contains("begin_connect " + k.host + ":" + std::to_string(k.port), "engine"));
    EXPECT_TRUE(cap.contains("tcp connect false", "engine"));
    EXPECT_TRUE(cap.contains("connect to " + k.host + ":" + std::to_string(k.port) + " failed: " + k.why,
                             "engine"))
        << ::testing::PrintToString(cap.texts("engine"));
    EXPECT_EQ(c.GetState(), NetClient::STATE_IDLE);
    EXPECT_LT(c.GetSocket(), 0);
    pumpFor(c, &rec, 20);
    EXPECT_TRUE(rec.codes.empty());
  }
  NetClient c;
  EXPECT_NO_THROW(EXPECT_EQ(c.Connect(nullptr, 80, -1, 1), 0));
}

TEST_F(RawFixture, ClientPacketFollowsTheLayout) {
  EXPECT_EQ(get32(clientPacket, 0), protocol::kHandshakeConst);
  EXPECT_EQ(clientPacket[4], 1);
  EXPECT_EQ(clientPacket[5], 0);
  EXPECT_EQ(clientPacket[6], 0);
  EXPECT_EQ(clientPacket[7], 0);
  uint32_t nonce =
      static_cast<unsigned char>(clientPacket[9]) | (static_cast<unsigned char>(clientPacket[10]) << 8);
  EXPECT_EQ(get32(clientPacket, 77), nonce ^ protocol::kHandshakeConst);
  EXPECT_EQ(static_cast<unsigned char>(clientPacket[75]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(clientPacket[76]), 0xFF);
  EXPECT_EQ(client.GetSession()->GetHSStatus(), ClientSession::HS_SENT);
}

TEST_F(RawFixture, NothingCanBeSentUntilTheServerPacketArrives) {
  EXPECT_EQ(client.GetState(), NetClient::STATE_SHAKING);
  EXPECT_EQ(client.Send(codec::SmartData(codec::SDList{1}), 1), -1);
  pumpFor(client, &rec, 30);
  EXPECT_EQ(client.GetState(), NetClient::STATE_SHAKING);
  EXPECT_TRUE(rec.codes.empty());
  becomeReady();
  EXPECT_EQ(rec.codes, std::vector<int>{0});
  // The client's message reaches the raw server as plain wire bytes.
  codec::SmartData m(codec::SDList{codec::SmartData(5), codec::SmartData("x")});
  EXPECT_GE(client.Send(m, 1), 0);
  EXPECT_EQ(server.read(wire(m).size()), wire(m));
}

TEST_F(RawFixture, HandshakeInTwoPiecesCompletesOnTheSecond) {
  platform::LogCapture cap;
  std::string p = serverPacket();
  server.send(p.substr(0, 40));
  // The first piece has been read once the session says it waits for more.
  ASSERT_TRUE(pump(client, &rec, [&] { return cap.contains("Hand-shake packet received.  ret:0\tid:0"); }));
  pumpFor(client, &rec, 20);
  EXPECT_EQ(client.GetState(), NetClient::STATE_SHAKING);
  EXPECT_TRUE(rec.codes.empty());
  server.send(p.substr(40));
  ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
  EXPECT_EQ(rec.codes, std::vector<int>{0});
  EXPECT_TRUE(cap.contains("Hand-shake packet received.  ret:81\tid:0"));
  EXPECT_EQ(client.GetSession()->GetHSStatus(), ClientSession::HS_DONE);
  EXPECT_TRUE(client.GetSession()->get_status() & ClientSession::SESSION_SHAKEN);
}

// Failure rows of the handshake: a failed check, and a consistent packet of another protocol.
TEST_F(RawFixture, DamagedServerPacketFailsTheConnection) {
  platform::LogCapture cap;
  server.send(serverPacket(0, 0, protocol::kHandshakeConst, /*breakCheck=*/true));
  ASSERT_TRUE(pump(client, &rec, [&] { return client.GetState() != NetClient::STATE_SHAKING; }));
  EXPECT_TRUE(cap.contains("Error occurs in hand-shake", "engine"));
  EXPECT_TRUE(cap.contains("Hand-shake packet received.  ret:-1\tid:0"));
  EXPECT_EQ(client.GetSession()->GetHSStatus(), ClientSession::HS_FAILED);
  // -1 was seen inside the read; the next step parks the client.
  client.process();
  EXPECT_EQ(client.GetState(), NetClient::STATE_IDLE);
  EXPECT_TRUE(rec.codes.empty());
}

TEST_F(RawFixture, ForeignConstantLeavesTheClientShakingWithSessionClosed) {
  server.send(serverPacket(0, 0, 0x12345678u));
  ASSERT_TRUE(
      pump(client, &rec, [&] { return client.GetSession()->GetHSStatus() != ClientSession::HS_SENT; }));
  EXPECT_EQ(client.GetSession()->GetHSStatus(), ClientSession::HS_FAILED);
  EXPECT_FALSE(client.GetSession()->get_status() & service::network::SESSION_OPEN);
  EXPECT_EQ(client.GetState(), NetClient::STATE_SHAKING);
  pumpFor(client, &rec, 30);
  EXPECT_TRUE(rec.codes.empty());
  // Whatever the socket does next is reported as an error of the closed session.
  server.closeClient();
  ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
  EXPECT_EQ(rec.codes, std::vector<int>{8});
  EXPECT_EQ(client.GetState(), NetClient::STATE_FAILED);
}

// Bytes behind the server's packet in the same read are parsed in that read.
TEST_F(RawFixture, GreetingWithTheHandshakeIsDeliveredAtOnce) {
  codec::SmartData hello(codec::SDMap{{codec::MapKey("type"), codec::SmartData("greet")}});
  server.send(serverPacket() + wire(hello));
  ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
  ASSERT_EQ(rec.trail.size(), 2u);
  EXPECT_EQ(rec.trail[0], "event 0 @" + std::to_string(rec.step));
  EXPECT_EQ(rec.trail[1], "msg @" + std::to_string(rec.step));
  EXPECT_EQ(rec.msgs[0], hello);
}

TEST_F(RawFixture, TwoMessagesInOneReadArriveInOrder) {
  becomeReady();
  // Written out by hand: an empty list, and the list [7].
  std::string two = std::string("\x04\x00\x00\x00\x00\x00\x00", 7) +
                    std::string("\x04\x05\x00\x00\x00\x01\x00\x01\x07\x00\x00\x00", 12);
  server.send(two);
  pollfd p{client.GetSocket(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);  // one send: the bytes arrive together
  const int before = rec.step;
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.msgs.size() >= 2; }));
  EXPECT_EQ(rec.step, before + 1);
  EXPECT_EQ(rec.msgs[0], codec::SmartData(codec::SDList{}));
  EXPECT_EQ(rec.msgs[1], codec::SmartData(codec::SDList{codec::SmartData(7)}));
  EXPECT_EQ(rec.trail.back(), "msg @" + std::to_string(rec.step));
}

// A message cut anywhere completes when its last byte arrives.
TEST_F(RawFixture, MessageCutIntoPiecesArrivesWhole) {
  becomeReady();
  codec::SmartData m = richMessage(3);
  std::string w = wire(m);
  for (size_t i = 0; i < w.size(); i += 9) {
    server.send(w.substr(i, 9));
    pumpFor(client, &rec, 3);
    if (i + 9 < w.size()) {
      EXPECT_TRUE(rec.msgs.empty()) << i;
    }
  }
  ASSERT_TRUE(pump(client, &rec, [&] { return !rec.msgs.empty(); }));
  EXPECT_EQ(rec.msgs[0], m);
}

TEST_F(RawFixture, MalformedItemFailsTheConnectionQuietly) {
  platform::LogCapture cap;
  becomeReady();
  server.send(std::string("\x01\x05\x00\x00\x00", 5));  // an int at top level
  ASSERT_TRUE(pump(client, &rec, [&] { return client.GetState() != NetClient::STATE_READY; }));
  EXPECT_EQ(client.GetState(), NetClient::STATE_FAILED);
  EXPECT_TRUE(cap.contains("!!Error occurs in codec!!", "engine"));
  client.process();
  EXPECT_EQ(client.GetState(), NetClient::STATE_IDLE);
  EXPECT_EQ(rec.codes, std::vector<int>{0});
}

// Compression announced, then bytes that are no deflate stream: the stream is dead.
TEST_F(RawFixture, UndecodableStreamFailsTheConnection) {
  platform::LogCapture cap;
  server.send(serverPacket(255, 0));
  ASSERT_TRUE(pump(client, &rec, [&] { return !rec.codes.empty(); }));
  server.send(std::string(64, '\x5A'));
  ASSERT_TRUE(pump(client, &rec, [&] { return client.GetState() != NetClient::STATE_READY; }));
  EXPECT_EQ(client.GetState(), NetClient::STATE_FAILED);
  EXPECT_TRUE(cap.contains("!!Error occurs in codec!!", "engine"));
  EXPECT_TRUE(client.GetSession()->IsBroken());
  EXPECT_EQ(rec.codes, std::vector<int>{0});
}

TEST_F(RawFixture, ServerCloseGivesOneEventThenIdle) {
  becomeReady();
  server.closeClient();
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.codes.size() >= 2; }));
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  EXPECT_EQ(client.GetState(), NetClient::STATE_FAILED);
  client.process();
  EXPECT_EQ(client.GetState(), NetClient::STATE_IDLE);
  pumpFor(client, &rec, 30);
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  // The objects stay until close().
  EXPECT_NE(client.GetSession(), nullptr);
  client.close();
  EXPECT_EQ(client.GetSession(), nullptr);
  EXPECT_EQ(client.GetDispatcher(), nullptr);
}

// A reset looks like an end of stream to the session: the waiting-bytes query before
// the read finds nothing, so the dispatcher reports 4, once.
TEST_F(RawFixture, ServerResetGivesOneEvent) {
  becomeReady();
  server.resetClient();
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.codes.size() >= 2; }));
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  EXPECT_EQ(client.GetState(), NetClient::STATE_FAILED);
  pumpFor(client, &rec, 30);
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  EXPECT_EQ(client.GetState(), NetClient::STATE_IDLE);
  EXPECT_EQ(client.Send(codec::SmartData(codec::SDList{}), 1), -1);
}

TEST_F(RawFixture, SendKindsOtherThanOneSendNothing) {
  becomeReady();
  codec::SmartData a(codec::SDList{codec::SmartData(1)});
  codec::SmartData b(codec::SDList{codec::SmartData(2)});
  EXPECT_EQ(client.Send(a, 2), -1);
  EXPECT_EQ(client.Send(a, 0), 0);
  EXPECT_EQ(client.Send(a, 7), 0);
  EXPECT_EQ(client.Send(codec::SmartData(5), 1), -1);  // not a list or map
  EXPECT_GE(client.Send(b, 1), 0);
  EXPECT_EQ(server.read(wire(b).size()), wire(b));
  EXPECT_EQ(server.read(1, 50), "");
}

TEST_F(RawFixture, MessageWithoutDelegateIsDroppedWithALogLine) {
  // A second client without delegate, on a second raw server.
  RawServer other;
  NetClient bare;
  platform::LogCapture cap;
  ASSERT_EQ(bare.Connect("127.0.0.1", other.port(), -1, 1), 1);
  ASSERT_TRUE(other.accept());
  ASSERT_EQ(other.read(81).size(), 81u);
  other.send(serverPacket() + wire(codec::SmartData(codec::SDList{})));
  ASSERT_TRUE(pump(bare, nullptr, [&] {
    return cap.contains(" @@@@@@@ Message received,but no NetClientDelegate found.", "engine");
  }));
  EXPECT_EQ(bare.GetState(), NetClient::STATE_READY);
}

TEST(ClientDecoderTest, WithoutClientNothingHappens) {
  ClientDecoder d(nullptr);
  platform::LogCapture cap;
  d.beginWithList();
  d.addIntToList(1);
  EXPECT_EQ(d.endList(), 0);
  EXPECT_TRUE(cap.texts("engine").empty());
}

// Connect while the socket is still open fails and leaves the client able to connect again.
TEST_F(RawFixture, ConnectOnOpenSocketFailsAndTheNextConnectWorks) {
  becomeReady();
  platform::LogCapture cap;
  EXPECT_EQ(client.Connect("127.0.0.1", server.port(), -1, 1), 0);
  EXPECT_TRUE(cap.contains("tcp connect false", "engine"));
  EXPECT_EQ(client.GetState(), NetClient::STATE_READY);
  pumpFor(client, &rec, 20);  // no crash on the dead registration
  // A connection that gets the same descriptor number must not be closed by the old session.
  RawServer second;
  ASSERT_EQ(client.Connect("127.0.0.1", second.port(), -1, 1), 1);
  ASSERT_TRUE(second.accept());
  ASSERT_EQ(second.read(81).size(), 81u);
  second.send(serverPacket());
  ASSERT_TRUE(pump(client, &rec, [&] { return rec.codes.size() >= 2; }));
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 0}));
  codec::SmartData m(codec::SDList{codec::SmartData(9)});
  EXPECT_GE(client.Send(m, 1), 0);
  EXPECT_EQ(second.read(wire(m).size()), wire(m));
}
