// Encode (tree to bytes) and decode (bytes to tree) of typical game messages with
// the codec facade, against msgpack-c++ and nlohmann::json's MessagePack on the
// same logical messages; plus the cost of copying a SmartData. Prints the ratios.
#define MSGPACK_NO_BOOST 1
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <msgpack.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_messages.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "platform/syslog.h"

using codec::MapKey;
using codec::SDMap;
using codec::SmartData;
using nlohmann::json;

namespace {

// ---- the logical messages ----
using bench::Field;
using bench::fields;

json jsMap8(int i) {
  json j = json::object();
  for (const Field& f : fields(i)) {
    std::string k = f.intKey ? std::to_string(f.ikey) : f.skey;  // JSON keys are strings
    if (f.intVal)
      j[k] = f.ival;
    else
      j[k] = f.sval;
  }
  return j;
}

void mpMap8(msgpack::packer<msgpack::sbuffer>& pk, int i) {
  std::vector<Field> fs = fields(i);
  pk.pack_map(static_cast<uint32_t>(fs.size()));
  for (const Field& f : fs) {
    if (f.intKey)
      pk.pack(f.ikey);
    else
      pk.pack(std::string(f.skey));
    if (f.intVal)
      pk.pack(f.ival);
    else
      pk.pack(f.sval);
  }
}

const std::string& bigString() {
  static std::string s = [] {
    std::string b(64 * 1024, 0);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + (i * 7) % 26);
    return b;
  }();
  return s;
}

enum Msg { MAP8 = 0, LIST100 = 1, BIG = 2 };
const char* kMsgName[] = {"map8", "list100", "string64k"};

SmartData sdMessage(Msg m) {
  switch (m) {
    case MAP8:
      return bench::map8(0);
    case LIST100:
      return bench::list100();
    default:
      return SmartData(SDMap{{MapKey("blob"), SmartData(bigString())}, {MapKey(1), SmartData(7)}});
  }
}

json jsMessage(Msg m) {
  switch (m) {
    case MAP8:
      return jsMap8(0);
    case LIST100: {
      json l = json::array();
      for (int i = 0; i < 100; ++i) l.push_back(jsMap8(i));
      return l;
    }
    default:
      return json{{"blob", bigString()}, {"1", 7}};
  }
}

// A msgpack object tree kept alive with its zone.
msgpack::object_handle mpMessage(Msg m) {
  msgpack::sbuffer sb;
  msgpack::packer<msgpack::sbuffer> pk(sb);
  switch (m) {
    case MAP8:
      mpMap8(pk, 0);
      break;
    case LIST100:
      pk.pack_array(100);
      for (int i = 0; i < 100; ++i) mpMap8(pk, i);
      break;
    default:
      pk.pack_map(2);
      pk.pack(std::string("blob"));
      pk.pack(bigString());
      pk.pack(1);
      pk.pack(7);
      break;
  }
  return msgpack::unpack(sb.data(), sb.size());
}

std::string tinyBytes(Msg m) {
  codec::CodecCook cook;
  cook.Init();
  cook.Encode(sdMessage(m));
  service::CBuffer out;
  cook.GetRAWData(&out, false);
  return std::string(reinterpret_cast<const char*>(static_cast<const unsigned char*>(out)), out.GetLength());
}

// ---- ours: the codec facade ----

void BM_Tiny_Encode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  SmartData tree = sdMessage(m);
  codec::CodecCook cook;
  cook.Init();
  service::CBuffer out;
  out._set_shrink_threshold(1 << 20);  // keeps its storage between rounds, as the peers' buffers do
  size_t n = 0;
  for (auto _ : st) {
    cook.Encode(tree, &out);
    n = out.GetLength();
    benchmark::DoNotOptimize(out.GetLength());
    out.Drain(static_cast<size_t>(-1));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}

void BM_Tiny_Decode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  std::string bytes = tinyBytes(m);
  codec::CodecCook cook;
  cook.Init();
  service::CBuffer in;
  in._set_shrink_threshold(1 << 20);  // the input keeps its storage between rounds, as the peers' do
  SmartData tree;
  for (auto _ : st) {
    in.Add(bytes.data(), bytes.size());
    cook.Decode(&in);
    cook.TakeMessage(tree);
    benchmark::DoNotOptimize(tree.GetType());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}

// The parser writes its per-item trace line in every run above; nobody reads it there
// (no sink, and debug lines stay out of stderr unless GR_LOG_LEVEL asks for them), so
// the system log returns before formatting. These two show the other cases: every
// line formatted and handed to a sink that drops it, and the line switched off.
void BM_Tiny_Decode_Traced(benchmark::State& st) {
  platform::setSysLogSink([](const platform::LogLine&) {});
  BM_Tiny_Decode(st);
  platform::setSysLogSink(nullptr);
}

void BM_Tiny_Decode_Untraced(benchmark::State& st) {
  codec::tiny::TinyCodec::SetItemTrace(false);
  BM_Tiny_Decode(st);
  codec::tiny::TinyCodec::SetItemTrace(true);
}

// The floor under decoding: the map8 tree built straight through the SmartData API
// (what the builder does per event, keys borrowed as the parser lends them), and the
// previous one freed, with no parsing at all.
void BM_SmartData_BuildMap8(benchmark::State& st) {
  SmartData src = bench::map8(0);  // walked in key order, as the parser meets the entries
  SmartData keep;
  for (auto _ : st) {
    SmartData m{SDMap()};
    SDMap& map = m.MapRef();
    for (const auto& kv : src.Map()) {
      const MapKey& k = kv.first;
      SmartData& slot = k.getType() == codec::KEY_INT
                            ? map.try_emplace(map.end(), MapKey(k.asInt()))->second
                            : map.try_emplace(map.end(), MapKey(k.c_str(), k.size(), true))->second;
      const SmartData& v = kv.second;
      if (v.GetType() == SmartData::SD_INT)
        slot = v.Int();
      else
        slot = SmartData(v.String().data(), static_cast<unsigned int>(v.String().size()));
    }
    keep = std::move(m);
    benchmark::DoNotOptimize(keep.GetType());
  }
}

void BM_SmartData_Copy(benchmark::State& st) {
  SmartData tree = sdMessage(LIST100);
  for (auto _ : st) {
    SmartData copy = tree;
    benchmark::DoNotOptimize(copy);
  }
}

// ---- msgpack-c++ ----

void BM_Msgpack_Encode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  msgpack::object_handle oh = mpMessage(m);
  msgpack::sbuffer sb;
  for (auto _ : st) {
    sb.clear();
    msgpack::pack(sb, oh.get());
    benchmark::DoNotOptimize(sb.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sb.size()));
}

void BM_Msgpack_Decode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  msgpack::object_handle src = mpMessage(m);
  msgpack::sbuffer sb;
  msgpack::pack(sb, src.get());
  for (auto _ : st) {
    msgpack::object_handle oh = msgpack::unpack(sb.data(), sb.size());
    benchmark::DoNotOptimize(oh.get().type);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sb.size()));
}

// ---- nlohmann::json MessagePack ----

void BM_Nlohmann_Encode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  json j = jsMessage(m);
  std::vector<uint8_t> out;
  for (auto _ : st) {
    out.clear();
    json::to_msgpack(j, out);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}

void BM_Nlohmann_Decode(benchmark::State& st) {
  Msg m = static_cast<Msg>(st.range(0));
  std::vector<uint8_t> bytes = json::to_msgpack(jsMessage(m));
  for (auto _ : st) {
    json j = json::from_msgpack(bytes);
    benchmark::DoNotOptimize(j.size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes.size()));
}

void messages(benchmark::internal::Benchmark* b) {
  b->ArgName("msg");
  for (int m = 0; m < 3; ++m) b->Arg(m);
}

BENCHMARK(BM_Tiny_Encode)->Apply(messages);
BENCHMARK(BM_Msgpack_Encode)->Apply(messages);
BENCHMARK(BM_Nlohmann_Encode)->Apply(messages);
BENCHMARK(BM_Tiny_Decode)->Apply(messages);
BENCHMARK(BM_Msgpack_Decode)->Apply(messages);
BENCHMARK(BM_Nlohmann_Decode)->Apply(messages);
BENCHMARK(BM_Tiny_Decode_Traced)->Arg(MAP8)->ArgName("msg");
BENCHMARK(BM_Tiny_Decode_Untraced)->Arg(MAP8)->Arg(LIST100)->ArgName("msg");
BENCHMARK(BM_SmartData_BuildMap8);
BENCHMARK(BM_SmartData_Copy);

// Keeps every run's time per iteration, for the ratio table.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    // One run each, or the median of repetitions.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ns[r.run_name.str()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  std::printf("\nSpeed of the tiny codec relative to each peer (peer time / our time; > 1: we are faster)\n");
  std::printf("%-10s %-7s %12s %12s\n", "message", "dir", "vs nlohmann", "vs msgpack");
  for (const char* dir : {"Encode", "Decode"}) {
    for (int m = 0; m < 3; ++m) {
      std::string arg = "/msg:" + std::to_string(m);
      auto get = [&](const char* who) {
        auto it = rec.ns.find(std::string("BM_") + who + "_" + dir + arg);
        return it == rec.ns.end() ? 0.0 : it->second;
      };
      double ours = get("Tiny"), nl = get("Nlohmann"), mp = get("Msgpack");
      if (ours <= 0) continue;
      std::printf("%-10s %-7s %11.2fx %11.2fx\n", kMsgName[m], dir, nl / ours, mp / ours);
    }
  }
  benchmark::Shutdown();
  return 0;
}
