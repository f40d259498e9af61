// Fuzz target: bytes from a game server through the transform stage (inflate, decrypt)
// and the stream parser under a small largest-message bound. The first byte picks the
// transforms, the bound and where the stream is cut; with its top bit set the rest is
// taken as plaintext that a peer stage packs first (well-formed compressed streams).
// Checks: decoding stopped at the bound and resumed gives exactly the bytes of one
// unbounded decode; the bytes waiting for the parser never pass the bound by more than
// one inflate scratch area; Poll's results are the documented ones; a per-poll budget
// delivers the same messages as none, never more per poll than it allows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#include "datactrl.h"
#include "decoder.h"
#define FUZZ_NAME "fuzz_transform"
#include "fuzz_common.h"

namespace {

// A stage reading from a string, as a session reads its receive buffer.
class Stage : public codec::DataCtrller {
 public:
  std::string in;
  size_t peak = 0;
  bool broken = false;
  size_t ReadData(service::CBuffer* dst) override {
    if (broken || in.empty()) return 0;
    size_t left = in.size();
    const size_t before = dst->GetLength();
    size_t r = _UnpackData(in.data(), left, dst);
    if (r != dst->GetLength() - before || left > in.size()) {
      broken = true;
      return 0;
    }
    in.erase(0, in.size() - left);
    if (dst->GetLength() > peak) peak = dst->GetLength();
    return r;
  }
  size_t WriteData(service::CBuffer* b) override { return b->GetLength(); }
};

class Sink : public codec::CDecoder {
 public:
  size_t messages = 0;
  void MessageIn(const codec::SmartData&) override { ++messages; }
};

// Keeps each message as its wire bytes (a NaN float never equals itself as a value).
class Keeper : public codec::CDecoder {
 public:
  std::vector<std::string> messages;
  void MessageIn(const codec::SmartData& m) override {
    static codec::CodecCook cook;
    static bool ready = cook.Init();
    REQUIRE(ready);
    service::CBuffer out;
    if (cook.Encode(m, &out) < 0 || out.GetLength() == 0)
      messages.push_back("-");
    else
      messages.push_back(std::string(reinterpret_cast<const char*>(out.addr(0)), out.GetLength()));
  }
};

// The whole stream through a parser with the given per-poll budget, polled until it has
// nothing left: the messages and the last result.
int parseAll(const std::string& wire, short compress, short crypt, size_t bound, size_t bytes,
             size_t messages, Keeper& out) {
  Stage stage;
  REQUIRE(stage.Init(compress, crypt) && stage.Begin());
  codec::tiny::TinyCodec codec;
  codec.SetMaxMessage(bound);
  codec.SetPollBudget(bytes, messages);
  REQUIRE(codec.Init(&out, &stage));
  stage.in = wire;
  int r = 0;
  for (int guard = 0;; ++guard) {
    REQUIRE(guard < 1000000);
    const size_t before = out.messages.size();
    r = codec.Poll();
    if (r < 0) break;
    if (messages > 0) REQUIRE(out.messages.size() - before <= messages);
    if (!codec.PollPending()) break;
    REQUIRE(r > 0);  // a poll that stopped on its budget made progress
  }
  return r;
}

// What a bounded inflate may overshoot: one scratch area, and what zlib still holds of
// the input it took (a few codes' worth).
const size_t kScratch = 10240 + 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const short compress = (sel & 1) ? codec::DataCtrller::kModeOn : 0;
  const short crypt = (sel & 2) ? codec::DataCtrller::kModeOn : 0;
  static const size_t kBounds[] = {7, 64, 1000, 20000};
  const size_t bound = kBounds[(sel >> 2) & 3];
  std::string wire(reinterpret_cast<const char*>(data + 2), size - 2);
  if (sel & 0x80) {
    Stage peer;
    REQUIRE(peer.Init(compress, crypt) && peer.Begin());
    service::CBuffer out;
    size_t len = wire.size();
    REQUIRE(len == 0 || peer._PackData(wire.data(), len, &out) == 0);
    wire.assign(reinterpret_cast<const char*>(out.addr(0)), out.GetLength());
  }

  // Bounded and resumed against one unbounded decode.
  {
    Stage whole, part;
    REQUIRE(whole.Init(compress, crypt) && whole.Begin() && part.Init(compress, crypt) && part.Begin());
    part.SetMaxMessage(bound);
    service::CBuffer all;
    size_t left = wire.size();
    bool wholeOk = left == 0 || whole._UnpackData(wire.data(), left, &all) == all.GetLength();
    service::CBuffer pieces, window;
    size_t pos = 0;
    bool partOk = true;
    for (int guard = 0; pos < wire.size(); ++guard) {
      REQUIRE(guard < 1000000);  // progress
      size_t l = wire.size() - pos;
      const size_t before = window.GetLength();
      size_t r = part._UnpackData(wire.data() + pos, l, &window);
      if (r != window.GetLength() - before) {  // a failed transform
        partOk = false;
        break;
      }
      REQUIRE(l <= wire.size() - pos);
      REQUIRE(window.GetLength() <= bound + kScratch);  // window starts empty
      REQUIRE(part._HeldBack() == (l > 0));
      pos = wire.size() - l;
      // The parser takes everything it was given.
      pieces.Add(window.addr(0), window.GetLength());
      window.Drain(window.GetLength());
    }
    if (wholeOk && partOk) {
      REQUIRE(left == 0 && pieces.GetLength() == all.GetLength());
      REQUIRE(all.GetLength() == 0 || std::memcmp(pieces.addr(0), all.addr(0), all.GetLength()) == 0);
    }
    // Failing is a property of the stream, not of the bound.
    REQUIRE(wholeOk == partOk);
  }

  // A per-poll budget changes when messages come, never which: polled until nothing is
  // left, the stream gives the messages and the result of one unbudgeted poll.
  {
    static const size_t kPollBytes[] = {0, 1, 30, 500};
    static const size_t kPollMessages[] = {0, 1, 2, 7};
    const size_t pb = kPollBytes[data[1] & 3], pm = kPollMessages[(data[1] >> 2) & 3];
    if (pb || pm) {
      Keeper once, budgeted;
      int a = parseAll(wire, compress, crypt, bound, 0, 0, once);
      int b = parseAll(wire, compress, crypt, bound, pb, pm, budgeted);
      REQUIRE((a < 0) == (b < 0) && (a >= 0 || a == b));
      REQUIRE(once.messages == budgeted.messages);
    }
  }

  // The parser on top, the stream delivered in two pieces.
  Stage stage;
  REQUIRE(stage.Init(compress, crypt) && stage.Begin());
  Sink sink;
  codec::tiny::TinyCodec codec;
  codec.SetMaxMessage(bound);
  REQUIRE(codec.Init(&sink, &stage));
  REQUIRE(stage.GetMaxMessage() == bound + codec::tiny::TinyCodec::kReadAhead);
  size_t cut = wire.empty() ? 0 : data[1] % (wire.size() + 1);
  for (int i = 0; i < 2; ++i) {
    stage.in.append(i == 0 ? wire.substr(0, cut) : wire.substr(cut));
    int r = codec.Poll();
    if (r < 0) {
      REQUIRE(r == codec::tiny::TinyCodec::ERR_MALFORMED || r == codec::tiny::TinyCodec::ERR_TOO_DEEP ||
              r == codec::tiny::TinyCodec::ERR_TOO_LARGE);
      break;
    }
    const size_t held = bound + codec::tiny::TinyCodec::kReadAhead;
    REQUIRE(stage.peak <= held + kScratch);
    REQUIRE(codec.pending_recv() <= held);  // no item awaited is larger than that
  }
  return 0;
}
