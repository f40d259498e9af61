// The transform stage: the four configurations, stream cuts, output boundaries,
// damaged input, and the wire stream checked against Python's zlib.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/Buffer.h"
#include "datactrl.h"
#include "platform/syslog.h"

using service::CBuffer;
using Bytes = std::vector<unsigned char>;

namespace {

// The stage with its connection hooks stubbed: these tests drive the transforms.
class Stage : public codec::DataCtrller {
 public:
  size_t ReadData(CBuffer*) override { return 0; }
  size_t WriteData(CBuffer*) override { return 0; }
  // These three open the stage's inner state to the tests, so they can see what Init() created and
  // whether Begin() took effect.
  bool hasCrypter() const { return m_pCrypter != nullptr; }
  bool hasCompressor() const { return m_pCompressor != nullptr; }
  bool begun() const { return m_bBegun; }
};

// The two values handed to Init(). 255 turns a transform on; 0 leaves it off.
struct Mode {
  short compress, crypt;
};
const Mode kModes[] = {{0, 0}, {255, 0}, {0, 255}, {255, 255}};

std::string name(const Mode& m) { return "Init(" + std::to_string(m.compress) + ", " + std::to_string(m.crypt) + ")"; }

// The same n and seed give the same bytes on every run, so a failure can be repeated.
Bytes message(size_t n, unsigned seed) {
  // Packed-message-like bytes: tags, small integers, repeated keys, some noise.
  std::mt19937 rng(seed);
  Bytes b;
  while (b.size() < n) {
    switch (rng() % 4) {
      case 0: b.insert(b.end(), {5, 3, 0, 0, 0}); break;
      case 1: b.push_back(1); b.push_back(static_cast<unsigned char>(rng() % 200)); break;
      case 2: { const char* k = "player_name"; b.push_back(3); b.insert(b.end(), k, k + 11); break; }
      default: b.push_back(static_cast<unsigned char>(rng())); break;
    }
  }
  // The last step may run past n, by 11 bytes when the 12-byte name entry starts at n - 1, so the
  // result is cut to the exact size.
  b.resize(n);
  return b;
}

// Returns a copy, which stays good after the buffer is gone.
Bytes contents(const CBuffer& b) { return Bytes(b.addr(0), b.addr(0) + b.GetLength()); }

// The two ends of one connection: tx packs and rx unpacks. With a transform on, both keep state
// from message to message, so rx must be given the wire bytes in the order tx made them, none left
// out and none repeated.
struct Pair {
  Stage tx, rx;
  explicit Pair(const Mode& m) {
    EXPECT_TRUE(tx.Init(m.compress, m.crypt));
    // Both ends need the same modes, and Begin() has to follow Init(), because a compressor used
    // before Begin() fails.
    EXPECT_TRUE(rx.Init(m.compress, m.crypt));
    EXPECT_TRUE(tx.Begin());
    EXPECT_TRUE(rx.Begin());
  }
  Bytes pack(const Bytes& msg) {
    CBuffer out;
    // Passed by reference and counted down by the stage; 0 afterwards means that all input was
    // taken.
    size_t len = msg.size();
    EXPECT_EQ(0, tx._PackData(msg.data(), len, &out));
    EXPECT_EQ(0u, len);
    return contents(out);
  }
  // Unpacks `wire` in pieces of `piece` bytes, feeding what is left unconsumed again.
  Bytes unpack(const Bytes& wire, size_t piece) {
    CBuffer out;
    for (size_t off = 0; off < wire.size(); off += piece) {
      // The last piece may be shorter: 10 bytes in pieces of 4 go in as 4, 4 and 2.
      size_t len = std::min(piece, wire.size() - off);
      // The result counts what this one call added, not the total in out, so the length before the
      // call is needed. It may be 0 when a piece completes no output.
      size_t before = out.GetLength();
      size_t n = rx._UnpackData(wire.data() + off, len, &out);
      EXPECT_NE(static_cast<size_t>(-1), n);
      EXPECT_EQ(0u, len);
      EXPECT_EQ(out.GetLength() - before, n);
    }
    return contents(out);
  }
};

// Acts as an allocator with no memory left, so a buffer using it cannot get storage.
void* failingRealloc(void*, size_t, size_t) { return nullptr; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    // m_path takes a copy before the array goes out of scope.
    char tmpl[] = "/tmp/gr_stage_XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  std::string file(const char* name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Low byte first whatever the host: 0x01020304 becomes 04 03 02 01, the order the script reads
// with '<I'.
void putU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// An independent peer of the whole wire stream: inflate each chunk with one
// decompressobj, then undo the running crypter (initial table: entry i is i);
// and the other way round for our stage to unpack.
const char* kWirePeer = R"PY(
import struct, sys, zlib
def swap(b): return ((b << 4) | (b >> 4)) & 0xFF
data = open(sys.argv[1], 'rb').read()
d, c = zlib.decompressobj(), zlib.compressobj(8)
rpos = wpos = 0
pos, n, out = 0, 0, []
while pos < len(data):
    (pl,) = struct.unpack_from('<I', data, pos); pos += 4
    plain = data[pos:pos + pl]; pos += pl
    (wl,) = struct.unpack_from('<I', data, pos); pos += 4
    wire = data[pos:pos + wl]; pos += wl
    dec = bytearray()
    for b in d.decompress(wire):
        dec.append(swap(b ^ (rpos & 0xFF))); rpos += 1
    if bytes(dec) != plain:
        print('message %d differs' % n); sys.exit(1)
    enc = bytearray()
    for b in plain:
        enc.append(swap(b) ^ (wpos & 0xFF)); wpos += 1
    z = c.compress(bytes(enc)) + c.flush(zlib.Z_SYNC_FLUSH)
    out.append(struct.pack('<I', len(z)) + z)
    n += 1
open(sys.argv[2], 'wb').write(b''.join(out))
print('wire peer ok %d' % n)
)PY";

}  // namespace

TEST(DataCtrller, PairsRoundTripInEveryConfiguration) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(name(m));
    Pair p(m);
    EXPECT_EQ(m.crypt == 255, p.tx.hasCrypter());
    EXPECT_EQ(m.compress == 255, p.tx.hasCompressor());
    unsigned seed = 1;
    // One pair carries all the sizes, so the streams run on from message to message. The last 300
    // shows that both ends are still in step after the 70000 bytes.
    for (size_t n : {1u, 17u, 255u, 256u, 300u, 4096u, 70000u, 300u}) {
      Bytes msg = message(n, seed++);
      Bytes wire = p.pack(msg);
      if (m.compress == 0 && m.crypt == 0) {
        EXPECT_EQ(msg, wire);
      }
      // The crypter replaces byte by byte, so the length stays the same.
      if (m.compress == 0 && m.crypt == 255) {
        EXPECT_EQ(msg.size(), wire.size());
      }
      // One byte may encrypt to itself. By the script's rule the first byte has its halves swapped
      // and is XORed with 0, so 0x11 stays 0x11; a one-byte message is therefore not compared.
      if (m.crypt == 255 && n > 1) {
        EXPECT_NE(msg, wire);
      }
      EXPECT_EQ(msg, p.unpack(wire, wire.size()));
    }
  }
}

TEST(DataCtrller, TwoMessagesUnpackedInOneCall) {
  for (const Mode& m : kModes) {
    SCOPED_TRACE(name(m));
    Pair p(m);
    Bytes a = message(500, 11), b = message(40, 12);
    Bytes wire = p.pack(a);
    Bytes wb = p.pack(b);
    wire.insert(wire.end(), wb.begin(), wb.end());
    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    CBuffer out;
    size_t len = wire.size();
    // The wire does not mark where a message ends: 500 and 40 bytes come back as one run of 540.
    EXPECT_EQ(both.size(), p.rx._UnpackData(wire.data(), len, &out));
    EXPECT_EQ(both, contents(out));
  }
}

TEST(DataCtrller, StreamCutIntoPiecesOfEverySize) {
  // The same stream of three messages, delivered in pieces of 1, 2, ... bytes up
  // to the whole: nothing lost, nothing repeated, whatever the cut.
  std::vector<Bytes> msgs = {message(150, 21), message(3, 22), message(200, 23)};
  Bytes plain;
  for (const Bytes& x : msgs) plain.insert(plain.end(), x.begin(), x.end());
  for (const Mode& m : kModes) {
    SCOPED_TRACE(name(m));
    Bytes wire;
    {
      // One sender packs all three messages, so the wire is a single continuous stream.
      Pair p(m);
      for (const Bytes& x : msgs) {
        Bytes w = p.pack(x);
        wire.insert(wire.end(), w.begin(), w.end());
      }
    }
    // Keeps the loop below meaningful, since a very short wire would offer only a few cuts to try.
    EXPECT_GT(wire.size(), 100u);
    for (size_t piece = 1; piece <= wire.size(); ++piece) {
      // A receiver that has read the stream has moved on and cannot read it again from the start,
      // so each piece size gets a new pair.
      Pair p(m);
      ASSERT_EQ(plain, p.unpack(wire, piece)) << "piece " << piece;
    }
  }
}

TEST(DataCtrller, DecodedOutputBoundaries) {
  for (const Mode& m : kModes) {
    // These sizes end just short of, on and just past 10240, then on and just past twice that.
    for (size_t n : {10239u, 10240u, 10241u, 20480u, 20481u}) {
      // Zeros compress to very few bytes, so a short input has to produce a long output.
      for (bool zeros : {false, true}) {
        SCOPED_TRACE(name(m) + " " + std::to_string(n) + (zeros ? " zeros" : ""));
        Pair p(m);
        Bytes msg = zeros ? Bytes(n, 0) : message(n, static_cast<unsigned>(n));
        // Half the largest size_t puts the whole wire into one call: min() cuts it to the real
        // length, and adding it once to the offset ends the loop without wrapping.
        EXPECT_EQ(msg, p.unpack(p.pack(msg), static_cast<size_t>(-1) / 2));
        Bytes tail = message(33, 5);
        // A byte lost or held back at the boundary would show in this following message.
        EXPECT_EQ(tail, p.unpack(p.pack(tail), 7));
      }
    }
  }
}

TEST(DataCtrller, DamagedCompressedInputFails) {
  // Only the modes with a compressor can notice damage. Without one, any byte decodes to some
  // other byte and there is no structure to violate.
  for (const Mode& m : {Mode{255, 0}, Mode{255, 255}}) {
    SCOPED_TRACE(name(m));
    platform::LogCapture quiet;
    {
      Pair p(m);
      // 'n' is 0x6E, whose low half is 14, while a zlib header has 8 there for deflate. Decoding
      // fails at the very start.
      Bytes junk = {'n', 'o', 't', ' ', 'z', 'l', 'i', 'b'};
      CBuffer out;
      size_t len = junk.size();
      // The return type is unsigned, so failure is the largest size_t. 0 is kept for a call that
      // simply yields no bytes.
      EXPECT_EQ(static_cast<size_t>(-1), p.rx._UnpackData(junk.data(), len, &out));
    }
    {
      Pair p(m);
      // A good message first takes the receiver past the stream header, so the bad bytes below are
      // read as a deflate block.
      Bytes msg = message(100, 31);
      EXPECT_EQ(msg, p.unpack(p.pack(msg), 1000));
      Bytes bad = {0x06, 0x00, 0x00};  // reserved block type
      CBuffer out;
      size_t len = bad.size();
      EXPECT_EQ(static_cast<size_t>(-1), p.rx._UnpackData(bad.data(), len, &out));
    }
    // Random damage: a count or -1, never a crash or an overrun.
    std::mt19937 rng(77);
    for (int round = 0; round < 200; ++round) {
      Pair p(m);
      Bytes wire = p.pack(message(2000, round));
      // Hits 1 to 4 bytes, for example 3 in round 6. The XOR value runs from 1 to 255 and is never
      // 0, so each hit changes its byte.
      for (int k = 0; k < 1 + round % 4; ++k) wire[rng() % wire.size()] ^= static_cast<unsigned char>(1 + rng() % 255);
      CBuffer out;
      size_t len = wire.size();
      size_t n = p.rx._UnpackData(wire.data(), len, &out);
      // Damage can pass unnoticed, since a changed literal still inflates to something. The
      // content is therefore not compared, only the count against what was stored.
      if (n != static_cast<size_t>(-1)) {
        EXPECT_EQ(out.GetLength(), n);
      }
    }
  }
}

TEST(DataCtrller, InitRefusesASecondRunUntilEnd) {
  struct Case {
    Mode first, second;
    bool secondOk;
  } cases[] = {
      {{0, 0}, {255, 255}, true},    // nothing created: a later Init may still choose
      {{255, 0}, {0, 0}, false},     // a compressor exists
      {{0, 255}, {0, 0}, false},     // a crypter exists: refused before the modes count
      {{255, 255}, {255, 255}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(name(k.first) + " then " + name(k.second));
    Stage s;
    EXPECT_TRUE(s.Init(k.first.compress, k.first.crypt));
    // What blocks a second Init() is a transform that already exists, not the earlier call itself.
    EXPECT_EQ(k.secondOk, s.Init(k.second.compress, k.second.crypt));
    // End() drops both transforms and the begun mark whatever the second Init() returned, which
    // makes the full Init() below possible.
    s.End();
    EXPECT_FALSE(s.hasCrypter());
    EXPECT_FALSE(s.hasCompressor());
    EXPECT_FALSE(s.begun());
    EXPECT_TRUE(s.Init(255, 255));
    EXPECT_TRUE(s.Begin());
  }
  // Other mode values leave a transform off.
  Stage s;
  // Still returns true, so the result does not tell a caller that no transform was created.
  EXPECT_TRUE(s.Init(1, 254));
  EXPECT_FALSE(s.hasCrypter());
  EXPECT_FALSE(s.hasCompressor());
}

TEST(DataCtrller, BeginAndEndCycle) {
  Stage s;
  EXPECT_TRUE(s.Begin());  // without a compressor
  EXPECT_TRUE(s.begun());
  s.End();
  EXPECT_TRUE(s.Init(255, 255));
  EXPECT_TRUE(s.Begin());
  EXPECT_TRUE(s.Begin());  // already begun
  // A stage that is ended and initialised again starts fresh streams.
  Stage peer;
  peer.Init(255, 255);
  peer.Begin();
  Bytes msg = message(64, 41);
  // Round 0 runs on the first streams, round 1 on those made after End(), Init() and Begin(). Both
  // ends restart together, or they would be out of step.
  for (int round = 0; round < 2; ++round) {
    CBuffer wire, out;
    size_t len = msg.size();
    ASSERT_EQ(0, s._PackData(msg.data(), len, &wire));
    // Packing has counted len down, so it is set again to the wire's length for the other
    // direction.
    len = wire.GetLength();
    EXPECT_EQ(msg.size(), peer._UnpackData(wire.addr(0), len, &out));
    EXPECT_EQ(msg, contents(out));
    s.End();
    peer.End();
    s.Init(255, 255);
    s.Begin();
    peer.Init(255, 255);
    peer.Begin();
  }
}

TEST(DataCtrller, EmptyAndFailingOutput) {
  Stage plain;
  plain.Init(0, 0);
  CBuffer out;
  size_t len = 0;
  // With both transforms off, packing no bytes reports -1 while unpacking none reports 0.
  EXPECT_EQ(-1, plain._PackData("x", len, &out));
  EXPECT_EQ(0u, out.GetLength());
  EXPECT_EQ(0u, plain._UnpackData("x", len, &out));

  for (const Mode& m : kModes) {
    SCOPED_TRACE(name(m));
    Pair p(m);
    len = 0;
    EXPECT_EQ(0u, p.rx._UnpackData("", len, &out));  // nothing to decode is not an error
    EXPECT_EQ(0u, out.GetLength());
    CBuffer stuck;
    // The packed bytes have nowhere to go. The call must report -1 and leave no partial output
    // behind.
    stuck._set_realloc_func(failingRealloc);
    Bytes msg = message(100, 51);
    len = msg.size();
    EXPECT_EQ(-1, p.tx._PackData(msg.data(), len, &stuck));
    EXPECT_EQ(0u, stuck.GetLength());
  }
  // Incoming bytes that cannot be stored are not reported as delivered.
  CBuffer stuck;
  stuck._set_realloc_func(failingRealloc);
  len = 3;
  EXPECT_EQ(static_cast<size_t>(-1), plain._UnpackData("abc", len, &stuck));
}

TEST(DataCtrller, ZeroLengthInputInEveryConfiguration) {
  // Nothing to transform is a result, not a failed contract of a transform,
  // and the streams go on undisturbed.
  struct Case {
    Mode m;
    int pack;  // _PackData's result for no bytes
  } cases[] = {{{0, 0}, -1}, {{255, 0}, -1}, {{0, 255}, 0}, {{255, 255}, 0}};
  // The packing result follows the crypter alone: 0 with it and -1 without it, compressor or not.
  for (const Case& k : cases) {
    SCOPED_TRACE(name(k.m));
    Pair p(k.m);
    CBuffer out;
    size_t len = 0;
    EXPECT_EQ(k.pack, p.tx._PackData("", len, &out));
    EXPECT_EQ(0u, out.GetLength());
    len = 0;
    EXPECT_EQ(0u, p.rx._UnpackData("", len, &out));
    EXPECT_EQ(0u, out.GetLength());
    Bytes msg = message(90, 61);
    // Had an empty call moved the state of just one end, this message would no longer decode to
    // the same bytes.
    EXPECT_EQ(msg, p.unpack(p.pack(msg), 13));
  }
}

TEST(DataCtrller, CompressorUsedBeforeBeginFailsCleanly) {
  Stage s;
  // Init() creates the compressor, but without Begin() its streams are not started, so both
  // directions have to report failure.
  s.Init(255, 0);
  CBuffer out;
  size_t len = 5;
  EXPECT_EQ(-1, s._PackData("hello", len, &out));
  platform::LogCapture quiet;
  len = 5;
  EXPECT_EQ(static_cast<size_t>(-1), s._UnpackData("hello", len, &out));
}

TEST(DataCtrller, WireStreamMatchesAnIndependentPeer) {
  std::vector<Bytes> msgs;
  // Messages 0, 9, 18, 27 and 36 have 12000 bytes. The others grow with i, from 47 bytes at i = 1
  // to 1453 at i = 39.
  for (int i = 0; i < 40; ++i) msgs.push_back(message(i % 9 == 0 ? 12000 : 10 + 37 * i, 100 + i));
  Pair p(Mode{255, 255});
  std::string file;
  // Each record holds plain length, plain bytes, wire length and wire bytes, so the script can
  // check its own decoding against the plain text.
  for (const Bytes& x : msgs) {
    Bytes w = p.pack(x);
    putU32(file, static_cast<uint32_t>(x.size()));
    file.append(x.begin(), x.end());
    putU32(file, static_cast<uint32_t>(w.size()));
    file.append(w.begin(), w.end());
  }
  TempDir dir;
  // These unnamed streams close their files at the end of each statement, so both files are
  // complete before the script runs.
  std::ofstream(dir.file("peer.py")) << kWirePeer;
  std::ofstream(dir.file("ours.bin"), std::ios::binary) << file;
  std::string cmd = "python3 '" + dir.file("peer.py") + "' '" + dir.file("ours.bin") + "' '" + dir.file("theirs.bin") + "'";
  // The script exits with 1 at the first message that differs. A python3 that cannot be started
  // fails here too.
  ASSERT_EQ(0, std::system(cmd.c_str())) << "the peer could not read our stream";

  std::ifstream in(dir.file("theirs.bin"), std::ios::binary);
  // The extra parentheses keep this line from being read as a function declaration.
  Bytes theirs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE("message " + std::to_string(i));
    // Must be an ASSERT, because the next lines index into theirs and would run past its end.
    ASSERT_LE(pos + 4, theirs.size());
    uint32_t n = theirs[pos] | (theirs[pos + 1] << 8) | (theirs[pos + 2] << 16) | (theirs[pos + 3] << 24);
    pos += 4;
    ASSERT_LE(pos + n, theirs.size());
    // So far only tx was used, so rx starts fresh on the script's stream. The piece size grows
    // from 1 for the first message to 508 for the last.
    EXPECT_EQ(msgs[i], p.unpack(Bytes(theirs.begin() + pos, theirs.begin() + pos + n), 1 + i * 13));
    pos += n;
  }
  EXPECT_EQ(theirs.size(), pos);
}
