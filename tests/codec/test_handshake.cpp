// The handshake packet: byte layout, check value, partial and damaged input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/Buffer.h"
#include "handshake.h"
#include "protocol_constants.h"

using codec::HandShake;
using service::CBuffer;
using Bytes = std::vector<unsigned char>;

// The packet's fields are unaligned: read them by value, never bind references.
namespace {

// Built from single bytes, so it works at any alignment. The top byte is widened first, because
// shifting 0x80 or more left by 24 does not fit an int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A packet written byte by byte, as a peer in another language would.
Bytes peerPacket(uint32_t id, uint16_t nonce, uint8_t compress = 255, uint8_t crypt = 255, uint8_t codec = 0) {
  // Starts as 81 zero bytes, so byte 8 and bytes 11 to 74, which are not set below, stay 0.
  Bytes b(81, 0);
  put32(&b[0], id);
  b[4] = 1;
  b[5] = codec;
  b[6] = compress;
  b[7] = crypt;
  b[9] = static_cast<unsigned char>(nonce);
  b[10] = static_cast<unsigned char>(nonce >> 8);
  b[75] = b[76] = 0xFF;
  // The check value is the id XOR the nonce widened to 32 bits: 0x12345678 with 0x4321 gives
  // 0x12341559.
  put32(&b[77], nonce ^ id);
  return b;
}

Bytes packed(HandShake& hs) {
  CBuffer out;
  EXPECT_EQ(81, hs.Pack(&out));
  return Bytes(out.addr(0), out.addr(0) + out.GetLength());
}

void* failingRealloc(void*, size_t, size_t) { return nullptr; }

}  // namespace

TEST(HandShake, ClientPacketLayout) {
  // Holds only while the struct has no padding. With normal alignment the two-byte nonce could not
  // sit at offset 9.
  EXPECT_EQ(81u, sizeof(HandShake::stHSPack));
  HandShake hs;
  Bytes b = packed(hs);
  ASSERT_EQ(81u, b.size());
  EXPECT_EQ(protocol::kHandshakeConst, le32(&b[0]));
  EXPECT_EQ(1, b[4]);  // version
  for (int i = 5; i <= 8; ++i) EXPECT_EQ(0, b[i]) << i;  // codec, compress, crypt, reserved
  // The nonce differs between packets, so it is read back from the bytes and the expected check
  // value is worked out from it.
  uint16_t nonce = static_cast<uint16_t>(b[9] | (b[10] << 8));
  for (int i = 11; i < 75; ++i) EXPECT_EQ(0, b[i]) << i;
  EXPECT_EQ(0xFF, b[75]);
  EXPECT_EQ(0xFF, b[76]);
  EXPECT_EQ(static_cast<uint32_t>(nonce) ^ protocol::kHandshakeConst, le32(&b[77]));
  // Pack() fills the object's own fields too: a fresh HandShake is not valid, but this one is and
  // holds the nonce it sent.
  EXPECT_TRUE(hs.is_valid());
  EXPECT_EQ(nonce, uint16_t(hs.GetPack().hsNonce));
}

TEST(HandShake, FreshAndClearedAreNeverValid) {
  HandShake hs;
  EXPECT_FALSE(hs.is_valid());
  EXPECT_EQ(0xFFFFFFFFu, uint32_t(hs.GetPack().hsId));
  EXPECT_EQ(0xFFFFFFFFu, uint32_t(hs.GetPack().hsCheck));
  EXPECT_EQ(1, hs.GetPack().hsVersion);

  Bytes server = peerPacket(protocol::kHandshakeConst, 0x1234, 255, 7, 0);
  ASSERT_EQ(81, hs.Unpack(reinterpret_cast<const char*>(server.data()), 81));
  EXPECT_TRUE(hs.is_valid());
  // Validity is judged against the constant held now, so changing it makes the unchanged packet
  // invalid.
  hs.SetConst(0x01020304);
  EXPECT_FALSE(hs.is_valid());
  hs.Clear();
  EXPECT_FALSE(hs.is_valid());
  // Clear() also undoes SetConst() and puts the default constant back.
  EXPECT_EQ(protocol::kHandshakeConst, hs.GetConst());
  EXPECT_EQ(0xFFFFFFFFu, uint32_t(hs.GetPack().hsId));
  // Clear keeps the version and the selectors, and byte 76.
  EXPECT_EQ(255, hs.GetPack().hsCompress);
  EXPECT_EQ(7, hs.GetPack().hsCrypt);
  EXPECT_EQ(0xFF, hs.GetPack().hsReserved2[1]);
}

TEST(HandShake, UnpackFromBuffer) {
  Bytes pkt = peerPacket(protocol::kHandshakeConst, 0xBEEF, 255, 0, 0);
  {
    HandShake hs;
    CBuffer in;
    in.Add(pkt.data(), 80);
    // One byte short gives 0, which asks for more input; -1 is kept for a packet that is refused.
    EXPECT_EQ(0, hs.Unpack(&in));  // wait for more
    EXPECT_FALSE(hs.is_valid());
    in.Add(pkt.data() + 80, 1);
    EXPECT_EQ(81, hs.Unpack(&in));
    EXPECT_EQ(81u, in.GetLength());  // the caller drains
    EXPECT_TRUE(hs.is_valid());
    EXPECT_EQ(255, hs.GetPack().hsCompress);
    EXPECT_EQ(0, hs.GetPack().hsCrypt);
    EXPECT_EQ(0xBEEF, uint16_t(hs.GetPack().hsNonce));
  }
  {
    // 200 bytes: only the first 81 are read.
    HandShake hs;
    CBuffer in;
    in.Add(pkt.data(), pkt.size());
    Bytes tail(119, 0xAB);
    in.Add(tail.data(), tail.size());
    EXPECT_EQ(81, hs.Unpack(&in));
    EXPECT_EQ(200u, in.GetLength());
    EXPECT_TRUE(hs.is_valid());
    EXPECT_EQ(0xBEEF, uint16_t(hs.GetPack().hsNonce));
  }
  {
    // Misaligned read position inside the buffer.
    HandShake hs;
    CBuffer in;
    in.Add("xyz", 3);
    in.Add(pkt.data(), pkt.size());
    in.Drain(3);
    EXPECT_EQ(81, hs.Unpack(&in));
    EXPECT_TRUE(hs.is_valid());
  }
}

TEST(HandShake, DamagedPacketIsRefusedAndChangesNothing) {
  HandShake hs;
  Bytes good = peerPacket(protocol::kHandshakeConst, 0x0102, 255, 255);
  ASSERT_EQ(81, hs.Unpack(reinterpret_cast<const char*>(good.data()), 81));
  // Any change to the bound fields fails the check: constant, nonce, check.
  for (int at : {0, 3, 9, 10, 77, 80}) {
    SCOPED_TRACE(at);
    // The nonce and both modes differ from the packet held in hs, so any field copied over before
    // the check would show.
    Bytes bad = peerPacket(protocol::kHandshakeConst, 0x5555, 0, 0);
    // One flipped bit upsets check == id ^ nonce, and nothing on the other side makes up for it.
    bad[at] ^= 0x40;
    CBuffer in;
    in.Add(bad.data(), bad.size());
    EXPECT_EQ(-1, hs.Unpack(&in));
    EXPECT_EQ(-1, hs.Unpack(reinterpret_cast<const char*>(bad.data()), 81));
    EXPECT_EQ(0x0102, uint16_t(hs.GetPack().hsNonce));  // previous content kept
    EXPECT_EQ(255, hs.GetPack().hsCompress);
    EXPECT_TRUE(hs.is_valid());
  }
}

TEST(HandShake, OtherConstantPassesUnpackButIsNotValid) {
  HandShake hs;
  Bytes other = peerPacket(0x12345678, 0x4321);
  // Unpack() only asks whether the packet agrees with itself. Matching the expected constant is
  // left to is_valid().
  EXPECT_EQ(81, hs.Unpack(reinterpret_cast<const char*>(other.data()), 81));
  EXPECT_FALSE(hs.is_valid());
  // Packed with the other constant, it is valid for a reader expecting it.
  HandShake theirs;
  theirs.SetConst(0x12345678);
  Bytes b = packed(theirs);
  EXPECT_EQ(0x12345678u, le32(&b[0]));
  HandShake reader;
  reader.SetConst(0x12345678);
  EXPECT_EQ(81, reader.Unpack(reinterpret_cast<const char*>(b.data()), 81));
  EXPECT_TRUE(reader.is_valid());
}

TEST(HandShake, PacketsCarryFreshNonces) {
  // A fixed seed makes the numbers drawn from the drand48 family the same on every run.
  srand48(12345);
  HandShake a, b;
  Bytes pa = packed(a), pb = packed(b);
  EXPECT_NE(Bytes(pa.begin() + 9, pa.begin() + 11), Bytes(pb.begin() + 9, pb.begin() + 11));
  for (const Bytes& p : {pa, pb}) {
    HandShake r;
    EXPECT_EQ(81, r.Unpack(reinterpret_cast<const char*>(p.data()), 81));
    EXPECT_TRUE(r.is_valid());
  }
}

TEST(HandShake, PlainAreaForms) {
  HandShake hs;
  char area[100];
  // The fill value marks untouched bytes, so a write into an area that is too small, or past the
  // packet's end, can be seen.
  std::memset(area, 0x5A, sizeof(area));
  EXPECT_EQ(-1, hs.Pack(area, 80));
  for (char c : area) ASSERT_EQ(0x5A, c);  // nothing written
  EXPECT_EQ(-1, hs.Pack(nullptr, 100));
  EXPECT_EQ(81, hs.Pack(area, 100));
  // Index 81 is the first byte after the packet and must keep its fill value, although the area
  // has room for 100.
  EXPECT_EQ(0x5A, area[81]);
  EXPECT_EQ(protocol::kHandshakeConst, le32(reinterpret_cast<unsigned char*>(area)));

  HandShake r;
  // Too short an area and a null pointer both read as "not enough yet" and give 0, whereas Pack()
  // answers -1 to each.
  EXPECT_EQ(0, r.Unpack(area, 80));
  EXPECT_EQ(0, r.Unpack(nullptr, 81));
  EXPECT_FALSE(r.is_valid());
  EXPECT_EQ(81, r.Unpack(area, 100));
  EXPECT_TRUE(r.is_valid());
}

TEST(HandShake, PackIntoBufferThatCannotGrow) {
  HandShake hs;
  CBuffer stuck;
  stuck._set_realloc_func(failingRealloc);
  // Without memory the call reports -1 and leaves no part of a packet in the buffer.
  EXPECT_EQ(-1, hs.Pack(&stuck));
  EXPECT_EQ(0u, stuck.GetLength());
}
