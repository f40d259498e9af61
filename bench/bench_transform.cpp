// Transform stage with compression and encryption on (Init(255, 255)): pack on
// one stage, unpack on its peer, chunk by chunk over one continuous stream;
// against raw zlib deflate level 8 with a sync flush per chunk plus inflate.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "bench_support.h"
#include "datactrl.h"

namespace {

// Measures how fast the transform stage turns a fixed 1 MiB stream into wire bytes and back, next
// to plain zlib working through the same chunks. The stream is built once and shared; a second,
// already encrypted copy gives zlib the bytes that the stage compresses. Sender and receiver keep
// their state across chunks and iterations, so chunks must be unpacked in the order they were
// packed. Main gathers bytes per second for each run and prints the ratios.
const size_t kStreamBytes = 1 << 20;

// Packed-message-like bytes: maps of a varying number of entries with keys from
// a small vocabulary, integers of varying size, short strings and integer lists.
const std::vector<unsigned char>& streamData() {
  static std::vector<unsigned char> b = [] {
    // The seed is fixed and mt19937 is fully specified, so its draws repeat from run to run.
    std::mt19937 rng(2024);
    std::vector<std::string> keys, words;
    // 7919 shares no factor with 1000, so the 40 keys differ: key_0, key_919, key_838 and so on.
    for (int i = 0; i < 40; ++i) keys.push_back("key_" + std::to_string(i * 7919 % 1000));
    for (int i = 0; i < 300; ++i) {
      std::string w;
      for (unsigned k = 0, n = 3 + rng() % 8; k < n; ++k) w.push_back(static_cast<char>('a' + rng() % 26));
      words.push_back(w);
    }
    std::vector<unsigned char> v;
    // Writes a leading 1 and then four bytes, lowest first: 300 becomes 01 2C 01 00 00.
    auto putInt = [&](uint32_t x) {
      v.push_back(1);
      for (int j = 0; j < 4; ++j) v.push_back(static_cast<unsigned char>(x >> (8 * j)));
    };
    while (v.size() < kStreamBytes) {
      unsigned entries = 1 + rng() % 12;
      // The count is at most 12, so it fits the lowest of its four bytes and the other three stay
      // 0.
      v.insert(v.end(), {5, static_cast<unsigned char>(entries), 0, 0, 0});
      for (unsigned e = 0; e < entries; ++e) {
        const std::string& k = keys[rng() % keys.size()];
        v.push_back(3);
        v.push_back(static_cast<unsigned char>(k.size()));
        v.insert(v.end(), k.begin(), k.end());
        switch (rng() % 3) {
          // The shift of 0 to 31 spreads the values over all magnitudes, so some have many zero
          // high bytes and compress well.
          case 0: putInt(rng() >> (rng() % 32)); break;
          case 1: {
            const std::string& w = words[rng() % words.size()];
            v.push_back(3);
            v.push_back(static_cast<unsigned char>(w.size()));
            v.insert(v.end(), w.begin(), w.end());
            break;
          }
          default: {
            unsigned n = rng() % 6;
            v.insert(v.end(), {4, static_cast<unsigned char>(n), 0, 0, 0});
            for (unsigned j = 0; j < n; ++j) putInt(rng() % 5000);
          }
        }
      }
    }
    // The last map usually runs past the limit and is cut, perhaps in mid-entry. The exact size
    // matters to encryptedData, which counts on 4096 whole rounds of 256 bytes.
    v.resize(kStreamBytes);
    return v;
  }();
  return b;
}

// The same stream as the stage's crypter turns it (the table starts at the
// identity and the stream is a whole number of 256-byte rounds): raw zlib on
// these bytes does the stage's compression work exactly.
const std::vector<unsigned char>& encryptedData() {
  static std::vector<unsigned char> e = [] {
    const auto& p = streamData();
    std::vector<unsigned char> v(p.size());
    // Swaps the two halves of each byte, then XORs in the low byte of its position: 0x6B at
    // position 3 becomes 0xB6, then 0xB5.
    for (size_t i = 0; i < p.size(); ++i)
      v[i] = static_cast<unsigned char>(((p[i] << 4) | (p[i] >> 4)) ^ (i & 0xFF));
    return v;
  }();
  return e;
}

// The read and write hooks move nothing, because BM_Stage hands its buffers straight to _PackData
// and _UnpackData.
class Stage : public codec::DataCtrller {
 public:
  size_t ReadData(service::CBuffer*) override { return 0; }
  size_t WriteData(service::CBuffer*) override { return 0; }
};

void BM_Stage(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const auto& data = streamData();
  Stage tx, rx;
  tx.Init(255, 255);
  rx.Init(255, 255);
  tx.Begin();
  rx.Begin();
  service::CBuffer wire, out;
  double wireBytes = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += chunk) {
      size_t len = std::min(chunk, data.size() - off);
      if (tx._PackData(data.data() + off, len, &wire) != 0) state.SkipWithError("pack failed");
      // From here len is the packed size, which is why the plain size is worked out again for the
      // check below.
      len = wire.GetLength();
      wireBytes += static_cast<double>(len);
      if (rx._UnpackData(wire.addr(0), len, &out) != std::min(chunk, data.size() - off))
        state.SkipWithError("unpack failed");
      // Both buffers are reused, and GetLength must count only the next chunk's bytes, so they are
      // drained with the largest size_t.
      wire.Drain(static_cast<size_t>(-1));
      out.Drain(static_cast<size_t>(-1));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
  // Wire bytes add up over all iterations, so the divisor does too; 0.5 would mean that the wire
  // carries half the input.
  state.counters["wire/in"] = wireBytes / (static_cast<double>(state.iterations()) * data.size());
}

void rawZlib(benchmark::State& state, const std::vector<unsigned char>& data) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  // Zeroed structs give zlib null allocator hooks, which select its default ones, and an empty
  // input for inflateInit.
  z_stream def{}, inf{};
  deflateInit(&def, 8);
  inflateInit(&inf);
  // The extra 64 bytes leave room for the marker that a sync flush appends, so one deflate call
  // can emit the whole chunk.
  std::vector<unsigned char> comp(compressBound(chunk) + 64), plain(chunk);
  double wireBytes = 0;
  for (auto _ : state) {
    for (size_t off = 0; off < data.size(); off += chunk) {
      size_t len = std::min(chunk, data.size() - off);
      def.next_in = const_cast<Bytef*>(data.data() + off);
      def.avail_in = static_cast<uInt>(len);
      def.next_out = comp.data();
      def.avail_out = static_cast<uInt>(comp.size());
      // The sync flush ends the output on a byte boundary, so the peer can decode this chunk at
      // once, while the history window stays for later chunks to refer to.
      if (deflate(&def, Z_SYNC_FLUSH) != Z_OK) state.SkipWithError("deflate failed");
      inf.next_in = comp.data();
      // avail_out is the room left over: of 333 bytes with 233 unused, 100 are compressed data.
      inf.avail_in = static_cast<uInt>(comp.size() - def.avail_out);
      wireBytes += inf.avail_in;
      inf.next_out = plain.data();
      inf.avail_out = static_cast<uInt>(plain.size());
      // The stream is never finished, so Z_OK is the expected result here, not Z_STREAM_END.
      if (inflate(&inf, Z_SYNC_FLUSH) != Z_OK || plain.size() - inf.avail_out != len)
        state.SkipWithError("inflate failed");
      benchmark::DoNotOptimize(plain.data());
    }
  }
  deflateEnd(&def);
  inflateEnd(&inf);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
  state.counters["wire/in"] = wireBytes / (static_cast<double>(state.iterations()) * data.size());
}

void BM_RawZlib(benchmark::State& state) { rawZlib(state, streamData()); }
void BM_RawZlibOnEncrypted(benchmark::State& state) { rawZlib(state, encryptedData()); }

// At 256 bytes the stream takes 4096 flushes per iteration, at 16384 only 64, so the first shows
// the cost per chunk and the second the bulk speed.
BENCHMARK(BM_Stage)->Arg(256)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlib)->Arg(256)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawZlibOnEncrypted)->Arg(256)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::Collector rep(bench::Measure::BytesPerSecond);
  bench::run(&argc, argv, &rep);
  for (const std::string c : {"256", "16384"}) {
    bench::printRatio(rep, "BM_Stage/" + c, "BM_RawZlib/" + c, "stage / raw zlib, " + c + "-byte chunks",
                      "(goal >= 0.90x)");
    // Here zlib gets bytes that are as hard to compress as the stage's own, so the ratio leaves
    // out what encryption does to compressibility.
    bench::printRatio(rep, "BM_Stage/" + c, "BM_RawZlibOnEncrypted/" + c,
                      "stage / raw zlib on the encrypted bytes, " + c + "-byte chunks");
  }
  return 0;
}
