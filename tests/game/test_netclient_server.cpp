// Client connection against the reference game server: all four transform
// configurations, large messages, the greeting, sync probes, a server that closes,
// and one client object used for several connections.
#include <gtest/gtest.h>

#include "base/Buffer.h"
#include "net/ClientSession.h"
#include "platform/syslog.h"
#include "test_netclient_util.h"

using namespace nettest;

namespace {

// Connects and pumps until the delegate hears of the connection, then requires code 0 and the
// ready state. Being void, it can use ASSERT macros, but a failure returns only from this helper:
// the calling test runs on.
void connectReady(NetClient& c, Recorder& rec, int port) {
  // The recorder may already hold codes from earlier connections, so the wait is for one more than
  // now, not for a non-empty list.
  size_t before = rec.codes.size();
  ASSERT_EQ(c.Connect("127.0.0.1", port, -1, 1), 1);
  EXPECT_EQ(c.GetState(), NetClient::STATE_SHAKING);
  ASSERT_TRUE(pump(c, &rec, [&] { return rec.codes.size() > before; }));
  ASSERT_EQ(rec.codes.back(), 0);
  ASSERT_EQ(c.GetState(), NetClient::STATE_READY);
}

// Sends the messages and waits for their echoes; they must come back equal, in order.
void echoRound(NetClient& c, Recorder& rec, const std::vector<codec::SmartData>& msgs) {
  // Echoes are compared from this offset, so several rounds can share one recorder.
  size_t before = rec.msgs.size();
  for (const auto& m : msgs) ASSERT_GE(c.Send(m, 1), 0);
  ASSERT_TRUE(pump(
      c, &rec, [&] { return rec.msgs.size() >= before + msgs.size(); }, 10000));
  // The pump stops at "at least" this many; the exact count catches a surplus message delivered by
  // the same step.
  ASSERT_EQ(rec.msgs.size(), before + msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(rec.msgs[before + i], msgs[i]) << i;
}

// With both false the list is empty and the server gets only its port argument.
std::vector<std::string> flags(bool compress, bool crypt) {
  std::vector<std::string> f;
  if (compress) f.push_back("--compress");
  if (crypt) f.push_back("--crypt");
  return f;
}

}  // namespace

// The tuple holds compress first, then crypt; the std::get calls in the test rely on that order.
class Transforms : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(Transforms, EchoesComeBackEqualAndInOrder) {
  bool compress = std::get<0>(GetParam()), crypt = std::get<1>(GetParam());
  GameServer server(flags(compress, crypt));
  // The port stays -1 when the child printed no "listening" line, so whatever it did print is
  // shown.
  ASSERT_GT(server.port(), 0) << server.firstLine();
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  connectReady(c, rec, server.port());
  // Must be read before close(), after which GetSession() returns null.
  const auto& hs = c.GetSession()->GetShake().GetPack();
  EXPECT_EQ(hs.hsCompress, compress ? 255 : 0);
  EXPECT_EQ(hs.hsCrypt, crypt ? 255 : 0);

  std::vector<codec::SmartData> msgs;
  for (int i = 0; i < 20; ++i) msgs.push_back(richMessage(i));
  msgs.push_back(codec::SmartData(codec::SDList{}));
  // Larger than the socket buffers and one read: partial writes and many reads.
  std::string big(150000, '\0');
  // i * 131 alone repeats every 256 bytes; the shifted term changes each block. Byte 0 is 0, while
  // byte 256 is 0 ^ 2 = 2, so misplaced blocks show up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 7));
  msgs.push_back(codec::SmartData(codec::SDMap{{codec::MapKey("blob"), codec::SmartData(big)}}));
  echoRound(c, rec, msgs);
  echoRound(c, rec, {richMessage(99)});  // the streams carry on after a big one
  EXPECT_EQ(rec.codes, std::vector<int>{0});
  // By now 20 rich messages, the empty list, the blob and the last rich one have gone each way:
  // the 23 in the server's log line.
  c.close();
  // The server must have seen the close before it is told to stop.
  EXPECT_TRUE(server.waitForLog("conn 1 closed (peer closed) in=23 out=23")) << server.log();
  // stop() gives -1 if the signal killed the process, so 0 means it exited by itself.
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(AllFour, Transforms, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(NetClientServer, GreetingArrivesWithTheReadyEvent) {
  GameServer server({"--greet", "--compress", "--crypt"});
  ASSERT_GT(server.port(), 0);
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  ASSERT_EQ(c.Connect("127.0.0.1", server.port(), -1, 1), 1);
  // pump() returns right after the process() call that brought the event, without another step. A
  // greeting delivered any later would leave only one trail entry.
  ASSERT_TRUE(pump(c, &rec, [&] { return !rec.codes.empty(); }));
  ASSERT_EQ(rec.trail.size(), 2u);
  EXPECT_EQ(rec.trail[0], "event 0 @" + std::to_string(rec.step));
  EXPECT_EQ(rec.trail[1], "msg @" + std::to_string(rec.step));
  codec::SDMap want;
  want[codec::MapKey("type")] = codec::SmartData("greet");
  want[codec::MapKey("text")] = codec::SmartData("welcome");
  EXPECT_EQ(rec.msgs[0], codec::SmartData(want));
}

TEST(NetClientServer, ServerClosingAfterTwoMessagesGivesOneEvent) {
  GameServer server({"--close-after", "2", "--compress"});
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  connectReady(c, rec, server.port());
  echoRound(c, rec, {richMessage(1), richMessage(2)});
  ASSERT_TRUE(pump(c, &rec, [&] { return rec.codes.size() >= 2; }));
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  // Still visible because pump() stops at the step that reported 4; the next process() moves the
  // client to idle.
  EXPECT_EQ(c.GetState(), NetClient::STATE_FAILED);
  c.process();
  EXPECT_EQ(c.GetState(), NetClient::STATE_IDLE);
  pumpFor(c, &rec, 30);
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  EXPECT_EQ(c.Send(richMessage(3), 1), -1);
  // stop() waits for the child to exit, so the log read afterwards is complete.
  server.stop();
  EXPECT_NE(server.log().find("conn 1 closed (close-after) in=2 out=2"), std::string::npos) << server.log();
}

// The client's codec answers the server's probes by itself.
TEST(NetClientServer, ProbesAreAnsweredAndTheServerMeasuresThem) {
  GameServer server({"--probe-ms", "20", "--compress", "--crypt"});
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  connectReady(c, rec, server.port());
  // Running out of time does not fail here; the log check at the end does. The client is pumped
  // meanwhile because it answers only from within process().
  auto end = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < end && server.log().find("probe delay") == std::string::npos) pumpFor(c, &rec, 30);
  echoRound(c, rec, {richMessage(5)});  // probes in between do not disturb messages
  // Probes must not reach the delegate as messages.
  EXPECT_TRUE(rec.msgs.size() == 1);
  c.close();
  server.stop();
  EXPECT_NE(server.log().find("conn 1 probe delay "), std::string::npos) << server.log();
}

TEST(NetClientServer, OneClientServesSeveralConnections) {
  GameServer plain;
  GameServer both({"--compress", "--crypt"});
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  // Alternating the two servers changes the transforms at each reconnect, so state left from the
  // previous connection would spoil the echoes.
  const int ports[] = {plain.port(), both.port(), plain.port(), both.port()};
  for (int port : ports) {
    SCOPED_TRACE(port);
    connectReady(c, rec, port);
    echoRound(c, rec, {richMessage(port), richMessage(port + 1)});
    c.close();
    EXPECT_EQ(c.GetState(), NetClient::STATE_IDLE);
    EXPECT_EQ(c.GetSession(), nullptr);
  }
  // One ready event per connection: the client's own close() reports nothing.
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 0, 0, 0}));
  // After a connection the server ended, close() and Connect start afresh.
  GameServer closing({"--close-after", "1"});
  connectReady(c, rec, closing.port());
  echoRound(c, rec, {richMessage(1)});
  // The last code is 0 from connectReady() until the server's end arrives, which may already have
  // happened during the echo.
  ASSERT_TRUE(pump(c, &rec, [&] { return rec.codes.back() == 4; }));
  c.process();
  c.close();
  connectReady(c, rec, both.port());
  echoRound(c, rec, {richMessage(2)});
}

TEST(NetClientServer, ReadDataLogsTheDecodedCount) {
  GameServer server;
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  connectReady(c, rec, server.port());
  platform::LogCapture cap;
  codec::SmartData m(codec::SDList{codec::SmartData(1)});
  echoRound(c, rec, {m});
  // The echoed list [1] takes 12 bytes: 7 of list header, 1 type byte and 4 for the int.
  EXPECT_TRUE(cap.contains(" >>>DataCtrller: ReadData:12"));
}

TEST(NetClientServer, ServerStopsCleanlyOnSigterm) {
  GameServer server;
  NetClient c;
  Recorder rec;
  c.SetDelegate(&rec);
  connectReady(c, rec, server.port());
  // The server has exited before the client is pumped again, so the client finds the end of the
  // stream and reports 4.
  EXPECT_EQ(server.stop(), 0);
  ASSERT_TRUE(pump(c, &rec, [&] { return rec.codes.size() >= 2; }));
  EXPECT_EQ(rec.codes, (std::vector<int>{0, 4}));
  std::string log = server.log();
  EXPECT_NE(log.find("conn 1 open 127.0.0.1:"), std::string::npos) << log;
  // No message was sent, and the handshake does not count as one.
  EXPECT_NE(log.find("conn 1 closed (shutdown) in=0 out=0"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}
