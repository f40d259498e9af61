// The built-in constants of the system's external formats, defined once.
// Client, reference server and tools all take them from here.
#pragma once
#include <cstdint>

namespace protocol {

// Handshake packet: the 32-bit constant both ends must carry in hsId.
constexpr uint32_t kHandshakeConst = 0x47524D31u;  // "1MRG" on the wire

// CFastCrypter: default of the 4-byte mask applied to the key code (a setting; see Crypt/FastCrypter.h).
constexpr uint8_t kFastCrypterMask[4] = {0x5C, 0xA3, 0x17, 0xE9};

// Resource pack scramble: block size B in bytes and bit rotation R (1..7).
constexpr int kPackBlockSize = 8;
constexpr int kPackRotation = 3;

}  // namespace protocol
