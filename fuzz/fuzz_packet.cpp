// Fuzz target: received messages into script packets and back, and packets built the way
// scripts build them into messages. The first byte picks the mode. Received: wire bytes
// decode to messages; each becomes a packet; converting it back (the remembered message)
// must give the same bytes as converting a fresh copy built entry by entry, and a second
// round must change nothing. Built: the rest is a small program of packet operations;
// the packet converts to a message whose bytes decode to a message that converts stably.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec_cook.h"
#include "codecs/tiny_codec.h"
#define FUZZ_NAME "fuzz_packet"
#include "fuzz_common.h"
#include "net/PacketData.h"

namespace {

// The wire bytes of a message, or "!" when it cannot be written.
std::string wire(const codec::SmartData& m) {
  codec::CodecCook cook;
  REQUIRE(cook.Init());
  if (cook.Encode(m) < 0) return "!";
  service::CBuffer out;
  cook.GetRAWData(&out, false);
  return std::string(reinterpret_cast<const char*>(out.addr(0)), out.GetLength());
}

// A fresh copy made entry by entry, as a script would (nothing remembered).
PacketData rebuild(const PacketData& p) {
  PacketData out;
  switch (p.getType()) {
    case PD_TYPE_INT:
      out.setInt(p.getInt());
      break;
    case PD_TYPE_FLOAT:
      out.setFloat(p.getFloat());
      break;
    case PD_TYPE_STRING:
      out.setString(p.getString(), p.getStringLength());
      break;
    case PD_TYPE_LIST: {
      PacketList* l = out.setList();
      for (const PacketData& e : p.list()->items()) REQUIRE(l->insert(rebuild(e)));
      break;
    }
    case PD_TYPE_MAP: {
      PacketMap* m = out.setMap();
      for (const auto& kv : p.map()->entries()) REQUIRE(m->insert(rebuild(kv.first), rebuild(kv.second)));
      break;
    }
    default:
      break;
  }
  return out;
}

// message -> packet -> message reaches a fixed point after one round.
void checkStable(const codec::SmartData& m) {
  PacketData p;
  SmartDataToPacketData(m, p);
  codec::SmartData once = PacketDataToSmartData(p);
  PacketData q;
  SmartDataToPacketData(once, q);
  codec::SmartData twice = PacketDataToSmartData(q);
  REQUIRE(wire(once) == wire(twice));
  REQUIRE(printPacketData(p) == printPacketData(rebuild(p)));
}

void received(const uint8_t* data, size_t size) {
  codec::CodecCook cook;
  REQUIRE(cook.Init());
  service::CBuffer in;
  in.Add(data, size);
  cook.Decode(&in);
  for (const codec::SmartData& m : cook.TakeMessages()) {
    PacketData p;
    SmartDataToPacketData(m, p);
    const codec::SmartData* origin = p.list() ? &p.list()->origin() : p.map() ? &p.map()->origin() : nullptr;
    const bool remembered = origin && origin->GetType() != codec::SmartData::SD_NONE;
    codec::SmartData back = PacketDataToSmartData(p);
    codec::SmartData fresh = PacketDataToSmartData(rebuild(p));
    REQUIRE(wire(back) == wire(fresh));
    if (remembered) REQUIRE(wire(back) == wire(m));
    PacketData copy(p);
    REQUIRE(PacketData::compare(copy, p) == 0);
    checkStable(m);
  }
}

// Packet operations: 0 int, 1 float, 2 string (length byte, bytes), 3 list (items until
// 5), 4 map (key, value, ... until 5), 5 end; other bytes are skipped.
struct Program {
  const uint8_t* p;
  size_t n;
  size_t pos = 0;
  int budget = 2000;
  bool more() const { return pos < n && budget > 0; }
  uint8_t byte() { return pos < n ? p[pos++] : 0; }
  uint32_t word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(byte()) << (8 * i);
    return v;
  }
  // One value; false at an end mark (nothing built).
  bool value(PacketData& out, int depth) {
    while (more()) {
      --budget;
      switch (byte() % 8) {
        case 0:
          out.setInt(static_cast<int>(word()));
          return true;
        case 1: {
          uint32_t bits = word();
          float f;
          std::memcpy(&f, &bits, sizeof f);
          out.setFloat(f);
          return true;
        }
        case 2: {
          size_t len = byte();
          if (len > n - pos) len = n - pos;
          out.setString(reinterpret_cast<const char*>(p + pos), len);
          pos += len;
          return true;
        }
        case 3: {
          PacketList* l = out.setList();
          PacketData e;
          while (depth < 12 && value(e, depth + 1)) {
            l->insert(e);
            e = PacketData();
          }
          return true;
        }
        case 4: {
          PacketMap* m = out.setMap();
          PacketData k, v;
          while (depth < 12 && value(k, depth + 1) && value(v, depth + 1)) {
            m->insert(k, v);
            k = PacketData();
            v = PacketData();
          }
          return true;
        }
        case 5:
          return false;
        default:
          break;
      }
    }
    return false;
  }
};

void built(const uint8_t* data, size_t size) {
  Program prog{data, size};
  PacketData p;
  prog.value(p, 0);
  PacketData copy(p);
  REQUIRE(PacketData::compare(copy, p) == 0);
  REQUIRE(printPacketData(copy) == printPacketData(p));
  codec::SmartData m = PacketDataToSmartData(p);
  std::string bytes = wire(m);
  if (bytes == "!") return;
  codec::CodecCook cook;
  REQUIRE(cook.Init());
  service::CBuffer in;
  in.Add(bytes.data(), bytes.size());
  int r = cook.Decode(&in);
  // A script may build deeper than a reader takes; that is the reader's refusal.
  if (r == codec::tiny::TinyCodec::ERR_TOO_DEEP && p.depth() > codec::tiny::TinyCodec::MAX_LEVEL) return;
  if (r != static_cast<int>(bytes.size()))
    std::fprintf(stderr, "decode %d of %zu bytes, depth %d: %s\n", r, bytes.size(), p.depth(),
                 printPacketData(p).c_str());
  REQUIRE(r == static_cast<int>(bytes.size()));
  std::vector<codec::SmartData> got = cook.TakeMessages();
  REQUIRE(got.size() == 1);
  REQUIRE(wire(got[0]) == bytes);
  checkStable(got[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size == 0) return 0;
  if (data[0] & 1)
    built(data + 1, size - 1);
  else
    received(data + 1, size - 1);
  return 0;
}
