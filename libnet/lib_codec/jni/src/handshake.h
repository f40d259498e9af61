// The 81-byte handshake packet each side sends first on a connection: a shared
// constant, a nonce bound to it by a check value, and the server's choice of
// codec, compression and encryption. Little-endian and unaligned on the wire.
#pragma once
#include <cstddef>
#include <cstdint>

namespace service {
class CBuffer;
}

namespace codec {

class HandShake {
 public:
  // Byte-exact image of the packet; most fields are unaligned, so read them
  // by value (never bind a reference or take a pointer to one).
#pragma pack(push, 1)
  struct stHSPack {
    uint32_t hsId;        // 0: the handshake constant
    uint8_t hsVersion;    // 4: protocol version
    uint8_t hsCodec;      // 5: codec selector
    uint8_t hsCompress;   // 6: 255 on, anything else off
    uint8_t hsCrypt;      // 7: 255 on, anything else off
    uint8_t hsReserved0;  // 8
    uint16_t hsNonce;     // 9: random nonce
    uint8_t hsReserved1[64];
    uint8_t hsReserved2[2];  // 75, 76: 0xFF
    uint32_t hsCheck;        // 77: hsNonce ^ hsId
  };
#pragma pack(pop)
  static const int kSize = 81;
  static const uint8_t kVersion = 1;
  static const uint16_t kNoncePlaceholder = 0xFFFF;

  HandShake();
  virtual ~HandShake() {}

  // Stamps constant, a fresh nonce and the check, then appends the 81 bytes: 81, or -1.
  virtual int Pack(service::CBuffer* out);
  // The same into a plain area of len bytes: -1 (nothing written) unless len >= 81.
  virtual int Pack(char* dst, int len);
  // As Pack(out), with the caller's nonce instead of one from lrand48() (a server
  // drawing its nonces from its own generator).
  int PackNonce(service::CBuffer* out, uint16_t nonce);
  // 0 while 80 bytes or fewer are there; -1 on a failed check (image unchanged);
  // else copies the first 81 bytes, leaving them unread, and returns 81.
  virtual int Unpack(service::CBuffer* in);
  virtual int Unpack(const char* src, int len);

  // Marks the image invalid; version and selectors keep their values.
  void Clear();
  // The check holds and the constant is the expected one.
  bool is_valid() const;

  stHSPack& GetPack() {
    return m_hsPack;
  }
  const stHSPack& GetPack() const {
    return m_hsPack;
  }
  uint32_t GetConst() const {
    return m_uHSConst;
  }
  // The constant the next Pack stamps and is_valid expects (until Clear).
  void SetConst(uint32_t c) {
    m_uHSConst = c;
  }

  // Wire image of a packet and back, independent of the host's byte order.
  static void Encode(const stHSPack& p, unsigned char* dst);
  static void Decode(const unsigned char* src, stHSPack& p);
  // The check of the packet at src: hsCheck == hsNonce ^ hsId.
  static bool CheckBinding(const unsigned char* src);

 private:
  void _stamp(uint16_t nonce);

  stHSPack m_hsPack;
  uint32_t m_uHSConst;
};

static_assert(sizeof(HandShake::stHSPack) == HandShake::kSize, "handshake packet is 81 bytes");

}  // namespace codec
