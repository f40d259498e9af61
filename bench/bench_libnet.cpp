// The script network module: ping-pong through the whole script path (NetMgr, packets,
// the script handler, update() every frame) against the native client's ping-pong with the
// same settings, both against the reference server with compression and encryption on;
// and the packet conversions of a received 100-map list against decoding it from bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "SmartData.h"
#include "app/modules.h"
#include "base/Buffer.h"
#include "bench_messages.h"
#include "bench_support.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "net/NetClient.h"
#include "net/NetMgr.h"
#include "net/PacketData.h"
#include "platform/script_engine.h"
#include "platform/syslog.h"

extern "C" {
#include <lua.h>
}

using codec::MapKey;
using codec::SDMap;
using codec::SmartData;

namespace {

// ---- the reference server as a child process ----

class Server {
 public:
  // Starts the server and learns its port from the first line it prints. On any failure m_port
  // stays -1, which callers test for with port() <= 0.
  Server() {
    int out[2];
    if (pipe(out) != 0) return;
    // Built before fork(), so the child makes only system calls until it becomes the server.
    std::string bin = std::string(GR_BIN_DIR) + "/game-server";
    m_pid = fork();
    if (m_pid == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", 1);
      if (devnull >= 0) dup2(devnull, 2);
      ::close(out[0]);
      ::close(out[1]);
      execl(bin.c_str(), bin.c_str(), "--port", "0", "--compress", "--crypt", static_cast<char*>(nullptr));
      // Reached only if execl() failed. _exit() skips the exit handlers and stdio buffers
      // inherited from the parent, which then sees end of file on the pipe.
      _exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    // Reads one byte at a time up to the newline. The 10-second limit applies to each byte, not to
    // the whole line. End of file can show up here only because the parent has closed its own
    // write end.
    while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0 && read(out[0], &c, 1) == 1)
      line += c;
    ::close(out[0]);
    size_t colon = line.rfind(':');
    if (line.compare(0, 10, "listening ") == 0 && colon != std::string::npos)
      m_port = std::atoi(line.c_str() + colon + 1);
  }
  ~Server() {
    // The check matters: kill() with -1 would signal every process this user may signal. waitpid()
    // then reaps the child, so no zombie stays behind.
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  int port() const { return m_port; }

 private:
  pid_t m_pid = -1;
  int m_port = -1;
};

// Started on first use, shared by both ping-pong benchmarks and stopped when the program exits.
Server& server() {
  static Server s;
  return s;
}

// About 200 bytes on the wire: a sequence number and padding.
const std::string& padding() {
  static std::string s(176, 'p');
  return s;
}

// Same keys and same 176-character padding as ping() in the Lua script, so both clients send equal
// content.
SmartData pingMessage(int seq) {
  SDMap m;
  m.emplace(MapKey("seq"), SmartData(seq));
  m.emplace(MapKey("pad"), SmartData(padding()));
  return SmartData(std::move(m));
}

// ---- native: NetClient driven directly ----

class Pong : public NetClientDelegate {
 public:
  // Code 0 reports an established connection, and the benchmark polls until it arrives.
  void OnConnError(int code) override { ready = code == 0; }
  void OnMsgIn(const codec::SmartData& m) override {
    (void)m;
    // Counting without looking at the content is enough, since the native loop has one ping under
    // way at a time.
    ++echoes;
  }
  bool ready = false;
  long echoes = 0;
};

void BM_PingPong_Native(benchmark::State& st) {
  NetClient client;
  Pong pong;
  // Set before Connect() so that the connection report has somewhere to go.
  client.SetDelegate(&pong);
  // The port test comes first, so Connect() is not tried without a server. A result of 0 from
  // Connect() means failure.
  if (server().port() <= 0 || client.Connect("127.0.0.1", server().port(), -1, 1) == 0) {
    st.SkipWithError("no server");
    return;
  }
  while (!pong.ready) client.process();
  int seq = 0;
  for (auto _ : st) {
    // The target is taken before sending: with 4 echoes so far, the iteration ends at the fifth.
    long want = pong.echoes + 1;
    client.Send(pingMessage(++seq), 1);
    while (pong.echoes < want) client.process();  // one poll per frame, no frame cap
  }
  st.SetItemsProcessed(st.iterations());
  // Closes while pong still exists; being declared after client, it is destroyed first.
  client.close();
}

// ---- script: NetMgr, packets and a Lua handler ----

const char kPingScript[] = R"(
  local net = getNetMgr()
  local seqKey, padKey = PacketData(), PacketData()
  seqKey:setString("seq")
  padKey:setString("pad")
  local pad = string.rep("p", 176)
  echoes, ready = 0, false
  local seq = 0
  local function ping()
    seq = seq + 1
    local p = PacketData()
    local m = p:setMap()
    local v = PacketData()
    v:setInt(seq)
    m:insert(seqKey, v)
    local s = PacketData()
    s:setString(pad)
    m:insert(padKey, s)
    net:sendMsg(p)
  end
  net:setLuaHandle(function(packet)
    if packet:getType() == PD_TYPE_INT then
      ready = packet:getInt() == 0
      return
    end
    if packet:getMap():get(seqKey):getInt() == seq then
      echoes = echoes + 1
      ping()  -- the next one as soon as the echo is there
    end
  end)
  function start(port) net:connect("127.0.0.1", port) end
  function kick() ping() end
  -- What the engine's frame loop runs every frame.
  function frame() net:update() return echoes end
)";

// Runs one frame of the script and returns its running echo total, not the echoes of that frame.
// The result is popped, so the Lua stack does not grow over millions of calls.
long callFrame(lua_State* L) {
  lua_getglobal(L, "frame");
  lua_call(L, 0, 1);
  long n = static_cast<long>(lua_tointeger(L, -1));
  lua_pop(L, 1);
  return n;
}

void BM_PingPong_Script(benchmark::State& st) {
  platform::ScriptEngine* engine = platform::ScriptEngine::getInstance();
  platform::ScriptEngine::setCurrent(engine);
  lua_State* L = engine->getLuaState();
  // Must come before the script runs, because its top-level code already calls getNetMgr() and
  // PacketData().
  tolua_libnet_open(L);
  if (server().port() <= 0 || engine->executeString(kPingScript) != 0) {
    st.SkipWithError("no server or script");
    return;
  }
  lua_getglobal(L, "start");
  lua_pushinteger(L, server().port());
  lua_call(L, 1, 0);
  // Connecting finishes inside net:update(), so frames have to run until the handler has seen the
  // integer packet 0 and set ready.
  for (;;) {
    callFrame(L);
    lua_getglobal(L, "ready");
    bool ready = lua_toboolean(L, -1);
    lua_pop(L, 1);
    if (ready) break;
  }
  // Sends only the first ping. From then on the handler answers each matching echo with the next
  // ping, so one is always under way and the timed loop just runs frames.
  lua_getglobal(L, "kick");
  lua_call(L, 0, 0);
  long done = 0;
  for (auto _ : st) {
    long want = done + 1;
    // done takes the running total: from 4, frames returning 4, 4, 5 end the iteration, and the
    // next one aims for 6.
    while ((done = callFrame(L)) < want) {
    }
  }
  st.SetItemsProcessed(st.iterations());
  // The network manager was given a function living in this Lua state, so it is torn down before
  // the engine that owns the state.
  teardownNetMgr();
  platform::ScriptEngine::destroyInstance();
}

// ---- conversions of the codec benchmark's 100-map list ----

using bench::Field;
using bench::fields;
using bench::list100;

// Encodes the list once and copies the result with an explicit length, so zero bytes inside it
// survive.
std::string list100Bytes() {
  codec::CodecCook cook;
  cook.Init();
  cook.Encode(list100());
  service::CBuffer out;
  cook.GetRAWData(&out, false);
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
}

// Received message to packet (what the delegate does) and packet back to a message (what
// sendMsg does).
void BM_List100_PacketRoundTrip(benchmark::State& st) {
  SmartData received = list100();
  for (auto _ : st) {
    // A new packet each pass, so building and destroying the whole packet tree is part of the
    // time.
    PacketData p;
    SmartDataToPacketData(received, p);
    SmartData back = PacketDataToSmartData(p);
    benchmark::DoNotOptimize(back.GetType());
  }
}

void BM_List100_ToPacket(benchmark::State& st) {
  SmartData received = list100();
  for (auto _ : st) {
    PacketData p;
    SmartDataToPacketData(received, p);
    benchmark::DoNotOptimize(p.getType());
  }
}

void BM_List100_ToSmartData(benchmark::State& st) {
  PacketData p;
  // The source list is a temporary that dies with this statement; the loop converts the packet
  // alone. This packet comes from a message, unlike the hand-built one in the next benchmark.
  SmartDataToPacketData(list100(), p);
  for (auto _ : st) {
    SmartData back = PacketDataToSmartData(p);
    benchmark::DoNotOptimize(back.GetType());
  }
}

// The same message built entry by entry, as a script builds one: nothing to reuse.
void BM_List100_ToSmartData_Built(benchmark::State& st) {
  PacketData p;
  PacketList* l = p.setList();
  for (int i = 0; i < 100; ++i) {
    PacketData item;
    PacketMap* m = item.setMap();
    for (const Field& f : fields(i)) {
      PacketData key = f.intKey ? PacketData(f.ikey) : PacketData(f.skey);
      PacketData value = f.intVal ? PacketData(f.ival) : PacketData(f.sval.c_str());
      m->insert(key, value);
    }
    // Inserted only once its map is filled; item itself ends with each turn of the loop.
    l->insert(item);
  }
  for (auto _ : st) {
    SmartData back = PacketDataToSmartData(p);
    benchmark::DoNotOptimize(back.GetType());
  }
}

void BM_List100_Decode(benchmark::State& st) {
  std::string bytes = list100Bytes();
  codec::CodecCook cook;
  cook.Init();
  service::CBuffer in;
  SmartData tree;
  for (auto _ : st) {
    // The copy into the input buffer is timed too. The buffer, the codec and the tree are reused
    // across passes.
    in.Add(bytes.data(), bytes.size());
    cook.Decode(&in);
    cook.TakeMessage(tree);
    benchmark::DoNotOptimize(tree.GetType());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}

// Much of a round trip is spent in the server process, so rates go by wall clock instead of this
// process's CPU time.
BENCHMARK(BM_PingPong_Native)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PingPong_Script)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_List100_Decode);
BENCHMARK(BM_List100_PacketRoundTrip);
BENCHMARK(BM_List100_ToPacket);
BENCHMARK(BM_List100_ToSmartData);
BENCHMARK(BM_List100_ToSmartData_Built);

}  // namespace

int main(int argc, char** argv) {
  codec::tiny::TinyCodec::SetItemTrace(false);
  // The client's per-read lines would dominate a ping-pong; they go nowhere here.
  platform::setSysLogSink([](const platform::LogLine&) {});
  bench::Collector rec(bench::Measure::RealTime);
  bench::run(&argc, argv, &rec);
  // The suffixes come from MinTime(1.0) and UseRealTime(); changing either at registration changes
  // the name to look up here.
  double nat = rec.get("BM_PingPong_Native/min_time:1.000/real_time");
  double scr = rec.get("BM_PingPong_Script/min_time:1.000/real_time");
  double dec = rec.get("BM_List100_Decode");
  double conv = rec.get("BM_List100_PacketRoundTrip");
  std::printf("\n");
  // The figures are times per round trip, so the ratio of rates is the inverted ratio of times:
  // 20000 ns native and 25000 ns script are 50000/s and 40000/s, or 0.80x.
  if (nat > 0 && scr > 0)
    std::printf("ping-pong: native %.0f/s, script %.0f/s, script/native %.2fx (goal >= 0.50x)\n", 1e9 / nat,
                1e9 / scr, nat / scr);
  // A plain ratio of times, so here lower is better.
  if (dec > 0 && conv > 0)
    std::printf("100-map list: packet round trip %.1f us, decode %.1f us, ratio %.2fx (goal <= 1.00x)\n",
                conv / 1e3, dec / 1e3, conv / dec);
  benchmark::Shutdown();
  platform::setSysLogSink(nullptr);
  return 0;
}
