// The network manager against the reference game server and a raw socket server: states,
// failed connects, the event order, the packet queue, delivery to a script handler (in a
// real script state) and teardown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/modules.h"
#include "base/Buffer.h"
#include "codec_cook.h"
#include "net/NetMgr.h"
#include "platform/script_engine.h"
#include "platform/syslog.h"
#include "test_netclient_util.h"

extern "C" {
#include <lua.h>
}

using nettest::GameServer;
using nettest::RawServer;

namespace {

// Polls (without delivering) until the queue holds n packets or ms pass.
bool pollUntil(NetMgr* net, size_t n, int ms = 5000) {
  // The size is tested before the clock, so a queue that already holds n packets returns true
  // without an update. True means at least n packets, so callers that need an exact count compare
  // the result of drain() afterwards.
  auto end = nettest::Clock::now() + std::chrono::milliseconds(ms);
  while (net->getDelegate().size() < n) {
    if (nettest::Clock::now() >= end) return false;
    net->updateInThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Takes packets from the front until none is left and renders each as text, so a whole sequence
// can be checked in one comparison. Integer packets become "event N"; for the others, chat(1)
// gives "{1:hi,seq:1}".
std::vector<std::string> drain(NetMgr* net) {
  std::vector<std::string> out;
  while (!net->getDelegate().empty()) {
    PacketData p = net->getDelegate().takeFront();
    out.push_back(p.getType() == PD_TYPE_INT ? "event " + std::to_string(p.getInt()) : printPacketData(p));
  }
  return out;
}

// One string key and one integer key, so an echo exercises both kinds. Key 1 is inserted second
// but printed first, so expected strings do not follow insertion order.
PacketData chat(int seq) {
  PacketData p;
  PacketMap* m = p.setMap();
  m->insert(PacketData("seq"), PacketData(seq));
  m->insert(PacketData(1), PacketData("hi"));
  return p;
}

// Each test starts with a new manager, because TearDown destroys the shared instance and checks
// that it is gone. Servers are locals of the test body, so they are destroyed before the manager
// is.
class NetMgrTest : public ::testing::Test {
 protected:
  void SetUp() override { net = getNetMgr(); }
  void TearDown() override {
    teardownNetMgr();
    EXPECT_FALSE(NetMgr::hasInstance());
  }
  NetMgr* net = nullptr;
};

TEST_F(NetMgrTest, LifecycleAndRelease) {
  EXPECT_EQ(getNetMgr(), net);
  EXPECT_EQ(net->getState(), NetMgr::STATE_IDLE);
  EXPECT_EQ(net->getHandler(), 0);
  EXPECT_EQ(net->getClient().GetDelegate(), &net->getDelegate());
  // Any nonzero handle will do, since nothing is delivered while it is set; it only has to differ
  // from the 0 that init() restores.
  net->setLuaHandle(12);
  net->init();  // again: the first delegate stays, the handler goes
  EXPECT_EQ(net->getHandler(), 0);
  EXPECT_EQ(net->getClient().GetDelegate(), &net->getDelegate());
  net->release();
  net->release();
  EXPECT_EQ(net->getState(), NetMgr::STATE_RELEASED);
  EXPECT_FALSE(net->updateInThread());
  // Closing also works on a released manager: it leaves the released state, and updateInThread()
  // returns true again.
  net->close_connect();
  EXPECT_EQ(net->getState(), NetMgr::STATE_CLOSED);
  EXPECT_TRUE(net->updateInThread());
}

// A refused connection and rejected arguments must look the same to the caller: state idle, one
// event 1. They differ only in whether begin_connect gets logged, which is what tried records.
TEST_F(NetMgrTest, FailedConnectsQueueOneEvent1) {
  int dead = nettest::deadPort();
  struct {
    const char* host;
    int port;
    bool tried;  // the client was asked at all
  } rows[] = {{"127.0.0.1", dead, true},
              {"127.0.0.1", 0, false},
              {"127.0.0.1", 65536, false},
              {"127.0.0.1", -1, false},
              {nullptr, dead, false}};
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.host ? r.host : "(null)") + ":" + std::to_string(r.port));
    // Declared inside the loop so each row sees only its own log lines; the begin_connect line of
    // the first row cannot count for a later one.
    platform::LogCapture cap;
    net->connect(r.host, r.port);
    EXPECT_EQ(net->getState(), NetMgr::STATE_IDLE);
    // Host and port are stored even when they are rejected, with a null host reading back as an
    // empty string.
    EXPECT_EQ(net->getPort(), r.port);
    EXPECT_EQ(net->getHost(), r.host ? r.host : "");
    EXPECT_EQ(drain(net), std::vector<std::string>{"event 1"});
    // A further poll must not report the same failure again.
    net->updateInThread();
    EXPECT_TRUE(net->getDelegate().empty());
    bool logged = false;
    for (const auto& l : cap.lines()) logged |= l.text.find("begin_connect") != std::string::npos;
    EXPECT_EQ(logged, r.tried);
  }
}

TEST_F(NetMgrTest, ConversationWithTheReferenceServer) {
  GameServer server({"--compress", "--crypt", "--greet"});
  ASSERT_GT(server.port(), 0) << server.firstLine();
  net->connect("127.0.0.1", server.port());
  EXPECT_EQ(net->getState(), NetMgr::STATE_CONNECTED);
  EXPECT_TRUE(net->getDelegate().empty());  // nothing until the server's handshake
  // Sequence number 0 is used nowhere else here, so a message that was held back and sent later
  // would show up as an extra echo and raise the server's count to in=4.
  PacketData early = chat(0);
  net->sendMsg(&early);  // not ready: dropped
  net->sendMsg(nullptr);
  ASSERT_TRUE(pollUntil(net, 2));
  EXPECT_EQ(drain(net), (std::vector<std::string>{"event 0", "{text:welcome,type:greet}"}));
  for (int i = 1; i <= 3; ++i) {
    PacketData p = chat(i);
    net->sendMsg(&p);
  }
  ASSERT_TRUE(pollUntil(net, 3));
  EXPECT_EQ(drain(net), (std::vector<std::string>{"{1:hi,seq:1}", "{1:hi,seq:2}", "{1:hi,seq:3}"}));
  // The early message never reached the server: three in, greeting plus three out.
  net->close_connect();
  EXPECT_EQ(net->getState(), NetMgr::STATE_CLOSED);
  server.stop();
  EXPECT_NE(server.log().find("in=3 out=4"), std::string::npos) << server.log();
}

// The server echoes one message and then closes. The echo has to come out ahead of event 4, so
// data received before the close is not lost.
TEST_F(NetMgrTest, ServerClosingGivesExactlyOneEvent4) {
  GameServer server({"--close-after", "1"});
  ASSERT_GT(server.port(), 0);
  net->connect("127.0.0.1", server.port());
  ASSERT_TRUE(pollUntil(net, 1));
  EXPECT_EQ(drain(net), std::vector<std::string>{"event 0"});
  PacketData p = chat(7);
  net->sendMsg(&p);
  ASSERT_TRUE(pollUntil(net, 2));
  // pollUntil() stops as soon as two packets are there. These 50 rounds, at least 100 ms in all,
  // give a repeated event 4 time to appear.
  for (int i = 0; i < 50; ++i) {
    net->updateInThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(drain(net), (std::vector<std::string>{"{1:hi,seq:7}", "event 4"}));
  EXPECT_EQ(net->getState(), NetMgr::STATE_CONNECTED);  // events do not change the state
  PacketData after = chat(8);
  net->sendMsg(&after);  // sends nothing, tells nobody
  net->updateInThread();
  EXPECT_TRUE(net->getDelegate().empty());
}

TEST_F(NetMgrTest, ReconnectTearsTheOldConnectionDown) {
  RawServer first;
  net->connect("127.0.0.1", first.port());
  ASSERT_TRUE(first.accept());
  // Reading the whole handshake matters for the later read: a leftover byte would be returned
  // there instead of the end of the stream.
  EXPECT_EQ(first.read(81).size(), 81u);  // the client's handshake
  GameServer second;
  net->connect("127.0.0.1", second.port());
  EXPECT_EQ(first.read(1, 500), "");  // closed: end of stream
  ASSERT_TRUE(pollUntil(net, 1));
  // The first server never answered the handshake, so this single event 0 belongs to the second
  // connection, and dropping the old one queued nothing.
  EXPECT_EQ(drain(net), std::vector<std::string>{"event 0"});
  // A connect after release() polls again.
  net->release();
  net->connect("127.0.0.1", second.port());
  EXPECT_EQ(net->getState(), NetMgr::STATE_CONNECTED);
  ASSERT_TRUE(pollUntil(net, 1));
  EXPECT_EQ(drain(net), std::vector<std::string>{"event 0"});
}

TEST_F(NetMgrTest, ReceivedStringsAreCutAtTheirZeroByte) {
  RawServer raw;
  net->connect("127.0.0.1", raw.port());
  ASSERT_TRUE(raw.accept());
  // The handshake is played by hand: take the client's 81 bytes, answer, then discard the
  // resulting event 0 so that the queue holds only what follows.
  raw.read(81);
  raw.send(nettest::serverPacket());
  ASSERT_TRUE(pollUntil(net, 1));
  drain(net);
  codec::CodecCook cook;
  ASSERT_TRUE(cook.Init());
  codec::SDMap m;
  // The explicit length 5 keeps the bytes after the zero; built from the literal alone, the string
  // would already be "ab" and the test would prove nothing.
  m[codec::MapKey("t")] = codec::SmartData(std::string("ab\0cd", 5));
  ASSERT_GE(cook.Encode(codec::SmartData(m)), 0);
  service::CBuffer bytes;
  cook.GetRAWData(&bytes, false);
  std::string wire(reinterpret_cast<const char*>(static_cast<const unsigned char*>(bytes)),
                   bytes.GetLength());
  // Split in two sends: the message completes with the second.
  raw.send(wire.substr(0, 3));
  // Gives the first three bytes time to arrive, so the update works on an incomplete message.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  net->updateInThread();
  EXPECT_TRUE(net->getDelegate().empty());
  raw.send(wire.substr(3));
  ASSERT_TRUE(pollUntil(net, 1));
  PacketData got = net->getDelegate().takeFront();
  PacketData t = got.getMap().get(PacketData("t"));
  EXPECT_EQ(std::string(t.getString()), "ab");
  EXPECT_EQ(t.getStringLength(), 2u);
}

// Delivery through a real script state: the handler gets collected copies it may keep.
class NetMgrScriptTest : public NetMgrTest {
 protected:
  void SetUp() override {
    NetMgrTest::SetUp();
    engine = platform::ScriptEngine::getInstance();
    platform::ScriptEngine::setCurrent(engine);
    tolua_libnet_open(engine->getLuaState());
  }
  void TearDown() override {
    // The manager goes first, while the script state that holds its handler still exists.
    NetMgrTest::TearDown();
    platform::ScriptEngine::destroyInstance();  // collects what the script kept
  }
  std::string global(const char* name) {
    lua_State* L = engine->getLuaState();
    lua_getglobal(L, name);
    // lua_isstring also accepts numbers, so a counter of 2 reads as "2". The text is copied before
    // the pop, since Lua guarantees the pointer only while the value is on the stack.
    std::string s = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(not a string)";
    lua_pop(L, 1);
    return s;
  }
  platform::ScriptEngine* engine = nullptr;
};

TEST_F(NetMgrScriptTest, HandlerGetsEveryPacketOfOneUpdateInOrder) {
  GameServer server;
  ASSERT_EQ(engine->executeString(R"(
    kept, seen = {}, {}
    local key = PacketData()
    key:setString("seq")
    getNetMgr():setLuaHandle(function(p)
      kept[#kept + 1] = p
      seen[#seen + 1] = p:getType() == PD_TYPE_INT and ("e" .. p:getInt()) or p:getMap():get(key):getInt()
    end)
  )"),
            0);
  unsigned errors = engine->errorCount();
  net->connect("127.0.0.1", server.port());
  ASSERT_TRUE(pollUntil(net, 1));
  net->update();
  for (int i = 1; i <= 3; ++i) {
    PacketData p = chat(i);
    net->sendMsg(&p);
  }
  ASSERT_TRUE(pollUntil(net, 3));
  net->update();  // the three echoes in one call
  // Full collections run before the kept packets are used again, so a packet that did not outlive
  // its handler call would show here.
  ASSERT_EQ(engine->executeString(R"(
    collectgarbage(); collectgarbage()
    order = table.concat(seen, ",")
    local parts = {}
    for i, p in ipairs(kept) do parts[i] = p:getType() end
    types = table.concat(parts, ",")
  )"),
            0);
  EXPECT_EQ(global("order"), "e0,1,2,3");
  // The first is the integer event 0, the other three are the echoed maps.
  EXPECT_EQ(global("types"), "1,5,5,5");
  EXPECT_EQ(engine->errorCount(), errors);
}

TEST_F(NetMgrScriptTest, WithoutHandlerTheQueueIsEmptied) {
  net->connect("127.0.0.1", nettest::deadPort());
  // Without a handler, update() discards the event instead of saving it for a handler set later.
  net->update();
  EXPECT_TRUE(net->getDelegate().empty());
  ASSERT_EQ(engine->executeString("got = 'none'; getNetMgr():setLuaHandle(function(p) got = p:getInt() end)"),
            0);
  net->connect("127.0.0.1", nettest::deadPort());
  net->update();
  EXPECT_EQ(global("got"), "1");
}

TEST_F(NetMgrScriptTest, AnErrorInTheHandlerStopsNoOtherPacket) {
  ASSERT_EQ(engine->executeString(R"(
    calls = 0
    getNetMgr():setLuaHandle(function(p)
      calls = calls + 1
      if calls == 1 then error("boom") end
    end)
  )"),
            0);
  unsigned errors = engine->errorCount();
  net->connect("127.0.0.1", nettest::deadPort());
  // Both failures are queued before the single update(), so the second packet is still waiting
  // when the handler raises its error on the first. The counter rises before the error, hence two
  // calls but one new error.
  net->connect("127.0.0.1", nettest::deadPort());
  net->update();
  EXPECT_EQ(global("calls"), "2");
  EXPECT_EQ(engine->errorCount(), errors + 1);
}

}  // namespace
